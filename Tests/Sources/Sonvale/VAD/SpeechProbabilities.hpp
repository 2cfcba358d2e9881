#pragma once
// The speech probabilities the VAD tests feed: clearly speech and clearly silence for the
// default thresholds.

namespace vadtest {

inline constexpr float S = 0.9f;  // speech
inline constexpr float Q = 0.1f;  // silence

}  // namespace vadtest
