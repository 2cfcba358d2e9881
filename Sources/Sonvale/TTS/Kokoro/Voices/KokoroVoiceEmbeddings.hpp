#pragma once
// How a voice name and a phoneme count become the voice's reference vector. A voice file is
// looked for in the working folder's "voices" folder, the working folder, then the voices
// folder of the synthesis cache; it holds one vector for every input ("embedding", the voice's
// name, or a bare array) or one per input length under decimal keys. A voice without a usable
// vector falls back to "af_heart". Files and chosen vectors are cached for the process's life.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Platform/ML/MultiArray.hpp"
#include "Sonvale/TTS/Kokoro/Assets/Resources/TtsResourceDownloader.hpp"
#include "Sonvale/TTS/Kokoro/Pipeline/Inference/KokoroSynthesisRecords.hpp"

namespace sonvale::KokoroSynthesizer {

/// A voice file as read from disk.
struct VoiceEmbeddingPayload {
    std::filesystem::path sourceURL;
    std::shared_ptr<const nlohmann::json> json;
};

/// The vector chosen for a request and the voice it really belongs to.
struct VoiceEmbeddingData {
    std::string voiceID;
    std::vector<float> vector;
    float l2Norm = 0;
};

struct VoiceEmbeddingCacheKey {
    std::string voiceID;
    int phonemeCount = 0;
    friend auto operator<=>(const VoiceEmbeddingCacheKey&, const VoiceEmbeddingCacheKey&) = default;
};

/// A larger voice file is refused as a damaged file, never read whole (the download's bound).
inline constexpr std::uintmax_t largestVoiceEmbeddingFile = TtsResourceDownloader::largestVoiceFile;

/// The three places a voice file may be, in the order they are tried.
std::vector<std::filesystem::path> candidateVoiceEmbeddingURLs(const std::string& voice, const std::filesystem::path& cwd,
                                                               const std::filesystem::path& voicesDir);
/// The voice's file from the payload cache, else from the first candidate that exists (read
/// and parse errors are thrown, no later candidate is tried). TTSError.modelNotFound when none
/// exists.
VoiceEmbeddingPayload cachedVoiceEmbeddingPayload(const std::string& voice,
                                                  const std::vector<std::filesystem::path>& candidates);
/// The vector the layout rules choose for the phoneme count, or nullopt.
std::optional<std::vector<float>> parseVoiceEmbeddingVector(const nlohmann::json& json, const std::string& voiceID,
                                                            int phonemeCount);
/// The voice's vector for the phoneme count, with the fallback to "af_heart". The name must be
/// a valid voice name (TTSError.processingFailed otherwise). Throws TTSError.modelNotFound when
/// no vector is found or it is not `expectedDimension` long.
VoiceEmbeddingData fetchVoiceEmbeddingData(const std::string& voice, int phonemeCount, int expectedDimension);
/// One vector per distinct input-id count of the entries.
std::map<int, VoiceEmbeddingData> prepareVoiceEmbeddingCache(const std::string& voice,
                                                             const std::vector<ChunkEntry>& entries,
                                                             int embeddingDimension);
/// The vector as a float32 [1, L] array, its length checked against the bound model cache's
/// reference width.
ml::MultiArray loadVoiceEmbedding(const std::string& voice, int phonemeCount);

/// Makes sure the voice's file is in the voices folder of the synthesis cache
/// (TtsResourceDownloader::ensureVoiceEmbedding, whose errors it throws). A copy there that
/// the check read as a voice file becomes the voice's cached payload when it is the file the
/// reader would take (no copy in the working folder comes first), so it is parsed once.
void ensureVoiceEmbeddingFile(const std::string& voice);
/// Whether the voice's file was read from disk and cached; the pipeline skips the download
/// step for such voices.
bool hasCachedVoiceEmbeddingPayload(const std::string& voice);
/// Empties both caches (tests only: the engine never forgets a voice).
void clearVoiceEmbeddingCachesForTesting();

}  // namespace sonvale::KokoroSynthesizer
