/*
 * Cuts text into segments meant to fit the token capacity: newlines become spaces, sentences are
 * split, short neighbours are merged, and long ones are cut at commas, semicolons and colons and
 * packed again. The sizing decisions rest on tokenCountForSegment(), which counts atoms and
 * pronunciations by the chunk builder's rules but knows nothing of phonetic overrides. Joins and
 * cuts keep the text in order and avoid fusing two words, because overrides find their words by
 * index. A segment that cannot be brought under the capacity is passed on for the chunk builder to
 * cut between words.
 */
#include "Platform/Text/CharacterSet.hpp"
#include "Platform/Text/Graphemes.hpp"
#include "Platform/Text/Linguistics.hpp"
#include "Platform/Text/Utf16.hpp"
#include "Sonvale/Shared/AppLogger.hpp"
#include "Sonvale/TTS/Kokoro/Pipeline/Chunking/KokoroChunker.hpp"
#include "Sonvale/TTS/Kokoro/Pipeline/Chunking/KokoroChunkerText.hpp"
#include "Sonvale/TTS/Kokoro/Pipeline/Chunking/WordResolution.hpp"

namespace sonvale {

namespace {

using chunker_text::trimmed;

// Length in bytes of the line break starting at `i`, or 0. CR LF is one break.
std::size_t newlineLength(std::string_view text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r') return i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
    if (c == '\n' || c == '\v' || c == '\f') return 1;
    // U+0085 in UTF-8; the E2 80 A8 and E2 80 A9 sequences below are U+2028 and U+2029.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) return 2;
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
        const auto last = static_cast<unsigned char>(text[i + 2]);
        if (last == 0xA8 || last == 0xA9) return 3;
    }
    return 0;
}

bool containsSeparator(std::string_view token) { return token.find_first_of(",;:") != std::string_view::npos; }

}  // namespace

// Pieces between breaks are joined by one space and empty pieces are left out, so two breaks in a
// row add a single space and breaks at either end leave nothing behind.
std::string KokoroChunker::collapseNewlines(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    bool sawNewline = false;
    for (std::size_t i = 0; i < text.size();) {
        if (const std::size_t length = newlineLength(text, i)) {
            sawNewline = true;
            if (i > start) pieces.push_back(text.substr(start, i - start));
            i += length;
            start = i;
        } else {
            // Stepping by bytes is enough: UTF-8 continuation bytes match none of the break tests.
            ++i;
        }
    }
    if (!sawNewline) return std::string(text);
    if (start < text.size()) pieces.push_back(text.substr(start));
    std::string joined;
    for (const auto piece : pieces) {
        if (!joined.empty()) joined += ' ';
        joined += piece;
    }
    return joined;
}

KokoroChunker::SentenceSplit KokoroChunker::splitIntoSentences(std::string_view text) {
    SentenceSplit split;
    split.language = text::dominantLanguage(text).value_or("en");
    // The break rules end a sentence after a closing quote even when a word follows it with
    // no space ("'no.'Then", "...'Hello"). An apostrophe is a word character here, so that
    // cut would make two words of one: the quote would be spoken as a word of its own, and
    // every later word would take another index than the phonetic overrides were numbered
    // with. A sentence that a word runs into stays joined to it.
    std::string pending;
    const auto flush = [&] {
        auto kept = trimmed(pending);
        if (!kept.empty()) split.sentences.push_back(std::move(kept));
        pending.clear();
    };
    for (const auto& sentence : text::sentences(text, split.language)) {
        // Pending is tested untrimmed, so a space at its end counts as a gap and keeps the two
        // sentences apart.
        if (!pending.empty() && !sentence.empty() && isWordCharacter(text::Graphemes::split(pending).back()) &&
            isWordCharacter(text::Graphemes::split(sentence).front())) {
            pending += sentence;
            continue;
        }
        flush();
        pending = sentence;
    }
    flush();
    // Text of whitespace alone still comes back as one sentence, so the list is not empty.
    if (split.sentences.empty()) split.sentences.emplace_back(text);
    return split;
}

// Counts as buildChunks packs: a space between two adjacent words, none around a mark. Words of 3
// and 4 tokens give 3 + 1 + 4 = 8, and with an allowed comma between them also 8, the comma taking
// the space's place.
int KokoroChunker::tokenCountForSegment(std::string_view segment, const WordSources& sources,
                                        const std::unordered_set<std::string>& allowed, int capacity) {
    int count = 0;
    bool afterWord = false;
    for (const auto& atom : tokenizeAtoms(segment)) {
        if (atom.kind == AtomToken::Kind::punctuation) {
            if (!allowed.count(canonicalForm(atom.text))) continue;
            count += 1;
            afterWord = false;
        } else {
            const std::string normalized = normalize(atom.text);
            if (normalized.empty()) continue;
            // Discarded: the same text may be measured several times, and buildChunks reports
            // missing words.
            std::set<std::string> missing;
            const auto tokens = pronounce(atom.text, normalized, sources, allowed, missing);
            if (!tokens || tokens->empty()) continue;
            count += static_cast<int>(tokens->size()) + (afterWord ? 1 : 0);
            afterWord = true;
        }
        // Stops early, so a result above the capacity means only "too long" and is not the full
        // count.
        if (count > capacity) return count;
    }
    return count;
}

std::string KokoroChunker::appendSegment(std::string_view base, std::string_view segment) {
    const std::string piece = trimmed(segment);
    if (piece.empty()) return std::string(base);
    if (base.empty()) return piece;
    const std::string first = text::Graphemes::split(piece).front();
    // An apostrophe-like quote is also a word character: glued to a base that ends in one, it
    // would make one word of two ("'no.'" and "'Why?'"), and every word after it would take
    // another word index than the phonetic overrides were numbered with.
    const bool joinsWords = isWordCharacter(first) && isWordCharacter(text::Graphemes::split(base).back());
    // "Wait" and "… no" give "Wait… no"; "Yes." and "No." give "Yes. No.".
    if (noPrespaceCharacters().count(first) && !joinsWords) return std::string(base) + piece;
    return std::string(base) + " " + piece;
}

// Greedy and in order: neighbours gather in a buffer as long as their joined count stays within
// the threshold. With a threshold of 50 and three sentences of 20 tokens each, ending in allowed
// marks, the first two join at 40, the third would make 60, so it starts a new buffer.
std::vector<std::string> KokoroChunker::mergeShortSentences(const std::vector<std::string>& sentences,
                                                            const WordSources& sources,
                                                            const std::unordered_set<std::string>& allowed,
                                                            int capacity) {
    std::vector<std::string> result;
    if (sentences.empty()) return result;
    const int threshold = mergeThreshold(capacity);
    std::string buffer;
    int bufferCount = 0;
    bool merged = false;
    const auto flush = [&] {
        auto kept = trimmed(buffer);
        if (!kept.empty()) result.push_back(std::move(kept));
        buffer.clear();
        bufferCount = 0;
    };
    for (const auto& raw : sentences) {
        const std::string sentence = trimmed(raw);
        if (sentence.empty()) continue;
        const int count = tokenCountForSegment(sentence, sources, allowed, capacity);
        // The count may have stopped early, but only above the capacity, and the threshold is not
        // higher than that, so the comparison holds.
        if (count > threshold) {
            // Emptied before the long sentence is added, to keep the text order.
            flush();
            result.push_back(sentence);
        } else if (buffer.empty()) {
            buffer = sentence;
            bufferCount = count;
        } else {
            std::string joined = appendSegment(buffer, sentence);
            // Measured anew, since joining can add a space token that the two separate counts
            // lack.
            const int joinedCount = tokenCountForSegment(joined, sources, allowed, capacity);
            if (joinedCount > threshold) {
                flush();
                buffer = sentence;
                bufferCount = count;
            } else {
                buffer = std::move(joined);
                bufferCount = joinedCount;
                merged = true;
            }
        }
    }
    flush();
    if (merged)
        logger().debug("Merged short sentences into " + std::to_string(result.size()) +
                       " segments (threshold=" + std::to_string(threshold) + " tokens)");
    return result;
}

// The mark stays with the piece before it: "one, two; three" gives "one,", "two;" and "three".
std::vector<std::string> KokoroChunker::splitByPunctuation(std::string_view input) {
    std::vector<std::string> pieces;
    if (input.empty()) return pieces;
    // The tokens' offsets count an ill-formed byte as the U+FFFD it is read as: cut the text
    // read the same way, or the cuts fall in the wrong places (and past the end).
    const std::string repaired = text::wellFormedUtf8(input);
    const std::string_view segment = repaired;
    std::size_t cut = 0;
    for (const auto& token : text::lexicalTokens(segment)) {
        // A separator inside a token of another class makes no cut.
        if (token.lexicalClass != text::LexicalClass::punctuation || !containsSeparator(token.text)) continue;
        const std::size_t end = token.offset + token.text.size();
        auto piece = trimmed(segment.substr(cut, end - cut));
        if (!piece.empty()) pieces.push_back(std::move(piece));
        cut = end;
    }
    auto rest = trimmed(segment.substr(std::min(cut, segment.size())));
    if (!rest.empty()) pieces.push_back(std::move(rest));
    if (pieces.empty()) pieces.emplace_back(segment);
    return pieces;
}

// Packs pieces greedily, as many to a group as the capacity allows. At capacity 20, comma-ended
// pieces of 8, 9 and 7 tokens give groups of 17 and 7. An empty result tells refineSegments to
// keep the segment whole.
std::vector<std::string> KokoroChunker::reassembleFragments(const std::vector<std::string>& pieces,
                                                            const WordSources& sources,
                                                            const std::unordered_set<std::string>& allowed,
                                                            int capacity) {
    std::vector<std::string> result;
    std::string group;
    const auto flush = [&] {
        auto kept = trimmed(group);
        if (!kept.empty()) result.push_back(std::move(kept));
        group.clear();
    };
    for (const auto& raw : pieces) {
        const std::string piece = trimmed(raw);
        if (piece.empty()) continue;
        std::string candidate = group.empty() ? piece : appendSegment(group, piece);
        const int count = tokenCountForSegment(candidate, sources, allowed, capacity);
        if (count > capacity && !group.empty()) {
            flush();
            group = piece;
            // A piece too long for a group of its own gives up the whole regrouping here, groups
            // already made included.
            if (tokenCountForSegment(piece, sources, allowed, capacity) > capacity) return {};
        } else {
            group = std::move(candidate);
        }
    }
    flush();
    return result;
}

std::vector<std::string> KokoroChunker::refineSegments(const std::vector<std::string>& segments,
                                                       const WordSources& sources,
                                                       const std::unordered_set<std::string>& allowed, int capacity) {
    std::vector<std::string> result;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const auto& segment = segments[i];
        if (tokenCountForSegment(segment, sources, allowed, capacity) <= capacity) {
            result.push_back(segment);
            continue;
        }
        auto regrouped = reassembleFragments(splitByPunctuation(segment), sources, allowed, capacity);
        // buildChunks can still cut this segment, since it closes a chunk between words or before
        // a mark.
        if (regrouped.empty()) {
            result.push_back(segment);
            logger().warning("segmentsByPeriodsSplit[" + std::to_string(i) +
                             "]: no punctuation-based split within capacity; deferring to chunk builder");
        } else {
            result.insert(result.end(), regrouped.begin(), regrouped.end());
        }
    }
    return result;
}

}  // namespace sonvale
