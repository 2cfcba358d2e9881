#pragma once
// A speech start or end found while streaming.

#include <cstdint>
#include <optional>

namespace sonvale {

struct VadStreamEvent {
    enum class Kind { speechStart, speechEnd };

    Kind kind = Kind::speechStart;
    /// Sample position of the event, never negative.
    std::int64_t sampleIndex = 0;
    /// The same position in seconds, rounded to the requested decimals; absent when
    /// seconds were not requested.
    std::optional<double> time;

    bool isStart() const { return kind == Kind::speechStart; }
    bool isEnd() const { return kind == Kind::speechEnd; }
    friend bool operator==(const VadStreamEvent&, const VadStreamEvent&) = default;
};

}  // namespace sonvale
