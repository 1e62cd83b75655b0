// Shell completion answered by the program itself, from the same CLI11 command tree that parses
// its command line, so that what a TAB offers is what the program takes. The bash scripts run
// `PROGRAM __complete WORD...` (the words after the program name, the last one being completed)
// and read one candidate a line, or a line ":files" (complete a file name) or ":commands" (a
// program to run).
#pragma once

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qeva::completion {

inline constexpr std::string_view kCommand = "__complete";

struct Hints {
  // Values of an option or positional by its name ("--model", "CODE").
  std::map<std::string, std::vector<std::string>> values;
  // Options and positionals that name a file ("IMAGE", "--out").
  std::set<std::string> files;
  // Commands whose first word that is not one of their options starts a program to run, which
  // takes the rest (kovrane-sim run).
  std::set<std::string> runs_program;
  // The command whose positionals are a command path ("help ai filter").
  std::string help = "help";
};

namespace detail {

inline std::vector<const CLI::App*> subcommands(const CLI::App& command) {
  return command.get_subcommands([](const CLI::App* sub) { return !sub->get_group().empty(); });
}

inline const CLI::App* subcommand(const CLI::App& command, const std::string& word) {
  for (const CLI::App* sub : subcommands(command))
    if (sub->check_name(word)) return sub;
  return nullptr;
}

inline std::vector<const CLI::Option*> options(const CLI::App& command) {
  return command.get_options([](const CLI::Option* option) {
    return option->nonpositional() && !option->get_group().empty();
  });
}

inline std::vector<const CLI::Option*> positionals(const CLI::App& command) {
  return command.get_options([](const CLI::Option* option) { return !option->nonpositional(); });
}

inline const CLI::Option* option_named(const CLI::App& command, std::string_view word) {
  const std::string name(word.substr(0, word.find('=')));
  for (const CLI::Option* option : options(command)) {
    for (const std::string& long_name : option->get_lnames())
      if (name == "--" + long_name) return option;
    for (const std::string& short_name : option->get_snames())
      if (name == "-" + short_name) return option;
  }
  return nullptr;
}

inline bool takes_value(const CLI::Option& option) { return option.get_items_expected_max() > 0; }

// The positional that the argument after `taken` others fills, if any.
inline const CLI::Option* positional_at(const CLI::App& command, std::size_t taken) {
  for (const CLI::Option* positional : positionals(command)) {
    const auto room = static_cast<std::size_t>(std::max(positional->get_items_expected_max(), 0));
    if (taken < room) return positional;
    taken -= room;
  }
  return nullptr;
}

}  // namespace detail

struct Answer {
  std::vector<std::string> words;
  bool files = false;
  bool commands = false;
};

// What may come at the last of `words` (the words after the program name), that word being the
// start typed so far.
inline Answer complete(const CLI::App& root, const std::vector<std::string>& words,
                       const Hints& hints) {
  Answer answer;
  const std::string current = words.empty() ? "" : words.back();
  const CLI::App* command = &root;
  std::size_t taken = 0;                  // positionals of `command` given
  bool options_ended = false;             // after "--"
  const CLI::Option* value_of = nullptr;  // the option whose value comes next
  bool in_help = false;
  std::vector<std::string> help_path;
  const auto runs_program = [&] {
    return command != &root && hints.runs_program.contains(command->get_name()) &&
           detail::positional_at(*command, taken) == nullptr;
  };
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    const std::string& word = words[i];
    if (value_of != nullptr) {
      value_of = nullptr;
      continue;
    }
    if (!options_ended && word == "--") {
      options_ended = true;
      continue;
    }
    if (!options_ended && word.size() > 1 && word.front() == '-' &&
        (word[1] < '0' || word[1] > '9')) {
      const CLI::Option* option = detail::option_named(*command, word);
      if (option != nullptr && detail::takes_value(*option) && word.find('=') == std::string::npos)
        value_of = option;
      continue;
    }
    if (in_help) {
      help_path.push_back(word);
      continue;
    }
    if (runs_program()) {  // the program's own arguments follow: any file
      answer.files = true;
      return answer;
    }
    if (taken == 0 && !options_ended) {
      if (const CLI::App* sub = detail::subcommand(*command, word); sub != nullptr) {
        command = sub;
        in_help = command->get_parent() == &root && command->get_name() == hints.help;
        continue;
      }
    }
    ++taken;
  }

  const auto offer = [&](const std::string& candidate) {
    if (candidate.starts_with(current)) answer.words.push_back(candidate);
  };
  const auto offer_values = [&](const std::string& name) {
    if (hints.files.contains(name)) answer.files = true;
    if (const auto found = hints.values.find(name); found != hints.values.end())
      for (const std::string& value : found->second) offer(value);
  };
  if (value_of != nullptr) {
    offer_values(value_of->get_lnames().empty() ? "-" + value_of->get_snames().front()
                                                : "--" + value_of->get_lnames().front());
    return answer;
  }
  if (in_help) {
    const CLI::App* shown = &root;
    for (const std::string& word : help_path) {
      shown = detail::subcommand(*shown, word);
      if (shown == nullptr) return answer;
    }
    for (const CLI::App* sub : detail::subcommands(*shown)) offer(sub->get_name());
    return answer;
  }
  if (!options_ended && current.starts_with("-")) {
    for (const CLI::Option* option : detail::options(*command)) {
      for (const std::string& name : option->get_lnames()) offer("--" + name);
      for (const std::string& name : option->get_snames()) offer("-" + name);
    }
    return answer;
  }
  if (runs_program()) {
    answer.commands = true;
    return answer;
  }
  if (taken == 0 && !options_ended)
    for (const CLI::App* sub : detail::subcommands(*command)) offer(sub->get_name());
  if (const CLI::Option* positional = detail::positional_at(*command, taken); positional != nullptr)
    offer_values(positional->get_name());
  return answer;
}

// The answer as the bash scripts read it.
inline std::string answer_text(const Answer& answer) {
  std::string text;
  if (answer.files) text += ":files\n";
  if (answer.commands) text += ":commands\n";
  for (const std::string& word : answer.words) text += word + "\n";
  return text;
}

}  // namespace qeva::completion
