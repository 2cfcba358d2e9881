/*
 * Holds the single scan over many phrases to the result of replacing them one after another. The
 * helpers build both sides from the same entries: wholeWordExpressions supplies the expressions
 * for the alternation, and passByPass computes the expected text. The tests also check when one
 * scan is allowed, which entries are left out, and what the cache reuses.
 */
#include <gtest/gtest.h>

#include "Platform/Text/Utf16.hpp"
#include "Quillora/Processing/DictionaryProcessor.hpp"
#include "Quillora/Processing/LiteralAlternation.hpp"

namespace {

using quillora::LiteralAlternation;
using Entries = std::vector<LiteralAlternation::Entry>;

// Gives one slot per entry in the same order, so an expression and its entry share an index; an
// expression that does not compile leaves an empty slot.
std::vector<std::optional<text::RegularExpression>> wholeWordExpressions(const Entries& entries) {
    std::vector<std::optional<text::RegularExpression>> expressions;
    for (const auto& entry : entries)
        expressions.push_back(text::RegularExpression::compile(quillora::DictionaryProcessor::expressionFor(entry.first),
                                                               text::RegexOptions::caseInsensitive));
    return expressions;
}

// The replacement passes one by one, in order: what the single scan must equal.
std::string passByPass(const Entries& entries, const std::string& input) {
    std::u16string current = text::toUtf16(input);
    for (const auto& entry : entries) {
        if (entry.first.empty()) continue;
        const auto expression = text::RegularExpression::compile(
            quillora::DictionaryProcessor::expressionFor(entry.first), text::RegexOptions::caseInsensitive);
        // Each pass reads the output of the one before, so a later phrase can match text that an
        // earlier one wrote. The literal template keeps "$1" in a written form from being read as
        // a group reference.
        current = expression->replacingMatches(current, text::ReplacementTemplate::literal(std::string_view(entry.second)));
    }
    return text::toUtf8(current);
}

// "project 1" also begins "project 12", but there is no word boundary between the two digits, so
// just one of them can match. The written forms have a hyphen where the phrases have a space, so
// "Project-1 ($1)" gives a later pass nothing to replace.
Entries numberedProjects() {
    Entries entries;
    for (int i = 0; i < 200; ++i)
        entries.push_back({"project " + std::to_string(i), "Project-" + std::to_string(i) + " ($" + std::to_string(i) + ")"});
    return entries;
}

TEST(LiteralAlternation, ScansOnceOnlyWhenNoPassCanAffectAnother) {
    const std::string text =
        "Project 1 and project 12, project 199 then new york city near york; c plus plus straße NYC n.y. "
        "a b c d sig signal $5 and 5 dollars, project 1x";
    // The flag says whether one scan may stand in for the passes. With "new york" to "NYC" and
    // then "nyc" to "New York City", the passes turn "new york" into "New York City", while one
    // scan would stop at "NYC". With the entry for "york" placed before "nyc", its pass is already
    // over when "New York City" is written, so one scan is enough.
    const struct {
        const char* name;
        Entries entries;
        bool once;
    } cases[] = {
        {"numbered phrases, one the start of another before a digit", numberedProjects(), true},
        {"letters shared inside words only", {{"c plus plus", "C++"}, {"straße", "Strasse"}, {"sig", "S"}}, true},
        {"a phrase inside another at a word boundary", {{"new york city", "NYC"}, {"york", "Yorkshire"}}, false},
        {"the end of one the start of another", {{"a b c", "x"}, {"c d", "y"}}, false},
        {"the same phrase twice, in another case", {{"york", "A"}, {"YORK", "B"}}, false},
        {"a written form holding a later phrase", {{"new york", "NYC"}, {"nyc", "New York City"}}, false},
        {"a written form ending with the start of a later phrase", {{"sig", "see new"}, {"new york", "NY"}}, false},
        {"a later written form may hold an earlier phrase", {{"york", "Y"}, {"nyc", "New York City"}}, true},
        {"a written form that a later phrase starts with", {{"sig", "new"}, {"new york", "NY"}}, false},
        {"a written form inside a later phrase only within a word", {{"sig", "ork"}, {"new york", "NY"}}, true},
        {"a phrase that does not end with a word character", {{"n.y.", "NY"}, {"york", "Y"}}, false},
        {"a phrase that does not start with a word character", {{"$5", "five dollars"}}, false},
        {"an empty written form joins its neighbours", {{"york", ""}, {"near city", "x"}}, false},
        {"a folded letter meeting another phrase", {{"strasse", "S"}, {"straße", "T"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const LiteralAlternation alternation(c.entries, wholeWordExpressions(c.entries));
        EXPECT_EQ(alternation.scansOnce(), c.once);
        // Checked for both values of the flag: apply must equal the passes even where a single
        // scan is ruled out.
        EXPECT_EQ(text::toUtf8(alternation.apply(text::toUtf16(text))), passByPass(c.entries, text));
    }
}

TEST(LiteralAlternation, CharacterFoldingToSeveralLettersMatchesAsInThePasses) {
    // The phrases part between two alternatives inside the letters that one character of the
    // text folds to: the passes still replace it, and so must the scan.
    const struct {
        const char* name;
        Entries entries;
        const char* text;
    } cases[] = {
        {"sharp s against ss", {{"mass", "MASS"}, {"mast", "MAST"}}, "the Maß and the mast"},
        {"capital sharp s against ss", {{"mass", "MASS"}, {"mast", "MAST"}}, "THE MAẞ"},
        {"fi ligature against fi", {{"fi", "FI"}, {"fa", "FA"}}, "ﬁ and fa"},
        {"st ligature against st", {{"stop", "STOP"}, {"sun", "SUN"}}, "ﬆop"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const LiteralAlternation alternation(c.entries, wholeWordExpressions(c.entries));
        // Makes sure the comparison below exercises the single scan. In "Maß" the last character
        // folds to "ss", which covers the third and fourth letters of "mass", while "mass" and
        // "mast" part at the fourth, in the middle of that character.
        EXPECT_TRUE(alternation.scansOnce());
        const std::string expected = passByPass(c.entries, c.text);
        // Without this, a row in which neither side replaced anything would pass.
        EXPECT_NE(expected, c.text);
        EXPECT_EQ(text::toUtf8(alternation.apply(text::toUtf16(c.text))), expected);
    }
}

TEST(LiteralAlternation, EmptyPhrasesAndExpressionsThatDidNotCompileTakeNoPart) {
    const Entries entries = {{"", "never"}, {"york", "Y"}, {"near", "N"}};
    auto expressions = wholeWordExpressions(entries);
    // Stands for a phrase whose expression failed to compile; its entry stays in the list, so the
    // indexes still line up.
    expressions[2].reset();
    const LiteralAlternation alternation(entries, expressions);
    EXPECT_TRUE(alternation.scansOnce());
    // "near" is left as it is for want of an expression, while "York" still matches "york"
    // regardless of case.
    EXPECT_EQ(text::toUtf8(alternation.apply(u"near York")), "near Y");
    const LiteralAlternation none({{"", "never"}}, wholeWordExpressions({{"", "never"}}));
    EXPECT_EQ(text::toUtf8(none.apply(u"near York")), "near York");
}

TEST(LiteralAlternationCache, MakesTheAlternationAgainOnlyWhenTheEntriesChange) {
    quillora::LiteralAlternationCache cache;
    int compiled = 0;
    // Called with a phrase the cache has no expression for, so the counter shows how many phrases
    // were compiled.
    const auto build = [&](const std::string& key) {
        ++compiled;
        return text::RegularExpression::compile(quillora::DictionaryProcessor::expressionFor(key),
                                                text::RegexOptions::caseInsensitive);
    };
    const Entries first = {{"york", "Y"}, {"near", "N"}};
    const auto a = cache.alternation(first, build);
    // Equal entries give back the same alternation, and the count stays at one compilation for
    // each of the two phrases.
    EXPECT_EQ(cache.alternation(first, build), a);
    EXPECT_EQ(compiled, 2);
    // A changed written form makes a new alternation, but no phrase is compiled again.
    const auto b = cache.alternation({{"york", "Yorkshire"}, {"near", "N"}}, build);
    EXPECT_NE(b, a);
    EXPECT_EQ(compiled, 2);
    // The reused expressions must be paired with the new written form: "york" now gives
    // "Yorkshire", not "Y".
    EXPECT_EQ(text::toUtf8(b->apply(u"near york")), "N Yorkshire");
}

}  // namespace
