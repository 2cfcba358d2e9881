#include <gtest/gtest.h>

#include <random>

#include "Sonvale/TTS/Kokoro/Pipeline/Chunking/KokoroChunker.hpp"

namespace {

using sonvale::AtomToken;
using sonvale::ChunkOverride;
using sonvale::KokoroChunker;
using sonvale::TextChunk;
using Strings = std::vector<std::string>;

// Every word is pronounced: one "a" per byte of its normalised form, at most 30, so long words
// reach past small budgets and every word shows in the chunks.
sonvale::WordSources everyWordSources() {
    sonvale::WordSources sources;
    sources.resolve = [](const std::string&, const std::string& normalized, std::set<std::string>&) {
        return std::optional<Strings>(Strings(std::min<std::size_t>(normalized.size(), 30), "a"));
    };
    return sources;
}

const std::unordered_set<std::string> allowed = {"a", "t", " ", ",", ".", "!", "?", ";", ":", "\u2014", "\u2026",
                                                 "\"", "-", "(", ")"};

std::vector<TextChunk> chunk(const std::string& text, int targetTokens, std::vector<ChunkOverride> overrides = {}) {
    return KokoroChunker::chunk(text, everyWordSources(), targetTokens, false, allowed, std::move(overrides));
}

// The words the whole text holds, as the chunker reads words, in order.
Strings wordsOfText(const std::string& text) {
    Strings words;
    for (const auto& atom : KokoroChunker::tokenizeAtoms(KokoroChunker::collapseNewlines(text)))
        if (atom.kind == AtomToken::Kind::word && !KokoroChunker::normalize(atom.text).empty())
            words.push_back(atom.text);
    return words;
}

Strings wordsOfChunks(const std::vector<TextChunk>& chunks) {
    Strings words;
    for (const auto& c : chunks) words.insert(words.end(), c.words.begin(), c.words.end());
    return words;
}

// A closing quote glued to the next word is one word atom with it; a sentence break there must
// not make two words of it.
TEST(KokoroChunkerWords, SentenceBreakAfterAQuoteGluedToAWordKeepsTheWordWhole) {
    struct Case {
        std::string text;
        Strings sentences;
    };
    const Case cases[] = {
        {"He said 'no.'Then he left.", {"He said 'no.'Then he left."}},
        {"Wait...'Hello there.", {"Wait...'Hello there."}},
        {"'Why?'Because. Fine.", {"'Why?'Because.", "Fine."}},
        {"She said \u2018yes.\u2019Now go.", {"She said \u2018yes.\u2019Now go."}},
        {"He said 'no.' Then he left.", {"He said 'no.'", "Then he left."}},  // a space: two sentences
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(KokoroChunker::splitIntoSentences(c.text).sentences, c.sentences);
        EXPECT_EQ(wordsOfChunks(chunk(c.text, 124)), wordsOfText(c.text));
    }
}

TEST(KokoroChunkerWords, OverrideAfterAQuoteGluedToAWordLandsOnItsWord) {
    // Words: He 0, said 1, 'no 2, 'Then 3, good 4, morning 5.
    const auto chunks = chunk("He said 'no.'Then good morning", 124, {{5, "morning", {"t", "a", "t"}}});
    ASSERT_EQ(chunks.size(), 1u);
    const auto& phonemes = chunks[0].phonemes;
    ASSERT_GE(phonemes.size(), 3u);
    EXPECT_EQ(Strings(phonemes.end() - 3, phonemes.end()), (Strings{"t", "a", "t"}));
    EXPECT_EQ(std::count(phonemes.begin(), phonemes.end(), "t"), 2);
}

// Every word of the text lands in exactly one chunk, in order, whatever the sentences,
// punctuation, scripts and budgets; chunks keep their shape.
TEST(KokoroChunkerWords, EveryWordLandsInExactlyOneChunkInOrder) {
    const Strings pieces = {
        "Dr. Smith", "e.g.", "U.S.A.", "3.14", "10:30", "https://example.com/a/b?c=d", "me@example.org", "\U0001F600",
        "caf\u00e9", "\u041f\u0440\u0438\u0432\u0435\u0442", "\u65e5\u672c\u8a9e", "HELLO", "state-of-the-art",
        "rock'n'roll", "don\u2019t", "\"quoted,\"", "(brackets)", "\u2014", "...", "\u2026", "word.", "Word?", "Yes!",
        "a;", "b:", "  ", "\n\n", "\r\n", "\t", "'no.'", "'Why?'", "end.'", "'Hello", "x", "the",
        "supercalifragilisticexpialidocious", "12", "#", "*", "\u00a0", "\u2028", "Mr.", "\u00bfQu\u00e9?",
        "\u0645\u0631\u062d\u0628\u0627", "?!", ",", "2)", "\"He said 'no.'\"", "a.b.c", "\u201cQ\u201d",
        "the quick brown fox jumps over the lazy dog and keeps running without any punctuation at all"};
    std::mt19937 random(7);
    for (int n = 0; n < 1500; ++n) {
        std::string text;
        const int count = 1 + static_cast<int>(random() % 60);
        for (int i = 0; i < count; ++i) {
            text += pieces[random() % pieces.size()];
            const auto gap = random() % 6;
            text += gap == 0 ? "" : gap == 1 ? "  " : " ";
        }
        const int target = std::vector<int>{20, 24, 40, 124, 300}[random() % 5];
        const int capacity = KokoroChunker::capacity(target, false);
        SCOPED_TRACE("target " + std::to_string(target) + ": " + text);
        const auto chunks = chunk(text, target);
        ASSERT_EQ(wordsOfChunks(chunks), wordsOfText(text));
        for (const auto& c : chunks) {
            ASSERT_FALSE(c.phonemes.empty());
            EXPECT_TRUE(static_cast<int>(c.phonemes.size()) <= capacity || c.words.size() == 1) << c.text;
            EXPECT_NE(c.phonemes.front(), " ");
            EXPECT_NE(c.phonemes.back(), " ");
            EXPECT_EQ(c.pauseAfterMs, 0);
        }
    }
}

}  // namespace
