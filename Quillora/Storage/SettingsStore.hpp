#pragma once
// Raw key-value access to the settings table: one text value per key.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Quillora/Storage/AppDatabase.hpp"

namespace quillora {

class SettingsStore {
public:
    static constexpr std::string_view selectSQL = "SELECT value FROM settings WHERE key = ?";
    static constexpr std::string_view upsertSQL =
        "INSERT INTO settings (key, value, updatedAt) VALUES (?, ?, CURRENT_TIMESTAMP)\n"
        "ON CONFLICT(key) DO UPDATE SET value = ?, updatedAt = CURRENT_TIMESTAMP";

    explicit SettingsStore(std::shared_ptr<AppDatabase> database);

    /// The key's stored text; nothing when there is no row or the read fails.
    std::optional<std::string> get(const std::string& key) const;
    /// Writes the key's text (inserting or replacing; updatedAt becomes now).
    /// Throws db::DatabaseError.
    void set(const std::string& key, const std::string& value);

    const std::shared_ptr<AppDatabase>& database() const { return database_; }

private:
    std::shared_ptr<AppDatabase> database_;
};

}  // namespace quillora
