#include "command_line.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"
#include "failure.hpp"
#include "number_text.hpp"
#include "options.hpp"
#include "output.hpp"
#include "suggestions.hpp"

namespace qevactl {
namespace {

// The filter that accepts everything is needed: without one, CLI11 returns just the subcommands
// that were parsed.
std::vector<std::string> command_names(const CLI::App& command) {
  std::vector<std::string> names;
  for (const CLI::App* sub : command.get_subcommands([](const CLI::App*) { return true; }))
    names.push_back(sub->get_name());
  return names;
}

// The known names closest to `word`: those it begins, else those within a third of its length.
std::vector<std::string> nearest(std::string_view word, const std::vector<std::string>& names) {
  std::vector<std::string> found;
  if (word.size() >= 2)
    for (const std::string& name : names)
      if (name.starts_with(word)) found.push_back(name);
  if (!found.empty()) return found;
  return qeva::text::closest_names(word, names, std::max<std::size_t>(1, word.size() / 3));
}

// Quotes the names and puts `last` before the final one: three names with " or " give 'a', 'b' or
// 'c'.
std::string joined(const std::vector<std::string>& names, std::string_view last) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? std::string(last) : ", ";
    text += "'" + names[i] + "'";
  }
  return text;
}

// `path` is empty at the top level. There, a word with no similar name gets the plain message,
// while below a command the names it has are listed.
[[noreturn]] void unknown_command(const std::string& path, std::string_view word,
                                  const CLI::App& command) {
  const std::vector<std::string> names = command_names(command);
  std::string message =
      "unknown command '" + (path.empty() ? "" : path + " ") + std::string(word) + "'";
  const std::vector<std::string> suggestions = nearest(word, names);
  if (!suggestions.empty())
    message += "; did you mean " + joined(suggestions, " or ") + "?";
  else if (!path.empty())
    message += " (" + path + " has " + joined(names, " and ") + ")";
  usage_error(message);
}

// Every long and short name of `command`'s options, with dashes: "--json", "-v".
std::vector<std::string> option_names(const CLI::App& command) {
  std::vector<std::string> names;
  for (const CLI::Option* option : command.get_options()) {
    for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
    for (const std::string& name : option->get_snames()) names.push_back("-" + name);
  }
  return names;
}

// An option `command` does not have but that is near one it has ("--jsn"): named with the
// nearest; anything else is left to the parser (a value such as "-inf" may follow).
void check_option_word(const std::string& path, const std::string& name, const CLI::App& command) {
  if (command.get_option_no_throw(name) != nullptr || name.size() < 3) return;
  const std::vector<std::string> suggestions = nearest(name, option_names(command));
  if (suggestions.empty()) return;
  usage_error("unknown option '" + name + "'" + (path.empty() ? "" : " for " + path) +
              "; did you mean " + joined(suggestions, " or ") + "?");
}

bool takes_positional(const CLI::App& command) {
  return !command.get_options([](const CLI::Option* option) { return !option->nonpositional(); })
              .empty();
}

}  // namespace

// Every flag writes to the one options() object, so it doesn't matter at which level it is given.
// Commands added after this call don't get the flags.
void add_global_flags(CLI::App& command) {
  command.add_flag("--json", options().json, "Print one JSON document instead of tables");
  command.add_flag("-v,--verbose", options().verbose,
                   "Show the library's own lines (on standard error)");
  for (CLI::App* sub : command.get_subcommands([](const CLI::App*) { return true; }))
    add_global_flags(*sub);
}

void add_help_command(CLI::App& app) {
  auto* help = app.add_subcommand("help", "Show the help of a command, e.g. help ai range");
  static std::vector<std::string> path;
  help->add_option("COMMAND", path, "The command and its subcommands");
  set_action(help, [&app] {
    const CLI::App* command = &app;
    std::string words;  // "ai filter"
    for (const std::string& word : path) {
      const CLI::App* sub = nullptr;
      for (const CLI::App* candidate :
           command->get_subcommands([](const CLI::App*) { return true; }))
        if (candidate->check_name(word)) sub = candidate;
      // The words accepted so far go into the message, so the error names the level at which the
      // path broke off.
      if (sub == nullptr) unknown_command(words, word, *command);
      words += (words.empty() ? "" : " ") + word;
      command = sub;
    }
    // The formatter directly: App::help() of a parsed command shows its chosen subcommand's.
    print(command->get_formatter()->make_help(
        command, "qevactl" + (words.empty() ? "" : " " + words), CLI::AppFormatMode::Normal));
  });
}

void check_command_words(const CLI::App& app, int argc, const char* const* argv,
                         std::string& path) {
  const CLI::App* command = &app;
  path.clear();
  bool argument_seen = false;  // the command took a positional argument already
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "--") return;
    if (word.size() > 1 && word.front() == '-' && !qeva::text::parse_integer<std::int64_t>(word)) {
      const std::string name(word.substr(0, word.find('=')));
      check_option_word(path, name, *command);
      const CLI::Option* option = command->get_option_no_throw(name);
      if (option != nullptr && option->get_expected_min() > 0 && name.size() == word.size())
        ++i;  // its value
      continue;
    }
    const std::vector<std::string> names = command_names(*command);
    if (names.empty()) return;  // the rest is this command's own arguments
    const CLI::App* sub = nullptr;
    for (const CLI::App* candidate : command->get_subcommands([](const CLI::App*) { return true; }))
      if (candidate->check_name(std::string(word))) sub = candidate;
    if (sub != nullptr) {
      if (argument_seen)
        usage_error("'" + std::string(word) + "' must follow '" + path +
                    "' directly, before any argument");
      path += (path.empty() ? "" : " ") + std::string(word);
      command = sub;
      continue;
    }
    // A word that is not a command: an argument where the command takes one (a channel number,
    // here always a number), else an unknown command.
    if (takes_positional(*command) && !argument_seen &&
        qeva::text::parse_integer<std::int64_t>(word)) {
      argument_seen = true;
      continue;
    }
    if (argument_seen) return;  // CLI11 names an argument too many
    unknown_command(path, word, *command);
  }
}

}  // namespace qevactl
