// Opening the device node, identifying the board and the two identity queries.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "device/export.hpp"
#include "device/log.hpp"
#include "device/profile.hpp"
#include "device/request.hpp"

namespace qeva {
namespace {

constexpr const char* kDeviceNode = "/dev/kovrane";
constexpr std::size_t kModelNameBufferSize = QEVA_MODULE_NAME_SIZE;

struct Model {
  std::string_view name;
  std::uint32_t type;
  std::uint32_t do_total;
  std::uint32_t di_total;
  std::uint32_t ao_total;
  std::uint32_t ai_total;
  const char* line;
};

// Compared with the board's answer in this order.
constexpr std::array<Model, 3> kModels{{
    {"QEVA-3120", DEV_TYPE_QEVA3120, 12, 12, 0, 0, "lib: The device is QEVA-3120.\r"},
    {"QEVA-3140", DEV_TYPE_QEVA3140, 8, 8, 0, 0, "lib: The device is QEVA-3140.\r"},
    {"QEVA-3105", DEV_TYPE_QEVA3105, 4, 5, 0, 8, "lib: The device is QEVA-3105.\r"},
}};

constexpr char ascii_lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whole texts, ignoring the case of ASCII letters only (no locale involved).
constexpr bool same_name(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

const Model* find_model(std::string_view name) noexcept {
  for (const Model& model : kModels)
    if (same_name(model.name, name)) return &model;
  return nullptr;
}

void identify(int handle) noexcept {
  // The driver writes at most 32 bytes including the terminator; the last byte stays NUL so the
  // name is bounded even if a driver breaks that contract.
  char name[kModelNameBufferSize + 1] = {};
  const Model* model = GetModuleName(handle, name) == 0 ? find_model(name) : nullptr;
  if (model == nullptr) {
    log_line("lib: The device is unknown!\r");
    store(g_DevType, DEV_TYPE_UNKNOWN);
    return;
  }
  log_line(model->line);
  store(g_DevType, model->type);
  store(g_DevDoTotal, model->do_total);
  store(g_DevDiTotal, model->di_total);
  store(g_DevAoTotal, model->ao_total);
  store(g_DevAiTotal, model->ai_total);
}

}  // namespace
}  // namespace qeva

using namespace qeva;

QEVA_API int QevaIO_Open(int* o_handle) noexcept {
  const int handle = ::open(kDeviceNode, O_RDWR);
  if (handle == -1) {
    log_line("lib: Error in opening kovrane device!\r");
    return -1;
  }
  if (o_handle != nullptr) *o_handle = handle;
  log_line("lib: kovrane device is opened successfully.\r");
  identify(handle);
  return handle;
}

QEVA_API int QevaIO_Close(int handle) noexcept {
  ::close(handle);
  return 0;
}

QEVA_API int GetModuleName(int handle, char* o_name) noexcept {
  if (o_name == nullptr) return ERR_NULL_ARGUMENT;
  const int ret = request(handle, REQ_GET_MODULE_NAME, o_name);
  if (ret != 0) return log_failure(ret, "lib: GetModuleName() failed! ret=0x%x \r\n");
  log_printf("lib: GetModuleName() = '%s', ok.\r\n", o_name);
  return 0;
}

QEVA_API int GetFirmwareVer(int handle, char* o_version) noexcept {
  if (o_version == nullptr) return ERR_NULL_ARGUMENT;
  const int ret = request(handle, REQ_GET_FIRMWARE_VER, o_version);
  if (ret != 0) return log_failure(ret, "lib: GetFirmwareVer() failed! ret=0x%x \r\n");
  log_printf("lib: GetFirmwareVer() = '%s', ok.\r\n", o_version);
  return 0;
}
