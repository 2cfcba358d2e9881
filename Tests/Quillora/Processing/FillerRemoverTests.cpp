/*
 * Runs the filler remover over pairs of input and expected text, then checks its pattern list. The
 * pairs cover both halves of the work: dropping matches of the patterns, and tidying the
 * whitespace this leaves behind.
 */
#include <gtest/gtest.h>

#include "Quillora/Processing/FillerRemover.hpp"

namespace {

using quillora::FillerRemover;
using quillora::ProcessingContext;

struct FillerCase {
    const char* input;
    const char* expected;
};

TEST(FillerRemover, RemovesFillerWordsAndTidiesWhitespace) {
    const FillerCase cases[] = {
        {"um I think uh it works", "I think it works"},
        {"it is likely", "it is likely"},  // whole words only
        {"umbrella and uhuru", "umbrella and uhuru"},
        {"So we went there", "we went there"},
        {"I said so.", "I said so."},  // "so" stays unless a word follows
        {"so-called experts", "so-called experts"},
        {"so\tso what", "what"},
        {"you know it was like great", "it was great"},
        {"I mean it basically literally works well", "it works"},
        {"UM HELLO Uh", "HELLO"},
        {"i mean yes", "yes"},
        {"well well well", ""},
        {"", ""},
        {"  spaced   out  ", "spaced out"},
        {"line one\n\nline two um", "line one line two"},  // runs with line breaks become one space
        {"one\ntwo", "one\ntwo"},                          // a single line break is not a run
        {"\t hello \t", "hello"},
        {"um, I think", ", I think"},
        {"über um alles", "über alles"},
    };
    // A remover built without arguments uses the default patterns, and this one serves all rows.
    const FillerRemover remover;
    for (const auto& c : cases) EXPECT_EQ(remover.process(c.input, ProcessingContext{}), c.expected) << c.input;
}

TEST(FillerRemover, KeepsItsPatternsInOrderAndSkipsOnesThatDoNotCompile) {
    EXPECT_EQ(FillerRemover().fillerPatterns(), FillerRemover::defaultFillerPatterns());
    // An assertion that ends the test on failure, so index 4 below stays within the list.
    ASSERT_EQ(FillerRemover::defaultFillerPatterns().size(), 9u);
    // The lookahead needs whitespace and a word character after "so" but does not consume them:
    // "so-called" and "so." stay.
    EXPECT_EQ(FillerRemover::defaultFillerPatterns()[4], "\\bso\\b(?=\\s+\\w)");

    // "(" is an unclosed group and fails to compile; the second pattern must still remove "erm",
    // and the parentheses in the text stay.
    const FillerRemover custom({"(", "\\berm\\b"});
    EXPECT_EQ(custom.process("erm hello (there)", ProcessingContext{}), "hello (there)");
    EXPECT_EQ(custom.processingSwitch(), quillora::ProcessingSwitch::fillerRemoval);
}

}  // namespace
