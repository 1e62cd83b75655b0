// The library's version, for programs and bindings that must know what they loaded.
#include "device/export.hpp"

#define QEVA_TEXT(x) #x
#define QEVA_VERSION_TEXT(major, minor, patch) \
  QEVA_TEXT(major) "." QEVA_TEXT(minor) "." QEVA_TEXT(patch)

QEVA_API const char* QevaIO_GetLibraryVersion(int* o_major, int* o_minor, int* o_patch) noexcept {
  if (o_major != nullptr) *o_major = QEVA_VERSION_MAJOR;
  if (o_minor != nullptr) *o_minor = QEVA_VERSION_MINOR;
  if (o_patch != nullptr) *o_patch = QEVA_VERSION_PATCH;
  return QEVA_VERSION_TEXT(QEVA_VERSION_MAJOR, QEVA_VERSION_MINOR, QEVA_VERSION_PATCH);
}
