// The loops behind every bulk wrapper (names ending in All): channels 0 to count - 1 in
// ascending order, one call of the per-channel operation each, stopping at the first non-zero
// status, which is returned. A count of 0 or below runs no channel and returns 0. An array that
// is null while the count is above 0 is refused before any request.
#pragma once

#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

#include "qevaapi.h"

namespace qeva {

template <typename... Arrays>
inline bool any_null(const Arrays*... arrays) noexcept {
  return ((arrays == nullptr) || ...);
}

// Getter wrappers: the operation writes into variables of the loop's own; entry n of every array
// receives them on success, and 0 when channel n fails.
template <typename... T>
int bulk_get(int handle, std::int32_t count, int (*get)(int, std::int32_t, T*...),
             std::type_identity_t<T>*... arrays) noexcept {
  if (count > 0 && any_null(arrays...)) return ERR_INVALID_PARAMETER;
  for (std::int32_t channel = 0; channel < count; ++channel) {
    std::tuple<T...> values{};
    const int status =
        std::apply([&](T&... value) { return get(handle, channel, &value...); }, values);
    if (status != 0) {
      ((arrays[channel] = T{}), ...);
      return status;
    }
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((arrays[channel] = std::get<I>(values)), ...);
    }
    (std::index_sequence_for<T...>{});
  }
  return 0;
}

// Setter wrappers: entry n of every array goes to the operation for channel n; channels before a
// failure keep their new setting.
template <typename... T>
int bulk_set(int handle, std::int32_t count, int (*set)(int, std::int32_t, T...),
             const std::type_identity_t<T>*... arrays) noexcept {
  if (count > 0 && any_null(arrays...)) return ERR_INVALID_PARAMETER;
  for (std::int32_t channel = 0; channel < count; ++channel) {
    const int status = set(handle, channel, arrays[channel]...);
    if (status != 0) return status;
  }
  return 0;
}

// Clearing wrappers: only channels whose flag equals 1 exactly are cleared; any other flag value
// skips the channel without a request.
inline int bulk_clear(int handle, std::int32_t count, int (*clear)(int, std::int32_t),
                      const std::uint8_t* flags) noexcept {
  if (count > 0 && flags == nullptr) return ERR_INVALID_PARAMETER;
  for (std::int32_t channel = 0; channel < count; ++channel) {
    if (flags[channel] != 1) continue;
    const int status = clear(handle, channel);
    if (status != 0) return status;
  }
  return 0;
}

}  // namespace qeva
