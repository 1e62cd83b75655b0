// One download at a time per board: an exclusive flock on the open device node, taken without
// waiting, as other device tools serialise access to a node. Locks belong to the node's open
// file description, so two handles of one process exclude each other too. Within a process the
// downloads under way are also kept by node, because a second flock through the same open file
// description (two threads on one handle, or a dup of it) succeeds and the first to return
// would unlock the other's download.
#pragma once

#include <sys/types.h>

namespace qeva::fwdl {

class DownloadLock {
 public:
  // Tries the lock on `handle`. A handle that takes no flock at all (no descriptor, or one that
  // does not support it) is not refused by the flock: its download behaves as before, and its
  // requests fail as they would have.
  explicit DownloadLock(int handle) noexcept;
  ~DownloadLock();
  DownloadLock(const DownloadLock&) = delete;
  DownloadLock& operator=(const DownloadLock&) = delete;

  // Another download holds the board.
  [[nodiscard]] bool busy() const noexcept { return busy_; }

 private:
  struct Node {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const Node&) const = default;
  };

  // Enters this download for `node_` unless one of this process holds it; false if one does.
  bool enter() noexcept;
  void leave() noexcept;

  int handle_;
  Node node_;
  DownloadLock* next_ = nullptr;  // the process's downloads under way, linked through the locks
  bool entered_ = false;
  bool held_ = false;
  bool busy_ = false;
};

}  // namespace qeva::fwdl
