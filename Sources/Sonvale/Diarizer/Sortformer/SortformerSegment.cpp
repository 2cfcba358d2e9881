#include "Sonvale/Diarizer/Sortformer/SortformerSegment.hpp"

#include <algorithm>
#include <cstdio>
#include <random>

#include "Sonvale/Diarizer/Sortformer/SortformerPostProcessingConfig.hpp"

namespace sonvale {

namespace {

// A random (version 4) UUID in its 36-character text form.
std::string randomUUID() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    const std::uint64_t high = (generator() & 0xFFFFFFFFFFFF0FFFull) | 0x0000000000004000ull;
    const std::uint64_t low = (generator() & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;
    char text[37];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(high >> 32),
                  static_cast<unsigned>((high >> 16) & 0xFFFF), static_cast<unsigned>(high & 0xFFFF),
                  static_cast<unsigned>(low >> 48), static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFull));
    return text;
}

}  // namespace

SortformerSegment::SortformerSegment(std::int64_t speakerIndex, std::int64_t startFrame, std::int64_t endFrame,
                                     bool finalized, float frameDurationSeconds)
    : id(randomUUID()),
      speakerIndex(speakerIndex),
      startFrame(startFrame),
      endFrame(endFrame),
      isFinalized(finalized),
      frameDurationSeconds(frameDurationSeconds) {}

SortformerSegment SortformerSegment::fromTimes(std::int64_t speakerIndex, float startTime, float endTime,
                                               bool finalized, float frameDurationSeconds) {
    return SortformerSegment(speakerIndex, sortformerSecondsToFrames(startTime, frameDurationSeconds, "startTime"),
                             sortformerSecondsToFrames(endTime, frameDurationSeconds, "endTime"), finalized,
                             frameDurationSeconds);
}

void SortformerSegment::absorb(const SortformerSegment& other) {
    startFrame = std::min(startFrame, other.startFrame);
    endFrame = std::max(endFrame, other.endFrame);
}

void SortformerSegment::extendEnd(std::int64_t toFrame) { endFrame = std::max(endFrame, toFrame); }

void SortformerSegment::extendStart(std::int64_t toFrame) { startFrame = std::min(startFrame, toFrame); }

}  // namespace sonvale
