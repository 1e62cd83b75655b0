/*
 * Turns a status into text by a linear search of a fixed table, falling back to the decimal number
 * when no row matches.
 */
#include "status_text.hpp"

#include <array>
#include <cstdint>
#include <cstdio>

#include "qevaapi.h"

namespace qeva::status {
namespace {

struct NamedStatus {
  int status;
  std::string_view name;
};
// The size must match the rows: an extra row does not compile, a missing one leaves a zero status
// with an empty name.
constexpr std::array<NamedStatus, 10> kNames{{
    {ERR_NULL_ARGUMENT, "ERR_NULL_ARGUMENT"},
    {ERR_INVALID_PARAMETER, "ERR_INVALID_PARAMETER"},
    {ERR_DEVICE_NOT_SUPPORTED, "ERR_DEVICE_NOT_SUPPORTED"},
    {ERR_FWDL_FILE_OPEN, "ERR_FWDL_FILE_OPEN"},
    {ERR_FWDL_ENTER_DOWNLOAD, "ERR_FWDL_ENTER_DOWNLOAD"},
    {ERR_FWDL_CHECKSUM, "ERR_FWDL_CHECKSUM"},
    {ERR_FWDL_TRANSFER, "ERR_FWDL_TRANSFER"},
    {ERR_FWDL_BUSY, "ERR_FWDL_BUSY"},
    {ERR_FWDL_IMAGE_REFUSED, "ERR_FWDL_IMAGE_REFUSED"},
    {ERR_FWDL_STOPPED, "ERR_FWDL_STOPPED"},
}};

}  // namespace

std::string_view name(int status) noexcept {
  for (const NamedStatus& named : kNames)
    if (named.status == status) return named.name;
  // The empty view is what text() tests for an unknown status.
  return {};
}

std::string hex(int status) {
  // Ten characters and the terminator need 11 of the 16 bytes.
  std::array<char, 16> text{};
  std::snprintf(text.data(), text.size(), "0x%08X", static_cast<std::uint32_t>(status));
  return text.data();
}

std::string text(int status) {
  const std::string_view known = name(status);
  if (!known.empty()) return std::string(known) + " (" + hex(status) + ")";
  return "status " + std::to_string(status) + " (" + hex(status) + ")";
}

}  // namespace qeva::status
