/*
 * Exercises the stages that turn raw text into segments within a token budget: collapsing line
 * breaks, splitting sentences, merging short ones, then cutting those still over capacity at
 * punctuation. A fake pronouncer makes costs countable by hand, since a word costs as many tokens
 * as it has letters. The single-stage tests come first, and the last test runs the stages in that
 * order over a long text. Log output is captured where a stage reports its result or gives up.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "Platform/Log/OsLog.hpp"
#include "Sonvale/TTS/Kokoro/Pipeline/Chunking/KokoroChunker.hpp"

namespace {

using sonvale::KokoroChunker;
using Strings = std::vector<std::string>;

// One token per character of the normalised word; words holding a "q" have no pronunciation.
struct LetterPronouncer {
    // Counts calls to resolve, which lets a test prove that counting stopped early.
    int calls = 0;
    sonvale::WordSources function() {
        sonvale::WordSources sources;
        // The lambda captures this, so the pronouncer must outlive the sources it hands out and
        // stay at the same address.
        sources.resolve = [this](const std::string&, const std::string& normalized,
                                 std::set<std::string>& missing) -> std::optional<Strings> {
            ++calls;
            if (normalized.find('q') != std::string::npos) {
                missing.insert(normalized);
                return std::nullopt;
            }
            // The size is in bytes, so one token per character holds for ASCII words only. "don't"
            // costs 5 once its curly apostrophe has become a straight one.
            return Strings(normalized.size(), "x");
        };
        return sources;
    }
};

// The full stop and question mark are left out on purpose of the arithmetic: a sentence of 100
// letters and a full stop costs exactly 100 tokens, while a comma or exclamation mark adds one.
const std::unordered_set<std::string> kAllowedPunctuation = {",", "!", ";", ":"};

// Routes log records to a private sink for the object's lifetime. The sink is global, so captures
// must not overlap: the first one destroyed would end capturing for the other.
class LogCapture {
public:
    LogCapture() { oslog::setSink(sink_); }
    ~LogCapture() { oslog::setSink(nullptr); }
    // Keeps only the chunker's own records of the given type, so messages from other categories
    // cannot upset the exact comparisons.
    Strings messages(oslog::LogType type) const {
        Strings result;
        for (const auto& record : sink_->records())
            if (record.type == type && record.category == "KokoroChunker" && record.subsystem == "com.sonvale.tts")
                result.push_back(record.message);
        return result;
    }

private:
    std::shared_ptr<oslog::CapturingSink> sink_ = std::make_shared<oslog::CapturingSink>();
};

std::string word(char letter, int tokens) { return std::string(static_cast<std::size_t>(tokens), letter); }

TEST(KokoroChunkerSegments, CapacityAndMergeThreshold) {
    struct Case {
        int targetTokens;
        bool languageToken;
        int capacity;
    };
    // The capacity lies below the target, 110 for 124, and a language token takes one more. It
    // never falls under 1 here, even for a negative target.
    for (const auto& c : {Case{124, false, 110}, Case{124, true, 109}, Case{10, false, 1}, Case{-5, true, 1}})
        EXPECT_EQ(KokoroChunker::capacity(c.targetTokens, c.languageToken), c.capacity) << c.targetTokens;
    // The threshold follows the capacity up to 242 and stays there: 100 gives 100, but 300 gives
    // 242.
    for (const auto& [capacity, threshold] : {std::pair{300, 242}, {242, 242}, {100, 100}, {1, 1}})
        EXPECT_EQ(KokoroChunker::mergeThreshold(capacity), threshold) << capacity;
}

TEST(KokoroChunkerSegments, CollapsesLineBreaks) {
    // A run of breaks becomes one space, and breaks at either end vanish. Ordinary spaces are left
    // alone, so "a \nb" keeps its own space and gains another, and a trailing space survives.
    const std::pair<std::string, std::string> cases[] = {
        {"no breaks  here ", "no breaks  here "},
        {"a\n\nb", "a b"},
        {"a \nb", "a  b"},
        {"a\r\nb\rc", "a b c"},
        {"a\vb\fc", "a b c"},
        {"a\u0085b\u2028c\u2029d", "a b c d"},
        {"\n\n", ""},
        {"\nline\n", "line"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(KokoroChunker::collapseNewlines(input), expected) << input;
}

TEST(KokoroChunkerSegments, SplitsSentencesTrimmedWithEnglishAsDefault) {
    auto split = KokoroChunker::splitIntoSentences("  Hello there. How are you?  Fine!  ");
    EXPECT_EQ(split.sentences, (Strings{"Hello there.", "How are you?", "Fine!"}));
    EXPECT_EQ(split.language, "en");

    split = KokoroChunker::splitIntoSentences("12 34 !!");
    EXPECT_EQ(split.language, "en") << "no letters";
    // When trimming leaves no sentence, the input comes back whole and untrimmed as the only
    // entry, not as an empty list.
    EXPECT_EQ(KokoroChunker::splitIntoSentences(" \n ").sentences, Strings{" \n "}) << "no sentence survives";
    EXPECT_EQ(KokoroChunker::splitIntoSentences("Привет. Как дела?").language, "ru");
}

TEST(KokoroChunkerSegments, CountsTokensAsTheChunkBuilderSpendsThem) {
    struct Case {
        const char* segment;
        int count;
    };
    // A space token is owed between two words and is paid only when the next word yields tokens.
    // An allowed mark cancels it, so "ab, cd" costs 2 + 1 + 2, the same as "ab cd".
    const Case cases[] = {
        {"Hello, world!", 5 + 1 + 5 + 1},
        {"ab, cd", 2 + 1 + 2},      // the comma clears the space
        {"ab cd", 2 + 1 + 2},       // one space token between words
        {"ab \u00B6 cd", 2 + 1 + 2},  // a mark outside the allowed set changes nothing
        {"ab qq cd", 2 + 1 + 2},    // a word without pronunciation adds nothing
        {"ab \U0001F600 cd", 2 + 1 + 2},  // an emoji normalises to nothing
        {"don\u2019t", 5},
        {"", 0},
        {". ?", 0},
    };
    for (const auto& c : cases) {
        // A fresh pronouncer per case keeps its state from leaking between rows.
        LetterPronouncer pronouncer;
        EXPECT_EQ(KokoroChunker::tokenCountForSegment(c.segment, pronouncer.function(), kAllowedPunctuation, 100), c.count)
            << c.segment;
    }
}

TEST(KokoroChunkerSegments, CountingStopsOnceOverCapacity) {
    LetterPronouncer pronouncer;
    // The first word costs 4, which is not yet over the capacity of 4. The space and second word
    // bring it to 4 + 1 + 4 = 9, and counting ends there, so a result over capacity is only a
    // lower bound on the full cost.
    EXPECT_EQ(KokoroChunker::tokenCountForSegment("aaaa bbbb cccc dddd", pronouncer.function(), kAllowedPunctuation, 4), 9);
    EXPECT_EQ(pronouncer.calls, 2);
}

TEST(KokoroChunkerSegments, AppendsWithOrWithoutASpace) {
    struct Case {
        const char* base;
        const char* segment;
        const char* joined;
    };
    // The segment is trimmed before joining, and a blank one leaves the base unchanged. A space is
    // left out before closing marks, dashes and the like. Before an apostrophe it is left out only
    // if the base does not end in a word character or another apostrophe.
    const Case cases[] = {
        {"", "  x  ", "x"},   {"a", " \n", "a"},         {"a", "b", "a b"},
        {"a", ") b", "a) b"}, {"a.", "\u2019s", "a.\u2019s"}, {"a", "\u2026 ok", "a\u2026 ok"},
        {"a", "\u2014b", "a\u2014b"}, {"a", "(b)", "a (b)"},
        // A quote that is an apostrophe joins no word of the base to one of the segment.
        {"a", "\u2019s", "a \u2019s"}, {"He said 'no.'", "'Why?'", "He said 'no.' 'Why?'"},
        {"said 'no.", "'Why", "said 'no.'Why"},
    };
    for (const auto& c : cases) EXPECT_EQ(KokoroChunker::appendSegment(c.base, c.segment), c.joined) << c.segment;
}

TEST(KokoroChunkerSegments, MergesShortSentencesUpToTheThreshold) {
    LogCapture log;
    LetterPronouncer pronouncer;
    const std::string a = word('a', 100) + ".", b = word('b', 100) + ".", c = word('c', 100) + ".";
    // 100 + 1 + 100 fits 242; a third sentence would not.
    auto merged = KokoroChunker::mergeShortSentences({a, b, c}, pronouncer.function(), kAllowedPunctuation, 300);
    EXPECT_EQ(merged, (Strings{a + " " + b, c}));
    // The match covers everything captured so far, so it must come before the further merges
    // below, which may log as well.
    EXPECT_EQ(log.messages(oslog::LogType::debug),
              Strings{"Merged short sentences into 2 segments (threshold=242 tokens)"});

    // A sentence above the threshold stands alone and ends the run before it.
    const std::string longOne = word('d', 250) + ".";
    // 250 tokens exceed the threshold of 242 yet fit the capacity of 300, so it is the threshold
    // that keeps this sentence apart. The blank last entry yields no segment.
    merged = KokoroChunker::mergeShortSentences({"ab.", "cd.", longOne, "ef.", " "}, pronouncer.function(), kAllowedPunctuation,
                                                300);
    EXPECT_EQ(merged, (Strings{"ab. cd.", longOne, "ef."}));
    EXPECT_TRUE(KokoroChunker::mergeShortSentences({}, pronouncer.function(), kAllowedPunctuation, 300).empty());
}

TEST(KokoroChunkerSegments, SplitsAfterCommasSemicolonsAndColons) {
    // Separators stay with the piece before them, pieces are trimmed and empty ones are dropped.
    // Full stops and exclamation marks are no cut points here.
    const std::pair<std::string, Strings> cases[] = {
        {"", {}},
        {"one, two; three: four. five", {"one,", "two;", "three:", "four. five"}},
        {"no separators here. Really!", {"no separators here. Really!"}},
        {"trailing,", {"trailing,"}},
        {" spaced ,  out ", {"spaced ,", "out"}},
        // An ill-formed byte is read as U+FFFD, and the cuts still fall after the separators.
        {"\xFF\xFF\xFF\xFF a, b; c", {"\uFFFD\uFFFD\uFFFD\uFFFD a,", "b;", "c"}},
    };
    for (const auto& [segment, pieces] : cases) EXPECT_EQ(KokoroChunker::splitByPunctuation(segment), pieces) << segment;
}

TEST(KokoroChunkerSegments, RegroupsPiecesWithinCapacity) {
    LetterPronouncer pronouncer;
    const auto regroup = [&](const Strings& pieces) {
        return KokoroChunker::reassembleFragments(pieces, pronouncer.function(), kAllowedPunctuation, 5);
    };
    // "aa, b," costs 2 + 1 + 1 + 1 = 5 and just fits. Adding "c" would make 6, so it starts a new
    // group.
    EXPECT_EQ(regroup({"aa,", "b,", "c"}), (Strings{"aa, b,", "c"}));
    EXPECT_EQ(regroup({"aaaaaaa,", "b"}), (Strings{"aaaaaaa,", "b"})) << "a first piece over capacity stays";
    // An empty result signals failure, not empty input: "cccccc" costs 6 and cannot fit in any
    // group of 5.
    EXPECT_TRUE(regroup({"aa,", "bb,", "cccccc"}).empty()) << "a later piece alone over capacity gives up";
    EXPECT_EQ(regroup({" ", "aa"}), Strings{"aa"});
}

TEST(KokoroChunkerSegments, RefinesOnlySegmentsOverCapacity) {
    LogCapture log;
    LetterPronouncer pronouncer;
    // The costs are 5, 9, 13 and 10 against a capacity of 5. The first fits, the second splits
    // into 5 and 4, the third has no separator to cut at, and the fourth leaves a piece of 7.
    const Strings segments = {"aa bb", "aaaa, bbbb", "aaaaaa bbbbbb", "aa, bbbbbbb"};
    const auto refined = KokoroChunker::refineSegments(segments, pronouncer.function(), kAllowedPunctuation, 5);
    EXPECT_EQ(refined, (Strings{"aa bb", "aaaa,", "bbbb", "aaaaaa bbbbbb", "aa, bbbbbbb"}));
    // Only the segment whose regrouping failed is reported, by its zero-based index. The third one
    // also stays over capacity, but passes without an error.
    EXPECT_EQ(log.messages(oslog::LogType::error),
              Strings{"segmentsByPeriodsSplit[3]: no punctuation-based split within capacity; deferring to chunk "
                      "builder"});
}

TEST(KokoroChunkerSegments, LongTextKeepsEveryWordInOrderWithinBudget) {
    // Forty lines of two short sentences each, some with comma-separated clauses.
    std::ostringstream text;
    Strings words;
    for (int line = 0; line < 40; ++line) {
        // Taking the remainder by 16 keeps the letters within a to p, so no word holds the "q"
        // that the pronouncer refuses.
        const std::string w1 = word(static_cast<char>('a' + line % 16), 3 + line % 5);
        const std::string w2 = word(static_cast<char>('a' + (line + 3) % 16), 2 + line % 7);
        // Repeats w2 in capitals, so the second sentence of the line opens with a capital letter
        // after the full stop.
        const std::string opening = word(static_cast<char>('A' + (line + 3) % 16), 2 + line % 7);
        text << w1 << " " << w2 << ", " << w1 << ". " << opening << " " << w2 << "!\n";
        // Adds blank lines now and then, so runs of several breaks are collapsed too.
        if (line % 9 == 0) text << "\n";
        for (const auto& w : {w1, w2, w1, opening, w2}) words.push_back(w);
    }
    LetterPronouncer pronouncer;
    const int capacity = KokoroChunker::capacity(64, false);
    const auto collapsed = KokoroChunker::collapseNewlines(text.str());
    const auto sentences = KokoroChunker::splitIntoSentences(collapsed).sentences;
    EXPECT_EQ(sentences.size(), 80u);
    const auto merged = KokoroChunker::mergeShortSentences(sentences, pronouncer.function(), kAllowedPunctuation, capacity);
    // Makes sure that merging joined something; otherwise the budget check below would only see
    // single sentences.
    EXPECT_LT(merged.size(), sentences.size());
    const auto segments = KokoroChunker::refineSegments(merged, pronouncer.function(), kAllowedPunctuation, capacity);
    Strings seen;
    for (const auto& segment : segments) {
        // Early stopping does not weaken this check, because counting ends only once the total is
        // already over capacity.
        EXPECT_LE(KokoroChunker::tokenCountForSegment(segment, pronouncer.function(), kAllowedPunctuation, capacity), capacity)
            << segment;
        for (const auto& atom : KokoroChunker::tokenizeAtoms(segment))
            if (atom.kind == sonvale::AtomToken::Kind::word) seen.push_back(atom.text);
    }
    // Comparing the full sequences catches words that are lost, doubled, reordered or glued
    // together, and the original case must survive too.
    EXPECT_EQ(seen, words);
}

}  // namespace
