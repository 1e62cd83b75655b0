#include "node_lock.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "board.hpp"
#include "message.hpp"

namespace sim {
namespace {

// System calls made directly: the interposer's own open, close and flock must not see them.
int sys_open(const char* path, int flags, mode_t mode = 0) {
  return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}
int sys_close(int fd) { return static_cast<int>(::syscall(SYS_close, fd)); }
int sys_flock(int fd, int operation) {
  return static_cast<int>(::syscall(SYS_flock, fd, operation));
}

struct Slot {
  std::atomic<int> node{-1};
  std::atomic<int> lock{-1};  // this node descriptor's own descriptor on the lock file
};
std::array<Slot, Board::kMaxNodes> slots;
std::mutex opening;  // one lock descriptor opened at a time

// A new open of the lock file for one node descriptor; -1 with errno set.
int open_lock_file() {
  if (StateFile* file = board().state_file()) {
    const std::string path = file->path + ".node-lock";
    const int fd =
        sys_open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
      say(path + ": cannot use it as the node's lock file: " +
          (fd < 0 ? std::strerror(errno) : "not a regular file"));
      if (fd >= 0) sys_close(fd);
      errno = EIO;
      return -1;
    }
    return fd;
  }
  // The board lives in this process only: any file will do, as long as each node descriptor
  // opens it anew.
  static const int process_file = ::memfd_create("kovrane-node-lock", MFD_CLOEXEC);
  if (process_file < 0) return -1;
  const std::string path = "/proc/self/fd/" + std::to_string(process_file);
  return sys_open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

// The lock descriptor of node descriptor `fd`, opened on first use; -1 with errno set.
int lock_descriptor(int fd) {
  const std::scoped_lock guard(opening);
  Slot* free = nullptr;
  for (Slot& slot : slots) {
    if (slot.node.load(std::memory_order_acquire) == fd) return slot.lock.load();
    if (free == nullptr && slot.node.load(std::memory_order_relaxed) == -1) free = &slot;
  }
  if (free == nullptr) {
    errno = ENOLCK;
    return -1;
  }
  const int lock = open_lock_file();
  if (lock < 0) return -1;
  free->lock.store(lock);
  free->node.store(fd, std::memory_order_release);
  return lock;
}

}  // namespace

int lock_node(int fd, int operation) {
  const int lock = lock_descriptor(fd);
  return lock < 0 ? -1 : sys_flock(lock, operation);
}

void node_lock_closed(int fd) {
  for (Slot& slot : slots) {
    int open = fd;
    if (slot.node.load(std::memory_order_acquire) != fd) continue;
    const int lock = slot.lock.exchange(-1);
    if (slot.node.compare_exchange_strong(open, -1) && lock >= 0) sys_close(lock);
    return;
  }
}

}  // namespace sim
