#pragma once
// Turns one text into 24 kHz mono Kokoro speech inside a bound synthesis context: the lexicon,
// voice file and models made ready, the text cut into chunks that fit the models' fixed input
// lengths, each chunk's phonemes mapped to vocabulary ids and given the 5- or 15-second model,
// the chunks predicted together on threads of their own (as many at once as the machine has
// cores), the audio joined, normalised,
// optionally de-essed, re-timed and encoded as WAV, with per-chunk details and diagnostics.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Sonvale/TTS/Kokoro/Pipeline/Inference/KokoroSynthesisRecords.hpp"
#include "Sonvale/TTS/SSML/TtsPhoneticOverride.hpp"

namespace sonvale::KokoroSynthesizer {

/// The highest id count that stays on the 5-second model when no variant is requested (also
/// bounded by the short capacity).
inline constexpr int shortVariantMaximumIds = 71;

struct SynthesisRequest {
    std::string text{};
    /// A voice name (letters, digits and "_").
    std::string voice{};
    /// 1 is normal speed; at least 0.1.
    float voiceSpeed = 1.0f;
    /// Absent: every chunk chooses its model.
    std::optional<Variant> variantPreference{};
    std::vector<TtsPhoneticOverride> phoneticOverrides{};
    /// Softens sibilants.
    bool deEss = false;
    /// The caller has already made sure of the voice's file since it started (the manager does,
    /// once per voice): the pipeline then leaves the file alone, so a copy the hub cannot mend
    /// is asked for once per start rather than once per synthesis.
    bool voiceFileEnsured = false;
};

/// WAV data, chunk details and diagnostics. Throws TTSError and the errors of the pieces it
/// uses; never returns partial audio.
SynthesisResult synthesizeDetailed(const SynthesisRequest& request);
/// The WAV data alone.
std::vector<std::uint8_t> synthesize(const SynthesisRequest& request);

/// How many chunk predictions run at once: the machine's cores, at least two.
int maximumConcurrentPredictions();

/// Both variants' token lengths (fetched concurrently), or the requested one's in both fields.
TokenCapacities capacities(std::optional<Variant> variant);
/// `short_` for fiveSecond, `long_` otherwise.
int tokenBudget(std::optional<Variant> variant);

/// 0, the id of every known token in order (unknown ones logged and skipped), 0.
std::vector<std::int32_t> phonemesToInputIds(const std::vector<std::string>& phonemes,
                                             const std::unordered_map<std::string, std::int32_t>& vocabulary);
std::vector<std::int32_t> phonemesToInputIds(const std::vector<std::string>& phonemes);

/// The model for a chunk of n ids. Throws TTSError.processingFailed when it fits none.
Variant selectVariant(int tokenCount, std::optional<Variant> preference, const TokenCapacities& capacities);
std::vector<ChunkEntry> buildChunkEntries(const std::vector<TextChunk>& chunks,
                                          const std::unordered_map<std::string, std::int32_t>& vocabulary,
                                          std::optional<Variant> preference, const TokenCapacities& capacities);

}  // namespace sonvale::KokoroSynthesizer
