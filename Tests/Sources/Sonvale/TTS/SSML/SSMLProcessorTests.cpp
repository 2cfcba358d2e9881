#include <gtest/gtest.h>

#include "Sonvale/TTS/SSML/PhoneticWords.hpp"
#include "Sonvale/TTS/SSML/SSMLProcessor.hpp"
#include "Sonvale/TTS/SSML/SSMLTagParser.hpp"

namespace {

using sonvale::PhoneticWords;
using sonvale::SSMLParsedTag;
using sonvale::SSMLProcessor;
using sonvale::SSMLTagParser;

TEST(SSMLTagParser, FindsElementsLastToFirst) {
    const std::string text = "<sub alias='A'>a</sub> <PHONEME PH=\"x'>b</PHONEME> <say-as interpret-as='date' format='dmy'>1</say-as>";
    const auto tags = SSMLTagParser::parse(text);
    ASSERT_EQ(tags.size(), 3u);
    const auto* sayAs = std::get_if<SSMLParsedTag::SayAs>(&tags[0].type);
    ASSERT_NE(sayAs, nullptr);
    EXPECT_EQ(sayAs->interpretAs, "date");
    EXPECT_EQ(sayAs->format, "dmy");
    const auto* phoneme = std::get_if<SSMLParsedTag::Phoneme>(&tags[1].type);
    ASSERT_NE(phoneme, nullptr);
    EXPECT_EQ(phoneme->ph, "x");
    EXPECT_EQ(phoneme->alphabet, "ipa");
    EXPECT_EQ(phoneme->content, "b");
    const auto* sub = std::get_if<SSMLParsedTag::Sub>(&tags[2].type);
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(text.substr(tags[2].start, tags[2].end - tags[2].start), "<sub alias='A'>a</sub>");
}

TEST(SSMLProcessor, RewritesRecognisedElementsAndLeavesOtherMarkup) {
    struct Case {
        const char* input;
        const char* output;
    };
    const Case cases[] = {
        {"a & b > c", "a & b > c"},
        {"Say <sub alias='World Wide Web'>WWW</sub> now", "Say World Wide Web now"},
        {"On <say-as interpret-as='date'>12/25/2024</say-as>.", "On December twenty-fifth twenty twenty-four."},
        {"<say-as interpret-as='currency'>$5</say-as>", "$5"},
        {"<phoneme>word</phoneme>", "<phoneme>word</phoneme>"},
        {"<phoneme alphabet='ipa'>word</phoneme>", "<phoneme alphabet='ipa'>word</phoneme>"},
        {"<sub>x</sub>", "<sub>x</sub>"},
        {"<say-as format='mdy'>1/2/2024</say-as>", "<say-as format='mdy'>1/2/2024</say-as>"},
        {"<speak>hi <break time='1s'/></speak>", "<speak>hi <break time='1s'/></speak>"},
        {"<sub alias='x'>a <sub alias='y'>b</sub></sub>", "<sub alias='x'>a y</sub>"},
        {"caf\u00e9 <sub alias='ok'>k</sub>", "caf\u00e9 ok"},
        // A start tag left open is text; it does not reach over the element after it.
        {"<sub <sub alias='a'>b</sub>", "<sub a"},
        {"<sub alias='a<b'>x</sub>", "<sub alias='a<b'>x</sub>"},
        {"<sub   >x</sub> <sub\t alias='y' >z</sub>", "<sub   >x</sub> y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto result = SSMLProcessor::process(c.input);
        EXPECT_EQ(result.text, c.output);
        EXPECT_TRUE(result.phoneticOverrides.empty());
    }
}

TEST(SSMLProcessor, RecordsPhonemeOverrides) {
    const auto result = SSMLProcessor::process("I like <phoneme alphabet='ipa' ph='t ə m eɪ t oʊ'>tomato</phoneme> soup");
    EXPECT_EQ(result.text, "I like tomato soup");
    ASSERT_EQ(result.phoneticOverrides.size(), 1u);
    const auto& o = result.phoneticOverrides[0];
    EXPECT_EQ(o.wordIndex, 2u);
    EXPECT_EQ(o.tokens, (std::vector<std::string>{"t", "ə", "m", "eɪ", "t", "oʊ"}));
    EXPECT_EQ(o.scalarTokens.size(), 13u);
    EXPECT_EQ(o.raw, "t ə m eɪ t oʊ");
    EXPECT_EQ(o.word, "tomato");

    const auto single = SSMLProcessor::process("<phoneme ph=\"təˈmeɪtoʊ\">tomato</phoneme>");
    ASSERT_EQ(single.phoneticOverrides.size(), 1u);
    EXPECT_EQ(single.phoneticOverrides[0].tokens, (std::vector<std::string>{"təˈmeɪtoʊ"}));

    const auto empty = SSMLProcessor::process("<phoneme ph=''>x</phoneme>");
    ASSERT_EQ(empty.phoneticOverrides.size(), 1u);
    EXPECT_EQ(empty.phoneticOverrides[0].tokens, (std::vector<std::string>{""}));
    EXPECT_TRUE(empty.phoneticOverrides[0].scalarTokens.empty());
}

// The chunker numbers words on the text it receives; an override must name the same word.
TEST(SSMLProcessor, WordIndexesCountTheOutputTextAsTheChunkerDoes) {
    struct Case {
        const char* input;
        const char* output;
        std::vector<std::size_t> indexes;
    };
    const Case cases[] = {
        {"foo<phoneme ph='x'>bar</phoneme>", "foobar", {0}},
        {"foo <phoneme ph='x'>bar</phoneme>", "foo bar", {1}},
        // Earlier elements count as the words they become, not as their markup.
        {"<phoneme ph='a'>one</phoneme> and <phoneme ph='b'>two</phoneme>", "one and two", {0, 2}},
        {"<sub alias='World Wide Web'>WWW</sub> <phoneme ph='x'>site</phoneme>", "World Wide Web site", {3}},
        {"x-ray, <phoneme ph='x'>ok</phoneme>", "x-ray, ok", {2}},
        {"\U0001F600 <phoneme ph='x'>smile</phoneme>", "\U0001F600 smile", {1}},
        // A private-use character of the text (an icon font's glyph) stays what it is.
        {"\U000F0000 <phoneme ph='x'>w</phoneme>", "\U000F0000 w", {0}},
        // A stray byte is read as U+FFFD: the elements after it are still cut where they
        // stand, and nothing after them is lost.
        {"\xFF<sub alias='a'>b</sub> end", "\uFFFDa end", {}},
        {"\xFF\xFF\xFF\xFF<sub alias='a'>b</sub> end", "\uFFFD\uFFFD\uFFFD\uFFFDa end", {}},
        {"x\xC3 <phoneme ph='a'>w</phoneme> y <sub alias='z'>q</sub>", "x\uFFFD w y z", {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto result = SSMLProcessor::process(c.input);
        EXPECT_EQ(result.text, c.output);
        std::vector<std::size_t> indexes;
        for (const auto& o : result.phoneticOverrides) indexes.push_back(o.wordIndex);
        EXPECT_EQ(indexes, c.indexes);
    }
}

// Long whitespace runs inside a tag, and long digit runs in a say-as element, are read like
// short ones (the matcher once ran out of stack on such a run and the step threw).
TEST(SSMLProcessor, ReadsRunsOfAnyLength) {
    const std::string spaces(300000, ' ');
    sonvale::SSMLProcessingResult result;
    ASSERT_NO_THROW(result = SSMLProcessor::process("<phoneme" + spaces + "ph" + spaces + "=" + spaces + "'a'>x</phoneme>"));
    EXPECT_EQ(result.text, "x");
    ASSERT_EQ(result.phoneticOverrides.size(), 1u);
    EXPECT_EQ(result.phoneticOverrides[0].raw, "a");
    ASSERT_NO_THROW(result = SSMLProcessor::process("<sub" + spaces + "alias='y'>x</sub>"));
    EXPECT_EQ(result.text, "y");

    const std::string digits(300000, '1');
    ASSERT_NO_THROW(result = SSMLProcessor::process("<say-as interpret-as='date' format='y'>" + digits + "</say-as>"));
    EXPECT_EQ(result.text, digits);  // no year fits 64 bits: the content as written
    ASSERT_NO_THROW(result = SSMLProcessor::process("<say-as interpret-as='time'>" + digits + "'5\"</say-as>"));
    EXPECT_EQ(result.text, "five seconds");  // too many minutes to count: the seconds alone
    ASSERT_NO_THROW(result = SSMLProcessor::process("<say-as interpret-as='date' format='y'>" + digits + " 1999</say-as>"));
    EXPECT_EQ(result.text, "nineteen ninety-nine");
}

TEST(PhoneticWords, ClassifiesWordCharactersAndCountsWords) {
    struct Case {
        const char* character;
        bool word;
    };
    const Case cases[] = {{"a", true},  {"7", true},  {"\u00BD", true}, {"'", true},  {"\u2019", true}, {"#", true},
                          {"*", true},  {"\U0001F600", true}, {"e\u0301", true}, {"-", false}, {" ", false},
                          {",", false}, {"\u0301", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.character);
        EXPECT_EQ(PhoneticWords::isWordCharacter(c.character), c.word);
    }
    EXPECT_EQ(PhoneticWords::countWordsBefore("foo bar baz", 8), 2u);
    EXPECT_EQ(PhoneticWords::countWordsBefore("foo bar", 3), 0u);  // "foo" runs up to the offset
    EXPECT_EQ(PhoneticWords::countWordsBefore("don't stop", 6), 1u);
}

}  // namespace
