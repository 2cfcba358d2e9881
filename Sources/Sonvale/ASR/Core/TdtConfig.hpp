#pragma once
// Configuration of the token-and-duration decoder.

#include <string>
#include <vector>

namespace sonvale {

struct TdtConfig {
    /// Whether token durations are wanted in the output.
    bool includeTokenDuration = true;
    /// Most symbols emitted on one encoder frame before the decoder moves on.
    int maxSymbolsPerStep = 10;
    /// Frames to advance for each duration index the joint network returns
    /// (index i advances durationBins[i] frames).
    std::vector<int> durationBins{0, 1, 2, 3, 4};
    /// Token id of the blank symbol: 8192 for the v3 models, 1024 for v2.
    int blankId = 8192;
    /// Encoder frames searched for token sequences repeated across consecutive chunks.
    int boundarySearchFrames = 20;
    /// Most tokens decoded from one chunk of audio.
    int maxTokensPerChunk = 150;
    /// Blanks in a row that end the final flush of the last chunk.
    int consecutiveBlankLimit = 5;

    /// The defaults above (built once, handed out as copies).
    static TdtConfig defaultConfig();

    /// Checks the values the decoder relies on; throws ASRError.invalidConfiguration naming
    /// the field and the reason ("TdtConfig.durationBins is empty", ...): no duration bins, a
    /// negative duration bin, a negative blankId (no token id), and a negative
    /// maxSymbolsPerStep, boundarySearchFrames, maxTokensPerChunk or consecutiveBlankLimit.
    void validate() const;

    /// One-line form for log lines: "TdtConfig(includeTokenDuration: true, maxSymbolsPerStep: 10, ...)".
    std::string description() const;

    friend bool operator==(const TdtConfig&, const TdtConfig&) = default;
};

}  // namespace sonvale
