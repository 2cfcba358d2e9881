#pragma once
// How the streaming diarizer's signed frame and speaker numbers index its buffers.

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace sonvale {

/// `value` as an index; a negative value reads as 0.
inline std::size_t toSize(std::int64_t value) { return static_cast<std::size_t>(std::max<std::int64_t>(value, 0)); }

}  // namespace sonvale
