#include "state_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <concepts>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string_view>
#include <type_traits>
#include <vector>

#include "board.hpp"

namespace sim {
namespace {

std::string g_path;
bool g_model_from_environment = false;
bool g_loaded_once = false;

std::string_view mode_name(FailMode mode) {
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

bool parse_number(std::string_view text, long long& value) {
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  value = std::strtoll(copy.c_str(), &end, 0);
  return end != copy.c_str() && *end == '\0' && errno == 0;
}

std::vector<long long> parse_numbers(std::string_view text) {
  std::vector<long long> numbers;
  while (!text.empty()) {
    const std::size_t blank = text.find(' ');
    long long value = 0;
    if (parse_number(text.substr(0, blank), value)) numbers.push_back(value);
    text = blank == std::string_view::npos ? std::string_view{} : text.substr(blank + 1);
  }
  return numbers;
}

class Writer {
 public:
  template <std::integral T>
  void scalar(std::string_view key, T& value) {
    line(key, std::to_string(value));
  }
  void text(const std::string& key, std::string& value) {
    std::string single = value;
    for (char& c : single)
      if (c == '\n' || c == '\r') c = ' ';
    line(key, single);
  }
  template <typename List>
  void list(std::string_view key, List& values) {
    std::string joined;
    for (const auto& value : values) joined += (joined.empty() ? "" : " ") + std::to_string(value);
    line(key, joined);
  }
  template <typename Item, typename... Members>
  void records(std::string_view key, std::vector<Item>& items, Members... members) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      std::string joined;
      ((joined += (joined.empty() ? "" : " ") + std::to_string(items[i].*members)), ...);
      line(std::string(key) + "." + std::to_string(i), joined);
    }
  }
  void line(std::string_view key, std::string_view value) {
    out.append(key).append(" ").append(value).append("\n");
  }

  std::string out;
};

class Reader {
 public:
  explicit Reader(std::string_view text) {
    while (!text.empty()) {
      const std::size_t end = text.find('\n');
      const std::string_view line = text.substr(0, end);
      text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
      if (line.empty() || line[0] == '#') continue;
      const std::size_t blank = line.find(' ');
      lines[std::string(line.substr(0, blank))] =
          blank == std::string_view::npos ? "" : std::string(line.substr(blank + 1));
    }
  }

  const std::string* find(std::string_view key) const {
    const auto found = lines.find(key);
    return found == lines.end() ? nullptr : &found->second;
  }

  template <std::integral T>
  void scalar(std::string_view key, T& value) {
    long long number = 0;
    if (const std::string* text = find(key); text != nullptr && parse_number(*text, number))
      value = static_cast<T>(number);
  }
  void text(const std::string& key, std::string& value) {
    if (const std::string* text = find(key)) value = *text;
  }
  // Fills the entries the board has; a list of another length fills what fits.
  template <typename List>
  void list(std::string_view key, List& values) {
    const std::string* text = find(key);
    if (text == nullptr) return;
    const std::vector<long long> numbers = parse_numbers(*text);
    for (std::size_t i = 0; i < numbers.size() && i < std::size(values); ++i)
      values[i] = static_cast<std::remove_reference_t<decltype(values[i])>>(numbers[i]);
  }
  template <typename Item, typename... Members>
  void records(std::string_view key, std::vector<Item>& items, Members... members) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      const std::string* text = find(std::string(key) + "." + std::to_string(i));
      if (text == nullptr) continue;
      const std::vector<long long> numbers = parse_numbers(*text);
      if (numbers.size() != sizeof...(Members)) continue;
      std::size_t n = 0;
      ((items[i].*members =
            static_cast<std::remove_reference_t<decltype(items[i].*members)>>(numbers[n++])),
       ...);
    }
  }

  std::map<std::string, std::string, std::less<>> lines;
};

// Each family's fields, in one list for writing and reading.
template <typename Visitor>
void visit(Visitor& v, Board& board) {
  v.text("firmware", board.firmware_version);

  DigitalState& digital = board.digital;
  v.scalar("digital.inputs", digital.inputs);
  v.scalar("digital.outputs", digital.outputs);
  v.list("digital.input_configs", digital.input_configs);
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

  v.list("module.config", board.module.config);
  v.scalar("module.watchdog_timeout", board.module.watchdog_timeout);

  AnalogState& analog = board.analog;
  for (std::size_t n = 0; n < analog.texts.size(); ++n)
    v.text("analog.text." + std::to_string(n), analog.texts[n]);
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
  BootloaderState& bootloader = board.bootloader;
  auto phase = static_cast<int>(bootloader.phase);
  v.scalar("bootloader.phase", phase);
  bootloader.phase = static_cast<BootloaderState::Phase>(phase);
  v.scalar("bootloader.download_mode_byte", bootloader.download_mode_byte);
  v.scalar("bootloader.packets", bootloader.packets);
  v.scalar("bootloader.last_data_packet_seen", bootloader.last_data_packet_seen);
  v.scalar("bootloader.image_complete", bootloader.image_complete);
}

bool read_file(const std::string& path, std::string& text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return true;
}

void write_file(const std::string& path, const std::string& text) {
  // A fresh file of a name no one can have prepared (the state may live in /tmp), renamed over
  // the old one: rename replaces a link itself, never what it points to.
  std::string temporary = path + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return;
  std::string_view rest = text;
  bool whole = true;
  while (!rest.empty()) {
    const ssize_t written = ::write(fd, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      whole = false;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::close(fd) != 0) whole = false;
  if (whole)
    ::rename(temporary.c_str(), path.c_str());
  else
    ::unlink(temporary.c_str());
}

std::string model_in(const std::string& text) {
  const Reader reader(text);
  const std::string* model = reader.find("model");
  return model == nullptr ? std::string{} : *model;
}

}  // namespace

void use_state_file(std::string path, bool model_from_environment) {
  g_path = std::move(path);
  g_model_from_environment = model_from_environment;
  g_loaded_once = false;
}

const std::string& state_file() { return g_path; }

std::string save_state(Board& board) {
  Writer writer;
  writer.out = "# kovrane-sim board state\n";
  writer.text("model", board.model.name);
  visit(writer, board);
  for (const auto& [code, fault] : board.faults()) {
    std::string value = std::to_string(fault.result) + " " + std::string(mode_name(fault.mode)) +
                        " " + std::to_string(fault.remaining_calls);
    std::array<char, 16> key{};
    std::snprintf(key.data(), key.size(), "fault.0x%04x", code);
    writer.line(key.data(), value);
  }
  return writer.out;
}

void load_state(Board& board, const std::string& text) {
  Reader reader(text);
  if (const std::string* model = reader.find("model");
      model != nullptr && !model->empty() && *model != board.model.name) {
    board.model = model_info(*model);
    board.digital.reset(board.model);
    board.module.reset(board.model);
    board.analog.reset(board.model);
    board.bootloader.reset(board.model);
  }
  visit(reader, board);

  std::map<std::uint32_t, Board::Fault> faults;
  for (const auto& [key, value] : reader.lines) {
    long long code = 0;
    if (!key.starts_with("fault.") || !parse_number(std::string_view(key).substr(6), code))
      continue;
    const std::size_t first = value.find(' ');
    const std::size_t second = value.find(' ', first == std::string::npos ? first : first + 1);
    long long result = 0;
    long long remaining = 0;
    if (first == std::string::npos || second == std::string::npos ||
        !parse_number(std::string_view(value).substr(0, first), result) ||
        !parse_number(std::string_view(value).substr(second + 1), remaining))
      continue;
    const std::string_view mode = std::string_view(value).substr(first + 1, second - first - 1);
    const FailMode fail_mode = mode == "once"      ? FailMode::Once
                               : mode == "on-call" ? FailMode::OnCall
                                                   : FailMode::Always;
    faults[static_cast<std::uint32_t>(code)] = {static_cast<int>(result), fail_mode,
                                                static_cast<unsigned>(remaining)};
  }
  board.set_faults(std::move(faults));
}

StateSync::StateSync(Board& board) : board_(board) {
  if (g_path.empty()) return;
  lock_ = ::open((g_path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_ < 0) return;  // no lock, no file: the board stays this process's own
  while (::flock(lock_, LOCK_EX) != 0 && errno == EINTR) {
  }
  std::string text;
  const bool exists = read_file(g_path, text);
  // A model named by the environment starts a new board over a file of another model.
  const bool replaced =
      exists && !g_loaded_once && g_model_from_environment && model_in(text) != board.model.name;
  if (exists && !replaced) load_state(board, text);
  write_always_ = !exists || replaced;
  g_loaded_once = true;
  before_ = save_state(board);
}

StateSync::~StateSync() {
  if (lock_ < 0) return;
  const std::string after = save_state(board_);
  if (write_always_ || after != before_) write_file(g_path, after);
  ::flock(lock_, LOCK_UN);
  ::close(lock_);
}

}  // namespace sim
