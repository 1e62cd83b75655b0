// The application's log handler. Lines are rare (failures, downloads), so a mutex guards the
// handler and its user pointer as one pair; the flag spares the common path the lock.
#include <atomic>
#include <mutex>

#include "device/export.hpp"
#include "device/log.hpp"

namespace qeva {
namespace {

std::mutex route_mutex;
LogRoute route;                   // guarded by route_mutex
std::atomic<bool> routed{false};  // route.handler != nullptr

}  // namespace

LogRoute current_log_route() noexcept {
  if (!routed.load(std::memory_order_acquire)) return {};
  const std::lock_guard lock(route_mutex);
  return route;
}

}  // namespace qeva

using namespace qeva;

QEVA_API void QevaIO_SetLogHandler(QevaLogHandler handler, void* user) noexcept {
  const std::lock_guard lock(route_mutex);
  route = LogRoute{handler, handler != nullptr ? user : nullptr};
  routed.store(handler != nullptr, std::memory_order_release);
}
