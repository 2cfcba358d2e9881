#pragma once
// The records the Kokoro synthesis pipeline passes around and returns.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Sonvale/ModelNames.hpp"
#include "Sonvale/TTS/Kokoro/Pipeline/Chunking/KokoroChunker.hpp"

namespace sonvale::KokoroSynthesizer {

using Variant = ModelNames::TTS::Variant;

/// The input token lengths the chunker and the variant choice work with.
struct TokenCapacities {
    int short_ = 0;  // token length of the 5-second variant
    int long_ = 0;   // token length of the 15-second variant

    int capacity(Variant variant) const { return variant == Variant::fifteenSecond ? long_ : short_; }
    friend bool operator==(const TokenCapacities&, const TokenCapacities&) = default;
};

/// Everything the result says about one chunk except its samples.
struct ChunkInfoTemplate {
    int index = 0;
    std::string text;
    int wordCount = 0;
    std::vector<std::string> words;
    std::vector<std::string> atoms;
    int pauseAfterMs = 0;
    /// min(targetTokens, number of input ids).
    int tokenCount = 0;
    Variant variant = Variant::fiveSecond;
    /// The chosen variant's capacity.
    int targetTokens = 0;
};

/// One unit of work for a chunk prediction.
struct ChunkEntry {
    TextChunk chunk;
    /// Vocabulary ids of the chunk's phonemes with a 0 before and after.
    std::vector<std::int32_t> inputIds;
    ChunkInfoTemplate templateInfo;
};

/// One chunk of a finished synthesis.
struct ChunkInfo {
    int index = 0;
    std::string text;
    int wordCount = 0;
    std::vector<std::string> words;
    std::vector<std::string> atoms;
    int pauseAfterMs = 0;
    int tokenCount = 0;
    /// The chunk's 24 kHz audio after normalisation, post-processing and any speed change.
    std::vector<float> samples;
    Variant variant = Variant::fiveSecond;
};

/// Sizes that describe one synthesis, in bytes except `lexiconEntryCount`.
struct Diagnostics {
    /// Size on disk of the model folder of every variant the synthesis used.
    std::map<Variant, std::int64_t> variantFootprints;
    std::int64_t lexiconEntryCount = 0;
    /// Twice the UTF-16 code units of all words and phoneme tokens of the lexicon cache.
    std::int64_t lexiconEstimatedBytes = 0;
    /// 4 bytes per returned sample.
    std::int64_t audioSampleBytes = 0;
    std::int64_t outputWavBytes = 0;

    Diagnostics updating(std::int64_t newAudioSampleBytes, std::int64_t newOutputWavBytes) const {
        Diagnostics copy = *this;
        copy.audioSampleBytes = newAudioSampleBytes;
        copy.outputWavBytes = newOutputWavBytes;
        return copy;
    }
};

struct SynthesisResult {
    std::vector<std::uint8_t> audio;  // WAV bytes
    std::vector<ChunkInfo> chunks;    // in text order
    std::optional<Diagnostics> diagnostics;
};

}  // namespace sonvale::KokoroSynthesizer
