/*
 * Checks the stage that turns spoken punctuation commands into symbols and tidies spaces, line
 * breaks and capitals around them. The first two tests run tables of input and expected text
 * through a default inserter: one table is about commands, the other holds text without them, so
 * that capitalising and trimming show on their own. The last test pins the default command table
 * and then swaps in a custom one.
 */
#include <gtest/gtest.h>

#include "Quillora/Processing/PunctuationInserter.hpp"

namespace {

using quillora::ProcessingContext;
using quillora::PunctuationInserter;

struct PunctuationCase {
    const char* input;
    const char* expected;
};

TEST(PunctuationInserter, TurnsSpokenCommandsIntoSymbols) {
    // A mark takes away the space before it, and an opening quote or parenthesis also the one
    // after: "she said open quote yes close quote" ends as said"yes" with nothing between.
    const PunctuationCase cases[] = {
        {"what is it question mark", "What is it?"},
        {"hello period how are you", "Hello. How are you"},
        {"hello full stop bye", "Hello. Bye"},
        {"hello comma world", "Hello, world"},
        {"wow exclamation point", "Wow!"},
        {"wow exclamation mark really", "Wow! Really"},
        {"items colon apples semicolon pears period", "Items: apples; pears."},
        {"hello new line world", "Hello\nWorld"},
        {"hello new paragraph world", "Hello\n\nWorld"},
        {"hello period new line world", "Hello. World"},  // the line feed after a sentence mark becomes a space
        {"open quote hi close quote", "\"hi\""},          // the line starts with the quote, so "hi" stays lowercase
        {"she said open quote yes close quote", "She said\"yes\""},
        {"call me open paren maybe close paren", "Call me(maybe)"},
        {"end PERIOD", "End."},
        {"the periodic table", "The periodic table"},
        {"a comma  comma b", "A, , b"},
        {"", ""},
    };
    const PunctuationInserter inserter;
    for (const auto& c : cases) EXPECT_EQ(inserter.process(c.input, ProcessingContext{}), c.expected) << c.input;
}

TEST(PunctuationInserter, CapitalisesTextSentencesAndLines) {
    // The capital may be longer than the letter it replaces: "ß" grows to "SS". A digit at the
    // start uses up the capital, so "1st" keeps its small s.
    const PunctuationCase cases[] = {
        {"done. next one! and? this", "Done. Next one! And? This"},
        {"one.\n\ntwo", "One. Two"},
        {"first\nsecond\n\nthird", "First\nSecond\n\nThird"},
        {"ßtraße", "SStraße"},
        {"e\u0301cole", "E\u0301cole"},
        {"1st place. ok", "1st place. Ok"},
        {"version 2.5 is out", "Version 2.5 is out"},  // no whitespace after the dot
        {"a. ßb", "A. SSb"},
        {"Already fine.", "Already fine."},
        {"padded\t \t", "Padded"},
        {"\nstarts with a line", "\nStarts with a line"},  // line breaks at the ends stay
    };
    const PunctuationInserter inserter;
    for (const auto& c : cases) EXPECT_EQ(inserter.process(c.input, ProcessingContext{}), c.expected) << c.input;
}

TEST(PunctuationInserter, HasFourteenCommandsAndSpacesOnlyAfterSentenceMarks) {
    const auto& commands = PunctuationInserter::defaultPunctuationCommands();
    ASSERT_EQ(commands.size(), 14u);
    EXPECT_EQ(commands[0].pattern, "\\bperiod\\b");
    EXPECT_EQ(commands[9].replacement, "\n\n");
    EXPECT_EQ(commands[13].pattern, "\\bclose paren\\b");

    // A custom table: the space follows "." but not "-", and a broken pattern is skipped.
    const PunctuationInserter custom({{"\\bdot\\b", "."}, {"(", "?"}, {"\\bdash\\b", "-"}});
    // The custom table replaces the default one, so "question mark" stays as words.
    EXPECT_EQ(custom.process("a dot b dash c question mark", ProcessingContext{}), "A. B-c question mark");
    EXPECT_EQ(custom.processingSwitch(), quillora::ProcessingSwitch::autoPunctuation);
}

}  // namespace
