#pragma once
// One completed dictation: when, where, how many words, how long, with which model.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace db {
class PersistenceContainer;
class Row;
}  // namespace db

namespace quillora {

struct UsageStat {
    std::optional<std::int64_t> id;          // absent until inserted
    std::chrono::system_clock::time_point date;
    std::optional<std::string> appBundleId;  // the frontmost application, when known
    std::int64_t wordsDictated = 0;
    double dictationSeconds = 0;
    std::optional<std::string> modelUsed;
    std::optional<std::string> language;

    static constexpr std::string_view databaseTableName = "usage_stats";
    void encode(db::PersistenceContainer& container) const;
    static UsageStat decode(const db::Row& row);
    void didInsert(std::int64_t rowID) { id = rowID; }

    bool operator==(const UsageStat&) const = default;
};

}  // namespace quillora
