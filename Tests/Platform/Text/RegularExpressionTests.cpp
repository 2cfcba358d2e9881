/*
 * Exercises a regular expression type that matches over UTF-16 and reports ranges as a start and a
 * length in code units. UTF-8 test text goes through u16 first where a range or a UTF-16 overload
 * is checked. A pattern is compiled either by the constructor, which throws on a malformed one, or
 * by compile, which answers with nothing. Options, replacement and escaping are driven by tables
 * of inputs, and replacement has to give the same text through its UTF-8 and UTF-16 overloads. The
 * last test shares one compiled pattern between threads.
 */
#include <gtest/gtest.h>

#include <thread>

#include "Platform/Text/RegularExpression.hpp"
#include "Platform/Text/Utf16.hpp"

namespace {

using text::Range;
using text::RegexOptions;
using text::RegularExpression;

std::u16string u16(std::string_view utf8) { return text::toUtf16(utf8); }

TEST(RegularExpression, ReportsRangesInUtf16CodeUnits) {
    // The emoji takes two UTF-16 units and "é" one, so "cat" starts at unit 4.
    const std::u16string input = u16("😀é cat");
    RegularExpression expression("c(a)t");
    auto match = expression.firstMatch(input);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->range(), (Range{4, 3}));
    // The second number is a length, not an end: group 1 is the "a" at unit 5, one unit long.
    EXPECT_EQ(match->range(1), (Range{5, 1}));
    // The count includes the whole match as range 0, so a pattern with one group gives two.
    EXPECT_EQ(match->numberOfRanges(), 2u);
    EXPECT_EQ(text::substring(input, match->range()), u"cat");
}

TEST(RegularExpression, GroupThatTookNoPartHasNoRange) {
    RegularExpression expression("(a)|(b)");
    auto match = expression.firstMatch(u"b");
    ASSERT_TRUE(match);
    EXPECT_FALSE(match->range(1));
    EXPECT_EQ(match->range(2), (Range{0, 1}));
    // The pattern has two groups; an index past them gives no range, just like a group that took
    // no part.
    EXPECT_FALSE(match->range(7));
}

TEST(RegularExpression, FindsNonOverlappingMatchesLeftToRight) {
    RegularExpression expression("aa");
    // The search resumes where the last match ended: matches at 0 and 2, then a single "a" left at
    // 4, so two matches and not four overlapping ones.
    auto matches = expression.matches(u"aaaaa");
    ASSERT_EQ(matches.size(), 2u);
    EXPECT_EQ(matches[0].range(), (Range{0, 2}));
    EXPECT_EQ(matches[1].range(), (Range{2, 2}));
    EXPECT_EQ(expression.numberOfMatches(u"aaaaa"), 2u);
    EXPECT_EQ(expression.numberOfMatches(u""), 0u);
    EXPECT_FALSE(expression.firstMatch(u"a"));
}

TEST(RegularExpression, EnumerationStopsWhenAsked) {
    RegularExpression expression("\\d");
    std::vector<Range> seen;
    expression.enumerateMatches(u"1a2b3", [&](const text::RegexMatch& match) {
        seen.push_back(match.range());
        // Returning false ends the walk. The digit at 0 makes the size 1 and goes on, the one at 2
        // makes it 2 and stops, so the "3" at 4 is not visited.
        return seen.size() < 2;
    });
    EXPECT_EQ(seen, (std::vector<Range>{{0, 1}, {2, 1}}));
}

struct OptionCase {
    const char* pattern;
    RegexOptions options;
    const char* input;
    // Whether the pattern is found anywhere in the input; it need not cover all of it.
    bool matches;
};

TEST(RegularExpression, HonoursItsOptions) {
    // A pattern listed both with and without an option ties the changed result to that option
    // alone. The "umbrella" row shows that ignoring case leaves \b in force, and "straße" against
    // "STRASSE" needs full case folding, where one ß equals two letters.
    const OptionCase cases[] = {
        {"\\bum\\b", RegexOptions::none, "UM yes", false},
        {"\\bum\\b", RegexOptions::caseInsensitive, "UM yes", true},
        {"\\bum\\b", RegexOptions::caseInsensitive, "umbrella", false},
        {"été", RegexOptions::caseInsensitive, "ÉTÉ", true},
        {"σοφία", RegexOptions::caseInsensitive, "ΣΟΦΊΑ", true},
        {"straße", RegexOptions::caseInsensitive, "STRASSE", true},
        {"^b", RegexOptions::none, "a\nb", false},
        {"^b", RegexOptions::anchorsMatchLines, "a\nb", true},
        {"a.b", RegexOptions::none, "a\nb", false},
        {"a.b", RegexOptions::dotMatchesLineSeparators, "a\nb", true},
        {"a b # a comment", RegexOptions::allowCommentsAndWhitespace, "ab", true},
        {"a b", RegexOptions::none, "ab", false},
        // \w and \b work on Unicode letters, not ASCII only.
        {"\\bwörter\\b", RegexOptions::none, "die wörter hier", true},
        {"\\w+", RegexOptions::none, "日本", true},
    };
    for (const auto& c : cases) {
        RegularExpression expression(c.pattern, c.options);
        EXPECT_EQ(expression.firstMatch(u16(c.input)).has_value(), c.matches) << c.pattern << " on " << c.input;
        EXPECT_EQ(expression.options(), c.options);
    }
}

TEST(RegularExpression, InvalidPatternThrowsOrAnswersNothing) {
    // Each pattern breaks a different rule: an unclosed group, repeat bounds in the wrong order, a
    // reversed character range, a backslash with nothing after it, and a quantifier with nothing
    // to repeat.
    for (const char* pattern : {"(", "a{2,1}", "[z-a]", "\\", "*"}) {
        EXPECT_FALSE(RegularExpression::compile(pattern)) << pattern;
        try {
            RegularExpression expression(pattern);
            // Reached only when the constructor did not throw; without it a wrongly accepted
            // pattern would pass unnoticed.
            ADD_FAILURE() << "compiled: " << pattern;
        } catch (const text::RegexError& error) {
            EXPECT_EQ(error.pattern(), pattern);
            EXPECT_FALSE(error.reason().empty());
            EXPECT_NE(std::string(error.what()).find(pattern), std::string::npos);
        }
    }
    EXPECT_TRUE(RegularExpression::compile("(a)(b)"));
    // (?:c) groups without capturing, so three pairs of parentheses count as two groups.
    EXPECT_EQ(RegularExpression::compile("(a)(b)(?:c)")->numberOfCaptureGroups(), 2u);
}

struct ReplaceCase {
    const char* pattern;
    const char* input;
    const char* templateText;
    const char* expected;
};

TEST(RegularExpression, ReplacesAllMatchesThroughTemplates) {
    // A second digit joins the group number only if such a group exists. With eleven groups
    // "$10$11$1" reads as j, k and a; with two groups "$12" is group 1 followed by a plain "2". In
    // the "x*" row the expression matches emptily at 0, 1, 2 and 3, the end included, hence four
    // dashes around three letters.
    const ReplaceCase cases[] = {
        {"(\\w+)@(\\w+)", "ann@home bob@work", "$2:$1", "home:ann work:bob"},
        {"\\d+", "a1b22c", "<$0>", "a<1>b<22>c"},
        {"\\d+", "a1b22c", "", "abc"},
        {"(x)", "x", "\\$1", "$1"},          // an escaped dollar is a dollar
        {"(x)", "x", "\\\\$1", "\\x"},       // an escaped backslash, then the group
        {"(x)", "x", "\\q", "q"},            // any escaped character is itself
        {"(x)", "x", "a\\", "a"},            // a lone backslash at the end is dropped
        {"(x)", "x", "$ and $a", "$ and $a"},  // a dollar without digits is plain
        {"x", "x", "[$5]", "[]"},            // a group the expression lacks gives nothing
        {"(a)(b)", "ab", "$12", "a2"},       // with two groups one digit names the group
        {"(a)|(b)", "b", "[$1]", "[]"},      // a group that took no part gives nothing
        {"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)", "abcdefghijk", "$10$11$1", "jka"},
        {"x*", "abc", "-", "-a-b-c-"},       // empty matches advance by one character
        {"^", "abc", "> ", "> abc"},
        {"é", "😀é😀", "e", "😀e😀"},
        {"nothing", "text stays", "x", "text stays"},
    };
    for (const auto& c : cases) {
        RegularExpression expression(c.pattern);
        EXPECT_EQ(expression.replacingMatches(std::string_view(c.input), std::string_view(c.templateText)), c.expected)
            << c.pattern << " / " << c.templateText;
        // The string made by u16 lives until the end of the full expression, so the view on it
        // stays valid during the call.
        EXPECT_EQ(text::toUtf8(expression.replacingMatches(std::u16string_view(u16(c.input)),
                                                           text::ReplacementTemplate(std::string_view(c.templateText)))),
                  c.expected);
    }
}

TEST(RegularExpression, EscapedPatternMatchesTheLiteralOnly) {
    const char* literals[] = {"a.b",  "C:\\temp", "$5",   "(x)",     "[a-z]", "a+b?c*",   "I mean", "{3}",
                              "^$|/", "#tag",     "a-b",  "x&&y~z",  "é.ü",   "😀+",      "tab\there", "line\nbreak"};
    for (const char* literal : literals) {
        for (RegexOptions options : {RegexOptions::none, RegexOptions::allowCommentsAndWhitespace,
                                     RegexOptions::caseInsensitive}) {
            const std::string pattern = RegularExpression::escapedPattern(std::string_view(literal));
            RegularExpression expression(pattern, options);
            const std::u16string haystack = u16(std::string("<") + literal + ">");
            auto matches = expression.matches(haystack);
            ASSERT_EQ(matches.size(), 1u) << literal;
            // The brackets put the literal at unit 1 and add two units to the size. For "😀+" the
            // haystack has 5 units, so the match must be 3 long.
            EXPECT_EQ(matches[0].range(), (Range{1, haystack.size() - 2})) << literal;
            EXPECT_EQ(RegularExpression::escapedPattern(u16(literal)), u16(pattern));
        }
    }
    RegularExpression dot(RegularExpression::escapedPattern(std::string_view("a.b")));
    EXPECT_FALSE(dot.firstMatch(u"axb"));
}

TEST(RegularExpression, EscapedTemplateInsertsTheLiteral) {
    RegularExpression expression("(word)");
    // Unescaped, "cost: $0.99" would insert "cost: word.99", and "$5" would give nothing because
    // the expression has one group.
    for (const char* literal : {"$5", "C:\\temp", "\\$1", "cost: $0.99", "plain", "end\\"}) {
        const std::string escaped = RegularExpression::escapedTemplate(std::string_view(literal));
        EXPECT_EQ(expression.replacingMatches(std::string_view("a word here"), std::string_view(escaped)),
                  std::string("a ") + literal + " here");
    }
}

TEST(RegularExpression, CopiesShareOneCompiledFormAcrossThreads) {
    const RegularExpression original("\\b(\\w)(\\w*)\\b", RegexOptions::caseInsensitive);
    const RegularExpression copy = original;
    // Comparing addresses rather than text shows that both objects refer to one stored pattern;
    // equal but separate copies would fail here.
    EXPECT_EQ(&copy.pattern(), &original.pattern());

    const std::u16string input = u16("one two three four five six seven eight nine ten");
    // Computed before any thread starts, as the value to compare with. The template moves the
    // first letter of each word to its end: "one" becomes "neo".
    const std::u16string expected = original.replacingMatches(input, u"$2$1");
    std::vector<std::u16string> results(4);
    {
        std::vector<std::jthread> threads;
        for (std::size_t t = 0; t < results.size(); ++t)
            threads.emplace_back([&, t] {
                // Each thread assigns only its own element and the vector keeps its size, so no
                // lock is needed.
                for (int i = 0; i < 200; ++i) results[t] = copy.replacingMatches(input, u"$2$1");
            });
    }
    for (const auto& result : results) EXPECT_EQ(result, expected);
    // Spelled out because the loop above would also pass if every call gave the same wrong text.
    EXPECT_EQ(text::toUtf8(expected), "neo wot hreet ourf ivef ixs evens ighte inen ent");
}

}  // namespace
