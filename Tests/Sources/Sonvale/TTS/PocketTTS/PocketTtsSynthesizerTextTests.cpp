/*
 * Checks how the synthesizer prepares text: cutting it into chunks, normalizing a chunk, limiting
 * its frames and looking up token embeddings. The chunking tests try the three splitters alone and
 * then chunkText, which merges short pieces again up to a token budget. Tokens can be counted by
 * hand, since characterTokenizer gives one per character plus one for the leading word mark: "Hi
 * there." has 9 characters and costs 10.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Platform/Log/OsLog.hpp"
#include "SentencePieceFixtures.hpp"
#include "Sonvale/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "Sonvale/TTS/PocketTTS/PocketTtsConstants.hpp"

namespace sonvale {

struct PocketTtsSynthesizerTextSteps {
    static std::vector<std::string> sentences(std::string_view text) { return PocketTtsSynthesizer::splitSentences(text); }
    static std::vector<std::string> clauses(std::string_view text) {
        return PocketTtsSynthesizer::splitAtClauseBoundaries(text);
    }
    static std::vector<std::string> wordGroups(const std::string& text, const SentencePieceTokenizer& tokenizer,
                                               int maxTokens) {
        return PocketTtsSynthesizer::splitAtWordBoundaries(text, tokenizer, maxTokens);
    }
};

}  // namespace sonvale

using namespace testsupport;
using sonvale::PocketTtsConstants;
using sonvale::PocketTtsSynthesizer;
using TextSteps = sonvale::PocketTtsSynthesizerTextSteps;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

std::vector<std::string> chunks(std::string_view text, int budget = PocketTtsConstants::maxTokensPerChunk) {
    return PocketTtsSynthesizer::chunkText(text, characterTokenizer(), budget);
}

TEST(PocketTtsChunkingTest, TextWithinTheBudgetIsOneTrimmedChunk) {
    EXPECT_THAT(chunks("  \n Hi.  Two\nlines! \n"), ElementsAre("Hi.  Two\nlines!"));
    // Empty or blank text still gives one chunk, an empty one, and not an empty list.
    EXPECT_THAT(chunks(""), ElementsAre(""));
    EXPECT_THAT(chunks(" \n\t "), ElementsAre(""));
}

TEST(PocketTtsChunkingTest, SentencesEndAtTerminatorsButNotAbbreviationsInitialsOrDecimals) {
    // A cut needs no space after the terminator, so "?!" and "..." are cut at every mark. Titles
    // match in any case, as PROF. shows, and a single capital letter counts as an initial, while
    // the lower-case e and g of "e.g." do not. The period in 3.50 stays because it stands between
    // digits.
    const struct {
        const char* text;
        std::vector<std::string> expected;
    } cases[] = {
        {"Dr. Smith arrived. Mr. J. Smith left. It costs 3.50 now. See e.g. this.",
         {"Dr. Smith arrived.", "Mr. J. Smith left.", "It costs 3.50 now.", "See e.", "g.", "this."}},
        {"Really?! Wait...", {"Really?", "!", "Wait.", ".", "."}},
        {"Ask PROF. X. Then go", {"Ask PROF. X. Then go"}},
        {"One\nline two. x", {"One\nline two.", "x"}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.text);
        EXPECT_EQ(TextSteps::sentences(testCase.text), testCase.expected);
    }
}

TEST(PocketTtsChunkingTest, APeriodIsJudgedByTheWordJustBeforeItHoweverLongTheSentence) {
    const std::string longWord(100, 'x');
    const struct {
        std::string text;
        std::vector<std::string> expected;
    } cases[] = {
        {longWord + " Dr. Smith.", {longWord + " Dr. Smith."}},
        {longWord + " J. Smith.", {longWord + " J. Smith."}},
        {longWord + "\nSt.  y.", {longWord + "\nSt.  y."}},
        {longWord + " dr . Smith.", {longWord + " dr . Smith."}},
        // A long word that ends like an abbreviation or an initial is neither.
        {longWord + "dr. Next.", {longWord + "dr.", "Next."}},
        {longWord + "J. Next.", {longWord + "J.", "Next."}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.text);
        EXPECT_EQ(TextSteps::sentences(testCase.text), testCase.expected);
    }

    // Sentences that periods keep open for 100 to 200 KB are cut in one pass (read again whole at
    // every period, each took the better part of an hour).
    std::string decimals, titles;
    for (int index = 0; index < 50000; ++index) {
        decimals += "1.";
        titles += "Dr. ";
    }
    EXPECT_THAT(TextSteps::sentences(decimals + "5 end."), ElementsAre(decimals + "5 end."));
    EXPECT_THAT(TextSteps::sentences(titles + "Who."), ElementsAre(titles + "Who."));
    // Each "Dr." costs 4 tokens with its word mark, so 12 make 48 and a thirteenth would make 52,
    // over the budget. 50000 / 12 gives 4166 full chunks and one of 8 words.
    EXPECT_EQ(chunks(titles).size(), 4167u);
}

TEST(PocketTtsChunkingTest, ClausesEndAfterSeparatorsExceptDigitGroupingCommas) {
    // A comma is kept only with a digit on both sides: the one inside 1,000 is, but "a,1" is cut.
    // A colon is cut even between digits, so 10:30 comes apart.
    EXPECT_THAT(TextSteps::clauses("It is 1,000, a,1 and 10:30; done"),
                ElementsAre("It is 1,000,", "a,", "1 and 10:", "30;", "done"));
    EXPECT_THAT(TextSteps::clauses(",1,"), ElementsAre(",", "1,"));
}

TEST(PocketTtsChunkingTest, WordGroupsStayWithinTheBudget) {
    // "▁aaa▁bbb▁ccc" is 12 tokens; adding "ddd" would make 16.
    EXPECT_THAT(TextSteps::wordGroups("aaa bbb ccc ddd", characterTokenizer(), 12), ElementsAre("aaa bbb ccc", "ddd"));
    // A lone word comes back unchanged, outer spaces included, even when it is over the budget of
    // 3.
    EXPECT_THAT(TextSteps::wordGroups("  single  ", characterTokenizer(), 3), ElementsAre("  single  "));
}

TEST(PocketTtsChunkingTest, LongSentencesAreCutBetweenWordsAndLongWordsStayWhole) {
    std::string sentence;
    // Gives w01 to w20, all three characters wide, so each word costs 4 tokens with its mark and
    // 12 words fill a chunk with 48.
    for (int word = 1; word <= 20; ++word) sentence += (word > 1 ? " w" : "w") + std::string(word < 10 ? "0" : "") + std::to_string(word);
    sentence += ".";  // 81 tokens, no clause separator
    const auto cut = chunks("Hi there. " + sentence);
    ASSERT_EQ(cut.size(), 3u);
    EXPECT_EQ(cut[0], "Hi there.");
    EXPECT_EQ(cut[1] + " " + cut[2], sentence);
    for (const auto& chunk : cut) EXPECT_LE(characterTokenizer().encode(chunk).size(), 50u) << chunk;

    // A list of one word per line (more than 50 tokens, no punctuation) is cut between its words too.
    std::string list;
    for (int word = 10; word < 30; ++word) list += (word > 10 ? "\nw" : "w") + std::to_string(word);
    const auto listChunks = chunks(list);
    ASSERT_EQ(listChunks.size(), 2u);
    // The words stood on separate lines, but the chunk joins them with single spaces.
    EXPECT_EQ(listChunks[0].substr(0, 7), "w10 w11");
    for (const auto& chunk : listChunks) EXPECT_LE(characterTokenizer().encode(chunk).size(), 50u) << chunk;

    const std::string longWord(59, 'x');  // 60 tokens
    // At 60 tokens the word is over the budget by itself, yet it stays whole and neither neighbour
    // is merged into it.
    EXPECT_THAT(chunks("Short one. " + longWord + " end."), ElementsAre("Short one.", longWord, "end."));
}

TEST(PocketTtsChunkingTest, ShortSentencesAreMergedUpToTheBudget) {
    EXPECT_THAT(chunks("Aa bb. Cc dd. Ee ff. Gg hh.", 15), ElementsAre("Aa bb. Cc dd.", "Ee ff. Gg hh."));
    // The sentence is over 12 tokens, so it falls into clauses. The last clause costs 21 and is
    // cut again between words, while "One," and "two," are merged at 10 tokens.
    EXPECT_THAT(chunks("One, two, three four five six.", 12), ElementsAre("One, two,", "three four", "five six."));
}

TEST(PocketTtsNormalizeTest, CleansCapitalisesAndPads) {
    // The texts of up to four words get these eight spaces in front and 3 frames after the end;
    // the five-word case gets no padding and 1 frame.
    const std::string pad(8, ' ');
    // Trailing commas and semicolons give way to a period, and text that already has an end mark
    // gets no second one. Only a letter in first place is capitalised, so the q after an inverted
    // question mark stays small; a sharp s becomes two letters, SS.
    const struct {
        const char* chunk;
        std::string text;
        int framesAfterEos;
    } cases[] = {
        {"  so,   what is it ,;  ", pad + "So, what is it.", 3},
        {"one two three four five", "One two three four five.", 1},
        {"", pad, 3},
        {"\xC2\xBFqu\xC3\xA9 tal?", pad + "\xC2\xBFqu\xC3\xA9 tal?", 3},
        {"3 apples!", pad + "3 apples!", 3},
        {"\xC3\x9Fig\tword\n\nhere", pad + "SSig word here.", 3},
        {"\xC3\xA9" "clair", pad + "\xC3\x89" "clair.", 3},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.chunk);
        const auto normalized = PocketTtsSynthesizer::normalizeText(testCase.chunk);
        EXPECT_EQ(normalized.text, testCase.text);
        EXPECT_EQ(normalized.framesAfterEos, testCase.framesAfterEos);
    }
}

TEST(PocketTtsNormalizeTest, FrameBudgetIsOneSecondPerWordPlusTwo) {
    // At 12.5 frames a second, no words leave just the 2 extra seconds, 25 frames. One word gives
    // 3 x 12.5 = 37.5, cut down to 37.
    EXPECT_EQ(PocketTtsSynthesizer::estimateMaxFrames(""), 25);
    EXPECT_EQ(PocketTtsSynthesizer::estimateMaxFrames("one"), 37);
    EXPECT_EQ(PocketTtsSynthesizer::estimateMaxFrames(" a  b "), 50);
    // Words on lines of their own or between tabs count like words between spaces.
    EXPECT_EQ(PocketTtsSynthesizer::estimateMaxFrames("one\ntwo\tthree four\r\nfive"), 87);
}

TEST(PocketTtsEmbeddingTest, CopiesRowsAndClampsOutOfRangeIdsWithAWarning) {
    auto sink = std::make_shared<oslog::CapturingSink>();
    oslog::setSink(sink);
    sonvale::PocketTtsConstantsBundle bundle{{}, {}, characterTokenizer()};
    // Row r holds r + column / 2048, so each value tells its row and column. The largest, 4000 +
    // 1023 / 2048, still fits a float exactly, which lets the checks below use equality.
    bundle.textEmbedTable.resize(4001u * 1024u);
    for (std::size_t index = 0; index < bundle.textEmbedTable.size(); ++index)
        bundle.textEmbedTable[index] = static_cast<float>(index / 1024) + static_cast<float>(index % 1024) / 2048.0f;
    const auto rows = PocketTtsSynthesizer::embedTokens({4001, -1, 7}, bundle);
    // The sink is global, so it is reset before the first assertion; a failed ASSERT leaves the
    // test at once and would skip a later reset.
    oslog::setSink(nullptr);
    ASSERT_EQ(rows.size(), 3u);
    const float expectedRows[] = {4000.0f, 0.0f, 7.0f};
    for (std::size_t row = 0; row < rows.size(); ++row) {
        ASSERT_EQ(rows[row].size(), 1024u);
        EXPECT_EQ(rows[row].front(), expectedRows[row]);
        EXPECT_EQ(rows[row].back(), expectedRows[row] + 1023.0f / 2048.0f);
    }
    std::vector<std::string> warnings;
    for (const auto& record : sink->records())
        if (record.category == "PocketTtsSynthesizer") warnings.push_back(record.message);
    EXPECT_THAT(warnings, ElementsAre("Token ID 4001 out of range [0, 4001), clamping",
                                      "Token ID -1 out of range [0, 4001), clamping"));
    EXPECT_TRUE(PocketTtsSynthesizer::embedTokens({}, bundle).empty());
}

}  // namespace
