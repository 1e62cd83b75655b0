#include "fwdl/download_lock.hpp"

#include <cerrno>

#include <sys/file.h>

namespace qeva::fwdl {

DownloadLock::DownloadLock(int handle) noexcept : handle_(handle) {
  if (::flock(handle, LOCK_EX | LOCK_NB) == 0) {
    held_ = true;
    return;
  }
  busy_ = errno == EWOULDBLOCK;
}

DownloadLock::~DownloadLock() {
  if (held_) ::flock(handle_, LOCK_UN);
}

}  // namespace qeva::fwdl
