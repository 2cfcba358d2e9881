/*
 * Turns input text into chunks of phoneme tokens sized to a token budget. chunk() shapes the text
 * into segments (newlines collapsed, sentences split, short ones merged, long ones refined), then
 * buildChunks() gives each segment's words their tokens and packs them through OpenChunk, which
 * also rebuilds the display text. One word index and one override position run across the segments
 * by reference, so segments must be built in text order and skipped words must still be counted.
 * pronounce() follows the same lexicon-then-resolver order for the code that measures segments
 * beforehand.
 */
#include <algorithm>

#include "Platform/Text/CharacterSet.hpp"
#include "Platform/Text/Graphemes.hpp"
#include "Sonvale/Shared/AppLogger.hpp"
#include "Sonvale/TTS/Kokoro/Pipeline/Chunking/KokoroChunker.hpp"
#include "Sonvale/TTS/Kokoro/Pipeline/Chunking/WordResolution.hpp"
#include "Sonvale/TTS/Kokoro/Pipeline/Chunking/KokoroChunkerText.hpp"

namespace sonvale {

namespace {

using chunker_text::trimmed;

std::string joined(const std::vector<std::string>& pieces, std::string_view separator) {
    std::string result;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) result += separator;
        result += pieces[i];
    }
    return result;
}

// The chunk being filled and the chunks of the segment finished so far.
struct OpenChunk {
    std::vector<std::string> words;
    std::vector<std::string> atoms;
    PhonemeTokens phonemes;
    // Kept equal to phonemes.size(), as the int that is compared with the capacity.
    int count = 0;
    // Set after a word. The space token is held back until another word follows, so a mark after
    // the word sits directly against it and a chunk does not start with the separator.
    bool spacePending = false;

    void close(std::vector<TextChunk>& finished) {
        if (!phonemes.empty()) {
            // buildChunks writes the separator only ahead of a word's tokens, so a space in last
            // place comes from the pronunciation itself.
            if (phonemes.back() == " ") {
                phonemes.pop_back();
                --count;
            }
            std::string display;
            for (const auto& atom : atoms) {
                const std::string piece = trimmed(atom);
                if (piece.empty()) continue;
                if (display.empty()) {
                    display = piece;
                } else {
                    const auto first = text::Graphemes::split(piece).front();
                    // "Hello", ",", "world", "!" gives "Hello, world!": marks in the set attach to
                    // the text before them.
                    if (!KokoroChunker::noPrespaceCharacters().count(first)) display += ' ';
                    display += piece;
                }
            }
            finished.push_back({std::move(words), std::move(atoms), std::move(phonemes), 0, 0, trimmed(display)});
        }
        words.clear();
        atoms.clear();
        phonemes.clear();
        count = 0;
        spacePending = false;
    }
};

}  // namespace

// Mirrors the choice buildChunks makes, leaving out overrides and warnings. A custom entry with no
// allowed token falls through to the resolver, and an empty token list is returned as nullopt, so
// a returned value holds at least one token.
std::optional<PhonemeTokens> KokoroChunker::pronounce(const std::string& word, const std::string& normalized,
                                                      const WordSources& sources,
                                                      const std::unordered_set<std::string>& allowed,
                                                      std::set<std::string>& missing) {
    if (normalized.empty()) return std::nullopt;
    if (sources.customLexicon) {
        if (const auto entry = sources.customLexicon(word)) {
            auto kept = allowedTokens(*entry, allowed);
            if (!kept.empty()) return kept;
        }
    }
    if (!sources.resolve) return std::nullopt;
    auto tokens = sources.resolve(word, normalized, missing);
    if (tokens && tokens->empty()) return std::nullopt;
    return tokens;
}

std::vector<TextChunk> KokoroChunker::buildChunks(std::string_view segment, const WordSources& sources,
                                                  const std::unordered_set<std::string>& allowed, int capacity,
                                                  std::size_t& wordIndex, const std::vector<ChunkOverride>& overrides,
                                                  std::size_t& overrideIndex) {
    std::vector<TextChunk> chunks;
    OpenChunk open;
    std::set<std::string> missing;
    std::set<std::string> reportedCustomEntries;
    for (const auto& atom : tokenizeAtoms(segment)) {
        if (atom.kind == AtomToken::Kind::punctuation) {
            const std::string mark = canonicalForm(atom.text);
            // A mark outside the vocabulary is dropped with spacePending left as it was, so the
            // words around it still get their space.
            if (!allowed.count(mark)) continue;
            if (open.count > 0 && open.count + 1 > capacity) open.close(chunks);
            open.phonemes.push_back(mark);
            open.count += 1;
            open.atoms.push_back(atom.text);
            open.spacePending = false;
            continue;
        }
        const std::string& word = atom.text;
        const std::string normalized = normalize(word);
        if (normalized.empty()) {
            // An unspoken word still takes an index; otherwise the overrides after it would land
            // on the wrong words.
            ++wordIndex;
            continue;
        }
        std::optional<PhonemeTokens> pronunciation;
        // Overrides are sorted, so one forward pass is enough. With indexes 2, 2 and 5, word 2
        // takes the first, word 3 drops the second as stale, and the third waits for word 5.
        while (overrideIndex < overrides.size()) {
            const auto& candidate = overrides[overrideIndex];
            if (candidate.wordIndex < wordIndex) {
                logger().warning("Skipping stale phonetic override for word: " + candidate.word + " (index " +
                                 std::to_string(candidate.wordIndex) + ")");
                ++overrideIndex;
                continue;
            }
            if (candidate.wordIndex > wordIndex) break;
            ++overrideIndex;
            if (!candidate.tokens.empty()) {
                // Not filtered here: the caller must pass tokens already limited to the
                // vocabulary, as chunkOverrides makes them.
                pronunciation = candidate.tokens;
            } else {
                logger().warning("Phonetic override for word index " + std::to_string(wordIndex) + " (word: " +
                                 candidate.word + ") produced no valid tokens; falling back to lexicon");
            }
            break;
        }
        if (!pronunciation && sources.customLexicon) {
            if (const auto entry = sources.customLexicon(word)) {
                auto kept = allowedTokens(*entry, allowed);
                if (!kept.empty()) {
                    pronunciation = std::move(kept);
                } else if (reportedCustomEntries.insert(word).second) {
                    // No token was kept, so this list stays empty only when the entry itself has
                    // no tokens.
                    std::vector<std::string> invalid;
                    for (const auto& token : *entry)
                        if (!allowed.count(canonicalForm(token)) && invalid.size() < 12) invalid.push_back(token);
                    const std::string preview = joined(invalid, " ");
                    logger().warning(
                        preview.empty()
                            ? "Custom lexicon entry for '" + word + "' produced no usable phoneme tokens."
                            : "Custom lexicon entry for '" + word + "' has no tokens in Kokoro vocabulary (first invalid: " +
                                  preview + "). Ensure your custom phonemes match the Kokoro vocabulary.");
                }
            }
        }
        if (!pronunciation && sources.resolve) {
            pronunciation = sources.resolve(word, normalized, missing);
            if (pronunciation && pronunciation->empty()) pronunciation.reset();
        }
        if (!pronunciation) {
            ++wordIndex;
            continue;
        }
        // The held-back space counts too. At capacity 20 with 18 tokens held, a 3-token word needs
        // 4, so the chunk is closed; that clears spacePending and the word starts the next chunk
        // with 3. A word is not split, so one longer than the capacity gets a chunk beyond it.
        const int need = static_cast<int>(pronunciation->size()) + (open.spacePending ? 1 : 0);
        if (open.count > 0 && open.count + need > capacity) open.close(chunks);
        if (open.spacePending) {
            open.phonemes.push_back(" ");
            open.count += 1;
        }
        open.phonemes.insert(open.phonemes.end(), pronunciation->begin(), pronunciation->end());
        open.count += static_cast<int>(pronunciation->size());
        open.words.push_back(word);
        open.atoms.push_back(word);
        open.spacePending = true;
        ++wordIndex;
    }
    // A chunk ends with its segment, even with room to spare.
    open.close(chunks);
    if (!missing.empty())
        logger().warning("Missing phoneme entries for: " +
                         joined(std::vector<std::string>(missing.begin(), missing.end()), ", "));
    return chunks;
}

std::vector<TextChunk> KokoroChunker::chunk(std::string_view text, const WordSources& sources, int targetTokens,
                                            bool hasLanguageToken, const std::unordered_set<std::string>& allowed,
                                            std::vector<ChunkOverride> overrides) {
    const std::string whole = trimmed(text);
    if (whole.empty()) return {};
    const int budget = capacity(targetTokens, hasLanguageToken);
    std::vector<std::string> sentences;
    for (const auto& sentence : splitIntoSentences(collapseNewlines(whole)).sentences) {
        auto kept = trimmed(sentence);
        if (!kept.empty()) sentences.push_back(std::move(kept));
    }
    if (sentences.empty()) {
        logger().info("Kokoro chunker produced no segments after refinement");
        return {};
    }
    auto merged = mergeShortSentences(sentences, sources, allowed, budget);
    if (merged.empty()) merged = sentences;
    const auto segments = refineSegments(merged, sources, allowed, budget);
    // buildChunks only moves forward through the overrides. A stable sort keeps the given order
    // among equal indexes, so the first one given is the one used.
    std::stable_sort(overrides.begin(), overrides.end(),
                     [](const ChunkOverride& a, const ChunkOverride& b) { return a.wordIndex < b.wordIndex; });
    std::vector<TextChunk> chunks;
    std::size_t wordIndex = 0;
    std::size_t overrideIndex = 0;
    for (const auto& segment : segments) {
        auto built = buildChunks(segment, sources, allowed, budget, wordIndex, overrides, overrideIndex);
        chunks.insert(chunks.end(), std::make_move_iterator(built.begin()), std::make_move_iterator(built.end()));
    }
    // The walk stops at the last word, so what remains was not reached, for instance an index
    // beyond the text. At most five are named.
    if (overrideIndex < overrides.size()) {
        std::vector<std::string> unused;
        for (std::size_t i = overrideIndex; i < overrides.size() && unused.size() < 5; ++i)
            unused.push_back(overrides[i].word);
        logger().warning("Unused phonetic overrides for words: " + joined(unused, ", "));
    }
    return chunks;
}

}  // namespace sonvale
