#pragma once
// Dates as the database stores them: text "yyyy-MM-dd HH:mm:ss.SSS" in UTC. Reading also
// takes the second-precision text of CURRENT_TIMESTAMP and the bare date of CURRENT_DATE.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace db {

struct DatabaseDate {
    using TimePoint = std::chrono::system_clock::time_point;

    /// "2024-02-29 13:05:09.123": UTC, milliseconds truncated towards the past.
    static std::string format(TimePoint date);

    /// "yyyy-MM-dd HH:mm:ss", optionally with "." and 1 to 9 fraction digits, or
    /// "yyyy-MM-dd"; nothing for any other text or an impossible date.
    static std::optional<TimePoint> parse(std::string_view text);
};

}  // namespace db
