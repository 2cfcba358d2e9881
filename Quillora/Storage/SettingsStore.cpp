/*
 * Each call reads or writes one settings row on the shared queue. A failed read looks the same as
 * a missing key, whereas a failed write throws.
 */
#include "Quillora/Storage/SettingsStore.hpp"

#include <exception>

namespace quillora {

SettingsStore::SettingsStore(std::shared_ptr<AppDatabase> database) : database_(std::move(database)) {}

std::optional<std::string> SettingsStore::get(const std::string& key) const {
    try {
        return database_->dbQueue().read([&](db::Database& database) -> std::optional<std::string> {
            auto row = database.fetchOne(selectSQL, {key});
            if (!row) return std::nullopt;
            return row->get<std::string>("value");
        });
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void SettingsStore::set(const std::string& key, const std::string& value) {
    // The value is bound twice: once for the inserted row, once for the update on conflict.
    database_->dbQueue().write([&](db::Database& database) { database.execute(upsertSQL, {key, value, value}); });
}

}  // namespace quillora
