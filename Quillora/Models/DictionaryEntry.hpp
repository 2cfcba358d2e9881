#pragma once
// One personal-dictionary row: what the user says and what is written for it.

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

struct DictionaryEntry {
    std::optional<std::int64_t> id;  // absent until inserted
    std::string spokenForm;
    std::string writtenForm;
    std::string category;
    std::string language;
    std::int64_t useCount = 0;
    std::chrono::system_clock::time_point createdAt;

    static constexpr std::string_view databaseTableName = "dictionary";
    void encode(db::PersistenceContainer& container) const;
    static DictionaryEntry decode(const db::Row& row);
    void didInsert(std::int64_t rowID) { id = rowID; }

    bool operator==(const DictionaryEntry&) const = default;
};

}  // namespace quillora
