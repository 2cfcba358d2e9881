#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Platform/Text/Graphemes.hpp"

namespace {

using text::Graphemes;
using text::TextEnd;

// The last `count` characters by the forward walk over the whole text: what the reads of
// only the end must give.
std::string lastByForwardWalk(const std::string& text, std::size_t count) {
    const auto characters = Graphemes::split(text);
    std::string joined;
    for (std::size_t i = characters.size() - std::min(count, characters.size()); i < characters.size(); ++i) {
        joined += characters[i];
    }
    return joined;
}

// Every way of handing out the end of `text` cut at a code point (or anywhere, with
// `anyByte`): the part from each cut on, the whole text last.
std::vector<TextEnd> endsOfText(const std::string& text, bool anyByte = false) {
    std::vector<TextEnd> ends;
    for (std::size_t cut = text.size(); cut > 0; --cut) {
        if (anyByte || (static_cast<unsigned char>(text[cut]) & 0xC0) != 0x80 || cut == text.size()) {
            ends.push_back(TextEnd{text.substr(cut), false});
        }
    }
    ends.push_back(TextEnd{text, true});
    return ends;
}

// Checks every end of `text` and every count up to one past its characters against the
// forward walk; an end too short may say so (nullopt), never answer wrongly. The whole text
// and Graphemes::last always answer.
void expectEndsAgreeWithForwardWalk(const std::string& text, bool anyByte = false) {
    const std::size_t characters = Graphemes::split(text).size();
    for (std::size_t count = 0; count <= characters + 1; ++count) {
        SCOPED_TRACE("count " + std::to_string(count));
        const std::string expected = lastByForwardWalk(text, count);
        EXPECT_EQ(Graphemes::last(text, count), expected);
        for (const auto& end : endsOfText(text, anyByte)) {
            const auto answer = Graphemes::lastOfEnd(end, count);
            if (end.isWholeText) {
                EXPECT_EQ(answer, expected) << "whole text";
            } else if (answer) {
                EXPECT_EQ(*answer, expected) << "end of " << end.utf8.size() << " bytes";
            }
        }
    }
}

TEST(Graphemes, SplitsIntoUserPerceivedCharacters) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> characters;
    };
    const Case cases[] = {
        {"empty", "", {}},
        {"ascii", "abc", {"a", "b", "c"}},
        {"combining accent", "e\u0301t\u00e9", {"e\u0301", "t", "\u00e9"}},
        {"emoji with skin tone", "a\U0001F44D\U0001F3FDb", {"a", "\U0001F44D\U0001F3FD", "b"}},
        {"flag", "\U0001F1E9\U0001F1EA!", {"\U0001F1E9\U0001F1EA", "!"}},
        {"family sequence", "\U0001F468\u200D\U0001F469\u200D\U0001F467", {"\U0001F468\u200D\U0001F469\u200D\U0001F467"}},
        {"CR LF", "a\r\nb", {"a", "\r\n", "b"}},
        {"hangul jamo", "\u1100\u1161\u11A8", {"\u1100\u1161\u11A8"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Graphemes::split(c.text), c.characters);
        EXPECT_EQ(Graphemes::count(c.text), c.characters.size());
    }
}

TEST(Graphemes, CanonicalCharactersMakeEquivalentSpellingsEqual) {
    EXPECT_NE(Graphemes::split("caf\u00e9"), Graphemes::split("cafe\u0301"));
    EXPECT_EQ(Graphemes::canonicalCharacters("caf\u00e9"), Graphemes::canonicalCharacters("cafe\u0301"));
    // Combining marks in either order of the same class are equivalent; in different classes too.
    EXPECT_EQ(Graphemes::canonicalCharacters("q\u0323\u0307"), Graphemes::canonicalCharacters("q\u0307\u0323"));
    // Compatibility forms are not canonical equivalents.
    EXPECT_NE(Graphemes::canonicalCharacters("\uFB01"), Graphemes::canonicalCharacters("fi"));
}

TEST(Graphemes, InvalidUtf8BecomesReplacementCharacters) {
    EXPECT_EQ(Graphemes::split("a\xFF" "b"), (std::vector<std::string>{"a", "\uFFFD", "b"}));
}

TEST(Graphemes, LastCharactersFromTheEndMatchTheForwardWalk) {
    const std::string de = "\U0001F1E9\U0001F1EA";  // two regional indicators: one flag
    const std::string ri = "\U0001F1EB";               // a lone regional indicator
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";
    struct Case {
        const char* what;
        std::string text;
    };
    const Case cases[] = {
        {"ascii", "hello world"},
        {"empty", ""},
        {"flags, even run", "x" + de + de + de},
        {"flags, odd run: a lone indicator last", "x" + de + de + ri},
        {"flags, odd run at the start of the text", de + de + ri + "y"},
        {"family ZWJ sequence", "a" + family + family},
        {"family with skin tones", "\U0001F469\U0001F3FD\u200D\U0001F91D\u200D\U0001F468\U0001F3FF!"},
        {"ZWJ not after a pictograph", "a\u200D\U0001F469"},
        {"combining accents", "e\u0301\u0302\u0303o\u0308\u0323"},
        {"CR LF", "a\r\n\r\nb\r\n"},
        {"CR LF split by a lone CR", "\r\r\n\n"},
        {"hangul jamo and syllables", "\u1100\u1161\u11A8\uAC00\u11A8\uD55C\u1100\u1100\u1161"},
        {"prepend and spacing marks", "\u0600\u0661x\u0915\u093F\u0903"},
        {"devanagari conjunct", "\u0915\u094D\u0937\u093F \u0915\u094D\u200D\u0937"},
        {"keycap and tag flag", "1\uFE0F\u20E3\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F"},
        {"controls", "a\tb\x01\u200B\u0301"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expectEndsAgreeWithForwardWalk(c.text);
    }
}

TEST(Graphemes, EndsCutInsideACharacterOrHoldingInvalidBytesMatchTheForwardWalk) {
    // Cut anywhere, even inside a character's bytes; stray and truncated sequences become
    // U+FFFD as in split().
    expectEndsAgreeWithForwardWalk("a\u00E9\U0001F44D\U0001F3FDb", true);
    expectEndsAgreeWithForwardWalk("a\xFF\x80\x80" "b\xE2\x82" "c\xF0\x9F", true);
}

// Random texts of the characters whose boundaries depend on what precedes them, beside ones
// that end every rule: the answer from any end must be the forward walk's.
TEST(Graphemes, LastCharactersOfRandomTrickyTextsMatchTheForwardWalk) {
    const std::vector<std::string> pieces = {
        "a", " ", "\r", "\n", "\u0301", "\u200D", "\U0001F1E9", "\U0001F1EA", "\U0001F469", "\U0001F3FD",
        "\u2764", "\uFE0F", "\u1100", "\u1161", "\u11A8", "\uAC00", "\u0600", "\u0903", "\u0915", "\u094D",
        "\U000E0067", "\x01"};
    std::mt19937 random(20261217);
    std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
    std::uniform_int_distribution<int> length(0, 14);
    for (int round = 0; round < 400; ++round) {
        std::string text;
        for (int n = length(random); n > 0; --n) text += pieces[piece(random)];
        SCOPED_TRACE(::testing::PrintToString(text));
        expectEndsAgreeWithForwardWalk(text);
        if (::testing::Test::HasFailure()) return;
    }
}

// The reader of a long text is asked for little more than the characters kept, however long
// the text; only where a character reaches far back is it asked for more.
TEST(Graphemes, LastCharactersOfALongTextReadOnlyItsEnd) {
    struct Case {
        const char* what;
        std::string head;  // many megabytes before the end
        std::string end;   // what holds the last characters, after a line feed
        std::size_t count;
        std::size_t mostBytesRead;
    };
    std::string words;
    for (int i = 0; i < 40; ++i) words += "mot\u00E9 \U0001F1E9\U0001F1EA e\u0301 ";
    std::string longCluster = "o";
    for (int i = 0; i < 3000; ++i) longCluster += "\u0301";
    std::string longFlagRun;  // 1001 indicators: 500 flags, then a lone one
    for (int i = 0; i < 1001; ++i) longFlagRun += "\U0001F1E9";
    const Case cases[] = {
        {"words", std::string(12'000'000, 'x'), words, 100, 4'096},
        {"a character of 3001 code points", std::string(4'000'000, 'x'), longCluster + "ab", 3, 64 * 1024},
        {"a run of 1001 flags", std::string(4'000'000, 'x'), longFlagRun, 2, 64 * 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = c.head + "\n" + c.end;
        std::size_t bytesRead = 0;
        int reads = 0;
        const auto answer = Graphemes::last(c.count, [&](std::size_t codePoints) -> std::optional<TextEnd> {
            ++reads;
            std::size_t start = text.size();
            for (std::size_t seen = 0; start > 0 && seen < codePoints;) {
                if ((static_cast<unsigned char>(text[--start]) & 0xC0) != 0x80) ++seen;
            }
            bytesRead += text.size() - start;
            return TextEnd{text.substr(start), start == 0};
        });
        // What follows a line feed is split the same whatever precedes it.
        EXPECT_EQ(answer, lastByForwardWalk(c.end, c.count));
        EXPECT_LE(bytesRead, c.mostBytesRead) << reads << " reads";
        EXPECT_EQ(Graphemes::last(text, c.count), answer);
    }
}

TEST(Graphemes, LastCharactersOfAnUnreadableTextAreNone) {
    int reads = 0;
    EXPECT_EQ(Graphemes::last(5, [&](std::size_t) -> std::optional<TextEnd> {
                  ++reads;
                  return std::nullopt;
              }),
              std::nullopt);
    EXPECT_EQ(reads, 1);
}

}  // namespace
