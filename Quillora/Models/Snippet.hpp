#pragma once
// One text snippet: a trigger phrase and the text it expands to.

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

struct Snippet {
    std::optional<std::int64_t> id;  // absent until inserted
    std::string triggerPhrase;       // unique in the table
    std::string expansionText;
    std::string category;
    std::int64_t useCount = 0;
    std::chrono::system_clock::time_point createdAt;

    static constexpr std::string_view databaseTableName = "snippets";
    void encode(db::PersistenceContainer& container) const;
    static Snippet decode(const db::Row& row);
    void didInsert(std::int64_t rowID) { id = rowID; }

    bool operator==(const Snippet&) const = default;
};

}  // namespace quillora
