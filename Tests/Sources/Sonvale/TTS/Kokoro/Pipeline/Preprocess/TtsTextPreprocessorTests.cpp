#include <gtest/gtest.h>

#include <thread>

#include "Sonvale/TTS/Kokoro/Pipeline/Preprocess/TtsTextPreprocessor.hpp"

namespace {

using sonvale::TtsPhoneticOverride;
using sonvale::TtsTextPreprocessor;

std::vector<std::size_t> indexesOf(const std::vector<TtsPhoneticOverride>& overrides) {
    std::vector<std::size_t> indexes;
    for (const auto& o : overrides) indexes.push_back(o.wordIndex);
    return indexes;
}

std::vector<std::string> wordsOf(const std::vector<TtsPhoneticOverride>& overrides) {
    std::vector<std::string> words;
    for (const auto& o : overrides) words.push_back(o.word);
    return words;
}

TEST(TtsTextPreprocessor, RunsTheRulesInOrder) {
    struct Case {
        const char* input;
        const char* output;
    };
    const Case cases[] = {
        {"\u201cHello,\u201d she said.", "\"Hello,\" she said."},
        {"It\u2019s 1,000,000", "It's one million"},
        {"$3.75 for 2.5kg", "three dollars and seventy-five cents for two point five kilograms"},
        {"Meet at 9:05 on 2024-01-15", "Meet at nine oh five on two thousand twenty-four-one-fifteen"},
        {"10-20 km", "ten to twenty kilometers"},
        {"Dr. Smith, 3 ft tall", "Doctor Smith, three feet tall"},
        {"The 1990s", "The 1990s"},
        {"[Dr.](Doctor) Smith", "Doctor Smith"},
        {"[x](  y  )", "y"},
        {"[x](/)", "/"},
        {"[x](5)", "five"},
        {"<say-as interpret-as='ordinal'>3</say-as> place", "third place"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto result = TtsTextPreprocessor::preprocessDetailed(c.input);
        EXPECT_EQ(result.text, c.output);
        EXPECT_TRUE(result.phoneticOverrides.empty());
    }
}

TEST(TtsTextPreprocessor, TakesInlinePhoneticSpans) {
    const auto result = TtsTextPreprocessor::preprocessDetailed("I [read](/ɹ ɛ d/) it");
    EXPECT_EQ(result.text, "I read it");
    ASSERT_EQ(result.phoneticOverrides.size(), 1u);
    const auto& o = result.phoneticOverrides[0];
    EXPECT_EQ(o.wordIndex, 1u);
    EXPECT_EQ(o.tokens, (std::vector<std::string>{"ɹ", "ɛ", "d"}));
    EXPECT_EQ(o.scalarTokens, (std::vector<std::string>{"ɹ", " ", "ɛ", " ", "d"}));
    EXPECT_EQ(o.raw, "ɹ ɛ d");
    EXPECT_EQ(o.word, "read");

    const auto whole = TtsTextPreprocessor::preprocessDetailed("[tomato](/təˈmeɪtoʊ/)");
    ASSERT_EQ(whole.phoneticOverrides.size(), 1u);
    EXPECT_EQ(whole.phoneticOverrides[0].tokens, (std::vector<std::string>{"təˈmeɪtoʊ"}));

    const auto composed = TtsTextPreprocessor::preprocessDetailed("[ cafe\u0301 ](/k a f e/)");
    EXPECT_EQ(composed.text, "caf\u00e9");
    ASSERT_EQ(composed.phoneticOverrides.size(), 1u);
    EXPECT_EQ(composed.phoneticOverrides[0].word, "caf\u00e9");
}

TEST(TtsTextPreprocessor, LeavesMalformedSpansAsWritten) {
    const char* cases[] = {"[x](//)", "[x](/ /)", "[](/a/)", "[a](b", "[a] (/b/)", "[a](/b/"};
    for (const char* input : cases) {
        SCOPED_TRACE(input);
        const auto result = TtsTextPreprocessor::preprocessDetailed(input);
        EXPECT_EQ(result.text, input);
        EXPECT_TRUE(result.phoneticOverrides.empty());
    }
    // A span left open does not hide the spans after it, closed or not.
    const std::pair<const char*, const char*> afterOpen[] = {
        {"[a](x [b](/y/) c", "[a](x b c"},
        {"[a](x) [b](/y/) [c](/z/", "x b [c](/z/"},
        {"[a](x [b](y [c](/z/)", "[a](x [b](y c"},
    };
    for (const auto& [input, output] : afterOpen) {
        SCOPED_TRACE(input);
        const auto result = TtsTextPreprocessor::preprocessDetailed(input);
        EXPECT_EQ(result.text, output);
        EXPECT_EQ(result.phoneticOverrides.size(), 1u);
    }
    const auto nested = TtsTextPreprocessor::preprocessDetailed("[[x](/y/)");
    EXPECT_EQ(nested.text, "[x");
    EXPECT_EQ(indexesOf(nested.phoneticOverrides), (std::vector<std::size_t>{0}));
}

// An alias span holds 1 to 256 characters between its brackets and an alias of 1 to 512
// characters without ")", whitespace around it aside; a span that breaks a bound stays text.
TEST(TtsTextPreprocessor, ReadsAliasSpansWithinTheirBounds) {
    const auto repeated = [](std::string_view piece, std::size_t count) {
        std::string text;
        for (std::size_t i = 0; i < count; ++i) text += piece;
        return text;
    };
    const std::string emoji = "\U0001F600";  // one character, two UTF-16 units
    const std::string spaces(20000, ' ');
    struct Case {
        std::string input;
        std::string output;
    };
    const Case cases[] = {
        {"[x](y)", "y"},
        {"[x](\u3000\ty \nz\u00A0)", "y \nz"},
        {"[x](   )", ""},
        {"[x]()", "[x]()"},
        {"[x](y", "[x](y"},
        {"[](y)", "[](y)"},
        {"[" + repeated("w", 256) + "](y)", "y"},
        {"[" + repeated("w", 257) + "](y)", "[" + repeated("w", 257) + "](y)"},
        {"[" + repeated(emoji, 256) + "](y)", "y"},
        {"[x](" + repeated("a", 512) + ")", repeated("a", 512)},
        {"[x](" + repeated("a", 513) + ")", "[x](" + repeated("a", 513) + ")"},
        {"[x](" + repeated(emoji, 512) + ")", repeated(emoji, 512)},
        {"[x](" + repeated(emoji, 513) + ")", "[x](" + repeated(emoji, 513) + ")"},
        {"[x](" + spaces + repeated("a", 512) + spaces + ")", repeated("a", 512)},
        // Long whitespace runs are read once: no span, or the alias between them.
        {"[x](" + spaces + "y", "[x](" + spaces + "y"},
        {"[x](" + spaces + "y" + spaces + ")", "y"},
        {"[x](" + spaces + ")", ""},
        {repeated("[x](" + spaces.substr(0, 600) + "y", 10), repeated("[x](" + spaces.substr(0, 600) + "y", 10)},
        // A span closes at the first ")" after its "(": one that breaks a bound there leaves
        // the spans after it to be read.
        {"[a](b [c](d) e", "b [c](d e"},
        {"[a](" + repeated("b", 600) + " [c](d) e", "[a](" + repeated("b", 600) + " d e"},
        {"[a](b)[c](d)", "bd"},
        {"[a](/b/) [c](d)", "[a](/b/) d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.substr(0, 80));
        EXPECT_EQ(TtsTextPreprocessor::processAliasReplacement(c.input), c.output);
    }
}

// Rewrites must not reach into a span: its word and phonemes are the caller's.
TEST(TtsTextPreprocessor, ProtectsSpanContentsFromTheRewrites) {
    struct Case {
        const char* input;
        const char* text;
        const char* raw;
        const char* word;
    };
    const Case cases[] = {
        {"[x](/1/)", "x", "1", "x"},
        {"[x](/a, b/) 5", "x five", "a, b", "x"},
        {"[10kg](/t ɛ n/)", "10kg", "t ɛ n", "10kg"},
        {"[Dr.](/d ɑ k/) Who", "Dr. Who", "d ɑ k", "Dr."},
        {"<phoneme ph='w ʌ n'>1,000</phoneme> and 1,000", "1,000 and one thousand", "w ʌ n", "1,000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto result = TtsTextPreprocessor::preprocessDetailed(c.input);
        EXPECT_EQ(result.text, c.text);
        ASSERT_EQ(result.phoneticOverrides.size(), 1u);
        EXPECT_EQ(result.phoneticOverrides[0].raw, c.raw);
        EXPECT_EQ(result.phoneticOverrides[0].word, c.word);
    }
}

// Every override names its word as the chunker counts words in the final text: runs of
// letters, numbers, apostrophes and emoji, ended by whitespace or any other character.
TEST(TtsTextPreprocessor, NumbersOverridesOnTheFinalTextLikeTheChunker) {
    struct Case {
        const char* input;
        const char* text;
        std::vector<std::size_t> indexes;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"foo[bar](/b a r/)", "foobar", {0}, {"bar"}},
        {"foo<phoneme ph='x'>bar</phoneme>", "foobar", {0}, {"bar"}},
        // Numbers written out before the word change how many words precede it.
        {"I paid $5 for [gnocchi](/ɲ ɔ k i/)", "I paid five dollars for gnocchi", {5}, {"gnocchi"}},
        {"Take 21 <phoneme ph='p ɪ l z'>pills</phoneme>", "Take twenty-one pills", {3}, {"pills"}},
        {"Dr. Smith's [cat](/k æ t/)", "Doctor Smith's cat", {2}, {"cat"}},
        {"<sub alias='New York'>NY</sub> [pizza](/p i t s ə/)", "New York pizza", {2}, {"pizza"}},
        {"\U0001F600 [hi](/h a ɪ/)", "\U0001F600 hi", {1}, {"hi"}},
        {"x-ray [scan](/s k æ n/)", "x-ray scan", {2}, {"scan"}},
        // The synthesiser deletes brackets before the chunker reads the text: "file(s)" and
        // "f[x]" are one word there.
        {"Check the file(s) for [tomato](/t ə m/)", "Check the file(s) for tomato", {4}, {"tomato"}},
        {"f[x] = <phoneme ph='a'>y</phoneme>", "f[x] = y", {1}, {"y"}},
        // Same word from both sources: the markup override first.
        {"<phoneme ph='a'>x</phoneme>[y](/b/)", "xy", {0, 0}, {"x", "y"}},
        // A span inside an element (or an element inside a span) is still taken: both name
        // the one word it leaves, the markup's override first.
        {"<phoneme ph='a'>[w](/b/)</phoneme>", "w", {0, 0}, {"w", "w"}},
        {"[<phoneme ph='a'>w</phoneme>](/b/) 2", "w two", {0, 0}, {"w", "w"}},
        {"<phoneme ph='a'>x [y](/b/)</phoneme> z", "x y z", {0, 1}, {"x y", "y"}},
        {"<phoneme ph='a'>one</phoneme> and <phoneme ph='b'>two</phoneme> [three](/c/)", "one and two three",
         {0, 2, 3}, {"one", "two", "three"}},
        // Icon fonts put glyphs among the private-use characters words are set aside with;
        // such characters of the text stay where they are, and the words come back in place.
        {"\U000F0000 [x](/a/)", "\U000F0000 x", {0}, {"x"}},
        {"\U000F0001 [x](/a/) [y](/b/) z", "\U000F0001 x y z", {0, 1}, {"x", "y"}},
        {"<phoneme ph='a'>w</phoneme> \U000F0000 [v](/b/)", "w \U000F0000 v", {0, 1}, {"w", "v"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto result = TtsTextPreprocessor::preprocessDetailed(c.input);
        EXPECT_EQ(result.text, c.text);
        EXPECT_EQ(indexesOf(result.phoneticOverrides), c.indexes);
        EXPECT_EQ(wordsOf(result.phoneticOverrides), c.words);
    }
}

TEST(TtsTextPreprocessor, TakesASpanInsideAPhonemeElement) {
    const auto result = TtsTextPreprocessor::preprocessDetailed("Go <phoneme ph=\"w ʌ n\">[one](/w ɒ n/)</phoneme> now");
    EXPECT_EQ(result.text, "Go one now");
    ASSERT_EQ(result.phoneticOverrides.size(), 2u);
    EXPECT_EQ(indexesOf(result.phoneticOverrides), (std::vector<std::size_t>{1, 1}));
    EXPECT_EQ(wordsOf(result.phoneticOverrides), (std::vector<std::string>{"one", "one"}));
    EXPECT_EQ(result.phoneticOverrides[0].raw, "w ʌ n");  // the element's, first on the tie
    EXPECT_EQ(result.phoneticOverrides[1].raw, "w ɒ n");
    EXPECT_EQ(result.phoneticOverrides[1].tokens, (std::vector<std::string>{"w", "ɒ", "n"}));
}

TEST(TtsTextPreprocessor, MergesOverridesMarkupFirstOnTies) {
    const auto o = [](std::size_t index, const char* word) { return TtsPhoneticOverride{index, {}, {}, "", word}; };
    const auto merged = TtsTextPreprocessor::mergePhoneticOverrides({o(1, "s1"), o(3, "s3")}, {o(0, "m0"), o(1, "m1"), o(5, "m5")});
    EXPECT_EQ(wordsOf(merged), (std::vector<std::string>{"m0", "s1", "m1", "s3", "m5"}));
    EXPECT_EQ(wordsOf(TtsTextPreprocessor::mergePhoneticOverrides({}, {o(2, "m")})), (std::vector<std::string>{"m"}));
    EXPECT_EQ(wordsOf(TtsTextPreprocessor::mergePhoneticOverrides({o(2, "s")}, {})), (std::vector<std::string>{"s"}));
}

TEST(TtsTextPreprocessor, TokenizesPhonemeStrings) {
    const auto spaced = TtsTextPreprocessor::tokenizePhonemeString("  a\u3000 b\tc ");
    EXPECT_EQ(spaced.tokens, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(spaced.scalarTokens.size(), 6u);
    EXPECT_TRUE(TtsTextPreprocessor::tokenizePhonemeString(" \n ").tokens.empty());
    EXPECT_EQ(TtsTextPreprocessor::tokenizePhonemeString("ab").tokens, (std::vector<std::string>{"ab"}));
}

TEST(TtsTextPreprocessor, RunsOnManyThreadsAtOnce) {
    const std::string input = "On 3/4 I paid $12.5 for 2 kg at 10:30, vs. [tomato](/t ə/) 1,500 times.";
    const auto expected = TtsTextPreprocessor::preprocessDetailed(input);
    std::vector<int> same(4, 0);
    {
        std::vector<std::jthread> threads;
        for (std::size_t t = 0; t < same.size(); ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 20; ++i) {
                    const auto result = TtsTextPreprocessor::preprocessDetailed(input);
                    same[t] += result.text == expected.text && result.phoneticOverrides == expected.phoneticOverrides;
                }
            });
    }
    for (int count : same) EXPECT_EQ(count, 20);
}

}  // namespace
