// The length handed to the accessibility service's insert call, and where the caret goes
// after the inserted text, in the counting of the program that owns the field.

#include "Platform/Desktop/TextCounting.hpp"

#include <gtest/gtest.h>

namespace desktop {
namespace {

TEST(TextCountingTest, QtCountsInUtf16UnitsEveryOtherToolkitAsTheServiceDoes) {
    EXPECT_EQ(textCountingOf("Qt"), TextCounting::utf16Units);
    for (const char* toolkit : {"GTK", "gtk", "GAIL", "Gecko", "VCL", "Chromium", "qt", ""}) {
        EXPECT_EQ(textCountingOf(toolkit), TextCounting::service) << toolkit;
    }
}

TEST(TextCountingTest, InsertLengthAndCaretStepCoverTheWholeTextInTheProgramsUnits) {
    struct Case {
        const char* text;
        int bytes;       // the service's insert length
        int codePoints;  // the service's offsets
        int utf16Units;  // Qt's length and offsets
    };
    const Case cases[] = {
        {"", 0, 0, 0},
        {"send it by 5 pm.", 16, 16, 16},
        {"caf\u00E9", 5, 4, 4},
        {"e\u0301", 3, 2, 2},                           // a combining accent is a code point of its own
        {"\u65E5\u672C\u8A9E", 9, 3, 3},                // three characters of three bytes
        {"\U0001F600x", 5, 2, 3},                       // an emoji outside the basic plane is two units
        {"\U0001F1E9\U0001F1EA", 8, 2, 4},              // a flag: two regional indicators
        {"\U0001F44D\U0001F3FD done", 13, 7, 9},        // an emoji with its skin tone
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(insertLength(c.text, TextCounting::service), c.bytes);
        EXPECT_EQ(offsetLength(c.text, TextCounting::service), c.codePoints);
        EXPECT_EQ(insertLength(c.text, TextCounting::utf16Units), c.utf16Units);
        EXPECT_EQ(offsetLength(c.text, TextCounting::utf16Units), c.utf16Units);
    }
}

}  // namespace
}  // namespace desktop
