// The firmware image as qevactl reads it, by the library's rules: a regular file only (opened
// without blocking, then checked on the open descriptor), read whole or refused.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qevactl {

// Images from this size on would repeat packet numbers (the index field holds 16 bits).
inline constexpr std::size_t kImageSizeLimit = std::size_t{64} * 65536;

// The whole image; anything else is a usage error naming the file and the reason.
std::vector<std::uint8_t> read_image(const std::string& path);

}  // namespace qevactl
