/*
 * Prepares text, dictionary and models for a synthesis. Model and asset requests go to the objects
 * bound on the calling thread, while the lexicon cache and the G2P loader are shared by the whole
 * process. The coverage check compares words with what the lexicon cache holds at that moment, so
 * the dictionary should be loaded before it runs.
 */
#include "Sonvale/TTS/Kokoro/Pipeline/Inference/KokoroModelUtilities.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>
#include <unordered_set>

#include "Platform/Text/CaseMapping.hpp"
#include "Platform/Text/CharacterSet.hpp"
#include "Platform/Text/Graphemes.hpp"
#include "Platform/Text/UnicodeProperties.hpp"
#include "Sonvale/Shared/Environment.hpp"
#include "Sonvale/TTS/Kokoro/Assets/KokoroModelCache.hpp"
#include "Sonvale/TTS/Kokoro/Assets/Resources/KokoroResourceFolders.hpp"
#include "Sonvale/TTS/Kokoro/Assets/Resources/KokoroVocabulary.hpp"
#include "Sonvale/TTS/Kokoro/Assets/Resources/LexiconAssetManager.hpp"
#include "Sonvale/TTS/Kokoro/Assets/Resources/LexiconCache.hpp"
#include "Sonvale/TTS/Kokoro/Assets/Resources/TtsResourceDownloader.hpp"
#include "Sonvale/TTS/Kokoro/Constants/TtsConstants.hpp"
#include "Sonvale/TTS/Kokoro/Pipeline/Chunking/WordResolution.hpp"
#include "Sonvale/TTS/Kokoro/Pipeline/G2P/G2PModel.hpp"
#include "Sonvale/TTS/Kokoro/Pipeline/Inference/KokoroSynthesisContext.hpp"
#include "Sonvale/TTS/TTSError.hpp"

namespace sonvale::KokoroSynthesizer {

namespace {

std::string trimmed(std::string_view text) {
    return std::string(text::trimming(text, text::CharacterSet::whitespacesAndNewlines()));
}

std::mutex g2pMutex;  // guards g2pLoader; never held while the loader runs
G2PLoader g2pLoader = [] { G2PModel::shared().loadIfNeeded(); };

// Works on a copy taken under the lock, so a slow load does not block setG2PLoader and a loader
// may itself call setG2PLoader without deadlock. Calling an empty std::function would throw, hence
// the fallback to the shared model.
void loadG2P() {
    G2PLoader loader;
    {
        std::lock_guard lock(g2pMutex);
        loader = g2pLoader;
    }
    if (loader) {
        loader();
    } else {
        G2PModel::shared().loadIfNeeded();
    }
}

}  // namespace

LexiconCache& lexiconCache() {
    static LexiconCache cache;
    return cache;
}

std::string removeDelimiterCharacters(std::string_view text) {
    const auto& delimiters = TtsConstants::delimiterCharacters();
    std::string result;
    // Characters are only removed, so the input size is enough room for the result.
    result.reserve(text.size());
    for (const auto& character : text::Graphemes::split(text)) {
        if (!delimiters.contains(character)) result += character;
    }
    return result;
}

std::string sanitizeInput(std::string_view text) {
    auto first = trimmed(text);
    if (first.empty()) throw TTSError::processingFailed("Input text is empty");
    auto withoutDelimiters = removeDelimiterCharacters(first);
    auto collapsed = TtsConstants::whitespacePattern().replacingMatches(std::string_view(withoutDelimiters),
                                                                        std::string_view(" "));
    // The second trim is needed because removing brackets can expose spaces at the ends: "( hello
    // ) [world]" becomes " hello  world", then " hello world", then "hello world". An input of
    // "()" passes the first empty check and fails the one below.
    auto result = trimmed(collapsed);
    if (result.empty()) throw TTSError::processingFailed("Input text is empty after stripping parentheses");
    return result;
}

void loadSimplePhonemeDictionary() {
    auto vocabulary = KokoroVocabulary::shared().getVocabulary();
    auto folder = KokoroResourceFolders::kokoroDirectory(KokoroResourceFolders::cacheDirectory());
    std::unordered_set<std::string> allowed;
    allowed.reserve(vocabulary->size());
    for (const auto& [token, id] : *vocabulary) allowed.insert(token);
    // A damaged copy is fetched again from where the lexicon assets fetched it.
    lexiconCache().ensureLoaded(folder, allowed,
                                [] { TtsResourceDownloader::refetchLexiconFile(LexiconCache::fileName); });
}

void ensureRequiredFiles() { requireLexiconAssets().ensureCoreAssets(); }

void loadModel(std::optional<Variant> variant) {
    auto& cache = requireModelCache();
    if (variant) {
        cache.loadModelsIfNeeded(std::set<Variant>{*variant});
    } else {
        cache.loadModelsIfNeeded(std::nullopt);
    }
}

ml::Model model(Variant variant) { return requireModelCache().model(variant); }

// Applies from the next load on; a load already running keeps the loader it copied.
void setG2PLoader(G2PLoader loader) {
    std::lock_guard lock(g2pMutex);
    g2pLoader = std::move(loader);
}

// Splits the lowercased text at whitespace and collects the words the lexicon lacks. One missing
// word is enough to need the G2P model, so the scan stops at eight; the others only serve the
// error message.
void validateTextHasDictionaryCoverage(std::string_view textToCheck) {
    constexpr std::size_t scanLimit = 8;
    constexpr std::size_t sampleSize = 5;
    const auto& letters = text::CharacterSet::letters();
    const auto& digits = text::CharacterSet::decimalDigits();
    const auto& whitespace = text::CharacterSet::whitespacesAndNewlines();
    auto lexicon = lexiconCache().wordToPhonemes();

    std::vector<std::string> missing;
    std::string piece;
    // Reduces the current piece to letters, digits and apostrophes, so "hello," is looked up as
    // "hello" and a lone "--" is skipped. The piece is cleared before the later returns so that
    // the next word starts empty.
    auto consider = [&] {
        if (piece.empty()) return;
        std::string kept;
        for (char32_t scalar : text::codePoints(text::lowercased(piece))) {
            // Curly quotes become straight ones before the filter below, which would otherwise
            // drop them and turn a typographic "don't" into "dont".
            if (scalar == U'\u2019' || scalar == U'\u2018') scalar = U'\'';
            if (letters.contains(scalar) || digits.contains(scalar) || scalar == U'\'') kept += text::utf8Of(scalar);
        }
        piece.clear();
        if (kept.empty()) return;
        // The lexicon holds its words composed; so does word resolution look them up.
        kept = canonicalForm(kept);
        if (lexicon->contains(kept)) return;
        missing.push_back(std::move(kept));
    };
    for (char32_t scalar : text::codePoints(text::lowercased(textToCheck))) {
        if (whitespace.contains(scalar)) {
            consider();
            if (missing.size() >= scanLimit) break;
        } else {
            piece += text::utf8Of(scalar);
        }
    }
    // The last word has no whitespace after it, so the loop has not considered it yet. If the loop
    // stopped at the limit, there is nothing left to do.
    if (missing.size() < scanLimit) consider();
    if (missing.empty()) return;

    // Repeated words are merged and sorted, so the sample is in string order rather than text
    // order. Eight misses of the same word reach the scan limit but list one word.
    std::set<std::string> distinct(missing.begin(), missing.end());
    std::string sample;
    std::size_t listed = 0;
    for (const auto& word : distinct) {
        // The old value is compared, so five words are listed and the sixth ends the loop.
        if (listed++ == sampleSize) break;
        sample += (sample.empty() ? "" : ", ") + word;
    }
    try {
        loadG2P();
    } catch (const std::exception& error) {
        if (Environment::get("CI")) {
            std::printf("Warning: G2P models unavailable in CI environment. OOV words (%s) will be skipped or incorrect.\n",
                        sample.c_str());
            std::fflush(stdout);
            return;
        }
        throw TTSError::processingFailed("G2P models unavailable but required for OOV words (" + sample +
                                         "): " + error.what());
    }
}

std::int64_t directorySize(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::recursive_directory_iterator walker(folder, error);
    // A folder that cannot be opened counts as 0, whereas an error while advancing ends the walk
    // and returns the total so far.
    if (error) return 0;
    std::int64_t total = 0;
    for (auto it = walker; it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (error) break;
        std::error_code itemError;
        // An error on one item skips only that item. is_directory follows links, so a link to a
        // folder adds nothing, and the walker does not descend into it by default.
        if (it->is_directory(itemError) || itemError) continue;
        auto size = it->file_size(itemError);
        if (!itemError) total += static_cast<std::int64_t>(size);
    }
    return total;
}

}  // namespace sonvale::KokoroSynthesizer
