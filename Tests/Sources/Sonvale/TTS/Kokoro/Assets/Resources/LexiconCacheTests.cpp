#include <gtest/gtest.h>

#include "Sonvale/TTS/Kokoro/Assets/Resources/LexiconCache.hpp"
#include "Sonvale/TTS/TTSError.hpp"
#include "Tests/Sources/Sonvale/HubTestSupport.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace {

using sonvale::LexiconCache;
using sonvale::TTSError;
using Lexicon = LexiconCache::Lexicon;

class LexiconCacheTest : public ::testing::Test {
protected:
    void writeLexicon(const std::string& json) { scratch.write("kokoro/us_lexicon_cache.json", json); }
    void expectMissingLexiconError(const std::unordered_set<std::string>& allowed) {
        try {
            cache.ensureLoaded(scratch.path() / "kokoro", allowed);
            ADD_FAILURE() << "no error";
        } catch (const TTSError& error) {
            EXPECT_STREQ(error.what(), "Processing failed: Missing lexicon cache (expected us_lexicon_cache.json)");
        }
    }

    testsupport::ScratchFolder scratch;
    hubtest::LogCapture logs;
    LexiconCache cache;
};

TEST_F(LexiconCacheTest, KeepsOnlyAllowedTokensAndEveryEntry) {
    writeLexicon(R"({"lower":{"ab":["a","q","b"],"q":["q"]},"caseSensitive":{"AB":["b","a"]},"extra":1})");
    cache.ensureLoaded(scratch.path() / "kokoro", {"a", "b"});
    EXPECT_TRUE(cache.isLoaded());
    EXPECT_EQ(*cache.wordToPhonemes(), (Lexicon{{"ab", {"a", "b"}}, {"q", {}}}));
    EXPECT_EQ(*cache.caseSensitiveWordToPhonemes(), (Lexicon{{"AB", {"b", "a"}}}));
    EXPECT_TRUE(logs.has("Loaded lexicon cache: 2 entries", "KokoroSynthesizer"));

    // Nothing allowed: every list empties, the words stay, the load still succeeds.
    LexiconCache none;
    EXPECT_TRUE(none.loadFromCache(scratch.path() / "kokoro" / "us_lexicon_cache.json", {}));
    EXPECT_EQ(*none.wordToPhonemes(), (Lexicon{{"ab", {}}, {"q", {}}}));
}

TEST_F(LexiconCacheTest, UndecodableFileEmptiesTheCacheAndFails) {
    writeLexicon(R"({"lower":{"ab":["a"]},"caseSensitive":{"AB":["a"]}})");
    cache.ensureLoaded(scratch.path() / "kokoro", {"a"});
    const char* damaged[] = {R"({"lower":{"ab":["a"]}})", R"({"lower":{"ab":"a"},"caseSensitive":{}})", "[1]", "{"};
    for (const char* json : damaged) {
        SCOPED_TRACE(json);
        LexiconCache fresh;
        writeLexicon(json);
        EXPECT_FALSE(fresh.loadFromCache(scratch.path() / "kokoro" / "us_lexicon_cache.json", {"a"}));
    }
    writeLexicon(R"({"lower":{"ab":["a"]}})");
    EXPECT_FALSE(cache.loadFromCache(scratch.path() / "kokoro" / "us_lexicon_cache.json", {"a"}));
    EXPECT_FALSE(cache.isLoaded());
    EXPECT_TRUE(cache.wordToPhonemes()->empty());
    EXPECT_TRUE(cache.caseSensitiveWordToPhonemes()->empty());
    EXPECT_GE(logs.countStartingWith("Failed to load lexicon cache: ", "KokoroSynthesizer"), 5u);
    expectMissingLexiconError({"a"});
}

// A lexicon larger than any real one (one byte over the limit, or a device without end) is
// refused as a damaged one, never read whole.
TEST_F(LexiconCacheTest, ALexiconLargerThanAnyIsRefusedUnread) {
    const auto file = scratch.path() / "kokoro" / "us_lexicon_cache.json";
    for (const auto kind : testsupport::oversizedFiles) {
        SCOPED_TRACE(testsupport::writeOversizedFile(file, LexiconCache::largestFile, kind));
        logs.clear();
        EXPECT_FALSE(cache.loadFromCache(file, {"a"}));
        EXPECT_TRUE(logs.has("Failed to load lexicon cache: The file \u201cus_lexicon_cache.json\u201d is larger than "
                             "67108864 bytes.",
                             "KokoroSynthesizer"));
        expectMissingLexiconError({"a"});
    }
}

TEST_F(LexiconCacheTest, MissingFileOrEmptyLowerMapFailsAndKeepsTheState) {
    expectMissingLexiconError({"a"});
    writeLexicon(R"({"lower":{"ab":["a"]},"caseSensitive":{"AB":["a"]}})");
    cache.ensureLoaded(scratch.path() / "kokoro", {"a"});
    writeLexicon(R"({"lower":{},"caseSensitive":{"X":["a"]}})");
    EXPECT_FALSE(cache.loadFromCache(scratch.path() / "kokoro" / "us_lexicon_cache.json", {"a"}));
    EXPECT_TRUE(cache.isLoaded());
    EXPECT_EQ(*cache.wordToPhonemes(), (Lexicon{{"ab", {"a"}}}));
}

TEST_F(LexiconCacheTest, EmptyCaseSensitiveMapIsReadAgainOnEveryCall) {
    writeLexicon(R"({"lower":{"one":["a"]},"caseSensitive":{}})");
    cache.ensureLoaded(scratch.path() / "kokoro", {"a"});
    writeLexicon(R"({"lower":{"two":["a"]},"caseSensitive":{"Two":["a"]}})");
    cache.ensureLoaded(scratch.path() / "kokoro", {"a"});
    EXPECT_EQ(*cache.wordToPhonemes(), (Lexicon{{"two", {"a"}}}));
    // Loaded with a case-sensitive map now: the file is not read again.
    writeLexicon(R"({"lower":{"three":["a"]},"caseSensitive":{"Three":["a"]}})");
    cache.ensureLoaded(scratch.path() / "kokoro", {"a"});
    EXPECT_EQ(*cache.wordToPhonemes(), (Lexicon{{"two", {"a"}}}));
}

// Words and tokens compare by canonical equivalence: a file that spells "café" with "e" and a
// combining accent holds the same word as text that writes "é" as one character, and its token
// "é" is the vocabulary's "é" however either is spelled.
TEST_F(LexiconCacheTest, WordsAndTokensAreHeldInTheirComposedForm) {
    const std::string decomposed = "e\u0301";
    writeLexicon(R"({"lower":{"caf)" + decomposed + R"(":["k","a","f",")" + decomposed + R"("]},"caseSensitive":{"Ren)" +
                 decomposed + R"(":["r",")" + decomposed + R"("]}})");
    cache.ensureLoaded(scratch.path() / "kokoro", {"k", "a", "f", "r", "\u00e9"});
    EXPECT_EQ(*cache.wordToPhonemes(), (Lexicon{{"caf\u00e9", {"k", "a", "f", "\u00e9"}}}));
    EXPECT_EQ(*cache.caseSensitiveWordToPhonemes(), (Lexicon{{"Ren\u00e9", {"r", "\u00e9"}}}));

    // A vocabulary that spells its token decomposed allows the composed one just the same.
    LexiconCache decomposedVocabulary;
    ASSERT_TRUE(decomposedVocabulary.loadFromCache(scratch.path() / "kokoro" / "us_lexicon_cache.json",
                                                   {"k", "a", "f", "r", decomposed}));
    EXPECT_EQ(*decomposedVocabulary.wordToPhonemes(), (Lexicon{{"caf\u00e9", {"k", "a", "f", "\u00e9"}}}));
}

TEST_F(LexiconCacheTest, MetricsCountBothMapsInUtf16Units) {
    // "é" is one UTF-16 unit, "𝒜" (U+1D49C) two.
    writeLexicon(R"({"lower":{"é":["a","𝒜"],"b":[]},"caseSensitive":{"Bc":["a"]}})");
    cache.ensureLoaded(scratch.path() / "kokoro", {"a", "𝒜"});
    auto metrics = cache.metrics();
    EXPECT_EQ(metrics.entryCount, 3);
    EXPECT_EQ(metrics.tokenCount, 3);
    EXPECT_EQ(metrics.utf16Count, (1 + 1 + 2) + 1 + (2 + 1));
}

}  // namespace
