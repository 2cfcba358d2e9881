#pragma once
// An immutable snapshot of a speaker with an integer id, safe to hand to other threads.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace sonvale {

class Speaker;

struct SendableSpeaker {
    using TimePoint = std::chrono::system_clock::time_point;

    std::int64_t id = 0;
    std::string name;
    float duration = 0;
    std::vector<float> mainEmbedding;
    TimePoint createdAt;
    TimePoint updatedAt;

    SendableSpeaker(std::int64_t id, std::string name, float duration, std::vector<float> mainEmbedding,
                    TimePoint createdAt, TimePoint updatedAt);
    /// The speaker's id read as a decimal integer ("+7" and "7" give 7); an id that does not
    /// read so gets a non-negative number derived from its hash, stable within one process.
    explicit SendableSpeaker(const Speaker& speaker);

    /// The name, or "Speaker #<id>" when the name is empty.
    std::string label() const;

    /// Snapshots are the same speaker when both id and name agree.
    friend bool operator==(const SendableSpeaker& a, const SendableSpeaker& b) {
        return a.id == b.id && a.name == b.name;
    }
};

}  // namespace sonvale

template <>
struct std::hash<sonvale::SendableSpeaker> {
    std::size_t operator()(const sonvale::SendableSpeaker& speaker) const noexcept {
        return std::hash<std::int64_t>{}(speaker.id);
    }
};
