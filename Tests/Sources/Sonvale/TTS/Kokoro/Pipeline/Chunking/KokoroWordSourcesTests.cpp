/*
 * Checks how user overrides are fitted to the allowed phonemes, and how a chunk draws its words
 * from the different sources. The first test covers the fallback steps of an override alone. The
 * second sends one sentence through the chunker, with a different source answering for each word.
 */
#include <gtest/gtest.h>

#include "Sonvale/TTS/Kokoro/Pipeline/Chunking/KokoroWordSources.hpp"

namespace {

using namespace sonvale;
using Strings = std::vector<std::string>;

TEST(KokoroWordSources, OverridesMapOntoTheVocabulary) {
    const std::unordered_set<std::string> allowed = {"t", "ʧ", "ɔ", "m", "e", "r"};
    struct Case {
        const char* what;
        Strings tokens;
        Strings scalarTokens;
        Strings resolved;
    };
    // Allowed tokens win outright, and the rest are dropped unmapped. Mapping is tried only if
    // none is allowed, and the scalar tokens only if that gives nothing, as with "ɹeɪ" written as
    // a single token.
    const Case cases[] = {
        {"allowed tokens kept, others dropped", {"t", "ɔ", "X"}, {}, {"t", "ɔ"}},
        {"IPA mapped when none is allowed", {"ɹ", "eɪ"}, {"ɹ", "e", "ɪ"}, {"r", "e"}},
        {"scalars when the tokens map to nothing", {"ɹeɪ"}, {"ɹ", "e", "ɪ"}, {"r", "e"}},
        {"nothing maps, no scalars", {"X"}, {}, {}},
        {"nothing maps at all", {"X"}, {"Y", "Z"}, {}},
    };
    for (const auto& c : cases) {
        TtsPhoneticOverride phoneticOverride;
        phoneticOverride.tokens = c.tokens;
        phoneticOverride.scalarTokens = c.scalarTokens;
        EXPECT_EQ(resolveOverride(phoneticOverride, allowed), c.resolved) << c.what;
    }
}

TEST(KokoroWordSources, ChunkerUsesUserLexiconResolutionNumbersAndOverrides) {
    const PhonemeLexicon lexicon = {{"good", {"g", "ʊ", "d"}}, {"cat", {"k", "æ", "t"}},
                                    {"two", {"t", "u"}},        {"forty", {"f", "ɔ", "r", "t", "i"}}};
    const PhonemeLexicon cased;
    const std::unordered_set<std::string> allowed = {"g", "ʊ", "d", "k", "æ", "t", "s", "u", "f", "ɔ",
                                                     "r", "i", " ", "m", "o", "e"};
    WordResolution resolution{lexicon, cased, allowed, {}, spellOutNumber};
    const TtsCustomLexicon custom(TtsCustomLexicon::Map{{"Morgan", {"m", "o", "r"}}});
    TtsPhoneticOverride phoneticOverride;
    // Indices count the words of the text, from zero: "42" is one word even though it is spoken as
    // two, so "good" is word 3.
    phoneticOverride.wordIndex = 3;
    phoneticOverride.word = "good";
    phoneticOverride.tokens = {"ɡ", "e"};  // script g is no Kokoro token; e is
    const auto chunks = KokoroChunker::chunk("Morgan cats 42 good", wordSources(&custom, resolution), 124, false,
                                             allowed, chunkOverrides({phoneticOverride}, allowed));
    ASSERT_EQ(chunks.size(), 1u);
    // The final "e" replaces the lexicon's "g ʊ d", which shows that the override beats the
    // lexicon. "cats" is built from "cat", and "42" is read through "forty" and "two" with a space
    // token between them.
    EXPECT_EQ(chunks[0].phonemes, (Strings{"m", "o", "r", " ", "k", "æ", "t", "s", " ", "f", "ɔ", "r", "t", "i", " ",
                                           "t", "u", " ", "e"}));
    EXPECT_EQ(chunks[0].text, "Morgan cats 42 good");
}

}  // namespace
