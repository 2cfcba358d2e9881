/*
 * Maps an entry to and from a database row by column name. encode() and decode() use the same
 * seven names, so a renamed or added column must change in both.
 */
#include "Quillora/Models/DictionaryEntry.hpp"

#include "Platform/Database/Record.hpp"

namespace quillora {

void DictionaryEntry::encode(db::PersistenceContainer& container) const {
    container.set("id", id);
    container.set("spokenForm", spokenForm);
    container.set("writtenForm", writtenForm);
    container.set("category", category);
    container.set("language", language);
    container.set("useCount", useCount);
    container.set("createdAt", createdAt);
}

DictionaryEntry DictionaryEntry::decode(const db::Row& row) {
    DictionaryEntry entry;
    // Only id is read as an optional; the other columns are read as plain values, which leave no
    // way to represent NULL.
    entry.id = row.get<std::optional<std::int64_t>>("id");
    entry.spokenForm = row.get<std::string>("spokenForm");
    entry.writtenForm = row.get<std::string>("writtenForm");
    entry.category = row.get<std::string>("category");
    entry.language = row.get<std::string>("language");
    entry.useCount = row.get<std::int64_t>("useCount");
    entry.createdAt = row.get<std::chrono::system_clock::time_point>("createdAt");
    return entry;
}

}  // namespace quillora
