// Stands in for the kovrane kernel driver at the libc boundary: open, close, ioctl and flock on
// the path /dev/kovrane are served by the simulated board; every other call goes on to libc. Built
// with -U_FORTIFY_SOURCE -U_FILE_OFFSET_BITS -U_TIME_BITS so these are the plain symbols, and
// exported with default visibility outside any version node so that they take precedence over
// libc's.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "board.hpp"
#include "node_lock.hpp"
#include "trace_hooks.hpp"

#define SIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr const char* kNodePath = "/dev/kovrane";

struct LibcCalls {
  int (*open)(const char*, int, ...);
  int (*open64)(const char*, int, ...);
  int (*open_2)(const char*, int);
  int (*open64_2)(const char*, int);
  int (*openat)(int, const char*, int, ...);
  int (*openat64)(int, const char*, int, ...);
  int (*openat_2)(int, const char*, int);
  int (*openat64_2)(int, const char*, int);
  int (*close)(int);
  int (*ioctl)(int, unsigned long, ...);
  int (*ioctl_time64)(int, unsigned long, ...);
  int (*flock)(int, int);
  unsigned (*sleep)(unsigned);
};

LibcCalls libc;
pthread_once_t libc_once = PTHREAD_ONCE_INIT;

template <typename F>
void look_up(F& slot, const char* name) {
  slot = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

const LibcCalls& real() {
  pthread_once(&libc_once, [] {
    look_up(libc.open, "open");
    look_up(libc.open64, "open64");
    look_up(libc.open_2, "__open_2");
    look_up(libc.open64_2, "__open64_2");
    look_up(libc.openat, "openat");
    look_up(libc.openat64, "openat64");
    look_up(libc.openat_2, "__openat_2");
    look_up(libc.openat64_2, "__openat64_2");
    look_up(libc.close, "close");
    look_up(libc.ioctl, "ioctl");
    look_up(libc.ioctl_time64, "__ioctl_time64");
    look_up(libc.flock, "flock");
    look_up(libc.sleep, "sleep");
  });
  return libc;
}

bool is_node_path(int dirfd, const char* path) {
  return path != nullptr && (dirfd == AT_FDCWD || path[0] == '/') &&
         std::strcmp(path, kNodePath) == 0;
}

// The node's descriptor is a real one, so numbers stay unique and close() works as usual.
int open_simulated(int /*flags*/) {
  sim::Board& board = sim::board();
  if (!board.openable()) {
    errno = ENOENT;
    return -1;
  }
  const int fd = memfd_create("kovrane", MFD_CLOEXEC);
  if (fd < 0) return fd;
  if (const int refused = board.node_opened(fd); refused != 0) {
    real().close(fd);
    errno = refused;
    return -1;
  }
  return fd;
}
int request_simulated(int /*fd*/, std::uint32_t code, void* address) {
  return sim::board().serve(code, address);
}
int close_simulated(int fd) {
  sim::node_lock_closed(fd);
  sim::board().node_closed(fd);
  return real().close(fd);
}

// While a trace is recorded or replayed (trace_hooks.hpp) the node's calls go through it, to
// the simulated board or to the next layer.
int open_next(int flags) { return real().open(kNodePath, flags); }
int request_next(int fd, std::uint32_t code, void* address) {
  return real().ioctl(fd, code, address);
}
int close_next(int fd) { return real().close(fd); }
constexpr sim::trace::Layers kTraceLayers{{open_simulated, request_simulated, close_simulated},
                                          {open_next, request_next, close_next}};

int open_node(int flags) {
  if (sim::trace::tracing()) return sim::trace::open_node(flags, kTraceLayers);
  return open_simulated(flags);
}

mode_t mode_argument(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

int serve_or_forward(int (*forward)(int, unsigned long, ...), int fd, unsigned long request,
                     void* argument) {
  if (sim::trace::traced_node(fd))
    return sim::trace::request(fd, static_cast<std::uint32_t>(request), argument, kTraceLayers);
  if (sim::board().is_node(fd))
    return request_simulated(fd, static_cast<std::uint32_t>(request), argument);
  if (forward == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return forward(fd, request, argument);
}

}  // namespace

SIM_EXPORT int open(const char* path, int flags, ...) {
  if (is_node_path(AT_FDCWD, path)) return open_node(flags);
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  return real().open(path, flags, mode);
}

SIM_EXPORT int open64(const char* path, int flags, ...) {
  if (is_node_path(AT_FDCWD, path)) return open_node(flags);
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  return real().open64(path, flags, mode);
}

// NOLINTNEXTLINE(bugprone-reserved-identifier): glibc's own entry point
SIM_EXPORT int __open_2(const char* path, int flags) {
  if (is_node_path(AT_FDCWD, path)) return open_node(flags);
  return real().open_2(path, flags);
}

// NOLINTNEXTLINE(bugprone-reserved-identifier): glibc's own entry point
SIM_EXPORT int __open64_2(const char* path, int flags) {
  if (is_node_path(AT_FDCWD, path)) return open_node(flags);
  return real().open64_2(path, flags);
}

SIM_EXPORT int openat(int dirfd, const char* path, int flags, ...) {
  if (is_node_path(dirfd, path)) return open_node(flags);
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  return real().openat(dirfd, path, flags, mode);
}

SIM_EXPORT int openat64(int dirfd, const char* path, int flags, ...) {
  if (is_node_path(dirfd, path)) return open_node(flags);
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  return real().openat64(dirfd, path, flags, mode);
}

// NOLINTNEXTLINE(bugprone-reserved-identifier): glibc's own entry point
SIM_EXPORT int __openat_2(int dirfd, const char* path, int flags) {
  if (is_node_path(dirfd, path)) return open_node(flags);
  return real().openat_2(dirfd, path, flags);
}

// NOLINTNEXTLINE(bugprone-reserved-identifier): glibc's own entry point
SIM_EXPORT int __openat64_2(int dirfd, const char* path, int flags) {
  if (is_node_path(dirfd, path)) return open_node(flags);
  return real().openat64_2(dirfd, path, flags);
}

// Takes no lock (while tracing, only the trace's short one over its descriptor set): a sanitizer
// reporting from inside a request closes its own descriptors here.
SIM_EXPORT int close(int fd) {
  if (sim::trace::traced_node(fd)) return sim::trace::close_node(fd, kTraceLayers);
  sim::node_lock_closed(fd);
  sim::board().node_closed(fd);
  return real().close(fd);
}

// The real driver's node, or a replay's stand-in, takes flock as it is.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"  // <fcntl.h>'s struct flock: the function is libc's
SIM_EXPORT int flock(int fd, int operation) {
  if (sim::board().is_node(fd)) return sim::lock_node(fd, operation);
  return real().flock(fd, operation);
}
#pragma GCC diagnostic pop

SIM_EXPORT int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list args;
  va_start(args, request);
  void* argument = va_arg(args, void*);
  va_end(args);
  return serve_or_forward(real().ioctl, fd, request, argument);
}

// 32-bit glibc built with 64-bit time routes ioctl here.
// NOLINTNEXTLINE(bugprone-reserved-identifier): glibc's own entry point
SIM_EXPORT int __ioctl_time64(int fd, unsigned long request, ...) noexcept {
  va_list args;
  va_start(args, request);
  void* argument = va_arg(args, void*);
  va_end(args);
  return serve_or_forward(real().ioctl_time64 != nullptr ? real().ioctl_time64 : real().ioctl, fd,
                          request, argument);
}

SIM_EXPORT unsigned sleep(unsigned seconds) {
  sim::Board& board = sim::board();
  if (board.fast_sleep()) {
    board.count_sleep(seconds);
    return 0;
  }
  return real().sleep(seconds);
}
