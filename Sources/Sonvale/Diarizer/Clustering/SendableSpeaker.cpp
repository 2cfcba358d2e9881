#include "Sonvale/Diarizer/Clustering/SendableSpeaker.hpp"

#include <functional>
#include <limits>

#include "Sonvale/Diarizer/Clustering/Speaker.hpp"
#include "Sonvale/Shared/NumberFormat.hpp"

namespace sonvale {
namespace {

// A number for an id that is not decimal: the magnitude of its hash, kept non-negative
// even where the magnitude of the most negative value is not representable.
std::int64_t hashNumber(const std::string& id) {
    const auto hash = static_cast<std::int64_t>(std::hash<std::string>{}(id));
    if (hash == std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::max();
    return hash < 0 ? -hash : hash;
}

}  // namespace

SendableSpeaker::SendableSpeaker(std::int64_t id, std::string name, float duration, std::vector<float> mainEmbedding,
                                 TimePoint createdAt, TimePoint updatedAt)
    : id(id),
      name(std::move(name)),
      duration(duration),
      mainEmbedding(std::move(mainEmbedding)),
      createdAt(createdAt),
      updatedAt(updatedAt) {}

SendableSpeaker::SendableSpeaker(const Speaker& speaker)
    : SendableSpeaker(decimalKey(speaker.id()).value_or(hashNumber(speaker.id())), speaker.name, speaker.duration,
                      speaker.currentEmbedding, speaker.createdAt, speaker.updatedAt) {}

std::string SendableSpeaker::label() const { return name.empty() ? "Speaker #" + std::to_string(id) : name; }

}  // namespace sonvale
