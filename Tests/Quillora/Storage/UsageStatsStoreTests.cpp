#include "Quillora/Storage/UsageStatsStore.hpp"

#include <gtest/gtest.h>

#include "Platform/Database/Record.hpp"
#include "Tests/Quillora/Storage/RawSqlite.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace quillora {
namespace {

using namespace std::chrono;

TEST(UsageStatsStoreTests, RecordsOneRowPerDictation) {
    testsupport::ScratchFolder scratch;
    auto database = std::make_shared<AppDatabase>();
    UsageStatsStore store(database);
    auto before = floor<milliseconds>(system_clock::now());
    auto first = store.recordDictation(12, 3.25, "Parakeet TDT", "en", "org.example.editor");
    auto second = store.recordDictation(0, 0.5, "Parakeet TDT", "en", std::nullopt);
    auto after = system_clock::now();
    ASSERT_TRUE(first.id && second.id);
    EXPECT_LT(*first.id, *second.id);

    testsupport::RawSqlite raw(AppDatabase::filePath());
    auto rows = raw.query(
        "SELECT appBundleId, wordsDictated, dictationSeconds, modelUsed, language, typeof(appBundleId) FROM usage_stats "
        "ORDER BY id");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"org.example.editor", "12", "3.25", "Parakeet TDT", "en", "text"}));
    // No frontmost application: a real NULL, not an empty text.
    EXPECT_EQ(rows[1], (std::vector<std::string>{"NULL", "0", "0.5", "Parakeet TDT", "en", "null"}));

    auto stats = database->dbQueue().read([](db::Database& db) { return db::fetchAll<UsageStat>(db); });
    ASSERT_EQ(stats.size(), 2u);
    EXPECT_EQ(stats[0], first);
    EXPECT_GE(stats[1].date, before);
    EXPECT_LE(stats[1].date, after);
}

}  // namespace
}  // namespace quillora
