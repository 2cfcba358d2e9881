/*
 * Checks text clean-up, the test that the lexicon or a loadable G2P model covers a text, and the
 * summing of file sizes in a folder. The coverage tests work on state held outside the fixture,
 * the lexicon cache and the G2P loader, so both are set before each test body. A coverage check
 * looks words up in the cache and turns to the loader when some are missing. What the loader
 * throws ends up in the error text, or in a printed warning when the CI variable is set.
 */
#include <gtest/gtest.h>

#include "Sonvale/Shared/Environment.hpp"
#include "Sonvale/TTS/Kokoro/Pipeline/Inference/KokoroModelUtilities.hpp"
#include "Sonvale/TTS/TTSError.hpp"
#include "Tests/Sources/Sonvale/HubTestSupport.hpp"
#include "Tests/Sources/Sonvale/TTS/Kokoro/Support/ErrorText.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace {

namespace synth = sonvale::KokoroSynthesizer;
using sonvale::TTSError;

using kokorotest::errorOf;

TEST(KokoroSanitizeInput, BracketsGoAndWhitespaceRunsBecomeOneSpace) {
    // Brackets are deleted, not replaced by a space, so "(x)y" closes up to "xy"; the no-break
    // spaces in the second case collapse like ordinary ones.
    const std::pair<const char*, const char*> cases[] = {
        {"  Hello (big) [wide]\t\n {world}  ", "Hello big wide world"},
        {"a \t\n b\u00a0\u00a0c", "a b c"},
        {"keep <these> \"quotes\"", "keep <these> \"quotes\""},
        {"(x)y", "xy"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(synth::sanitizeInput(input), expected) << input;
    EXPECT_EQ(errorOf([] { synth::sanitizeInput(" \n\t "); }), "Processing failed: Input text is empty");
    // This input is not blank at first and becomes so once its brackets are gone, hence a
    // different message from the whitespace-only case above.
    EXPECT_EQ(errorOf([] { synth::sanitizeInput("  ( ) [\t] {}  "); }),
              "Processing failed: Input text is empty after stripping parentheses");
    // A bracket carrying a combining mark is a character of its own, not a delimiter.
    EXPECT_EQ(synth::removeDelimiterCharacters("a(\u0301b)"), "a(\u0301b");
}

class CoverageTest : public ::testing::Test {
protected:
    void SetUp() override {
        scratch.write("kokoro/us_lexicon_cache.json",
                      R"({"lower":{"don't":["d"],"hello":["h"],"2":["t"]},"caseSensitive":{"Hello":["h"]}})");
        // A failed assertion here is fatal, so the test body is skipped rather than run against a
        // lexicon left by an earlier test.
        ASSERT_TRUE(synth::lexiconCache().loadFromCache(scratch.path() / "kokoro" / "us_lexicon_cache.json", {"d", "h", "t"}));
        // The throwing loader stands in for a missing model, which makes an uncovered word visible
        // as an error.
        synth::setG2PLoader([] { throw TTSError::modelNotFound("G2PEncoder.mlmodelc"); });
    }
    // Only the loader is put back; the lexicon loaded in SetUp stays in the cache.
    void TearDown() override { synth::setG2PLoader(nullptr); }

    testsupport::ScratchFolder scratch;
    // With CI set, a missing model would only warn and the error expectations would fail, so the
    // variable is kept absent.
    sonvale::ScopedEnvironment notCI{"CI", std::nullopt};
};

TEST_F(CoverageTest, LexiconWordsNeedNoModel) {
    // Typographic apostrophes read as "'"; punctuation-only pieces are covered; case is folded.
    synth::validateTextHasDictionaryCoverage("HELLO, don\u2019t ... 2 !!");
    // Quotation marks around a word stay part of it: "'hello'" is another word.
    EXPECT_NE(errorOf([] { synth::validateTextHasDictionaryCoverage("\u2018hello\u2019"); }), "");
}

// A word the lexicon holds is covered however its accents are spelled, in the text or in the
// lexicon file: word resolution finds it there, so the missing model must not fail the text.
TEST_F(CoverageTest, AccentedWordsMatchWhateverTheirSpelling) {
    const std::string composed = "caf\u00e9";
    const std::string decomposed = "cafe\u0301";
    for (const auto& [inFile, inText] : {std::pair{composed, decomposed}, std::pair{decomposed, composed}}) {
        SCOPED_TRACE(inFile + " / " + inText);
        scratch.write("kokoro/us_lexicon_cache.json",
                      R"({"lower":{")" + inFile + R"(":["d"]},"caseSensitive":{"Hello":["h"]}})");
        ASSERT_TRUE(synth::lexiconCache().loadFromCache(scratch.path() / "kokoro" / "us_lexicon_cache.json", {"d", "h"}));
        // "Un" and "noir" are missing on purpose: the error must list them, lowercased and sorted,
        // and the accented word's absence from the list shows that it matched.
        EXPECT_EQ(errorOf([&] { synth::validateTextHasDictionaryCoverage("Un " + inText + " noir"); }),
                  "Processing failed: G2P models unavailable but required for OOV words (noir, un): Model "
                  "G2PEncoder.mlmodelc not found");
    }
}

TEST_F(CoverageTest, MissingWordsNeedTheModel) {
    // Six distinct words are missing, "zeta" twice. Sorted, they run alpha, beta, delta, eps,
    // gamma, zeta, and the message stops after five, so "zeta" drops out.
    EXPECT_EQ(errorOf([] { synth::validateTextHasDictionaryCoverage("zeta alpha hello beta zeta gamma delta eps"); }),
              "Processing failed: G2P models unavailable but required for OOV words (alpha, beta, delta, eps, gamma): "
              "Model G2PEncoder.mlmodelc not found");
    int loads = 0;
    // A loader that returns without throwing counts as an available model: both unknown words pass
    // after a single load.
    synth::setG2PLoader([&] { ++loads; });
    synth::validateTextHasDictionaryCoverage("unknown words");
    EXPECT_EQ(loads, 1);
    // By default the process's grapheme-to-phoneme model is asked; its files are not there.
    synth::setG2PLoader(nullptr);
    // Searching backwards from position 0 can match only at the start, so this pins the prefix and
    // leaves the rest of the load error open.
    EXPECT_EQ(errorOf([] { synth::validateTextHasDictionaryCoverage("hello qux"); })
                  .rfind("Processing failed: G2P models unavailable but required for OOV words (qux): Failed to load G2P", 0),
              0u);
}

TEST_F(CoverageTest, AContinuousIntegrationRunOnlyWarns) {
    // Declared after the fixture's own CI override, this one is also destroyed before it, so the
    // two unwind in order.
    sonvale::ScopedEnvironment ci{"CI", ""};
    testing::internal::CaptureStdout();
    synth::validateTextHasDictionaryCoverage("hello qux");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Warning: G2P models unavailable in CI environment. OOV words (qux) will be skipped or incorrect.\n");
}

TEST(KokoroDirectorySize, CountsFilesBelowTheFolder) {
    testsupport::ScratchFolder scratch;
    scratch.write("m/a.bin", "12345");
    scratch.write("m/sub/b.bin", "123");
    scratch.write("m/sub/deeper/.hidden", "1");
    // 5 + 3 + 1 bytes: subfolders at both depths count, and so does the hidden file.
    EXPECT_EQ(synth::directorySize(scratch.path() / "m"), 9);
    // A folder that does not exist has size 0 instead of raising an error.
    EXPECT_EQ(synth::directorySize(scratch.path() / "absent"), 0);
}

}  // namespace
