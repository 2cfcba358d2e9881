/*
 * Checks how replacement text becomes output. A literal template goes in as written, escaped text
 * must come back unchanged after parsing, and an expansion can be added to a string that already
 * has content. The matches come from RegularExpression, and expanding takes the match together
 * with its input.
 */
#include <gtest/gtest.h>

#include "Platform/Text/RegularExpression.hpp"
#include "Platform/Text/ReplacementTemplate.hpp"
#include "Platform/Text/Utf16.hpp"

namespace {

using text::ReplacementTemplate;

TEST(ReplacementTemplate, LiteralTemplateIgnoresDollarsAndBackslashes) {
    text::RegularExpression expression("(gpt)", text::RegexOptions::caseInsensitive);
    // Parsed as a template, "$0 and \\1" would give "GPT and 1" instead of itself.
    for (const char* written : {"$5", "C:\\temp", "$0 and \\1", "\\", "$"}) {
        const auto replacement = ReplacementTemplate::literal(std::string_view(written));
        EXPECT_EQ(text::toUtf8(expression.replacingMatches(std::u16string_view(u"use GPT now"), replacement)),
                  std::string("use ") + written + " now");
    }
    // An empty literal is valid and deletes the match.
    EXPECT_EQ(expression.replacingMatches(std::u16string_view(u"gpt"), ReplacementTemplate::literal(std::u16string_view())),
              u"");
}

TEST(ReplacementTemplate, EscapingRoundTripsThroughParsing) {
    text::RegularExpression expression("x");
    for (const char* literal : {"$1\\2", "100$", "\\\\", "naïve $€", ""}) {
        const ReplacementTemplate parsed{std::string_view(ReplacementTemplate::escaped(std::string_view(literal)))};
        const auto match = expression.firstMatch(u"x");
        ASSERT_TRUE(match);
        // The pattern has no groups, so a "$1" left unescaped would expand to nothing and differ
        // from the literal.
        EXPECT_EQ(text::toUtf8(parsed.expansion(*match, u"x")), literal);
        EXPECT_EQ(ReplacementTemplate::escaped(text::toUtf16(literal)),
                  text::toUtf16(ReplacementTemplate::escaped(std::string_view(literal))));
    }
}

TEST(ReplacementTemplate, AppendsExpansionAfterExistingOutput) {
    text::RegularExpression expression("(\\w+) (\\w+)");
    const std::u16string input = u"hello world";
    const auto match = expression.firstMatch(input);
    ASSERT_TRUE(match);
    std::u16string output = u">";
    ReplacementTemplate(std::u16string_view(u"$2, $1!")).appendExpansion(*match, input, output);
    EXPECT_EQ(output, u">world, hello!");
}

}  // namespace
