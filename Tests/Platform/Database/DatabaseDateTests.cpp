/*
 * Checks the conversion between clock time points and the UTC text stored in the database, in both
 * directions. Formatting writes milliseconds; parsing takes that form and the shorter or finer
 * ones SQLite users meet, and returns an empty optional for anything else. Each test walks a table
 * of cases and names the failing text.
 */
#include "Platform/Database/DatabaseDate.hpp"

#include <gtest/gtest.h>

namespace db {
namespace {

using namespace std::chrono;

TEST(DatabaseDateTests, FormatsUtcWithMilliseconds) {
    struct Case {
        system_clock::time_point date;
        const char* text;
    };
    const Case cases[] = {
        {system_clock::time_point{}, "1970-01-01 00:00:00.000"},
        {sys_days{2024y / February / 29} + 13h + 5min + 9s + 123ms, "2024-02-29 13:05:09.123"},
        // Below a millisecond is truncated, not rounded up into the next second.
        {sys_days{1999y / December / 31} + 23h + 59min + 59s + 999999us, "1999-12-31 23:59:59.999"},
        {sys_days{1969y / December / 31} + 23h + 59min + 59s + 500ms, "1969-12-31 23:59:59.500"},
        {sys_days{2200y / December / 31}, "2200-12-31 00:00:00.000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DatabaseDate::format(c.date), c.text);
        auto back = DatabaseDate::parse(c.text);
        ASSERT_TRUE(back.has_value()) << c.text;
        // Text holds whole milliseconds, so the value read back is the original rounded down: 59 s
        // + 999999 us comes back as 59.999 s. Flooring also suits dates before 1970, whose tick
        // counts are negative.
        EXPECT_EQ(*back, floor<milliseconds>(c.date)) << c.text;
    }
}

TEST(DatabaseDateTests, ReadsTheFormsSQLiteWrites) {
    struct Case {
        const char* text;
        system_clock::time_point date;
    };
    // A fraction may have one to nine digits and is read by place value, so .5 means 500 ms. Nine
    // digits are cut to the clock's own tick, which the cast in the last case reproduces on any
    // platform.
    const Case cases[] = {
        {"2024-05-01 08:30:00", sys_days{2024y / May / 1} + 8h + 30min},  // CURRENT_TIMESTAMP
        {"2024-05-01", sys_days{2024y / May / 1}},                        // CURRENT_DATE
        {"2024-05-01 08:30:00.5", sys_days{2024y / May / 1} + 8h + 30min + 500ms},
        {"2024-05-01 08:30:00.123456789",
         sys_days{2024y / May / 1} + 8h + 30min + duration_cast<system_clock::duration>(123456789ns)},
    };
    for (const auto& c : cases) {
        auto date = DatabaseDate::parse(c.text);
        ASSERT_TRUE(date.has_value()) << c.text;
        EXPECT_EQ(*date, c.date) << c.text;
    }
}

TEST(DatabaseDateTests, RejectsOtherTextAndImpossibleDates) {
    // Each entry breaks one rule: a field out of range, a missing or foreign separator, an empty
    // or ten-digit fraction, or extra characters around the date. The whole text must match, not
    // just its beginning.
    const char* cases[] = {
        "",
        "yesterday",
        "2024-13-01 00:00:00",
        "2023-02-29 00:00:00",  // not a leap year
        "2024-04-31",
        "2024-01-01 24:00:00",
        "2024-01-01 10:60:00",
        "2024-01-01 10:00:60",
        "2024-01-01T10:00:00",
        "2024-01-01 10:00",
        "2024-01-01 10:00:00.",
        "2024-01-01 10:00:00.1234567890",
        "2024-01-01 10:00:00Z",
        " 2024-01-01",
        "24-01-01",
        "9999-12-31 00:00:00",  // beyond what the clock holds
        "1000-01-01",
    };
    for (const char* text : cases) EXPECT_FALSE(DatabaseDate::parse(text).has_value()) << '"' << text << '"';
}

}  // namespace
}  // namespace db
