#include <gtest/gtest.h>

#include "Sonvale/TTS/Kokoro/Pipeline/Chunking/KokoroChunker.hpp"
#include "Sonvale/TTS/Kokoro/Pipeline/Preprocess/TtsTextPreprocessor.hpp"

namespace {

using sonvale::AtomToken;
using sonvale::KokoroChunker;
using sonvale::TtsTextPreprocessor;

// The chunker applies an override to the word atom with its index: that atom must be the
// word the override was written for, whatever the rules rewrote before it.
TEST(OverrideIndexChunkerAgreement, EveryOverrideNamesItsWordAtom) {
    struct Case {
        const char* input;
        std::vector<std::string> atoms;  // the word atoms the overrides land on, in order
    };
    const Case cases[] = {
        {"I paid $5.5 for [gnocchi](/ɲ ɔ k i/) at 9:05", {"gnocchi"}},
        {"Dr. Smith, e.g. 2.5kg of <phoneme ph='t ə m eɪ t oʊ'>tomatoes</phoneme>!", {"tomatoes"}},
        {"<sub alias='New York'>NY</sub> in 1,500 [pizzas](/p i t s ə z/), 10-20 km away", {"pizzas"}},
        {"x-ray \U0001F600 [don\u2019t](/d oʊ n t/) <phoneme ph='s t ɑ p'>stop</phoneme>", {"don't", "stop"}},
        {"foo[bar](/b a r/) and <say-as interpret-as='cardinal'>12.5</say-as> [baz](/b æ z/)", {"foobar", "baz"}},
        {"\u201cQuote\u201d, 3 ft, [caf\u00e9](/k a f e/)", {"caf\u00e9"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto result = TtsTextPreprocessor::preprocessDetailed(c.input);
        std::vector<std::string> words;
        for (const auto& atom : KokoroChunker::tokenizeAtoms(result.text))
            if (atom.kind == AtomToken::Kind::word) words.push_back(atom.text);
        std::vector<std::string> landed;
        for (const auto& o : result.phoneticOverrides) {
            ASSERT_LT(o.wordIndex, words.size());
            landed.push_back(words[o.wordIndex]);
        }
        EXPECT_EQ(landed, c.atoms);
    }
}

}  // namespace
