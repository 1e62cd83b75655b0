/*
 * Loads a simulated board from its text file and writes it back, with processes taking turns under
 * a lock. A StateSync locks "<path>.lock", parses the state file into the board and remembers the
 * result as text; save() formats the board again and replaces the file when the text differs.
 * read_state_file and kept_model only read, and take no lock. Failures leave as StateError, except
 * in kept_model, and a board is changed only after its whole text has parsed.
 */
#include "state_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "board.hpp"
#include "message.hpp"
#include "regular_file.hpp"
#include "state_format.hpp"

namespace sim {
namespace {

[[noreturn]] void refuse(const std::string& path, const std::string& reason) {
  throw StateError(path + ": " + reason);
}

// ELOOP is what open() with O_NOFOLLOW gives for a link, and code that finds a link by itself
// passes it in; `doing` is unused then.
[[noreturn]] void refuse_errno(const std::string& path, const std::string& doing, int error) {
  if (error == ELOOP)
    refuse(path,
           "is a symbolic link; state files are not followed through links, so that no "
           "one can redirect them: name the file itself");
  refuse(path, doing + ": " + std::strerror(error));
}

// Refuses what is not a regular file (a directory, a FIFO, a device).
void require_regular(int fd, const std::string& path) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) refuse_errno(path, "cannot read", errno);
  if (!S_ISREG(status.st_mode)) refuse(path, "is not a regular file");
}

// The file's text; nothing when it does not exist.
std::optional<std::string> read_text(const std::string& path) {
  FileText file = read_regular_file(path, kMaxStateSize, Links::Refuse);
  switch (file.problem) {
    case FileText::Problem::None:
      return std::move(file.text);
    // The one problem that is no error: read_state_file and StateSync take it as a board not kept
    // yet.
    case FileText::Problem::Missing:
      return std::nullopt;
    case FileText::Problem::Link:
      refuse_errno(path, "cannot open", ELOOP);
    case FileText::Problem::TooLarge:
      refuse(path, problem_text(file, kMaxStateSize) + ": not a kovrane-sim state file");
    case FileText::Problem::NotRegular:
    case FileText::Problem::CannotOpen:
    case FileText::Problem::CannotRead:
      break;
  }
  refuse(path, problem_text(file, kMaxStateSize));
}

std::string where(const StateFormatError& error) {
  return error.line() == 0 ? "" : "line " + std::to_string(error.line()) + ": ";
}

KeptBoard parse_file(const std::string& path, std::string_view text, const BoardState& base) {
  try {
    return parse_state(text, base);
  } catch (const StateFormatError& error) {
    refuse(path, where(error) + error.what() + " (kovrane-sim reset starts a new board)");
  }
}

void restore(Board& board, KeptBoard kept) {
  static_cast<BoardState&>(board) = std::move(kept.state);
  board.set_faults(std::move(kept.faults));
}

void write_text(const std::string& path, const std::string& text) {
  // A fresh file of a name no one can have prepared (the state may live in /tmp), renamed over
  // the old one: rename replaces a link itself, never what it points to.
  std::string temporary = path + ".XXXXXX";
  // mkostemp puts the chosen name into `temporary`, which lies in the directory of `path`, so the
  // rename stays within one file system.
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) refuse_errno(path, "cannot write", errno);
  std::string_view rest = text;
  int error = 0;
  while (!rest.empty() && error == 0) {
    const ssize_t written = ::write(fd, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) error = errno;
    // A write of zero bytes sets no errno and could repeat for ever, so it ends the loop as a full
    // disk.
    if (written == 0) error = ENOSPC;
    if (written > 0) rest.remove_prefix(static_cast<std::size_t>(written));
  }
  // close() can report a late write error. The first error is kept, and the rename happens only
  // without one.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    refuse_errno(path, "cannot write", error);
  }
}

}  // namespace

bool read_state_file(const std::string& path, Board& board) {
  const std::optional<std::string> text = read_text(path);
  if (!text) return false;
  restore(board, parse_file(path, *text, board));
  return true;
}

std::string kept_model(const std::string& path) {
  try {
    const std::optional<std::string> text = read_text(path);
    return text ? state_model(*text) : std::string{};
  } catch (const StateError&) {
    return {};
  }
}

StateSync::StateSync(Board& board, StateFile& file, Mode mode) : board_(board), file_(file) {
  const std::string lock_path = file.path + ".lock";
  // The lock has a file of its own because a save renames a new file over the state: a lock on the
  // old file would not hold off a process that opens the new one.
  lock_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (lock_ < 0) refuse_errno(lock_path, "cannot open the lock", errno);
  try {
    require_regular(lock_, lock_path);
    while (::flock(lock_, LOCK_EX) != 0)
      if (errno != EINTR) refuse_errno(lock_path, "cannot lock", errno);

    if (mode == Mode::Replace) {
      // Whatever the file holds is replaced, but never a link or what is no regular file.
      struct stat status {};
      if (::lstat(file.path.c_str(), &status) == 0 && !S_ISREG(status.st_mode))
        S_ISLNK(status.st_mode) ? refuse_errno(file.path, "", ELOOP)
                                : refuse(file.path, "is not a regular file");
      write_always_ = true;
      file.loaded_once = true;
      return;
    }
    const std::optional<std::string> text = read_text(file.path);
    std::optional<KeptBoard> kept;
    if (text) kept = parse_file(file.path, *text, board);
    // A model named by the environment starts a new board over a file of another model.
    const bool replaced = kept && !file.loaded_once && file.model_from_environment &&
                          kept->state.model.name != board.model.name;
    if (kept && !replaced) {
      restore(board, std::move(*kept));
      if (!file.loaded_once)
        for (const std::string& variable : file.new_board_variables)
          say(variable + " is ignored: " + file.path +
              " keeps a board already (change it with kovrane-sim)");
    }
    // A new or replaced board is written by save() even if the turn changes nothing.
    write_always_ = !text || replaced;
    // Later turns on this file see it set: the notices above and the change of model belong to the
    // first load.
    file.loaded_once = true;
    // Taken from the board and not from the file's text, so a comment or a hexadecimal number in
    // the file does not count as a change.
    before_ = format_state(board, board.faults());
  } catch (...) {
    ::close(lock_);
    // The destructor does not run when the constructor throws; closing the descriptor above also
    // drops the lock.
    throw;
  }
}

// Ends the turn without saving: changes made since the last save() are not written.
StateSync::~StateSync() {
  ::flock(lock_, LOCK_UN);
  ::close(lock_);
}

void StateSync::save() {
  const std::string after = format_state(board_, board_.faults());
  if (!write_always_ && after == before_) return;
  // Never a file that would not read back (a text set past the limits by other means).
  try {
    // Only the throw matters here; the parsed board is dropped.
    parse_state(after, board_);
  } catch (const StateFormatError& error) {
    refuse(file_.path, "cannot keep this board: " + where(error) + error.what());
  }
  write_text(file_.path, after);
  write_always_ = false;
  before_ = after;
}

}  // namespace sim
