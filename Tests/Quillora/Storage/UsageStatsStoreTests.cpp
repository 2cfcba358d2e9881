/*
 * Checks that UsageStatsStore writes one row per dictation, with real nulls for absent values, and
 * that deleteAll clears the table completely or not at all. There is no fixture: each test builds
 * its scratch folder, database and store itself, in that order, then inspects the table through a
 * RawSqlite connection to the same file.
 */
#include "Quillora/Storage/UsageStatsStore.hpp"

#include <gtest/gtest.h>

#include "Platform/Database/DatabaseError.hpp"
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
    // Cut to the millisecond so that a date stored with that precision cannot fall below the
    // bound.
    auto before = floor<milliseconds>(system_clock::now());
    auto first = store.recordDictation(12, 3.25, "Parakeet TDT", "en", "org.example.editor");
    auto second = store.recordDictation(0, 0.5, "Parakeet TDT", "en", std::nullopt);
    auto after = system_clock::now();
    // Stops here if an id is missing, as the next line dereferences both.
    ASSERT_TRUE(first.id && second.id);
    EXPECT_LT(*first.id, *second.id);

    testsupport::RawSqlite raw(AppDatabase::filePath());
    // RawSqlite shows a null as the text NULL, so typeof is queried too: it tells a true null from
    // a text with those letters.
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

TEST(UsageStatsStoreTests, DeleteAllRemovesEveryRowAndNothingElse) {
    testsupport::ScratchFolder scratch;
    auto database = std::make_shared<AppDatabase>();
    UsageStatsStore store(database);
    store.recordDictation(12, 3.25, "Parakeet TDT", "en", "org.example.editor");
    store.recordDictation(4, 1.0, "Parakeet TDT", std::nullopt, std::nullopt);
    testsupport::RawSqlite raw(AppDatabase::filePath());
    raw.exec("INSERT INTO dictionary (spokenForm, writtenForm) VALUES ('teh', 'the')");

    EXPECT_EQ(store.deleteAll(), 2);
    EXPECT_EQ(raw.scalar("SELECT count(*) FROM usage_stats"), "0");
    EXPECT_EQ(raw.scalar("SELECT count(*) FROM dictionary"), "1");
    EXPECT_EQ(store.deleteAll(), 0);
    // Recording goes on after a removal.
    store.recordDictation(1, 0.2, "Parakeet TDT", "en", std::nullopt);
    EXPECT_EQ(raw.scalar("SELECT count(*) FROM usage_stats"), "1");
}

TEST(UsageStatsStoreTests, DeleteAllThatFailsPartWayRemovesNothing) {
    testsupport::ScratchFolder scratch;
    auto database = std::make_shared<AppDatabase>();
    UsageStatsStore store(database);
    // The word count labels the rows: the trigger refuses the one with 2, so the row with 1 may
    // already be deleted when the error comes. The final count of 3 shows that no such deletion
    // lasted.
    for (int words = 1; words <= 3; ++words) store.recordDictation(words, 1.0, "Parakeet TDT", "en", std::nullopt);
    testsupport::RawSqlite raw(AppDatabase::filePath());
    raw.exec("CREATE TRIGGER refuse BEFORE DELETE ON usage_stats WHEN old.wordsDictated = 2 "
             "BEGIN SELECT RAISE(ABORT, 'kept'); END");
    EXPECT_THROW(store.deleteAll(), db::DatabaseError);
    EXPECT_EQ(raw.scalar("SELECT count(*) FROM usage_stats"), "3");
}

}  // namespace
}  // namespace quillora
