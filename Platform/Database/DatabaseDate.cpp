/*
 * Converts between clock time points and the UTC text kept in the database. parse() walks the text
 * once with a shared position that digits() and expect() move forward, and may finish after the
 * date, after the seconds or after a fraction. Any deviation gives nullopt, trailing characters
 * included.
 */
#include "Platform/Database/DatabaseDate.hpp"

#include <cstdio>

namespace db {
namespace {

using namespace std::chrono;

// Reads exactly `count` digits at `pos`; advances `pos`.
std::optional<int> digits(std::string_view text, size_t& pos, size_t count) {
    // The position moves only on success. Callers ask for at most 9 digits, so the value, at most
    // 999999999, fits an int.
    if (pos + count > text.size()) return std::nullopt;
    int value = 0;
    for (size_t i = 0; i < count; ++i) {
        char c = text[pos + i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    pos += count;
    return value;
}

bool expect(std::string_view text, size_t& pos, char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
}

}  // namespace

std::string DatabaseDate::format(TimePoint date) {
    // Rounding down, not towards zero, keeps times before 1970 right: half a millisecond before
    // the epoch becomes -1 ms, which is day -1 and 23:59:59.999.
    auto millis = floor<milliseconds>(date);
    auto day = floor<days>(millis);
    year_month_day ymd{day};
    hh_mm_ss time{millis - day};
    char buffer[40];
    // Zero-padded fields of fixed width make text order agree with time order for four-digit
    // years.
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u %02d:%02d:%02d.%03d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
    return buffer;
}

std::optional<DatabaseDate::TimePoint> DatabaseDate::parse(std::string_view text) {
    size_t pos = 0;
    auto y = digits(text, pos, 4);
    if (!y || !expect(text, pos, '-')) return std::nullopt;
    auto mo = digits(text, pos, 2);
    if (!mo || !expect(text, pos, '-')) return std::nullopt;
    auto d = digits(text, pos, 2);
    if (!d) return std::nullopt;
    year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
    // Refuses days the calendar lacks, such as 2023-02-29, before the conversion to a day count.
    if (!ymd.ok()) return std::nullopt;
    // Assembled in seconds, then checked against what the clock can hold (about 1678 to 2261).
    sys_seconds whole = sys_days{ymd};
    auto finish = [&](sys_seconds value, nanoseconds fraction) -> std::optional<TimePoint> {
        // The range is compared in whole seconds, since a year such as 9999 would overflow a
        // nanosecond clock once converted. The second taken off the upper end leaves room for the
        // fraction added afterwards.
        constexpr auto earliest = ceil<seconds>(TimePoint::min());
        constexpr auto latest = floor<seconds>(TimePoint::max()) - seconds{1};
        if (value.time_since_epoch() < earliest.time_since_epoch() ||
            value.time_since_epoch() > latest.time_since_epoch())
            return std::nullopt;
        return time_point_cast<system_clock::duration>(value) + duration_cast<system_clock::duration>(fraction);
    };
    // A bare date means midnight UTC.
    if (pos == text.size()) return finish(whole, {});

    if (!expect(text, pos, ' ')) return std::nullopt;
    auto h = digits(text, pos, 2);
    if (!h || !expect(text, pos, ':')) return std::nullopt;
    auto mi = digits(text, pos, 2);
    if (!mi || !expect(text, pos, ':')) return std::nullopt;
    auto s = digits(text, pos, 2);
    // A leap second written as 60 is refused too.
    if (!s || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
    whole += hours{*h} + minutes{*mi} + seconds{*s};
    if (pos == text.size()) return finish(whole, {});

    if (!expect(text, pos, '.')) return std::nullopt;
    // All remaining characters must be digits, so a suffix such as "Z" fails.
    size_t fractionDigits = text.size() - pos;
    if (fractionDigits == 0 || fractionDigits > 9) return std::nullopt;
    auto fraction = digits(text, pos, fractionDigits);
    if (!fraction) return std::nullopt;
    long long nanos = *fraction;
    // Scales the fraction to nanoseconds: ".5" is read as 5 and multiplied by ten 8 times, giving
    // 500000000.
    for (size_t i = fractionDigits; i < 9; ++i) nanos *= 10;
    return finish(whole, nanoseconds{nanos});
}

}  // namespace db
