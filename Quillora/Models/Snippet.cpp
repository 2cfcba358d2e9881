/*
 * Maps a snippet to named database columns and back; encode and decode must agree on column names
 * and value types, so a field added to one belongs in the other.
 */
#include "Quillora/Models/Snippet.hpp"

#include "Platform/Database/Record.hpp"

namespace quillora {

void Snippet::encode(db::PersistenceContainer& container) const {
    container.set("id", id);
    container.set("triggerPhrase", triggerPhrase);
    container.set("expansionText", expansionText);
    container.set("category", category);
    container.set("useCount", useCount);
    container.set("createdAt", createdAt);
}

Snippet Snippet::decode(const db::Row& row) {
    Snippet snippet;
    // Read as an optional to match the field, which stays empty until didInsert stores the row's
    // id.
    snippet.id = row.get<std::optional<std::int64_t>>("id");
    snippet.triggerPhrase = row.get<std::string>("triggerPhrase");
    snippet.expansionText = row.get<std::string>("expansionText");
    snippet.category = row.get<std::string>("category");
    snippet.useCount = row.get<std::int64_t>("useCount");
    snippet.createdAt = row.get<std::chrono::system_clock::time_point>("createdAt");
    return snippet;
}

}  // namespace quillora
