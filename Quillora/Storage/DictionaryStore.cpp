/*
 * Each operation runs as one read or write block on the shared database queue, and nothing is
 * cached, so every call asks the table again. Dictation's lookup builds on fetchAll and turns a
 * failure into an empty list; the other methods let the exception reach their caller.
 */
#include "Quillora/Storage/DictionaryStore.hpp"

#include <chrono>
#include <exception>

#include "Platform/Database/Record.hpp"

namespace quillora {

DictionaryStore::DictionaryStore(std::shared_ptr<AppDatabase> database) : database_(std::move(database)) {}

std::vector<DictionaryReplacement> DictionaryStore::allEntries() const {
    try {
        auto entries = fetchAll();
        std::vector<DictionaryReplacement> pairs;
        pairs.reserve(entries.size());
        // Moving the strings is fine here because the loaded entries are local and end with this
        // call.
        for (auto& entry : entries) pairs.push_back({std::move(entry.spokenForm), std::move(entry.writtenForm)});
        return pairs;
    } catch (const std::exception&) {
        return {};
    }
}

std::vector<DictionaryEntry> DictionaryStore::fetchAll() const {
    return database_->dbQueue().read([](db::Database& database) { return db::fetchAll<DictionaryEntry>(database); });
}

DictionaryEntry DictionaryStore::add(const std::string& spokenForm, const std::string& writtenForm,
                                     const std::string& category, const std::string& language) {
    // Milliseconds are what the table keeps: the returned entry equals the stored row.
    auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
    // The id stays empty until the insert. The block captures entry by reference, so the insert
    // works on the very object returned below.
    DictionaryEntry entry{std::nullopt, spokenForm, writtenForm, category, language, 0, now};
    database_->dbQueue().write([&](db::Database& database) { db::insert(database, entry); });
    return entry;
}

void DictionaryStore::deleteEntry(std::int64_t id) {
    database_->dbQueue().write([id](db::Database& database) { db::deleteOne<DictionaryEntry>(database, id); });
}

std::int64_t DictionaryStore::deleteAll() {
    // The count is read inside the same block, before any other write can change it.
    return database_->dbQueue().write([](db::Database& database) -> std::int64_t {
        database.execute("DELETE FROM dictionary");
        return database.changesCount();
    });
}

}  // namespace quillora
