#include "trace_hooks.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "board.hpp"
#include "message.hpp"
#include "state_file.hpp"
#include "trace_format.hpp"
#include "trace_replay.hpp"

namespace sim::trace {
namespace {

// Bounds both the header read from the start of a trace and the look back from its end for the
// last sequence number.
constexpr std::size_t kTailBytes = std::size_t{64} * 1024;  // far longer than any event line
// What a replay answers once it has diverged, or for a trace it cannot use.
constexpr int kReplayFailure = -1;
constexpr int kReplayErrno = EIO;

// An empty variable counts as unset, so KOVRANE_SIM_RECORD= leaves recording off.
const char* variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}
// Anything set except exactly "0" turns a flag on, "no" included.
bool flag(const char* name) {
  const char* value = variable(name);
  return value != nullptr && std::strcmp(value, "0") != 0;
}

// Wall-clock time, because events of several processes count from the one moment in the header. It
// can be set back while a trace runs, which write() allows for.
std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Adding 1000 and dropping the first digit pads the milliseconds to three places: a remainder of 7
// becomes 1007 and then "007".
std::string utc_text(std::int64_t unix_ms) {
  const auto seconds = static_cast<std::time_t>(unix_ms / 1000);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[40];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  return std::string(text, length) + "." + std::to_string(1000 + unix_ms % 1000).substr(1) + "Z";
}

// The descriptors of the node opened while tracing.
class NodeSet {
 public:
  void add(int fd) {
    const std::scoped_lock lock(mutex_);
    fds_.insert(fd);
  }
  void remove(int fd) {
    const std::scoped_lock lock(mutex_);
    fds_.erase(fd);
  }
  bool contains(int fd) const {
    const std::scoped_lock lock(mutex_);
    return fds_.contains(fd);
  }

 private:
  // Mutable so that the const contains() can lock it as well.
  mutable std::mutex mutex_;
  std::set<int> fds_;
};

// Built at the first call rather than at load time, so a hook that runs before this library's
// globals are ready still finds a working set.
NodeSet& nodes() {
  static NodeSet set;
  return set;
}

// The caller's record as the driver would read it (nothing for a text buffer or no record).
std::string record_bytes(const RecordShape& shape, const void* address, std::size_t io_configs) {
  const Shape kind = shape.request->shape;
  if (address == nullptr || kind == Shape::None || kind == Shape::CallerText) return {};
  return {static_cast<const char*>(address), record_length(shape, io_configs)};
}

// The record as the driver left it; a text buffer up to and with its NUL.
std::string reply_bytes(const RecordShape& shape, const void* address, std::size_t io_configs) {
  // The length counts the NUL but stays within the buffer: with a size of 32, "AB" gives 3 bytes,
  // and 32 bytes without a NUL give 32, not 33.
  if (shape.request->shape != Shape::CallerText) return record_bytes(shape, address, io_configs);
  const auto* text = static_cast<const char*>(address);
  const std::size_t length = strnlen(text, shape.request->size);
  return {text, std::min(length + 1, shape.request->size)};
}

// Goes by the request's direction and not by its result, so the record of a failed call is kept
// too.
bool has_reply(const RecordShape& shape, const void* address) {
  return address != nullptr && shape.request->shape != Shape::None &&
         shape.request->direction != Direction::In;
}

// The digital inputs and outputs together: 8 of one and 4 of the other give 12.
std::size_t channel_bytes(const std::optional<std::string>& model) {
  const ModelInfo info = model_info(model.value_or(""));
  return info.digital_inputs + info.digital_outputs;
}

using VersionQuery = const char* (*)(int*, int*, int*);

// ---- recording --------------------------------------------------------------------------

// The trace to append to, or -1: what is no regular file (a FIFO would stall every request
// once full) is not written, and said once.
int open_trace(const char* path) {
  const int fd = ::open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) {
    say(std::string("cannot record to ") + path + ": " + std::strerror(errno));
    return -1;
  }
  struct stat status {};
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) return fd;
  ::close(fd);
  say(std::string("cannot record to ") + path + ": is not a regular file");
  return -1;
}

class Recorder {
 public:
  Recorder(const char* path, bool from_simulator)
      : fd_(open_trace(path)), from_simulator_(from_simulator) {}

  const NodeCalls& layer(const Layers& layers) const {
    return from_simulator_ ? layers.simulated : layers.next;
  }

  // errno is saved right after the real call and put back at the end, because the tracing between
  // makes system calls of its own. The new descriptor goes to write() so that a header, if this
  // event starts the trace, can name the board.
  int open(int flags, const Layers& layers) {
    const int fd = layer(layers).open(flags);
    const int error = errno;
    if (fd >= 0) nodes().add(fd);
    Event event;
    event.kind = EventKind::Open;
    event.flags = flags;
    event.result = fd;
    // A call that succeeds may leave an old errno behind, so 0 is recorded for it.
    event.error = fd < 0 ? error : 0;
    write(event, layers, fd);
    errno = error;
    return fd;
  }

  // The request's bytes are copied before the call, because the driver may write its answer over
  // the same record. A code without a shape is still passed on and recorded, with no bytes or
  // fields.
  int request(int fd, std::uint32_t code, void* address, const Layers& layers) {
    Event event;
    event.code = code;
    event.shape = record_shape(code);
    event.null_address = address == nullptr;
    // Read once, so that request and reply are measured alike even if another thread learns the
    // model in between.
    const std::size_t io_configs = io_configs_;
    if (event.shape != nullptr) {
      event.bytes = record_bytes(*event.shape, address, io_configs);
      event.fields = decode(*event.shape, as_bytes(event.bytes), Side::Request);
    }
    const int result = layer(layers).request(fd, code, address);
    const int error = errno;
    if (event.shape != nullptr && has_reply(*event.shape, address)) {
      event.has_reply = true;
      event.reply_bytes = reply_bytes(*event.shape, address, io_configs);
      event.reply_fields = decode(*event.shape, as_bytes(event.reply_bytes), Side::Reply);
      if (code == 0x1001 && result == 0)  // the model tells the size of the channel buffers
        io_configs_ = channel_bytes(std::get<std::string>(event.reply_fields.front().value));
    }
    event.result = result;
    event.error = result != 0 ? error : 0;
    write(event, layers, -1);
    errno = error;
    return result;
  }

  int close(int fd, const Layers& layers) {
    // Forgotten before it is closed: afterwards the system may hand the same number to another
    // thread's open, and removing it then could drop a node that was just added.
    nodes().remove(fd);
    const int result = layer(layers).close(fd);
    const int error = errno;
    Event event;
    event.kind = EventKind::Close;
    event.result = result;
    event.error = result != 0 ? error : 0;
    write(event, layers, -1);
    errno = error;
    return result;
  }

 private:
  // Only a view, so the string must outlive its use.
  static std::span<const std::uint8_t> as_bytes(const std::string& bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
  }

  // Runs inside write() with both locks held. `node` is a descriptor just opened, or -1 when the
  // first event is a request, a close or a failed open; without the simulator, model and firmware
  // then stay unset.
  Header identify(const Layers& layers, int node) const {
    Header header;
    // Looked up at run time, so the library is neither linked nor loaded for this; if the process
    // does not have it, the version stays unset.
    if (const auto query =
            reinterpret_cast<VersionQuery>(dlsym(RTLD_DEFAULT, "QevaIO_GetLibraryVersion")))
      header.library_version = query(nullptr, nullptr, nullptr);
    if (from_simulator_) {
      Board& simulated = board();
      // Declared outside the try block so that it lasts until the model and firmware have been
      // read.
      std::optional<StateSync> sync;  // the kept board, when there is one
      try {
        if (StateFile* file = simulated.state_file()) sync.emplace(simulated, *file);
      } catch (const StateError&) {
        // The board as this process has it, then.
      }
      header.model = simulated.model.name;
      header.firmware = simulated.firmware_version;
    } else if (node >= 0) {
      // Two reads of the program's own descriptor, before the program makes any request.
      char name[32] = {};
      char firmware[64] = {};
      // Goes straight to the next layer. Through request() these reads would be recorded
      // themselves and would lock mutex_ a second time in the same thread.
      if (layers.next.request(node, 0x1001, name) == 0)
        header.model = std::string(name, strnlen(name, sizeof name));
      if (layers.next.request(node, 0x1002, firmware) == 0)
        header.firmware = std::string(firmware, strnlen(firmware, sizeof firmware));
    }
    utsname machine{};
    header.architecture = ::uname(&machine) == 0 ? machine.machine : "unknown";
    header.byte_order = std::endian::native == std::endian::little ? "little" : "big";
    // Text and number come from one clock reading, so both name the same moment.
    header.unix_ms = now_ms();
    header.time = utc_text(header.unix_ms);
    header.from_simulator = from_simulator_;
    return header;
  }

  // Under the trace's lock: the header when the trace is empty (else read from it), the next
  // sequence number (another process may have written since), then the line in one write.
  void write(Event& event, const Layers& layers, int node) {
    // Both locks are needed: threads here share one open file, between which flock does not
    // exclude, while the mutex means nothing to other processes. If the file lock fails, the event
    // is left out and the program's call goes on.
    const std::scoped_lock lock(mutex_);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) return;
    struct stat status {};
    ::fstat(fd_, &status);
    // Tested under the lock, so two processes starting together do not both write a header.
    if (status.st_size == 0) {
      const Header header = identify(layers, node);
      write_line(header_line(header));
      start_ms_ = header.unix_ms;
      io_configs_ = channel_bytes(header.model);
      seq_ = 0;
    } else {
      // Negative until this process has written or read the header.
      if (start_ms_ < 0) read_header();
      // end_ is the size after our own last write. If it was 900 and the file now has 1100 bytes,
      // another process has appended, and numbering goes on from its last line; an equal size
      // saves that read.
      if (status.st_size != end_) read_last_seq(status.st_size);
    }
    event.seq = ++seq_;
    // Held at 0 when the clock has been set back behind the header's time.
    event.ms = std::max<std::int64_t>(0, now_ms() - start_ms_);
    event.pid = ::getpid();
    write_line(event_line(event));
    ::flock(fd_, LOCK_UN);
  }

  // A write may take only part of the line, so the rest follows in further rounds. An interrupted
  // write is tried again; after another failure the remainder is dropped.
  void write_line(const std::string& line) {
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t written = ::write(fd_, line.data() + done, line.size() - done);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return;
      done += static_cast<std::size_t>(written);
    }
    struct stat status {};
    // No file has the size -1, so a failed fstat makes the next event look up the last number
    // again.
    end_ = ::fstat(fd_, &status) == 0 ? status.st_size : -1;
  }

  // Gives what could be read: shorter than asked near the end of the file, empty on failure.
  std::string read_at(off_t offset, std::size_t length) const {
    std::string text(length, '\0');
    const ssize_t got = ::pread(fd_, text.data(), length, offset);
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return text;
  }

  void read_header() {
    // Set before parsing, so that an unreadable header is tried once and not again at each event.
    start_ms_ = now_ms();
    std::string first = read_at(0, kTailBytes);
    // Keeps the first line with its newline. Without a newline, find gives npos, npos + 1 wraps to
    // 0, and the text becomes empty.
    first.resize(std::min(first.size(), first.find('\n') + 1));
    try {
      const Header header = read_trace(first).header;
      start_ms_ = header.unix_ms;
      io_configs_ = channel_bytes(header.model);
    } catch (const TraceError&) {
      // Not a trace of ours: events still go on, counted from now.
    }
  }

  // The final newline goes first, so that rfind finds the one before the last line: "a\nb\n"
  // becomes "a\nb", and "b" is left. A line without a number leaves seq_ as it was.
  void read_last_seq(off_t size) {
    const off_t from = std::max<off_t>(0, size - static_cast<off_t>(kTailBytes));
    std::string tail = read_at(from, static_cast<std::size_t>(size - from));
    if (!tail.empty() && tail.back() == '\n') tail.pop_back();
    const std::size_t start = tail.rfind('\n');
    if (const auto seq = sequence_of(start == std::string::npos ? tail : tail.substr(start + 1)))
      seq_ = *seq;
  }

  std::mutex mutex_;
  int fd_;
  bool from_simulator_;
  std::int64_t start_ms_ = -1;
  std::uint64_t seq_ = 0;
  off_t end_ = -1;
  // Atomic because request() reads it without holding mutex_, while write() in another thread may
  // set it.
  std::atomic<std::size_t> io_configs_ = channel_bytes(std::nullopt);
};

// ---- replaying --------------------------------------------------------------------------

class Replayer {
 public:
  // A trace that does not load throws nothing into the traced program; the message is kept, and
  // the first call puts it into the session. Without a usable session file, answer() gives no
  // event for any call.
  Replayer(const char* trace_path, const char* session_path, bool keyed)
      : session_(session_path != nullptr ? ::open(session_path, O_RDWR | O_CREAT | O_CLOEXEC, 0600)
                                         : -1) {
    try {
      trace_ = load_trace(trace_path);
    } catch (const TraceError& error) {
      load_error_ = std::string("cannot replay ") + trace_path + ": " + error.what() + "\n";
    }
    io_configs_ = channel_bytes(trace_.header.model);
    replay_.emplace(trace_, keyed);
  }

  int open(int /*flags*/, const Layers& /*layers*/) {
    Call call;
    call.kind = EventKind::Open;
    const Event* event = answer(call);
    if (event == nullptr) return fail();
    if (event->result < 0) return fail(event->error);
    // An empty memory file supplies a real descriptor, so the number cannot clash with the
    // program's other files and can be closed normally. The recorded number is not reused.
    const int fd = memfd_create("kovrane-replay", MFD_CLOEXEC);
    if (fd >= 0) nodes().add(fd);
    return fd;
  }

  int request(std::uint32_t code, void* address) {
    Call call;
    call.code = code;
    call.shape = record_shape(code);
    call.null_address = address == nullptr;
    if (call.shape != nullptr) {
      const std::string bytes = record_bytes(*call.shape, address, io_configs_);
      call.fields =
          decode(*call.shape, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()},
                 Side::Request);
    }
    const Event* event = answer(call);
    if (event == nullptr) return fail();
    // A recorded failure gets its reply written too, as the recorder kept it.
    if (event->has_reply && has_reply(*event->shape, address)) write_reply(*event, address);
    if (event->result != 0) errno = event->error;
    return static_cast<int>(event->result);
  }

  int close(int fd, const Layers& layers) {
    nodes().remove(fd);
    layers.next.close(fd);
    Call call;
    call.kind = EventKind::Close;
    const Event* event = answer(call);
    if (event == nullptr) return fail();
    if (event->result != 0) errno = event->error;
    return static_cast<int>(event->result);
  }

 private:
  static int fail(int error = kReplayErrno) {
    errno = error;
    return kReplayFailure;
  }

  // The driver's fields of the recorded answer, written into the caller's record field by
  // field, so that they land where this machine's library reads them.
  void write_reply(const Event& event, void* address) const {
    const RecordShape& shape = *event.shape;
    // Where the size varies, it comes from the recorded value and not from the caller: the text
    // "AB" takes 3 bytes with its NUL.
    std::size_t length = record_length(shape, io_configs_);
    if (shape.request->shape == Shape::IoConfigs)
      length = std::get<std::string>(event.reply_fields.front().value).size();
    if (shape.request->shape == Shape::CallerText)
      length = std::get<std::string>(event.reply_fields.front().value).size() + 1;
    std::vector<std::uint8_t> record(length);
    // Starts from the caller's own bytes, so those that encode leaves alone are copied back
    // unchanged.
    if (shape.request->shape != Shape::CallerText) std::memcpy(record.data(), address, length);
    encode(shape, event.reply_fields, record, Side::Reply);
    std::memcpy(address, record.data(), length);
  }

  // One step of the shared replay, under the session file's lock.
  const Event* answer(const Call& call) {
    const std::scoped_lock lock(mutex_);
    if (session_ < 0 || ::flock(session_, LOCK_EX) != 0) return nullptr;
    std::string text;
    char chunk[4096];
    // Read from the start at each call, because another process may have moved the replay on.
    for (off_t at = 0;;) {
      const ssize_t got = ::pread(session_, chunk, sizeof chunk, at);
      if (got <= 0) break;
      text.append(chunk, static_cast<std::size_t>(got));
      at += got;
    }
    ReplayState state = ReplayState::load(text, trace_.events.size());
    const Event* event = nullptr;
    if (load_error_) {
      if (state.divergence.empty()) state.divergence = *load_error_;
    } else {
      event = replay_->answer(state, call);
    }
    const std::string saved = state.save();
    // Nothing is written when the state is unchanged, as for any call after a divergence.
    // Truncating first keeps the tail of a longer old text from surviving.
    if (saved != text && ::ftruncate(session_, 0) == 0)
      for (std::size_t done = 0; done < saved.size();) {
        const ssize_t written =
            ::pwrite(session_, saved.data() + done, saved.size() - done, static_cast<off_t>(done));
        if (written <= 0) break;
        done += static_cast<std::size_t>(written);
      }
    ::flock(session_, LOCK_UN);
    return event;
  }

  std::mutex mutex_;
  int session_;
  Trace trace_;
  std::optional<std::string> load_error_;
  std::optional<Replay> replay_;
  std::size_t io_configs_ = 0;
};

enum class Mode { Off, Record, Replay };

// Replay wins if both variables are set. The choice is kept, so later changes to the environment
// have no effect.
Mode mode() {
  static const Mode chosen = [] {
    if (variable("KOVRANE_SIM_REPLAY") != nullptr) return Mode::Replay;
    if (variable("KOVRANE_SIM_RECORD") != nullptr) return Mode::Record;
    return Mode::Off;
  }();
  return chosen;
}

// Built at the first traced call, so a process that does not touch the node creates no trace file.
Recorder& recorder() {
  static Recorder instance(variable("KOVRANE_SIM_RECORD"), flag("KOVRANE_SIM_RECORD_SIMULATOR"));
  return instance;
}

Replayer& replayer() {
  static Replayer instance(variable("KOVRANE_SIM_REPLAY"), variable("KOVRANE_SIM_REPLAY_SESSION"),
                           flag("KOVRANE_SIM_REPLAY_KEYED"));
  return instance;
}

}  // namespace

bool tracing() { return mode() != Mode::Off; }

// The mode is tested first, so an untraced process takes no lock here.
bool traced_node(int fd) { return tracing() && nodes().contains(fd); }

// Everything but Replay goes to the recorder, Off included, so callers must ask tracing() first,
// and traced_node() for the two calls below.
int open_node(int flags, const Layers& layers) {
  return mode() == Mode::Replay ? replayer().open(flags, layers) : recorder().open(flags, layers);
}

int request(int fd, std::uint32_t code, void* address, const Layers& layers) {
  return mode() == Mode::Replay ? replayer().request(code, address)
                                : recorder().request(fd, code, address, layers);
}

int close_node(int fd, const Layers& layers) {
  return mode() == Mode::Replay ? replayer().close(fd, layers) : recorder().close(fd, layers);
}

}  // namespace sim::trace
