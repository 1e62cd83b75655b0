#include "fwdl/download_lock.hpp"

#include <cerrno>
#include <mutex>

#include <sys/file.h>
#include <sys/stat.h>

namespace qeva::fwdl {
namespace {

std::mutex downloads_mutex;
DownloadLock* downloads = nullptr;  // guarded by downloads_mutex

}  // namespace

DownloadLock::DownloadLock(int handle) noexcept : handle_(handle) {
  struct stat status {};
  if (::fstat(handle, &status) == 0) {
    node_ = Node{status.st_dev, status.st_ino};
    if (!enter()) {
      busy_ = true;
      return;
    }
  }
  if (::flock(handle, LOCK_EX | LOCK_NB) == 0) {
    held_ = true;
    return;
  }
  busy_ = errno == EWOULDBLOCK;
}

DownloadLock::~DownloadLock() {
  // Unlocked before it leaves, so that a download of this process entering next takes the
  // flock afresh rather than sharing one about to be released.
  if (held_) ::flock(handle_, LOCK_UN);
  if (entered_) leave();
}

bool DownloadLock::enter() noexcept {
  const std::scoped_lock guard(downloads_mutex);
  for (const DownloadLock* other = downloads; other != nullptr; other = other->next_)
    if (other->node_ == node_) return false;
  next_ = downloads;
  downloads = this;
  entered_ = true;
  return true;
}

void DownloadLock::leave() noexcept {
  const std::scoped_lock guard(downloads_mutex);
  for (DownloadLock** link = &downloads; *link != nullptr; link = &(*link)->next_) {
    if (*link == this) {
      *link = next_;
      return;
    }
  }
}

}  // namespace qeva::fwdl
