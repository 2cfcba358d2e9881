/*
 * Adds and clears usage rows, each in its own write block on the shared queue. Failures are not
 * caught here, so a caller that must go on without the row has to handle them.
 */
#include "Quillora/Storage/UsageStatsStore.hpp"

#include <chrono>

#include "Platform/Database/Record.hpp"

namespace quillora {

UsageStatsStore::UsageStatsStore(std::shared_ptr<AppDatabase> database) : database_(std::move(database)) {}

UsageStat UsageStatsStore::recordDictation(std::int64_t words, double seconds, const std::string& model,
                                           const std::optional<std::string>& language,
                                           const std::optional<std::string>& appBundleId) {
    // Milliseconds are what the table keeps: the returned record equals the stored row.
    auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
    // The values follow the record's field order, not the parameter order: appBundleId is the last
    // parameter but the third field.
    UsageStat stat{std::nullopt, now, appBundleId, words, seconds, model, language};
    database_->dbQueue().write([&](db::Database& database) { db::insert(database, stat); });
    return stat;
}

std::int64_t UsageStatsStore::deleteAll() {
    return database_->dbQueue().write([](db::Database& database) -> std::int64_t {
        database.execute("DELETE FROM usage_stats");
        return database.changesCount();
    });
}

}  // namespace quillora
