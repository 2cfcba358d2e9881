/*
 * Checks the pieces that vocabulary rescoring is built from, one at a time: creation from a
 * tokenizer folder, joining timed tokens into words, comparing and re-casing text, collecting the
 * forms of a term, the token-count boost, the stopword list and the word boundary helpers. Several
 * tests walk a table of inputs and hand-computed results and print the input or case name on a
 * mismatch, so a new case is one more row. Term forms and stopwords are held in lower case, so
 * text has to be normalised before it is looked up among them.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "RescorerFixtures.hpp"
#include "Sonvale/ASR/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"
#include "Sonvale/ASR/CustomVocabulary/CtcTokenizer.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace {

using sonvale::CtcTokenizer;
using sonvale::TokenTiming;
using sonvale::VocabularyRescorer;
using testsupport::ScratchFolder;
using Words = std::vector<VocabularyRescorer::WordTiming>;

// Three creations run in a fixed order: an explicit folder, the default folder while it is empty,
// and the default folder once it is filled. The first argument is null in all three, so creation
// has to work without it.
TEST(VocabularyRescorerCreate, LoadsTheTokenizerOfTheGivenOrDefaultFolder) {
    ScratchFolder folder;
    rescorertest::writeTokenizer(folder);
    const auto vocabulary = rescorertest::vocabulary({rescorertest::term("Kubernetes")});
    // Both values differ from the defaults of true and 3, so the checks below show that the given
    // config is kept.
    const VocabularyRescorer::Config config{false, 5};
    const auto rescorer = VocabularyRescorer::create(nullptr, vocabulary, config, folder / "ctc");
    // Fatal on failure, because the next line dereferences the pointer.
    ASSERT_NE(rescorer.ctcTokenizer, nullptr);
    EXPECT_EQ(rescorer.ctcTokenizer->encode("ab").size(), 3U);  // boundary mark, a, b
    EXPECT_EQ(rescorer.logger.category(), "VocabularyRescorer");
    EXPECT_EQ(rescorer.vocabulary.terms, vocabulary.terms);
    EXPECT_FALSE(rescorer.config.useAdaptiveThresholds);
    EXPECT_EQ(rescorer.config.referenceTokenCount, 5);
    EXPECT_FALSE(rescorer.debugMode);
    EXPECT_FALSE(rescorer.useBKTree);
    EXPECT_EQ(rescorer.bkTree, nullptr);
    EXPECT_EQ(rescorer.bkTreeMaxDistance, 3);

    // Without a folder the small model's cache folder is used; an empty cache fails with the
    // tokenizer's own error.
    try {
        (void)VocabularyRescorer::create(nullptr, vocabulary, config);
        // Reached only if create returned instead of throwing; the failure is recorded and the
        // test goes on.
        ADD_FAILURE() << "made a rescorer without tokenizer files";
    } catch (const CtcTokenizer::Error& error) {
        EXPECT_EQ(error.errorCase(), CtcTokenizer::Error::Case::tokenizerNotFound);
    }
    // Has to follow the failing attempt, which needs the default folder to be still empty. The
    // same call then succeeds with nothing changed but the files.
    rescorertest::writeTokenizer(folder, "data/Sonvale/Models/parakeet-ctc-110m-coreml");  // XDG_DATA_HOME
    EXPECT_NE(VocabularyRescorer::create(nullptr, vocabulary, config).ctcTokenizer, nullptr);
}

// A word runs from the start of its first piece to the end of its last, so new (0 to 1), york (1
// to 2.5) and a comma (2.5 to 3) join into one word from 0 to 3. Blanks add neither text nor time:
// hi still ends at 1 although a blank follows until 2. After a lone mark the word starts with x at
// 1, not with the mark at 0.
TEST(VocabularyRescorerWords, TokenTimingsBecomeTimedWords) {
    const auto timing = [](std::string token, double start, double end) {
        TokenTiming t;
        t.token = std::move(token);
        t.startTime = start;
        t.endTime = end;
        return t;
    };
    // The boundary mark is spelled as its UTF-8 bytes, so the test does not depend on the encoding
    // of the source file.
    const std::string mark = "\xE2\x96\x81";
    struct Case {
        const char* name;
        std::vector<TokenTiming> tokens;
        Words expected;
    };
    const Case cases[] = {
        {"only blanks and pads", {timing("<blank>", 0, 1), timing("<pad>", 1, 2), timing("", 2, 3)}, {}},
        {"boundary marks and spaces open words",
         {timing(mark + "new", 0, 1), timing(" york", 1, 2)},
         {{"new", 0, 1}, {"york", 1, 2}}},
        {"a piece without a mark continues the word",
         {timing(mark + "new", 0, 1), timing("york", 1, 2.5), timing(",", 2.5, 3)},
         {{"newyork,", 0, 3}}},
        {"a first piece without a mark opens the first word", {timing("kube", 0.5, 1), timing("rnetes", 1, 2)},
         {{"kubernetes", 0.5, 2}}},
        {"a lone mark opens an empty word that is never emitted",
         {timing(mark, 0, 1), timing("x", 1, 2), timing(" y", 2, 3)},
         {{"x", 1, 2}, {"y", 2, 3}}},
        {"whitespace around a word is trimmed", {timing("  hi ", 0, 1), timing("<blank>", 1, 2)}, {{"hi", 0, 1}}},
    };
    for (const auto& c : cases) EXPECT_EQ(VocabularyRescorer::buildWordTimings(c.tokens), c.expected) << c.name;
}

// Other punctuation is deleted, not turned into a space, so a.b becomes ab. Dropping the comma
// from "GPT-4 , v2" leaves two spaces in a row, which shrink to one.
TEST(VocabularyRescorerText, NormalisationKeepsLettersDigitsApostrophesAndHyphens) {
    // Some literals are cut in two because a hex escape takes in every hex digit after it: uncut,
    // the b of break would become part of the escape.
    const std::pair<const char*, const char*> cases[] = {
        {"Hello,  World!", "hello world"},
        {"  Don't   STOP!\t", "don't stop"},
        {"e-mail", "e-mail"},
        {"a.b", "ab"},
        {"#$%", ""},
        {"Caf\xC3\xA9 \xCE\xA3\xCE\x9F\xCE\xA6\xCE\x8F\xCE\x91", "caf\xC3\xA9 \xCF\x83\xCE\xBF\xCF\x86\xCF\x8E\xCE\xB1"},
        {"line\r\nbreak", "line break"},       // the carriage return is dropped, the line feed spaces
        {"no\xC2\xA0" "break", "nobreak"},     // a no-break space is not a word separator
        {"GPT-4 , v2", "gpt-4 v2"},
        {"Rene\xCC\x81" "e", "ren\xC3\xA9" "e"},  // an accent as letter and mark comes out composed
        {"", ""},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(VocabularyRescorer::normalizeForSimilarity(input), expected) << input;
}

// Both sides are lower-cased first, and lengths count characters, not bytes. Kitten and sitting
// are 3 edits apart and the longer has 7 characters, giving 4/7 or about 0.571. Two empty texts
// count as equal, which also avoids a division by zero.
TEST(VocabularyRescorerText, SimilarityIsOneMinusEditDistanceOverTheLongerLength) {
    struct Case {
        const char* a;
        const char* b;
        float expected;
    };
    const Case cases[] = {
        {"Kubernetes", "kubernetes", 1.0F},
        {"abc", "", 0.0F},
        {"", "", 1.0F},
        {"kitten", "sitting", 1.0F - 3.0F / 7.0F},
        {"coopernetties", "kubernetes", 1.0F - 6.0F / 13.0F},
        {"e\xCC\x81t\xC3\xA9", "\xC3\xA9t\xC3\xA9", 1.0F},  // canonically equal characters, counted as characters
        {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9", 1.0F},   // lower-cased beyond ASCII
        {"A\r\nB", "a\nb", 1.0F - 1.0F / 3.0F},                // a carriage return and line feed are one character
    };
    for (const auto& c : cases) EXPECT_FLOAT_EQ(VocabularyRescorer::stringSimilarity(c.a, c.b), c.expected) << c.a;
}

// The replacement gains a capital only if the original starts with one and the replacement's first
// word has none of its own. Von turns "von Neumann" into "Von Neumann", while Mr leaves "mRNA
// vaccine" alone.
TEST(VocabularyRescorerText, InitialCapitalTravelsToTheReplacement) {
    struct Case {
        const char* original;
        const char* replacement;
        const char* expected;
    };
    const Case cases[] = {
        {"Cloud", "kubernetes", "Kubernetes"}, {"cloud", "iPhone", "iPhone"},   {"Cloud", "123abc", "123abc"},
        {"cloud", "Kubernetes", "Kubernetes"}, {"", "kubernetes", "kubernetes"}, {"Cloud", "", ""},
        {"\xC3\x89t\xC3\xA9", "\xC3\x9F" "ig", "SSig"},  // a capital accented letter; the upper-cased form is longer
        {"1st", "kubernetes", "kubernetes"},
        // A capital inside the term's first word is the term's own casing; one in a later word is not.
        {"I", "iPhone", "iPhone"}, {"Ebay", "eBay", "eBay"}, {"Von", "von Neumann", "Von Neumann"},
        {"Mr", "mRNA vaccine", "mRNA vaccine"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VocabularyRescorer::preserveCapitalization(c.original, c.replacement), c.expected) << c.original;
}

// A form is normalised text with its word count, the term's own text first and then aliases in
// order of first appearance. Here k8s and K8S normalise to the same text, so their aliases merge,
// and the repeated kates and the alias K8S add nothing.
TEST(VocabularyRescorerTerms, FormsCollectAliasesOfTermsWithTheSameText) {
    using rescorertest::term;
    VocabularyRescorer rescorer{
        .vocabulary = rescorertest::vocabulary({term("k8s", {"kates", "K8S"}), term("K8S", {"kay eight ess", "kates"}),
                                               term("Docker", {"dokker", "!!"})}),
    };
    const std::vector<VocabularyRescorer::NormalizedForm> expected{{"k8s", 1}, {"kates", 1}, {"kay eight ess", 3}};
    EXPECT_EQ(rescorer.buildNormalizedForms(rescorer.vocabulary.terms[0]), expected);
    // A term outside the vocabulary still gets its own text and aliases.
    EXPECT_EQ(rescorer.buildNormalizedForms(term("Helm Chart", {"helm  charts"})),
              (std::vector<VocabularyRescorer::NormalizedForm>{{"helm chart", 2}, {"helm charts", 2}}));
    // The alias "!!" normalises to an empty string and is left out, so three terms yield five
    // entries.
    EXPECT_EQ(rescorer.buildVocabularyNormalizedSet(),
              (std::unordered_set<std::string>{"k8s", "kates", "kay eight ess", "docker", "dokker"}));
    EXPECT_TRUE(VocabularyRescorer{}.buildVocabularyNormalizedSet().empty());
}

// Up to the reference count the boost stays at its base; beyond it, each doubling adds 0.6 to the
// base of 2.0 used here. With a reference of 3, 6 tokens give 2.6 and 12 give 3.2. With adaptation
// off, 12 tokens still give 2.0.
TEST(VocabularyRescorerBoost, AdaptiveBoostGrowsWithTheTokenCount) {
    struct Case {
        VocabularyRescorer::Config config;
        std::int64_t tokens;
        float expected;
    };
    const auto defaults = VocabularyRescorer::Config::defaultConfig();
    const Case cases[] = {
        {defaults, 1, 2.0F},  {defaults, 3, 2.0F},          {defaults, 6, 2.6F}, {defaults, 12, 3.2F},
        {{false, 3}, 12, 2.0F}, {{true, 4}, 8, 2.6F},
        // A reference below one token counts as one: the boost stays finite.
        {{true, 0}, 1, 2.0F},   {{true, 0}, 2, 2.6F},   {{true, -3}, 4, 3.2F},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(c.config.adaptiveCbw(2.0F, c.tokens), c.expected, 1e-5F) << c.tokens;
    EXPECT_TRUE(defaults.useAdaptiveThresholds);
    EXPECT_EQ(defaults.referenceTokenCount, 3);
}

TEST(VocabularyRescorerTerms, StopwordsAreTheFixedEnglishListBuiltOnceForAllThreads) {
    // Sized before the threads start, because each thread holds a reference to its own slot and a
    // reallocation would leave it dangling.
    std::vector<const std::unordered_set<std::string>*> seen(4);
    {
        std::vector<std::jthread> threads;
        // Each thread writes a different slot, so no lock is needed; the jthreads join when the
        // inner scope ends, before the slots are read.
        for (auto& slot : seen) threads.emplace_back([&slot] { slot = &VocabularyRescorer::stopwords(); });
    }
    // Comparing addresses, not contents, shows that all threads got one shared set.
    for (const auto* set : seen) EXPECT_EQ(set, seen.front());
    const auto& stopwords = *seen.front();
    EXPECT_EQ(stopwords.size(), 122U);
    for (const char* word : {"a", "the", "of", "thought", "i", "last", "between"}) EXPECT_TRUE(stopwords.contains(word));
    // The lookup is case-sensitive: "the" is in the set and "The" is not.
    for (const char* word : {"The", "kubernetes", "", "catalina"}) EXPECT_FALSE(stopwords.contains(word));
}

// A mark or a leading space opens a word, and stripping leaves text without either unchanged. A
// lone mark strips to an empty string, so callers have to expect an empty piece.
TEST(VocabularyRescorerText, WordBoundaryHelpers) {
    const std::string mark = "\xE2\x96\x81";
    EXPECT_TRUE(sonvale::isWordBoundary(mark + "new"));
    EXPECT_TRUE(sonvale::isWordBoundary(" new"));
    EXPECT_FALSE(sonvale::isWordBoundary("new"));
    EXPECT_FALSE(sonvale::isWordBoundary(""));
    EXPECT_EQ(sonvale::stripWordBoundaryPrefix(mark + "new"), "new");
    EXPECT_EQ(sonvale::stripWordBoundaryPrefix(" new"), "new");
    EXPECT_EQ(sonvale::stripWordBoundaryPrefix("new"), "new");
    EXPECT_EQ(sonvale::stripWordBoundaryPrefix(mark), "");
}

}  // namespace
