/*
 * Runs tables of markup content through SayAsInterpreter::interpret and compares the spoken words
 * with the expected text. Rows go through check, which walks a table and labels failures with the
 * row, while ordinal words are tested by calling ordinalWord directly. The rows share no state, so
 * a new one can go anywhere in its table. Input that cannot be read for its kind is expected back
 * as text instead of an error, and many rows pin down that fallback.
 */
#include <gtest/gtest.h>

#include "Sonvale/TTS/SSML/SayAsInterpreter.hpp"

namespace {

using sonvale::SayAsInterpreter;

// Rows are filled by position: kind, content, format, expected. The interpreter takes the content
// before the kind, so the order here is not the order of the call in check.
struct Case {
    const char* kind;
    const char* content;
    // Written as {} in a row, this is an absent format, which differs from a format that is
    // present but unknown, such as "iso" in the dates.
    std::optional<std::string> format;
    const char* expected;
};

void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        // Every row fails on the same source line, so the trace is what tells which kind and
        // content went wrong. EXPECT_EQ does not stop the loop, and later rows still run.
        SCOPED_TRACE(std::string(c.kind) + " / " + c.content);
        EXPECT_EQ(SayAsInterpreter::interpret(c.content, c.kind, c.format), c.expected);
    }
}

// The kind is matched after trimming and without regard to case. Characters are joined with one
// blank, and a blank in the content counts as a character itself: "a b" becomes a, blank, b and so
// has three blanks between the letters.
TEST(SayAsInterpreter, DispatchesOnTheKindIgnoringCaseAndBlanks) {
    check({
        {" Cardinal ", "42", {}, "forty-two"},
        {"NUMBER", "7", {}, "seven"},
        {"currency", "  $5 ", {}, "  $5 "},  // unknown kinds keep the content, blanks included
        {"characters", "ABC", {}, "A B C"},
        {"spell-out", "a b", {}, "a   b"},
        {"characters", "", {}, ""},
    });
}

// The limits of a signed 64-bit integer matter here: the lowest value must be read although its
// magnitude has no positive counterpart, and twenty nines overflow and come back as written. One
// point starts decimals read digit by digit, while the two points in "1.234.567" group thousands.
// A hyphen inside a cardinal makes it unreadable, but digits and telephone skip it.
TEST(SayAsInterpreter, ReadsNumbers) {
    check({
        {"cardinal", "1,234", {}, "one thousand two hundred thirty-four"},
        {"cardinal", "-3", {}, "minus three"},
        {"cardinal", "1000000000000000000", {}, "one quintillion"},
        {"cardinal", "-9223372036854775808", {},
         "minus nine quintillion two hundred twenty-three quadrillion three hundred seventy-two trillion thirty-six "
         "billion eight hundred fifty-four million seven hundred seventy-five thousand eight hundred eight"},
        {"cardinal", "99999999999999999999", {}, "99999999999999999999"},
        {"cardinal", "abc", {}, "abc"},
        {"cardinal", "1-2", {}, "1-2"},
        // A point is a decimal point, not a digit-group separator.
        {"cardinal", "12.5", {}, "twelve point five"},
        {"cardinal", "0.25", {}, "zero point two five"},
        {"cardinal", "1.234.567", {}, "one million two hundred thirty-four thousand five hundred sixty-seven"},
        {"ordinal", "21st", {}, "twenty-first"},
        {"ordinal", "3", {}, "third"},
        {"ordinal", "abc", {}, "abc"},
        {"digits", "123", {}, "one two three"},
        {"digits", "4-5", {}, "four five"},
        {"telephone", "(555) 123-4567", {}, "five five five one two three four five six seven"},
    });
}

// The fallback for these kinds is trimmed, so " x " gives "x", unlike an unknown kind, which keeps
// its blanks.
TEST(SayAsInterpreter, DigitsAndTelephoneWithoutDigitsKeepTheText) {
    check({
        {"digits", "abc", {}, "abc"},
        {"telephone", "call me", {}, "call me"},
        {"digits", " x ", {}, "x"},
    });
}

// Only the last word turns into an ordinal: 21 keeps "twenty" and changes "one" to "first".
// Endings of 11 to 13 are covered above one hundred too, since 111 must end in "eleventh" and not
// in "first".
TEST(SayAsInterpreter, WritesOrdinalWords) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {1, "first"},          {11, "eleventh"},   {12, "twelfth"},      {13, "thirteenth"},
        {20, "twentieth"},     {21, "twenty-first"}, {23, "twenty-third"}, {24, "twenty-fourth"},
        {25, "twenty-fifth"},  {28, "twenty-eighth"}, {29, "twenty-ninth"}, {100, "one hundredth"},
        {0, "zeroth"},         {102, "one hundred second"}, {111, "one hundred eleventh"},
        {112, "one hundred twelfth"}, {113, "one hundred thirteenth"},
        {1000, "one thousandth"}, {1000000, "one millionth"}, {1000000000000000000, "one quintillionth"},
        {2000000000000000021, "two quintillion twenty-first"},
    };
    for (const auto& [n, words] : cases) {
        SCOPED_TRACE(n);
        EXPECT_EQ(SayAsInterpreter::ordinalWord(n), words);
    }
}

// The format gives both the order of the parts and the order in which they are spoken. Without a
// format, or with an unknown one, month, day, year applies, so 13/2/2024 has no valid month and
// stays as it is, and "1/2" lacks a part. Years are read in pairs, 1984 as 19 and 84, with "oh"
// before a single digit, but 2005 is read as a thousand and a rest.
TEST(SayAsInterpreter, ReadsDates) {
    check({
        {"date", "12/25/2024", {}, "December twenty-fifth twenty twenty-four"},
        {"date", "25.12.2024", "dmy", "twenty-fifth December twenty twenty-four"},
        {"date", "2024-01-15", "ymd", "twenty twenty-four January fifteenth"},
        {"date", "1/2/2024", "MDY", "January second twenty twenty-four"},
        {"date", "1/2/2024", "iso", "January second twenty twenty-four"},
        {"date", "1/2/24", "mdy", "January second twenty-four"},
        {"date", "13/2/2024", {}, "13/2/2024"},
        {"date", "1/2", {}, "1/2"},
        {"date", "3/4", "md", "March fourth"},
        {"date", "no digits", {}, "no digits"},
        {"date", "2000", "y", "two thousand"},
        {"date", "2010", "y", "twenty ten"},
        {"date", "2100", "y", "twenty-one hundred"},
        {"date", "1900", "y", "nineteen hundred"},
        {"date", "1905", "y", "nineteen oh five"},
        {"date", "1984", "y", "nineteen eighty-four"},
        {"date", "2005", "y", "two thousand five"},
        // Whole thousands are said as thousands.
        {"date", "1000", "y", "one thousand"},
        {"date", "3000", "y", "three thousand"},
    });
}

// Clock times drop the seconds, say "oh" before minutes below ten and "o'clock" for zero minutes.
// Durations choose singular or plural by the number, and in "1:2'" the part before the colon is
// not spoken.
TEST(SayAsInterpreter, ReadsTimesAndDurations) {
    check({
        {"time", "14:30", {}, "fourteen thirty"},
        {"time", "9:05", {}, "nine oh five"},
        {"time", "12:00", {}, "twelve o'clock"},
        {"time", "10:30:45", {}, "ten thirty"},
        {"time", "9:30 pm", {}, "9:30 pm"},
        {"time", "1'30\"", {}, "one minute thirty seconds"},
        {"time", "2'", {}, "two minutes"},
        {"time", "1\"", {}, "one second"},
        {"time", "1:2'", {}, "two minutes"},  // an apostrophe makes it a duration
        {"time", "noon", {}, "noon"},
    });
}

// Denominators are ordinals except 2 and 4, which are halves and quarters. A numerator other than
// one takes the plural, zero included. A zero denominator or a numerator that is no number leaves
// the text unchanged.
TEST(SayAsInterpreter, ReadsFractions) {
    check({
        {"fraction", "1 1/2", {}, "one and one half"},
        {"fraction", "1+1/2", {}, "one and one half"},
        {"fraction", "3/8", {}, "three eighths"},
        {"fraction", "1/3", {}, "one third"},
        {"fraction", "2/3", {}, "two thirds"},
        {"fraction", "1/100", {}, "one one hundredth"},
        {"fraction", "0/4", {}, "zero quarters"},
        {"fraction", "3/2", {}, "three halves"},
        {"fraction", "1/1", {}, "one first"},
        {"fraction", "1/0", {}, "1/0"},
        {"fraction", "x/4", {}, "x/4"},
    });
}

}  // namespace
