#include "board.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include "environment.hpp"
#include "message.hpp"
#include "requests.hpp"
#include "state_file.hpp"

namespace sim {
namespace {

const HandlerTable& handlers() {
  static const HandlerTable table = [] {
    HandlerTable built;
    add_identity_handlers(built);
    add_digital_handlers(built);
    add_module_handlers(built);
    add_analog_handlers(built);
    add_bootloader_handlers(built);
    return built;
  }();
  return table;
}

void say_refused(std::string_view what, const StateError& error) {
  say(std::string(what) + ": " + error.what());
}

// Inside a function: the board may be made while the library's statics are still being made.
const std::array<ModelInfo, 3>& models() {
  static const std::array<ModelInfo, 3> kModels{{
      {"QEVA-3120", 12, 12, 0},
      {"QEVA-3140", 8, 8, 0},
      {"QEVA-3105", 5, 4, 8},
  }};
  return kModels;
}

}  // namespace

std::vector<std::string> known_model_names() {
  std::vector<std::string> names;
  for (const ModelInfo& known : models()) names.push_back(known.name);
  return names;
}

ModelInfo model_info(std::string_view name) {
  const auto same = [](std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
      return std::toupper(static_cast<unsigned char>(x)) ==
             std::toupper(static_cast<unsigned char>(y));
    });
  };
  for (const ModelInfo& known : models())
    if (same(known.name, name))
      return {std::string(name), known.digital_inputs, known.digital_outputs, known.analog_inputs};
  ModelInfo other = models()[1];
  other.name = name;
  return other;
}

Board::Board() {
  // A default atomic holds 0, itself a valid descriptor, so without this is_node(0) would be true.
  for (std::atomic<int>& slot : nodes_) slot.store(-1, std::memory_order_relaxed);
  reset();
  // Runs after reset() so that what it sets is not wiped.
  apply_environment(*this);
}

void BoardState::reset(std::string_view model_name) {
  model = model_info(model_name);
  firmware_version = "1.0.0";
  digital.reset(model);
  module.reset(model);
  analog.reset(model);
  bootloader.reset(model);
}

// Leaves the descriptor slots and the state file alone, so nodes opened earlier still count as
// nodes after a reset.
void Board::reset(std::string_view model_name) {
  std::scoped_lock lock(mutex_);
  BoardState::reset(model_name);
  faults_.clear();
  answers_.clear();
  log_.clear();
  openable_ = true;
  fast_sleep_ = false;
  sleep_calls_ = 0;
  slept_seconds_ = 0;
  opens_.store(0, std::memory_order_relaxed);
}

void Board::set_model_name(std::string name) {
  std::scoped_lock lock(mutex_);
  model.name = std::move(name);
}

// Replaces an earlier fault for the same code. With OnCall, call 3 is stored as 2 calls to let
// through; 0 acts like 1.
void Board::fail(std::uint32_t code, int result, FailMode mode, unsigned call) {
  std::scoped_lock lock(mutex_);
  faults_[code] = Fault{result, mode, call > 0 ? call - 1 : 0};
}

void Board::clear_faults() {
  std::scoped_lock lock(mutex_);
  faults_.clear();
}

std::map<std::uint32_t, Board::Fault> Board::faults() const {
  std::scoped_lock lock(mutex_);
  return faults_;
}

void Board::set_faults(std::map<std::uint32_t, Fault> faults) {
  std::scoped_lock lock(mutex_);
  faults_ = std::move(faults);
}

void Board::answer(std::uint32_t code, Answer replacement) {
  std::scoped_lock lock(mutex_);
  answers_[code] = std::move(replacement);
}

void Board::keep_request_log(bool keep) {
  std::scoped_lock lock(mutex_);
  keep_log_ = keep;
  if (!keep) {
    log_.clear();
    log_.shrink_to_fit();
  }
}

bool Board::keeps_request_log() const {
  std::scoped_lock lock(mutex_);
  return keep_log_;
}

std::vector<LoggedRequest> Board::requests() const {
  std::scoped_lock lock(mutex_);
  if (!keep_log_) throw std::logic_error("the request log is read but not kept (keep_request_log)");
  return log_;
}

std::size_t Board::request_count(std::uint32_t code) const {
  std::scoped_lock lock(mutex_);
  if (!keep_log_) throw std::logic_error("the request log is read but not kept (keep_request_log)");
  return static_cast<std::size_t>(std::ranges::count(log_, code, &LoggedRequest::code));
}

void Board::clear_requests() {
  std::scoped_lock lock(mutex_);
  log_.clear();
}

void Board::count_sleep(unsigned seconds) {
  std::scoped_lock lock(mutex_);
  ++sleep_calls_;
  slept_seconds_ += seconds;
}

// The state file comes first, so a failure there takes no slot.
int Board::node_opened(int fd) {
  std::optional<StateSync> sync;
  try {
    if (state_file_) {
      sync.emplace(*this, *state_file_);
      sync->save();  // a new board is kept from its first open on
    }
  } catch (const StateError& error) {
    say_refused("the device node cannot be opened", error);
    return EIO;
  }
  for (std::atomic<int>& slot : nodes_) {
    // A failed exchange overwrites this with the slot's value, so it must start at -1 again for
    // each slot.
    int free = -1;
    if (slot.compare_exchange_strong(free, fd, std::memory_order_acq_rel)) {
      opens_.fetch_add(1, std::memory_order_relaxed);
      return 0;
    }
  }
  return EMFILE;
}

bool Board::is_node(int fd) const {
  // Free slots hold -1, so a negative descriptor would otherwise match one.
  if (fd < 0) return false;
  return std::ranges::any_of(nodes_, [fd](const std::atomic<int>& slot) {
    return slot.load(std::memory_order_acquire) == fd;
  });
}

void Board::node_closed(int fd) {
  for (std::atomic<int>& slot : nodes_) {
    int open = fd;
    if (slot.compare_exchange_strong(open, -1, std::memory_order_acq_rel)) return;
  }
}

// Needs mutex_ held. Writes result only when it returns true; a fault that fires under Once or
// OnCall is removed.
bool Board::take_fault(std::uint32_t code, int& result) {
  const auto found = faults_.find(code);
  if (found == faults_.end()) return false;
  Fault& fault = found->second;
  switch (fault.mode) {
    case FailMode::Always:
      break;
    case FailMode::Once:
      // Copied before the erase, which ends the life of what fault refers to.
      result = fault.result;
      faults_.erase(found);
      return true;
    case FailMode::OnCall:
      if (fault.remaining_calls > 0) {
        --fault.remaining_calls;
        return false;
      }
      result = fault.result;
      faults_.erase(found);
      return true;
  }
  result = fault.result;
  return true;
}

// Runs with mutex_ held, and that mutex is not recursive: an answer or handler must not call Board
// members that lock it, such as fail() or requests().
int Board::dispatch(std::uint32_t code, std::span<std::uint8_t> record) {
  if (const auto replaced = answers_.find(code); replaced != answers_.end())
    return replaced->second(*this, record);
  const auto& table = handlers();
  const auto handler = table.find(code);
  return handler == table.end() ? kRefused : handler->second(*this, record);
}

void Board::keep_in(std::optional<StateFile> file) {
  std::scoped_lock lock(mutex_);
  state_file_ = std::move(file);
}

int Board::serve(std::uint32_t code, void* address) {
  // With a state file: the board as kept there, saved afterwards.
  std::optional<StateSync> sync;
  try {
    if (state_file_) sync.emplace(*this, *state_file_);
  } catch (const StateError& error) {
    return refused(code, error);
  }
  // Saved below whatever the result, since even a refused request changes the log and may use up a
  // fault.
  const int result = serve_record(code, address);
  try {
    if (sync) sync->save();
  } catch (const StateError& error) {
    return refused(code, error);
  }
  return result;
}

int Board::refused(std::uint32_t code, const StateError& error) {
  std::array<char, 64> request{};
  std::snprintf(request.data(), request.size(), "request 0x%04x fails", code);
  say_refused(request.data(), error);
  // Set last, because the output calls before it may change errno.
  errno = EIO;
  return kRefused;
}

int Board::serve_record(std::uint32_t code, void* address) {
  std::scoped_lock lock(mutex_);
  auto* user = static_cast<std::uint8_t*>(address);
  const RequestShape* shape = request_shape(code);
  if (shape == nullptr) {
    if (keep_log_) log_.push_back({code, user == nullptr, {}});
    return kRefused;
  }

  std::size_t size = shape->size;
  if (shape->shape == Shape::IoConfigs) size = model.digital_inputs + model.digital_outputs;
  std::vector<std::uint8_t> record(size, 0);
  // A text buffer's size is the caller's business, so nothing is read from it.
  const bool reads_record = shape->shape == Shape::Fixed || shape->shape == Shape::IoConfigs;
  if (shape->shape != Shape::None && user == nullptr) {
    if (keep_log_) log_.push_back({code, true, {}});
    return kRefused;
  }
  if (reads_record) std::memcpy(record.data(), user, size);
  if (keep_log_)
    log_.push_back({code, user == nullptr, reads_record ? record : std::vector<std::uint8_t>{}});

  int result = 0;
  if (take_fault(code, result)) return result;
  result = dispatch(code, record);

  if (shape->shape == Shape::None || shape->direction == Direction::In) return result;
  if (shape->shape == Shape::CallerText) {
    const auto end = std::ranges::find(record, std::uint8_t{0});
    const std::size_t length = end == record.end() ? record.size() : (end - record.begin()) + 1;
    std::memcpy(user, record.data(), length);
  } else {
    std::memcpy(user, record.data(), size);
  }
  return result;
}

Board& board() {
  static Board instance;
  return instance;
}

}  // namespace sim
