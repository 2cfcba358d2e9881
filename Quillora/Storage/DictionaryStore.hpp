#pragma once
// Typed access to the personal dictionary: what the dictionary stage reads at every
// dictation, and what the dictionary pane lists, adds and deletes.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Quillora/Models/DictionaryEntry.hpp"
#include "Quillora/Processing/DictionaryStoreProtocol.hpp"
#include "Quillora/Storage/AppDatabase.hpp"

namespace quillora {

class DictionaryStore final : public DictionaryStoreProtocol {
public:
    explicit DictionaryStore(std::shared_ptr<AppDatabase> database);

    /// Every entry as (spokenForm, writtenForm), in table order; empty when the table
    /// cannot be read, so the dictionary stage then leaves text unchanged.
    std::vector<DictionaryReplacement> allEntries() const override;

    /// Every entry, unsorted. Throws db::DatabaseError.
    std::vector<DictionaryEntry> fetchAll() const;
    /// Inserts an entry with use count 0 created now, and returns it with its new id.
    /// The pane passes "general" and "en". Throws db::DatabaseError.
    DictionaryEntry add(const std::string& spokenForm, const std::string& writtenForm, const std::string& category,
                        const std::string& language);
    /// Deletes the entry with this id; a missing id changes nothing and is no error.
    /// Throws db::DatabaseError.
    void deleteEntry(std::int64_t id);
    /// Deletes every entry in one write transaction (all or none) and returns how many
    /// there were. Throws db::DatabaseError.
    std::int64_t deleteAll();

    const std::shared_ptr<AppDatabase>& database() const { return database_; }

private:
    std::shared_ptr<AppDatabase> database_;
};

}  // namespace quillora
