// One download at a time per board: an exclusive flock on the open device node, taken without
// waiting, as other device tools serialise access to a node. Locks belong to the node's open
// file description, so two handles of one process exclude each other too.
#pragma once

namespace qeva::fwdl {

class DownloadLock {
 public:
  // Tries the lock on `handle`. A handle that takes no flock at all (no descriptor, or one that
  // does not support it) is not refused: its download behaves as before, and its requests fail
  // as they would have.
  explicit DownloadLock(int handle) noexcept;
  ~DownloadLock();
  DownloadLock(const DownloadLock&) = delete;
  DownloadLock& operator=(const DownloadLock&) = delete;

  // Another download holds the board.
  [[nodiscard]] bool busy() const noexcept { return busy_; }

 private:
  int handle_;
  bool held_ = false;
  bool busy_ = false;
};

}  // namespace qeva::fwdl
