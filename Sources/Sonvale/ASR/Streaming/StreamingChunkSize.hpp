#pragma once
// The three chunk configurations of the end-of-utterance recogniser. Each has its own model
// folder, trained for exactly this geometry: how many 16 kHz samples one encoder call reads,
// how far the window then moves, how many mel frames and valid encoder frames that makes.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "Sonvale/Repo.hpp"

namespace sonvale {

class StreamingChunkSize {
public:
    enum Case : std::uint8_t { ms160, ms320, ms1600 };
    static constexpr std::size_t caseCount = 3;

    constexpr StreamingChunkSize(Case value) : value_(value) {}  // implicit: StreamingChunkSize::ms160 is one
    static const std::array<StreamingChunkSize, caseCount>& allCases();

    /// 16 kHz samples fed to the encoder per call.
    int chunkSamples() const;
    /// Mel frames of chunkSamples samples (the front end's centred frame count).
    int melFrames() const;
    /// Encoder output frames decoded per chunk.
    int validOutputLen() const;
    /// Samples the window advances after a chunk; the rest is seen again by the next one.
    int shiftSamples() const;
    /// The figure of the start-up log line (630 and 3183 for the two longer cases).
    int durationMs() const;
    /// Time length of the encoder's pre-cache input.
    int preCacheSize() const;
    /// Folder of the matching models: "160ms", "320ms", "1600ms".
    std::string_view modelSubdirectory() const;
    /// The hub repository publishing these models; none for ms1600, which has no repository.
    std::optional<Repo> repo() const;

    // Compares, hashes and drives a switch through its case.
    constexpr operator Case() const { return value_; }

private:
    Case value_;
};

}  // namespace sonvale

template <>
struct std::hash<sonvale::StreamingChunkSize> {
    std::size_t operator()(sonvale::StreamingChunkSize size) const noexcept {
        return std::hash<int>{}(static_cast<int>(static_cast<sonvale::StreamingChunkSize::Case>(size)));
    }
};
