/*
 * Pins the exact text produced by shortest round-trip number formatting and by printf-style
 * formatting. Whole strings are compared, so a changed digit, a missing ".0" or a differently
 * padded exponent fails. The last test changes the numeric locale, which belongs to the whole
 * process, and sets it to "C" before it ends.
 */
#include <gtest/gtest.h>

#include <clocale>

#include "Sonvale/Shared/NumberFormat.hpp"

namespace {

TEST(NumberFormat, ShortestRoundTripDoubles) {
    struct Case {
        double value;
        const char* text;
    };
    // In these cases plain notation covers 0.0001 up to values below 1e16 and always shows a
    // decimal point; outside that range the exponent has a sign and at least two digits. So
    // 1234567890123456.0 stays plain, while 1e16 becomes "1e+16" and 1.5e-7 becomes "1.5e-07".
    // Negative zero keeps its sign.
    for (auto [value, text] : {Case{4.0, "4.0"}, Case{0.0, "0.0"}, Case{-2.5, "-2.5"}, Case{1e-05, "1e-05"},
                               Case{0.0001, "0.0001"}, Case{0.1, "0.1"}, Case{123456.75, "123456.75"},
                               Case{1e16, "1e+16"}, Case{1234567890123456.0, "1234567890123456.0"},
                               Case{1.5e-7, "1.5e-07"}, Case{-3.2e-07, "-3.2e-07"}, Case{-0.0, "-0.0"},
                               Case{100.0, "100.0"}, Case{0.001234, "0.001234"}, Case{1e-300, "1e-300"},
                               Case{-1.7976931348623157e308, "-1.7976931348623157e+308"},
                               Case{5e-324, "5e-324"}, Case{-1.0 / 0.0, "-inf"}}) {
        EXPECT_EQ(sonvale::shortestString(value), text) << value;
    }
}

// A float has to be formatted from float precision: widened to double first, 0.1f would need
// 0.10000000149011612 to round-trip instead of "0.1".
TEST(NumberFormat, ShortestRoundTripFloatsUseTheirOwnDigits) {
    EXPECT_EQ(sonvale::shortestString(0.84000003f), "0.84000003");
    EXPECT_EQ(sonvale::shortestString(0.1f), "0.1");
    EXPECT_EQ(sonvale::shortestString(3.0f), "3.0");
    EXPECT_EQ(sonvale::shortestString(1e-5f), "1e-05");
    EXPECT_EQ(sonvale::shortestString(1e-45f), "1e-45");
    EXPECT_EQ(sonvale::shortestString(3.4028235e38f), "3.4028235e+38");
    EXPECT_EQ(sonvale::shortestString(-16777216.0f), "-16777216.0");
}

TEST(NumberFormat, PrintfStyle) {
    EXPECT_EQ(sonvale::formatString("%.3f", 1.23456), "1.235");
    EXPECT_EQ(sonvale::formatString("%d words", 12), "12 words");
    EXPECT_EQ(sonvale::formatString("%s", ""), "");
}

}  // namespace

namespace {

TEST(NumberFormat, PrintfStyleIgnoresTheProcessLocale) {
    const char* german = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    // setlocale returns null and changes nothing when the host lacks the requested locale, hence
    // the second choice.
    if (!german) german = std::setlocale(LC_NUMERIC, "C.UTF-8");
    EXPECT_EQ(sonvale::formatString("%.3f", 0.25), "0.250");
    // Without this reset, later tests in the process would inherit the locale chosen above.
    std::setlocale(LC_NUMERIC, "C");
}

}  // namespace
