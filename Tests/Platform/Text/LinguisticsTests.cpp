/*
 * Checks guessing a text's language, cutting it into sentences and cutting it into classified
 * tokens. Both ways of cutting must lose nothing: the pieces follow each other without gaps,
 * spaces included.
 */
#include <gtest/gtest.h>

#include "Platform/Text/Linguistics.hpp"

namespace {

TEST(Linguistics, DominantLanguageByScript) {
    struct Case {
        const char* text;
        std::optional<std::string> language;
    };
    // Kana marks the Japanese sample, while Han characters alone give "zh". The short Latin "ok"
    // does not outweigh the Cyrillic, and text without letters has no language.
    const Case cases[] = {
        {"Hello there, friend.", "en"},
        {"Привет, как дела? ok", "ru"},
        {"東京に行きます", "ja"},
        {"我们去北京", "zh"},
        {"안녕하세요", "ko"},
        {"", std::nullopt},
        {"123 !? 42", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(text::dominantLanguage(c.text), c.language) << c.text;
}

TEST(Linguistics, SentencesCoverTheTextInOrder) {
    const std::string text = "Dr. Smith arrived. Was he late? No!\nThen  he left";
    const auto pieces = text::sentences(text, "en");
    std::string joined;
    for (const auto& piece : pieces) joined += piece;
    EXPECT_EQ(joined, text);
    // "Dr. " may or may not be split off as a sentence, so the count is a minimum and the checks
    // index from the end. Asserting it first keeps size() - 3 from wrapping around.
    ASSERT_GE(pieces.size(), 4u);
    EXPECT_EQ(pieces[pieces.size() - 1], "Then  he left");
    EXPECT_EQ(pieces[pieces.size() - 2], "No!\n");
    EXPECT_EQ(pieces[pieces.size() - 3], "Was he late? ");
    EXPECT_TRUE(text::sentences("", "en").empty());
}

TEST(Linguistics, LexicalTokensTellPunctuationFromWordsAndSpaces) {
    const std::string text = "Hi, it's 42; ok…";
    const auto tokens = text::lexicalTokens(text);
    using C = text::LexicalClass;
    const std::vector<std::pair<std::string, C>> expected = {
        {"Hi", C::word}, {",", C::punctuation}, {" ", C::whitespace}, {"it's", C::word},
        {" ", C::whitespace}, {"42", C::number}, {";", C::punctuation}, {" ", C::whitespace},
        {"ok", C::word}, {"…", C::punctuation},
    };
    ASSERT_EQ(tokens.size(), expected.size());
    // Running sum of the token lengths: "it's" must start at 4, after "Hi", "," and a space.
    std::size_t offset = 0;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        EXPECT_EQ(tokens[i].text, expected[i].first) << i;
        EXPECT_EQ(tokens[i].lexicalClass, expected[i].second) << i;
        EXPECT_EQ(tokens[i].offset, offset) << i;
        offset += tokens[i].text.size();
    }
}

}  // namespace
