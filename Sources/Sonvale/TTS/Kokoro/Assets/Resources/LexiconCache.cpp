/*
 * Reads the lexicon JSON into two word maps, brings them to composed form, filters their tokens by
 * the allowed set and publishes both under the mutex. ensureLoaded runs load and, when that
 * reports damage, calls the caller's refetch and loads once more; loadFromCache narrows the
 * outcome to a bool. File work fills local maps with no lock held. Readers receive shared pointers
 * to constant maps, so a later load swaps pointers and leaves alone what they hold.
 */
#include "Sonvale/TTS/Kokoro/Assets/Resources/LexiconCache.hpp"

#include <fstream>

#include <nlohmann/json.hpp>

#include "Platform/Files/FileBytes.hpp"
#include "Sonvale/TTS/Kokoro/Pipeline/Chunking/WordResolution.hpp"
#include "Sonvale/TTS/Kokoro/Assets/Resources/KokoroSynthesizerLog.hpp"
#include "Sonvale/TTS/TTSError.hpp"
#include "Platform/Json/BoundedJson.hpp"

namespace sonvale {

namespace {

// Length in UTF-16 code units of UTF-8 text: one unit per scalar, two above U+FFFF (the
// four-byte sequences).
int utf16Length(const std::string& text) {
    int units = 0;
    for (unsigned char c : text) {
        // Skips continuation bytes (10xxxxxx), so each scalar counts at its lead byte: "é" (C3 A9)
        // gives 1, while U+1F600 (F0 9F 98 80) gives 2.
        if ((c & 0xC0) == 0x80) continue;
        units += c >= 0xF0 ? 2 : 1;
    }
    return units;
}

LexiconCache::Lexicon decodeMap(const nlohmann::json& object) {
    // Needed because items() also walks arrays, using the index as key: a list would otherwise
    // turn into the words "0", "1" and so on.
    if (!object.is_object()) throw std::runtime_error("expected an object of words");
    LexiconCache::Lexicon map;
    // A value that is not an array of strings throws here, so one bad word makes load report the
    // whole file as damaged.
    for (const auto& [word, tokens] : object.items()) map.emplace(word, tokens.get<std::vector<std::string>>());
    return map;
}

LexiconCache::Lexicon reduced(LexiconCache::Lexicon map, const std::unordered_set<std::string>& allowed) {
    for (auto& [word, tokens] : map) {
        std::erase_if(tokens, [&](const std::string& token) { return !allowed.contains(token); });
    }
    return map;
}

}  // namespace

void LexiconCache::ensureLoaded(const std::filesystem::path& kokoroDirectory,
                                const std::unordered_set<std::string>& allowedTokens, const Refetch& refetch) {
    {
        std::lock_guard lock(mutex_);
        // A loaded lexicon whose case-sensitive map is empty is read again on every call.
        if (isLoaded_ && !caseSensitiveWordToPhonemes_->empty()) return;
    }
    const auto file = kokoroDirectory / fileName;
    auto outcome = load(file, allowedTokens);
    // Only damage leads to a refetch; a missing file or an empty lexicon goes straight to the
    // error below.
    if (outcome == LoadOutcome::damaged && refetch) {
        // A fetched copy that does not decode (a proxy's page answered with 200, say) would
        // fail every load until removed by hand: it is fetched once more, and only once.
        KokoroSynthesizer::logger().warning("Lexicon cache at " + file.string() + " is unusable; fetching it again");
        try {
            refetch();
            // Not reached when refetch throws: the outcome then stays damaged and the call ends in
            // the error below.
            outcome = load(file, allowedTokens);
        } catch (const std::exception& error) {
            KokoroSynthesizer::logger().warning(std::string("Failed to download lexicon cache: ") + error.what());
        }
    }
    if (outcome != LoadOutcome::loaded) {
        throw TTSError::processingFailed("Missing lexicon cache (expected us_lexicon_cache.json)");
    }
}

bool LexiconCache::loadFromCache(const std::filesystem::path& file, const std::unordered_set<std::string>& allowedTokens) {
    return load(file, allowedTokens) == LoadOutcome::loaded;
}

LexiconCache::LoadOutcome LexiconCache::load(const std::filesystem::path& file,
                                             const std::unordered_set<std::string>& allowedTokens) {
    std::error_code ignored;
    // The error_code overload does not throw, so a path that cannot be examined counts as missing.
    // The maps held so far stay as they are.
    if (!std::filesystem::exists(file, ignored)) return LoadOutcome::missing;
    Lexicon lower;
    Lexicon caseSensitive;
    try {
        std::ifstream in(file, std::ios::binary);
        if (!in) throw std::runtime_error("The file \u201c" + file.filename().string() + "\u201d couldn\u2019t be opened.");
        const auto contents = files::readStreamBytesUpTo(in, largestFile);
        if (!contents) {
            throw std::runtime_error("The file \u201c" + file.filename().string() + "\u201d is larger than " +
                                     std::to_string(largestFile) + " bytes.");
        }
        auto json = boundedjson::parse(*contents);
        if (!json.is_object()) throw std::runtime_error("expected a JSON object");
        // Looked up first because operator[] on a mutable object would insert a null for an absent
        // key, and the log would then not name the key.
        if (!json.contains("lower")) throw std::runtime_error("No value associated with key \"lower\".");
        if (!json.contains("caseSensitive")) throw std::runtime_error("No value associated with key \"caseSensitive\".");
        lower = decodeMap(json["lower"]);
        caseSensitive = decodeMap(json["caseSensitive"]);
    } catch (const std::exception& error) {
        KokoroSynthesizer::logger().warning(std::string("Failed to load lexicon cache: ") + error.what());
        std::lock_guard lock(mutex_);
        // Damage clears both maps and the flag, even after an earlier successful load; the missing
        // and empty outcomes leave them alone.
        wordToPhonemes_ = std::make_shared<const Lexicon>();
        caseSensitiveWordToPhonemes_ = std::make_shared<const Lexicon>();
        isLoaded_ = false;
        return LoadOutcome::damaged;
    }
    // Words and tokens compare by canonical equivalence: the maps are held composed, the form word
    // resolution and the coverage check look words up in, whichever form the file spells them in.
    const auto allowed = canonicalTokenSet(allowedTokens);
    // Composing comes before filtering because the filter compares bytes: a token spelled e +
    // U+0301 would not match U+00E9 in the composed allowed set.
    lower = reduced(canonicalLexicon(std::move(lower)), allowed);
    caseSensitive = reduced(canonicalLexicon(std::move(caseSensitive)), allowed);
    if (lower.empty()) return LoadOutcome::empty;
    // Taken before the map is moved from. It counts the lower-case map only, so the logged number
    // leaves out case-sensitive words.
    std::size_t entries = lower.size();
    {
        // Both maps and the flag change under one lock, so metrics cannot pair a map of one load
        // with that of another.
        std::lock_guard lock(mutex_);
        wordToPhonemes_ = std::make_shared<const Lexicon>(std::move(lower));
        caseSensitiveWordToPhonemes_ = std::make_shared<const Lexicon>(std::move(caseSensitive));
        isLoaded_ = true;
    }
    KokoroSynthesizer::logger().info("Loaded lexicon cache: " + std::to_string(entries) + " entries");
    return LoadOutcome::loaded;
}

void LexiconCache::resetForTesting() {
    std::lock_guard lock(mutex_);
    wordToPhonemes_ = std::make_shared<const Lexicon>();
    caseSensitiveWordToPhonemes_ = std::make_shared<const Lexicon>();
    isLoaded_ = false;
}

LexiconCache::Metrics LexiconCache::metrics() const {
    // Only the pointers are copied under the lock; counting runs on the snapshots, without holding
    // up a load. A word "hi" with tokens "h" and "i" adds 1 entry, 2 tokens and 4 units.
    std::shared_ptr<const Lexicon> maps[2];
    {
        std::lock_guard lock(mutex_);
        maps[0] = wordToPhonemes_;
        maps[1] = caseSensitiveWordToPhonemes_;
    }
    Metrics metrics;
    for (const auto& map : maps) {
        for (const auto& [word, tokens] : *map) {
            metrics.entryCount += 1;
            metrics.tokenCount += static_cast<int>(tokens.size());
            metrics.utf16Count += utf16Length(word);
            for (const auto& token : tokens) metrics.utf16Count += utf16Length(token);
        }
    }
    return metrics;
}

std::shared_ptr<const LexiconCache::Lexicon> LexiconCache::wordToPhonemes() const {
    // The two map getters lock separately, so a load between the two calls can give a caller maps
    // from different loads.
    std::lock_guard lock(mutex_);
    return wordToPhonemes_;
}

std::shared_ptr<const LexiconCache::Lexicon> LexiconCache::caseSensitiveWordToPhonemes() const {
    std::lock_guard lock(mutex_);
    return caseSensitiveWordToPhonemes_;
}

bool LexiconCache::isLoaded() const {
    std::lock_guard lock(mutex_);
    return isLoaded_;
}

}  // namespace sonvale
