/*
 * Runs KokoroChunker::chunk on short texts with a tiny lexicon and checks how words, punctuation
 * and phonemes are gathered into chunks that fit a token capacity. The fixture supplies the word
 * lookups and the set of allowed tokens, and the user lexicon is asked before the ordinary one. It
 * also captures the log, because unknown words, rejected lexicon entries and unused overrides are
 * reported there and not in the returned chunks.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "Platform/Log/OsLog.hpp"
#include "Sonvale/TTS/Kokoro/Pipeline/Chunking/KokoroChunker.hpp"

namespace {

using sonvale::ChunkOverride;
using sonvale::KokoroChunker;
using sonvale::TextChunk;
using Strings = std::vector<std::string>;

// A small lexicon keyed by normalised word, an optional user lexicon, and a log capture.
class ChunkAssembly : public ::testing::Test {
protected:
    // The sink is global, so the destructor takes it out again for whatever runs next. sink_ is
    // already filled here, since default member initialisers run before the constructor body.
    ChunkAssembly() { oslog::setSink(sink_); }
    ~ChunkAssembly() override { oslog::setSink(nullptr); }

    std::map<std::string, Strings> lexicon = {
        {"hello", {"h", "ə", "l", "o"}},     {"world", {"w", "ɜ", "r", "l", "d"}},
        {"good", {"g", "ʊ", "d"}},           {"morning", {"m", "ɔ", "r", "n", "ɪ", "ŋ"}},
        {"aaaa", {"a", "a", "a", "a"}},      {"bbbb", {"b", "b", "b", "b"}},
        {"cccc", {"k", "k", "k", "k"}},
    };
    std::map<std::string, Strings> custom;
    std::unordered_set<std::string> allowed = {"h", "ə", "l", "o", "w", "ɜ", "r", "d", "g", "ʊ", "m", "ɔ", "n", "ɪ",
                                               "ŋ", "a", "b", "k", "t", " ", ",", "!", "."};

    // The callbacks hold this and read the maps when called, but whether there is a user lexicon
    // at all is decided here. A test must therefore fill custom before it calls chunk.
    sonvale::WordSources sources() {
        sonvale::WordSources result;
        result.resolve = [this](const std::string&, const std::string& normalized,
                                std::set<std::string>& missing) -> std::optional<Strings> {
            const auto found = lexicon.find(normalized);
            if (found == lexicon.end()) {
                // A miss is recorded in the set as well as returned as nullopt; the chunker's log
                // message names the words from this set.
                missing.insert(normalized);
                return std::nullopt;
            }
            return found->second;
        };
        if (!custom.empty())
            result.customLexicon = [this](const std::string& word) -> std::optional<Strings> {
                // The key is the word as written, unlike the normalised one above, so "Hello"
                // matches with its capital.
                const auto found = custom.find(word);
                return found == custom.end() ? std::nullopt : std::optional<Strings>(found->second);
            };
        return result;
    }

    std::vector<TextChunk> chunk(const std::string& text, int targetTokens = 124,
                                 std::vector<ChunkOverride> overrides = {}) {
        return KokoroChunker::chunk(text, sources(), targetTokens, false, allowed, std::move(overrides));
    }

    // The chunker's warnings arrive at error level, hence the filter.
    Strings warnings() const {
        Strings result;
        for (const auto& record : sink_->records())
            if (record.type == oslog::LogType::error) result.push_back(record.message);
        return result;
    }
    Strings infos() const {
        Strings result;
        for (const auto& record : sink_->records())
            if (record.type == oslog::LogType::info) result.push_back(record.message);
        return result;
    }

private:
    std::shared_ptr<oslog::CapturingSink> sink_ = std::make_shared<oslog::CapturingSink>();
};

TEST_F(ChunkAssembly, PunctuationTakesNoSpaceTokens) {
    // Neither the comma nor the word after it brings a space token, so the 11 phonemes hold none,
    // while the chunk's text keeps its space.
    const auto chunks = chunk("Hello, world!");
    ASSERT_EQ(chunks.size(), 1u);
    const TextChunk expected{{"Hello", "world"},
                             {"Hello", ",", "world", "!"},
                             {"h", "ə", "l", "o", ",", "w", "ɜ", "r", "l", "d", "!"},
                             0,
                             0,
                             "Hello, world!"};
    EXPECT_EQ(chunks[0], expected);
    EXPECT_TRUE(warnings().empty());
}

TEST_F(ChunkAssembly, WordsAreSeparatedByOneSpaceToken) {
    const auto chunks = chunk("good \u00B6 morning");  // a mark outside the vocabulary vanishes
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].phonemes, (Strings{"g", "ʊ", "d", " ", "m", "ɔ", "r", "n", "ɪ", "ŋ"}));
    EXPECT_EQ(chunks[0].text, "good morning");
}

TEST_F(ChunkAssembly, ChunksCloseBeforeTheCapacityWouldBeExceeded) {
    // Target 24 leaves a capacity of 10: 4 + 1 + 4 fit, a third word would need 9 + 5.
    const auto chunks = chunk("aaaa bbbb cccc", 24);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].phonemes, (Strings{"a", "a", "a", "a", " ", "b", "b", "b", "b"}));
    EXPECT_EQ(chunks[0].text, "aaaa bbbb");
    EXPECT_EQ(chunks[1].phonemes, (Strings{"k", "k", "k", "k"}));
    EXPECT_EQ(chunks[1].words, Strings{"cccc"});

    // A word longer than the capacity still goes, alone, into an empty chunk.
    const auto longWord = chunk("good morning", 20);  // capacity 6
    // 3 + 1 + 6 tokens are over 6, so "morning" opens a second chunk, which its six phonemes fill
    // exactly.
    ASSERT_EQ(longWord.size(), 2u);
    EXPECT_EQ(longWord[1].phonemes.size(), 6u);
    // A punctuation mark that does not fit starts the next chunk.
    const auto mark = chunk("good morning!", 20);
    // The mark would be a seventh token in the second chunk, so it stands alone in a third.
    ASSERT_EQ(mark.size(), 3u);
    EXPECT_EQ(mark[2].atoms, Strings{"!"});
}

TEST_F(ChunkAssembly, OverridesApplyByWordIndexAcrossSegments) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<ChunkOverride> overrides;
        Strings phonemes;  // of all chunks, joined
        Strings warnings;
    };
    const Strings good = {"g", "ʊ", "d"}, morning = {"m", "ɔ", "r", "n", "ɪ", "ŋ"}, tat = {"t", "a", "t"};
    const auto concat = [](std::initializer_list<Strings> parts) {
        Strings all;
        for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    // Indices count words over the whole text. Punctuation takes none, so "world" in "Good
    // morning. Hello world." is 3, but a word without phonemes does: the emoji is 1, which puts
    // "morning" at 2. Overrides may come in any order. Of two for the same index the first applies
    // and the second is reported as stale; one whose index is never reached is reported as unused.
    const Case cases[] = {
        {"second word", "good morning", {{1, "morning", tat}}, concat({good, {" "}, tat}), {}},
        {"left over", "good morning", {{7, "later", tat}}, concat({good, {" "}, morning}),
         {"Unused phonetic overrides for words: later"}},
        {"same index twice", "good morning", {{0, "good", tat}, {0, "again", good}}, concat({tat, {" "}, morning}),
         {"Skipping stale phonetic override for word: again (index 0)"}},
        {"no valid tokens", "good morning", {{0, "good", {}}}, concat({good, {" "}, morning}),
         {"Phonetic override for word index 0 (word: good) produced no valid tokens; falling back to lexicon"}},
        {"emoji takes an index", "good \U0001F600 morning", {{2, "morning", tat}}, concat({good, {" "}, tat}), {}},
        {"unsorted, over two sentences", "Good morning. Hello world.",
         {{3, "world", tat}, {0, "Good", tat}},
         concat({tat, {" "}, morning, {"."}, {"h", "ə", "l", "o"}, {" "}, tat, {"."}}), {}},
        // The sentences "Good 'morning!'" and "'Hello' world." are merged: the closing and the
        // opening quote stay two words, so "world" keeps the index 4 it has in the whole text.
        {"merged sentences between quotes", "Good 'morning!' 'Hello' world.", {{4, "world", tat}},
         concat({good, {"!"}, tat, {"."}}), {"Missing phoneme entries for: ', 'hello', 'morning"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Messages of the earlier cases are still in the sink, so their number is kept and the
        // slice below holds this case's messages alone.
        std::size_t before = warnings().size();
        Strings phonemes;
        for (const auto& piece : chunk(c.text, 124, c.overrides))
            phonemes.insert(phonemes.end(), piece.phonemes.begin(), piece.phonemes.end());
        EXPECT_EQ(phonemes, c.phonemes);
        const Strings all = warnings();
        EXPECT_EQ(Strings(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.warnings);
    }
}

TEST_F(ChunkAssembly, UnpronounceableWordsLeaveTheChunkAndAreNamed) {
    const auto chunks = chunk("good Zzz morning");
    ASSERT_EQ(chunks.size(), 1u);
    // The word leaves both words and text together with its separator, so one space remains
    // between its neighbours. The log names it in its normalised form, "zzz".
    EXPECT_EQ(chunks[0].words, (Strings{"good", "morning"}));
    EXPECT_EQ(chunks[0].text, "good morning");
    EXPECT_EQ(warnings(), Strings{"Missing phoneme entries for: zzz"});
}

TEST_F(ChunkAssembly, UserLexiconComesFirstAndBadEntriesAreReportedOncePerSegment) {
    // Three outcomes: "Hello" is taken from here, "world" has tokens outside the vocabulary and
    // "good" has none at all. The last two are reported and then read from the ordinary lexicon.
    // "world" occurs twice in the text but is reported once.
    custom = {{"Hello", {"h", "a", "l", "o"}}, {"world", {"X1", "X2"}}, {"good", {}}};
    const auto chunks = chunk("Hello world world good");
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].phonemes,
              (Strings{"h", "a", "l", "o", " ", "w", "ɜ", "r", "l", "d", " ", "w", "ɜ", "r", "l", "d", " ", "g", "ʊ", "d"}));
    EXPECT_EQ(warnings(), (Strings{"Custom lexicon entry for 'world' has no tokens in Kokoro vocabulary (first invalid: "
                                   "X1 X2). Ensure your custom phonemes match the Kokoro vocabulary.",
                                   "Custom lexicon entry for 'good' produced no usable phoneme tokens."}));
}

TEST_F(ChunkAssembly, EmptyTextGivesNoChunksAndNoLog) {
    // Text of whitespace alone ends before anything is logged, info messages included.
    EXPECT_TRUE(chunk(" \n\t ").empty());
    EXPECT_TRUE(warnings().empty());
    EXPECT_TRUE(infos().empty());
}

TEST_F(ChunkAssembly, EveryChunkFitsOnALongText) {
    std::string text;
    for (int i = 0; i < 60; ++i) text += i % 3 == 0 ? "Hello world, good morning. " : "Good morning; hello!\n";
    const int capacity = KokoroChunker::capacity(40, false);
    std::size_t words = 0;
    for (const auto& piece : chunk(text, 40)) {
        EXPECT_LE(static_cast<int>(piece.phonemes.size()), capacity) << piece.text;
        // When two neighbouring words land in different chunks, the space token between them is
        // dropped and not left at the edge of either chunk.
        EXPECT_NE(piece.phonemes.front(), " ");
        EXPECT_NE(piece.phonemes.back(), " ");
        words += piece.words.size();
    }
    // 20 sentences pairs of 4 words and 40 lines of 3 make 200. A word lost or repeated at a chunk
    // boundary would change the sum.
    EXPECT_EQ(words, 60u / 3 * 4 + 40u * 3);
}

}  // namespace
