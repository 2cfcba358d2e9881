/*
 * Resolves a voice name and an input length to one float vector, through two process-wide maps:
 * parsed files by voice, and chosen vectors by voice and length. fetchVoiceEmbeddingData validates
 * the name, tries the voice and then the recommended one through resolve, and checks the width.
 * resolve gets the file from lookupPayload and picks the vector with parseVoiceEmbeddingVector.
 * Work on a miss runs outside the lock, so two threads may do it twice and the later store stays.
 * ensureVoiceEmbeddingFile can fill the file map beforehand.
 */
#include "Sonvale/TTS/Kokoro/Voices/KokoroVoiceEmbeddings.hpp"

#include <charconv>
#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "Platform/DSP/Vector.hpp"
#include "Sonvale/Shared/NumberFormat.hpp"
#include "Sonvale/TTS/Kokoro/Assets/KokoroModelCache.hpp"
#include "Sonvale/TTS/Kokoro/Assets/Resources/KokoroResourceFolders.hpp"
#include "Sonvale/TTS/Kokoro/Assets/Resources/KokoroSynthesizerLog.hpp"
#include "Sonvale/TTS/Kokoro/Assets/Resources/KokoroVoiceFile.hpp"
#include "Sonvale/TTS/Kokoro/Assets/Resources/KokoroVoiceName.hpp"
#include "Sonvale/TTS/Kokoro/Constants/TtsConstants.hpp"
#include "Sonvale/TTS/Kokoro/Pipeline/Inference/KokoroSynthesisContext.hpp"
#include "Sonvale/TTS/TTSError.hpp"

namespace sonvale::KokoroSynthesizer {

namespace {

// The one lock of both caches; held only for single lookups and stores, never while a file
// is read or parsed.
std::mutex voiceEmbeddingLock;
// Keyed by voice alone, not by path: once a voice is here, a copy that appears in an earlier
// folder or a changed file has no effect.
std::map<std::string, VoiceEmbeddingPayload> voiceEmbeddingPayloads;
// The length is part of the key because one file can give different vectors for different lengths.
// Only successes are stored.
std::map<VoiceEmbeddingCacheKey, std::vector<float>> voiceEmbeddingVectors;
// Voices whose cached payload the download check read rather than the reader: the reader's
// first use of it still counts as the voice's load from disk (and is logged as one).
std::set<std::string> payloadsReadByCheck;

// An array of numbers each finite as a float32: a value beyond float's range would reach the
// model as an infinity and spoil every sample it speaks, so such an array is no vector.
std::optional<std::vector<float>> parseArray(const nlohmann::json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<float> vector;
    vector.reserve(value.size());
    for (const auto& element : value) {
        // One element that is not a number rejects the whole array; skipping it would shift the
        // values after it.
        if (!element.is_number()) return std::nullopt;
        vector.push_back(element.get<float>());
    }
    if (!dsp::allFinite(vector)) return std::nullopt;
    return vector;
}

// A decimal integer key: an optional sign and one or more ASCII digits, within int64.
std::optional<std::int64_t> integerKey(const std::string& key) {
    std::string_view digits = key;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // std::from_chars accepts a minus but no plus, so the sign is put back only when negative:
    // "+12" is read as "12". The digit check above has already refused a second sign, as in "+-5".
    std::string text = (negative ? "-" : "") + std::string(digits);
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number beyond int64 is reported as an error here, so such a key counts as no length at
    // all.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A payload and whether this lookup counts as the voice's load from disk, which decides between
// the info and the debug log line.
struct PayloadLookup {
    VoiceEmbeddingPayload payload;
    bool readFromDisk = false;
};

PayloadLookup lookupPayload(const std::string& voice, const std::vector<std::filesystem::path>& candidates) {
    {
        std::lock_guard lock(voiceEmbeddingLock);
        auto found = voiceEmbeddingPayloads.find(voice);
        // erase returns 1 only for the first lookup after the check stored the payload, so just
        // one caller reports the load. The returned copy shares the parsed JSON through its
        // shared_ptr.
        if (found != voiceEmbeddingPayloads.end()) return {found->second, payloadsReadByCheck.erase(voice) > 0};
    }
    for (const auto& candidate : candidates) {
        std::error_code ignored;
        // The error_code form makes a path that cannot be examined count as absent instead of
        // throwing.
        if (!std::filesystem::exists(candidate, ignored)) continue;
        auto json = std::make_shared<nlohmann::json>(KokoroVoiceFile::read(candidate));
        VoiceEmbeddingPayload payload{candidate, std::move(json)};
        std::lock_guard lock(voiceEmbeddingLock);
        // If another thread stored the same voice meanwhile, its entry is replaced; callers
        // holding the earlier payload keep its JSON alive through their own shared_ptr.
        voiceEmbeddingPayloads[voice] = payload;
        return {std::move(payload), true};
    }
    std::string paths;
    for (const auto& candidate : candidates) paths += (paths.empty() ? "" : ", ") + candidate.string();
    throw TTSError::modelNotFound("Voice embedding unavailable for " + voice + "; checked paths: " + paths);
}

// An absent vector stands for a missing file, a failed read and a file without a usable vector
// alike. reportPath is the file used, or the first candidate when the lookup threw, and ends up in
// the caller's error text.
struct Resolution {
    std::optional<std::vector<float>> vector;
    std::filesystem::path reportPath;
    bool readFromDisk = false;
};

Resolution resolve(const std::string& voice, int phonemeCount, const std::filesystem::path& voicesDir) {
    auto cwd = std::filesystem::current_path();
    auto candidates = candidateVoiceEmbeddingURLs(voice, cwd, voicesDir);
    PayloadLookup lookup;
    // A missing or damaged file becomes a warning and an empty result rather than an exception,
    // which lets fetchVoiceEmbeddingData go on to the fallback voice.
    try {
        lookup = lookupPayload(voice, candidates);
    } catch (const std::exception& error) {
        logger().warning("Failed to load voice embedding for " + voice + ": " + error.what());
        return {std::nullopt, candidates.front(), false};
    }
    Resolution resolution{std::nullopt, lookup.payload.sourceURL, lookup.readFromDisk};
    VoiceEmbeddingCacheKey key{voice, phonemeCount};
    {
        // The payload is looked up before the vector even when the vector is cached, because the
        // result also needs its path and load flag.
        std::lock_guard lock(voiceEmbeddingLock);
        auto found = voiceEmbeddingVectors.find(key);
        if (found != voiceEmbeddingVectors.end()) {
            resolution.vector = found->second;
            return resolution;
        }
    }
    resolution.vector = parseVoiceEmbeddingVector(*lookup.payload.json, voice, phonemeCount);
    if (resolution.vector) {
        std::lock_guard lock(voiceEmbeddingLock);
        voiceEmbeddingVectors[key] = *resolution.vector;
    } else {
        // Nothing is cached for this outcome, so the next request for the same voice and length
        // searches the payload again and repeats the warning.
        logger().warning("Voice embedding payload lacked usable vector for " + voice + " at " +
                         lookup.payload.sourceURL.string());
    }
    return resolution;
}

}  // namespace

// The voice goes into the file name as it stands. Both the reader and ensureVoiceEmbeddingFile use
// this list, and they must agree on its order for the check's parse to be stored under the file
// the reader would take.
std::vector<std::filesystem::path> candidateVoiceEmbeddingURLs(const std::string& voice, const std::filesystem::path& cwd,
                                                               const std::filesystem::path& voicesDir) {
    const std::string file = voice + ".json";
    return {cwd / "voices" / file, cwd / file, voicesDir / file};
}

// Drops the load flag. For a payload stored by the download check this call also uses up the mark,
// so the next fetch logs a reuse and not a load.
VoiceEmbeddingPayload cachedVoiceEmbeddingPayload(const std::string& voice,
                                                  const std::vector<std::filesystem::path>& candidates) {
    return lookupPayload(voice, candidates).payload;
}

// Goes from the most general layout to the most specific and falls through whenever an entry is
// unusable: an "embedding" that is no number array does not stop the search under the voice's name
// or the length keys.
std::optional<std::vector<float>> parseVoiceEmbeddingVector(const nlohmann::json& json, const std::string& voiceID,
                                                            int phonemeCount) {
    if (json.is_array()) return parseArray(json);
    if (!json.is_object()) return std::nullopt;
    if (auto embedding = json.find("embedding"); embedding != json.end()) {
        if (auto vector = parseArray(*embedding)) return vector;
    }
    if (auto named = json.find(voiceID); named != json.end()) {
        if (auto vector = parseArray(*named)) return vector;
    }
    std::map<std::int64_t, const nlohmann::json*> byLength;
    for (const auto& [key, value] : json.items()) {
        auto length = integerKey(key);
        // Keys with unusable arrays are left out here, so a damaged entry cannot be picked as the
        // nearest length while a good one exists.
        if (!length || !parseArray(value)) continue;
        byLength.emplace(*length, &value);  // of two keys naming one number, the first kept
    }
    if (auto exact = byLength.find(phonemeCount); exact != byLength.end()) return parseArray(*exact->second);
    // Without an exact match the nearest shorter length is taken. With keys 10, 20 and 30, a count
    // of 25 stops at 30 and steps back to 20, and a count of 40 reaches the end and steps back to
    // 30. A count of 5 stops at the first key, which has nothing before it, and goes on to the
    // loop below.
    auto above = byLength.lower_bound(phonemeCount);
    if (above != byLength.begin()) return parseArray(*std::prev(above)->second);
    // Last resort: the first usable array in the object's own order, which compares keys as text.
    // With keys "9" and "10" and a count of 5, "10" is taken, since "1" sorts before "9".
    for (const auto& [key, value] : json.items()) {
        if (auto vector = parseArray(value)) return vector;
    }
    return std::nullopt;
}

VoiceEmbeddingData fetchVoiceEmbeddingData(const std::string& voice, int phonemeCount, int expectedDimension) {
    // Must come first, because the name becomes part of a file path in resolve.
    KokoroVoiceName::validate(voice);
    auto voicesDir = KokoroResourceFolders::voicesDirectory(KokoroResourceFolders::cacheDirectory());
    std::filesystem::create_directories(voicesDir);

    const std::string fallback(TtsConstants::recommendedVoice);
    std::vector<std::string> tried{voice};
    std::string owner = voice;
    auto resolution = resolve(voice, phonemeCount, voicesDir);
    // The fallback is tried once, and not at all when the requested voice is the fallback itself.
    if (!resolution.vector && voice != fallback) {
        logger().warning("Voice embedding for " + voice + " not found; falling back to " + fallback);
        tried.push_back(fallback);
        // The owner travels into the result and the messages, so a caller can tell that another
        // voice than the requested one is speaking.
        owner = fallback;
        resolution = resolve(fallback, phonemeCount, voicesDir);
    }
    if (!resolution.vector) {
        std::string names;
        for (const auto& name : tried) names += (names.empty() ? "" : ", ") + name;
        throw TTSError::modelNotFound("Voice embedding unavailable for " + names + "; checked " +
                                      resolution.reportPath.string());
    }
    auto& vector = *resolution.vector;
    // A vector of the wrong width throws at once: the fallback above covers only an absent vector.
    if (static_cast<int>(vector.size()) != expectedDimension) {
        throw TTSError::modelNotFound("Voice embedding for " + owner + " has unexpected length (expected " +
                                      std::to_string(expectedDimension) + ", got " + std::to_string(vector.size()) + ")");
    }
    // The norm is only logged and returned, and the vector is not scaled by it. Values 3 and 4
    // would give 5.
    float sumOfSquares = 0;
    for (float value : vector) sumOfSquares += value * value;
    float norm = std::sqrt(sumOfSquares);
    std::string detail = owner + ", dim=" + std::to_string(expectedDimension) + ", l2norm=" + formatString("%.3f", norm);
    if (resolution.readFromDisk) {
        logger().info("Loaded voice embedding: " + detail);
    } else {
        logger().debug("Reusing cached voice embedding: " + detail);
    }
    // Moving is harmless to the cache, since resolve handed out a copy of the stored vector.
    return {owner, std::move(vector), norm};
}

std::map<int, VoiceEmbeddingData> prepareVoiceEmbeddingCache(const std::string& voice,
                                                             const std::vector<ChunkEntry>& entries,
                                                             int embeddingDimension) {
    // The set removes repeats: chunks of 40, 40 and 62 ids lead to two fetches. If one of them
    // throws, no partial map is returned.
    std::set<int> lengths;
    for (const auto& entry : entries) lengths.insert(static_cast<int>(entry.inputIds.size()));
    std::map<int, VoiceEmbeddingData> prepared;
    for (int length : lengths) prepared.emplace(length, fetchVoiceEmbeddingData(voice, length, embeddingDimension));
    return prepared;
}

ml::MultiArray loadVoiceEmbedding(const std::string& voice, int phonemeCount) {
    auto& cache = requireModelCache();
    int dimension = cache.referenceEmbeddingDimension();
    auto data = fetchVoiceEmbeddingData(voice, phonemeCount, dimension);
    // fetchVoiceEmbeddingData has already held the length to `dimension`, so the copy fills the
    // array exactly.
    ml::MultiArray array({1, static_cast<std::int64_t>(data.vector.size())}, ml::MultiArrayDataType::float32);
    std::copy(data.vector.begin(), data.vector.end(), array.data<float>());
    return array;
}

void ensureVoiceEmbeddingFile(const std::string& voice) {
    auto checked = TtsResourceDownloader::ensureVoiceEmbedding(voice);
    // Without a parsed file there is nothing to store, and the reader will load the voice itself
    // on first use.
    if (!checked) return;
    const auto voicesDir = KokoroResourceFolders::voicesDirectory(KokoroResourceFolders::cacheDirectory());
    const auto file = voicesDir / (voice + ".json");
    std::error_code error;
    // By now the file has been ensured, so trouble finding the working folder only gives up the
    // saved parse and is not raised as an error.
    const auto cwd = std::filesystem::current_path(error);
    if (error) return;
    for (const auto& candidate : candidateVoiceEmbeddingURLs(voice, cwd, voicesDir)) {
        if (!std::filesystem::exists(candidate, error)) continue;
        // Another copy comes first: the reader takes that one, so the check's parse is of no use.
        if (!std::filesystem::equivalent(candidate, file, error)) return;
        std::lock_guard lock(voiceEmbeddingLock);
        // try_emplace leaves an existing payload in place. The mark is then not set either,
        // because that payload's load is already accounted for.
        if (voiceEmbeddingPayloads.try_emplace(voice, VoiceEmbeddingPayload{candidate, std::move(checked)}).second) {
            payloadsReadByCheck.insert(voice);
        }
        return;
    }
}

// Also true for a payload that ensureVoiceEmbeddingFile stored and no synthesis has used yet.
bool hasCachedVoiceEmbeddingPayload(const std::string& voice) {
    std::lock_guard lock(voiceEmbeddingLock);
    return voiceEmbeddingPayloads.contains(voice);
}

// The marks must go together with the payloads: one left behind would make a later cached lookup
// count as a second load from disk.
void clearVoiceEmbeddingCachesForTesting() {
    std::lock_guard lock(voiceEmbeddingLock);
    voiceEmbeddingPayloads.clear();
    voiceEmbeddingVectors.clear();
    payloadsReadByCheck.clear();
}

}  // namespace sonvale::KokoroSynthesizer
