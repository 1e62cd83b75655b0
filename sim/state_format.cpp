/*
 * Turns a board and its pending faults into lines of text and back. visit() lists the fields once,
 * and Writer and Reader offer it the same methods, so both directions share keys, order and types.
 * format_state prints the fields a Writer collected and then the faults. parse_state first lets a
 * Reader split the text into lines by key, settles the model, has visit() take every field and
 * treats what is left as faults. Any problem while parsing leaves as a StateFormatError, while
 * state_model only looks for the model and gives an empty text instead.
 */
#include "state_format.hpp"

#include <array>
#include <concepts>
#include <cstdio>
#include <limits>
#include <type_traits>

#include "board_texts.hpp"
#include "number_text.hpp"
#include "requests.hpp"

namespace sim {
namespace {

// Without a line end, find() gives npos and the whole text is the line.
std::string_view first_line(std::string_view text) { return text.substr(0, text.find('\n')); }

// Each family's fields, in one list for writing and reading. `S` is BoardState, const for
// writing.
template <typename Visitor, typename S>
void visit(Visitor& v, S& state) {
  // A text goes with the check of its limits: Reader applies it, Writer leaves it aside.
  v.text("firmware", state.firmware_version, firmware_text_problem);

  auto& digital = state.digital;
  v.scalar("digital.inputs", digital.inputs);
  v.scalar("digital.outputs", digital.outputs);
  v.list("digital.input_configs", digital.input_configs);
  // The member pointers choose the numbers on a line and their order: channel 3 with a low width
  // of 5 and a high width of 9 becomes "digital.filter.3 5 9". Changing their order changes the
  // meaning of files already kept.
  v.records("digital.filter", digital.filters, &FilterWidths::low, &FilterWidths::high);
  v.records("digital.counter", digital.counters, &Counter::run_flag, &Counter::value);
  v.list("digital.latches", digital.latches);
  v.list("digital.output_configs", digital.output_configs);
  v.records("digital.pulse_timing", digital.pulse_timings, &PulseTiming::low_width,
            &PulseTiming::high_width, &PulseTiming::low_to_high_delay,
            &PulseTiming::high_to_low_delay);
  v.records("digital.pulse_count", digital.pulse_counts, &PulseCount::continue_word,
            &PulseCount::count);
  v.list("digital.diagnostic", digital.diagnostic);

  v.list("module.config", state.module.config);
  v.scalar("module.watchdog_timeout", state.module.watchdog_timeout);

  auto& analog = state.analog;
  // The index is part of the key, so Reader demands a line for each text the board has.
  for (std::size_t n = 0; n < analog.texts.size(); ++n)
    v.text("analog.text." + std::to_string(n), analog.texts[n], reading_text_problem);
  v.scalar("analog.enabled_mask", analog.enabled_mask);
  v.scalar("analog.open_inputs", analog.open_inputs);
  v.list("analog.ranges", analog.ranges);
  v.scalar("analog.filter_enabled", analog.filter_enabled);
  v.scalar("analog.filter_rate", analog.filter_rate);
  v.scalar("analog.scanning", analog.scanning);
  v.scalar("analog.progress", analog.progress);
  v.scalar("analog.progress_step", analog.progress_step);
  v.scalar("analog.scan_sample_rate", analog.scan_sample_rate);
  v.scalar("analog.sample_rate", analog.sample_rate);
  v.scalar("analog.burnout_detect", analog.burnout_detect);
  v.scalar("analog.burnout_value", analog.burnout_value);

  // The received image bytes stay with the process that downloads them.
  auto& bootloader = state.bootloader;
  v.phase("bootloader.phase", bootloader.phase);
  v.scalar("bootloader.download_mode_byte", bootloader.download_mode_byte);
  v.scalar("bootloader.packets", bootloader.packets);
  v.scalar("bootloader.last_data_packet_seen", bootloader.last_data_packet_seen);
  v.scalar("bootloader.image_complete", bootloader.image_complete);
  v.scalar("bootloader.next_packet", bootloader.next_packet);
  v.scalar("bootloader.received_bytes", bootloader.received_bytes);
  v.scalar("bootloader.stream", bootloader.stream);
}

// The highest phase Reader accepts; a phase numbered above Receiving would be written but refused
// on reading.
constexpr auto kLastPhase = static_cast<std::int64_t>(BootloaderState::Phase::Receiving);

// Collects the fields as values and leaves the printing to format_state, so that state_fields can
// hand out the same list.
class Writer {
 public:
  template <std::integral T>
  void scalar(std::string_view key, const T& value) {
    fields.push_back({std::string(key), static_cast<std::int64_t>(value)});
  }
  // A text past its limits is still written here. StateSync::save() finds it by parsing the text
  // before it replaces the file.
  template <typename Check>
  void text(const std::string& key, const std::string& value, Check /*unused*/) {
    text(key, value);
  }
  void text(const std::string& key, const std::string& value) {
    std::string single = value;  // one line per field
    // A line break inside a value would begin a new line of the file, so "a\nb" is kept as "a b".
    for (char& c : single)
      if (c == '\n' || c == '\r') c = ' ';
    fields.push_back({key, single});
  }
  template <typename List>
  void list(std::string_view key, const List& values) {
    fields.push_back({std::string(key), std::vector<std::int64_t>(values.begin(), values.end())});
  }
  template <typename Item, typename... Members>
  void records(std::string_view key, const std::vector<Item>& items, Members... members) {
    // Each item gets its own line, and the pack expands to one number per member pointer, in the
    // order visit() gave them.
    for (std::size_t i = 0; i < items.size(); ++i)
      fields.push_back(
          {std::string(key) + "." + std::to_string(i),
           std::vector<std::int64_t>{static_cast<std::int64_t>(items[i].*members)...}});
  }
  void phase(std::string_view key, BootloaderState::Phase value) {
    fields.push_back({std::string(key), static_cast<std::int64_t>(value)});
  }

  std::vector<StateField> fields;
};

// Holds the text's lines by key and marks those that were read, so that visit() can take fields in
// its own order and the leftovers can be told apart afterwards.
class Reader {
 public:
  // Splits the text into its lines by key; the header, comments and blank lines are no fields.
  explicit Reader(std::string_view text) {
    if (first_line(text) != kStateHeader)
      throw StateFormatError(1, "not a kovrane-sim state file (its first line is not '" +
                                    std::string(kStateHeader) + "')");
    std::size_t number = 0;
    while (!text.empty()) {
      ++number;
      const std::size_t end = text.find('\n');
      const std::string_view line = text.substr(0, end);
      text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
      if (line.empty() || line[0] == '#') continue;
      // Only the first blank separates, so "firmware 1.2 beta" gives the key "firmware" and the
      // value "1.2 beta". A line without a blank is a key with an empty value.
      const std::size_t blank = line.find(' ');
      const std::string key(line.substr(0, blank));
      const std::string value(blank == std::string_view::npos ? "" : line.substr(blank + 1));
      // A number that lost its end may still be a number: "analog.progress 125" cut to
      // "analog.progress 12" would otherwise be read as 12.
      if (end == std::string_view::npos)
        throw StateFormatError(number, "the line is cut short (the text ends without a line end)");
      // try_emplace leaves the first line in place, so its number can be named in the message.
      const auto [at, added] = lines_.try_emplace(key, Line{number, value});
      if (!added)
        throw StateFormatError(
            number, key + " given twice (also on line " + std::to_string(at->second.number) + ")");
    }
    last_line_ = number;
  }

  // The line of `key`, now read; nullptr when the text has none.
  const std::string* take(std::string_view key) {
    const auto found = lines_.find(key);
    if (found == lines_.end()) return nullptr;
    found->second.read = true;
    // refuse() names the line taken last, so a value has to be checked before the next one is
    // taken.
    current_ = found->second.number;
    return &found->second.value;
  }
  // The line of a field the board always has: a text without it is cut short (or was not
  // written by kovrane-sim), not a board to fill up with defaults.
  const std::string& need(std::string_view key) {
    const std::string* value = take(key);
    if (value == nullptr)
      throw StateFormatError(last_line_, "the text ends without a '" + std::string(key) +
                                             "' line: cut short? (every field has its line)");
    return *value;
  }
  [[noreturn]] void refuse(const std::string& reason) const {
    throw StateFormatError(current_, reason);
  }

  // T comes from the board's own field, so the accepted range follows the field's type.
  template <std::integral T>
  void scalar(std::string_view key, T& value) {
    value = number<T>(key, need(key));
  }
  // The same limits as kovrane-sim set: a file is no way around them.
  template <typename Check>
  void text(const std::string& key, std::string& value, Check check) {
    const std::string& text = need(key);
    if (const auto problem = check(text)) refuse(key + " " + *problem);
    value = text;
  }
  template <typename List>
  void list(std::string_view key, List& values) {
    const std::string& text = need(key);
    // The board in hand sets the length: a text can fill its list but not lengthen or shorten it.
    const std::vector<std::string_view> words = split(key, text, std::size(values));
    using Value = std::remove_cvref_t<decltype(values[0])>;
    for (std::size_t i = 0; i < words.size(); ++i) values[i] = number<Value>(key, words[i]);
  }
  template <typename Item, typename... Members>
  void records(std::string_view key, std::vector<Item>& items, Members... members) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      const std::string item_key = std::string(key) + "." + std::to_string(i);
      const std::vector<std::string_view> words =
          split(item_key, need(item_key), sizeof...(Members));
      // The comma fold runs from left to right, so n++ pairs the first word with the first member
      // and so on. split() has already made sure that there is one word per member.
      std::size_t n = 0;
      ((items[i].*members =
            number<std::remove_cvref_t<decltype(items[i].*members)>>(item_key, words[n++])),
       ...);
    }
  }
  void phase(std::string_view key, BootloaderState::Phase& value) {
    // Checked as a plain number before the cast, so the enum receives no value outside 0 to
    // kLastPhase.
    const auto code = qeva::text::parse_integer<std::int64_t>(need(key), 0, kLastPhase);
    if (!code) refuse(qeva::text::range_message(key, std::int64_t{0}, kLastPhase));
    value = static_cast<BootloaderState::Phase>(*code);
  }

  // The lines not read yet, by key.
  template <typename Each>
  void for_each_unread(Each&& each) {
    // Goes through the keys in the map's order, not the file's. Setting current_ lets `each` call
    // refuse() and have the right line named.
    for (auto& [key, line] : lines_)
      if (!line.read) {
        current_ = line.number;
        each(key, line.value);
      }
  }

  template <std::integral T>
  T number(std::string_view key, std::string_view text) const {
    const auto value = qeva::text::parse_integer<T>(text);
    if (!value) {
      // A signed low and an unsigned high limit can hold the bounds of any integer type of up to
      // 64 bits; for a std::uint8_t the message says "from 0 to 255".
      const auto low = static_cast<std::int64_t>(std::numeric_limits<T>::min());
      const auto high = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
      refuse(std::string(key) + " must be a number from " + std::to_string(low) + " to " +
             std::to_string(high) + ", not '" + std::string(text) + "'");
    }
    return *value;
  }

 private:
  std::vector<std::string_view> split(std::string_view key, std::string_view text,
                                      std::size_t count) const {
    // Two blanks in a row make an empty word, so "1  2" counts as three words and is refused where
    // two are due. One blank at the end adds no word. The words are views into `text` and need it
    // to stay alive.
    std::vector<std::string_view> words;
    while (!text.empty()) {
      const std::size_t blank = text.find(' ');
      words.push_back(text.substr(0, blank));
      text = blank == std::string_view::npos ? std::string_view{} : text.substr(blank + 1);
    }
    if (words.size() != count)
      refuse(std::string(key) + " holds " + std::to_string(words.size()) + " numbers, not " +
             std::to_string(count));
    return words;
  }

  struct Line {
    std::size_t number;
    std::string value;
    bool read = false;
  };
  // std::less<> allows a lookup by string_view without building a string.
  std::map<std::string, Line, std::less<>> lines_;
  std::size_t current_ = 0;
  // Where a missing field is reported, as it has no line of its own.
  std::size_t last_line_ = 0;
};

// Compares with the names fail_mode_name writes, so both directions share one spelling.
FailMode read_fail_mode(const Reader& reader, std::string_view name) {
  for (const FailMode mode : {FailMode::Once, FailMode::Always, FailMode::OnCall})
    if (fail_mode_name(mode) == name) return mode;
  reader.refuse("fault mode must be once, always or on-call, not '" + std::string(name) + "'");
}

}  // namespace

StateFormatError::StateFormatError(std::size_t line, const std::string& reason)
    : std::runtime_error(reason), line_(line) {}

std::string_view fail_mode_name(FailMode mode) {
  switch (mode) {
    case FailMode::Once:
      return "once";
    case FailMode::OnCall:
      return "on-call";
    case FailMode::Always:
      break;
  }
  return "always";
}

std::vector<StateField> state_fields(const BoardState& state) {
  Writer writer;
  // The model stands outside visit() because parse_state must know it before it reads any other
  // field.
  writer.text("model", state.model.name);
  visit(writer, state);
  return writer.fields;
}

std::string format_state(const BoardState& state, const Faults& faults) {
  std::string text = std::string(kStateHeader) + "\n";
  for (const auto& [key, value] : state_fields(state)) {
    text += key + " ";
    if (const auto* number = std::get_if<std::int64_t>(&value)) {
      text += std::to_string(*number);
    } else if (const auto* list = std::get_if<std::vector<std::int64_t>>(&value)) {
      // An empty list leaves just the key and a blank, which split() reads back as no words.
      for (std::size_t i = 0; i < list->size(); ++i)
        text += (i == 0 ? "" : " ") + std::to_string((*list)[i]);
    } else {
      text += std::get<std::string>(value);
    }
    text += "\n";
  }
  for (const auto& [code, fault] : faults) {
    std::array<char, 16> key{};
    // Pads the code to four digits: 0x12 becomes "fault.0x0012".
    std::snprintf(key.data(), key.size(), "fault.0x%04x", code);
    text += std::string(key.data()) + " " + std::to_string(fault.result) + " " +
            std::string(fail_mode_name(fault.mode)) + " " + std::to_string(fault.remaining_calls) +
            "\n";
  }
  return text;
}

KeptBoard parse_state(std::string_view text, const BoardState& base) {
  Reader reader(text);
  KeptBoard kept{base, {}};
  const std::string* model = reader.take("model");
  if (model == nullptr || model->empty()) throw StateFormatError(0, "no model line");
  if (const auto problem = model_text_problem(*model)) reader.refuse("model " + *problem);
  // Must come before visit(): a later reset would undo the fields just read, and the lengths of
  // lists are checked against this state.
  if (*model != base.model.name) kept.state.reset(*model);
  visit(reader, kept.state);

  // The model and all fields are taken by now, so a line still unread is either a fault or an
  // unknown key.
  reader.for_each_unread([&](const std::string& key, const std::string& value) {
    if (!key.starts_with("fault.")) reader.refuse("unknown key '" + key + "'");
    const auto code = qeva::text::parse_integer<std::uint32_t>(std::string_view(key).substr(6));
    if (!code || request_shape(*code) == nullptr)
      reader.refuse("'" + key.substr(6) + "' is not a request code");
    // For "5 once 0" the blanks are at 1 and 6: RESULT is "5", MODE is the 6 - 1 - 1 = 4
    // characters from 2, "once", and CALLS is the "0" after the second blank.
    const std::size_t first = value.find(' ');
    const std::size_t second = first == std::string::npos ? first : value.find(' ', first + 1);
    if (second == std::string::npos) reader.refuse(key + " must be RESULT MODE CALLS");
    kept.faults[*code] = Board::Fault{
        reader.number<std::int32_t>(key, std::string_view(value).substr(0, first)),
        read_fail_mode(reader, std::string_view(value).substr(first + 1, second - first - 1)),
        reader.number<unsigned>(key, std::string_view(value).substr(second + 1))};
  });
  return kept;
}

// Checks the header and nothing else of the text's form, so it can name a model even where
// parse_state would throw.
std::string state_model(std::string_view text) {
  if (first_line(text) != kStateHeader) return {};
  // The leading line end ties the match to the start of a line, so "model " inside a comment or a
  // value is passed over. The header is the first line, so a model line has a line end before it.
  const std::string_view key = "\nmodel ";
  const std::size_t at = text.find(key);
  if (at == std::string_view::npos) return {};
  return std::string(first_line(text.substr(at + key.size())));
}

}  // namespace sim
