/*
 * Pins how the chunker cuts a segment into word and punctuation atoms, reduces a word to its
 * normalised form and tells word characters from the rest, using tables of exact expectations.
 */
#include <gtest/gtest.h>

#include "Sonvale/TTS/Kokoro/Pipeline/Chunking/KokoroChunker.hpp"

namespace {

using sonvale::AtomToken;
using sonvale::KokoroChunker;

AtomToken w(const char* text) { return {text, AtomToken::Kind::word}; }
AtomToken p(const char* text) { return {text, AtomToken::Kind::punctuation}; }

TEST(KokoroChunkerAtoms, CutsWordsAndSinglePunctuationMarks) {
    // Whitespace leaves no atom and marks are never grouped, so "x-ray..." gives six atoms: x, -,
    // ray and three full stops. A curly apostrophe comes out straight, and an emoji stays whole
    // with its skin tone.
    const std::pair<std::string, std::vector<AtomToken>> cases[] = {
        {"Hello, world!", {w("Hello"), p(","), w("world"), p("!")}},
        {"don\u2019t  stop", {w("don't"), w("stop")}},
        {"x-ray...", {w("x"), p("-"), w("ray"), p("."), p("."), p(".")}},
        {"a#b # 42\u00B2", {w("a#b"), w("#"), w("42\u00B2")}},
        {"hi \U0001F44D\U0001F3FD there", {w("hi"), w("\U0001F44D\U0001F3FD"), w("there")}},
        {"caf\u0065\u0301\tnaïve\n", {w("cafe\u0301"), w("naïve")}},
        {"", {}},
    };
    for (const auto& [segment, atoms] : cases) EXPECT_EQ(KokoroChunker::tokenizeAtoms(segment), atoms) << segment;
}

TEST(KokoroChunkerAtoms, NormalisesToLowerCaseLettersDigitsAndApostrophes) {
    // A word atom can normalise to nothing: "#" is a word above, yet gives an empty string here.
    // Superscript two is dropped, while Arabic-Indic digits stay.
    const std::pair<std::string, std::string> cases[] = {
        {"Don't", "don't"}, {"a#b", "ab"}, {"#", ""}, {"\U0001F600", ""},
        {"ÉCOLE", "école"}, {"R2D2", "r2d2"}, {"\u0661\u0662", "\u0661\u0662"}, {"x\u00B2", "x"},
    };
    for (const auto& [word, normalized] : cases) EXPECT_EQ(KokoroChunker::normalize(word), normalized) << word;
}

TEST(KokoroChunkerAtoms, CharacterTables) {
    EXPECT_EQ(KokoroChunker::noPrespaceCharacters().size(), 16u);
    EXPECT_EQ(KokoroChunker::apostropheCharacters().size(), 6u);
    for (const char* c : {"a", "\u00E9", "7", "\u2032", "*", "\U0001F600"}) EXPECT_TRUE(KokoroChunker::isWordCharacter(c)) << c;
    for (const char* c : {",", "-", " ", "\u00B6", "("}) EXPECT_FALSE(KokoroChunker::isWordCharacter(c)) << c;
}

}  // namespace
