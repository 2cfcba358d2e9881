/*
 * Holds the rules the chunker's other steps rest on: which characters form words, how a word is
 * normalised, and how many tokens a chunk may take. Segment measuring and chunk building both go
 * through tokenizeAtoms() and then normalize(), so a change here moves token counts and word
 * indexes together.
 */
#include <algorithm>

#include "Platform/Text/CaseMapping.hpp"
#include "Platform/Text/CharacterSet.hpp"
#include "Platform/Text/Graphemes.hpp"
#include "Platform/Text/UnicodeProperties.hpp"
#include "Sonvale/Shared/AppLogger.hpp"
#include "Sonvale/TTS/Kokoro/Constants/TtsConstants.hpp"
#include "Sonvale/TTS/Kokoro/Pipeline/Chunking/KokoroChunker.hpp"
#include "Sonvale/TTS/SSML/PhoneticWords.hpp"

namespace sonvale {

namespace {

std::vector<char32_t> scalarsOf(std::string_view utf8) { return text::codePoints(utf8); }

bool isWhitespaceCharacter(std::string_view character) {
    const auto scalars = scalarsOf(character);
    // Only the first code point decides, so CR LF read as one character still counts as
    // whitespace.
    return !scalars.empty() && text::CharacterSet::whitespacesAndNewlines().contains(scalars.front());
}

}  // namespace

const AppLogger& KokoroChunker::logger() {
    static const AppLogger logger("com.sonvale.tts", "KokoroChunker");
    return logger;
}

const std::unordered_set<std::string>& KokoroChunker::noPrespaceCharacters() {
    static const std::unordered_set<std::string> characters = {
        ",", ";", ":", "!", "?", ".", "\u2026", "\u2014", "\u2013", "'", "\"", ")", "]", "}", "\u201D", "\u2019",
    };
    return characters;
}

const std::unordered_set<std::string>& KokoroChunker::apostropheCharacters() {
    static const std::unordered_set<std::string> characters = {"'", "\u2019", "\u02BC", "\u201B", "\u2035", "\u2032"};
    return characters;
}

// One word rule for the chunker and for the phonetic overrides' word indices, so an override
// names the word the chunker will meet.
bool KokoroChunker::isWordCharacter(std::string_view character) { return PhoneticWords::isWordCharacter(character); }

std::vector<AtomToken> KokoroChunker::tokenizeAtoms(std::string_view segment) {
    std::vector<AtomToken> atoms;
    std::string pending;
    const auto flush = [&] {
        if (!pending.empty()) atoms.push_back({std::move(pending), AtomToken::Kind::word});
        pending.clear();
    };
    for (const auto& character : text::Graphemes::split(segment)) {
        if (isWhitespaceCharacter(character)) {
            flush();
        } else if (isWordCharacter(character)) {
            // Apostrophe variants are folded to the plain one, so "it’s" and "it's" look up the
            // same entry.
            pending += apostropheCharacters().count(character) ? std::string("'") : character;
        } else {
            flush();
            atoms.push_back({character, AtomToken::Kind::punctuation});
        }
    }
    flush();
    return atoms;
}

std::string KokoroChunker::normalize(std::string_view word) {
    std::string result;
    for (char32_t c : scalarsOf(text::lowercased(word))) {
        // Only the plain apostrophe passes; tokenizeAtoms has already folded the others.
        if (c == U'\'' || text::CharacterSet::letters().contains(c) || text::CharacterSet::decimalDigits().contains(c))
            result += text::utf8Of(c);
    }
    return result;
}

int KokoroChunker::capacity(int targetTokens, bool hasLanguageToken) {
    // A target of 100 leaves 85 with a language token and 86 without; a target of 10 would go
    // negative and is raised to 1.
    return std::max(1, targetTokens - (hasLanguageToken ? 3 : 2) - 12);
}

int KokoroChunker::mergeThreshold(int capacity) {
    // Kept at or below the capacity, so sentences merged up to it still measure within one chunk.
    return std::max(1, std::min(capacity, TtsConstants::shortSentenceMergeTokenThreshold));
}

}  // namespace sonvale
