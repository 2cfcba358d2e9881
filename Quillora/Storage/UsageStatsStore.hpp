#pragma once
// One usage row per completed dictation, and removing them all at the user's request.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Quillora/Models/UsageStat.hpp"
#include "Quillora/Storage/AppDatabase.hpp"

namespace quillora {

class UsageStatsStore {
public:
    explicit UsageStatsStore(std::shared_ptr<AppDatabase> database);

    /// Inserts a row dated now and returns it with its new id. Throws db::DatabaseError.
    UsageStat recordDictation(std::int64_t words, double seconds, const std::string& model,
                              const std::optional<std::string>& language,
                              const std::optional<std::string>& appBundleId);

    /// Deletes every usage row in one write transaction (all or none) and returns how many
    /// there were. Throws db::DatabaseError.
    std::int64_t deleteAll();

    const std::shared_ptr<AppDatabase>& database() const { return database_; }

private:
    std::shared_ptr<AppDatabase> database_;
};

}  // namespace quillora
