/*
 * Checks that settings are held as one row per key, that keys and values are handled as data, and
 * that a failed read answers nothing while a failed write throws. SettingsStore does the work
 * under test, and a RawSqlite connection to the same file ages a row, counts rows or drops the
 * table between calls.
 */
#include "Quillora/Storage/SettingsStore.hpp"

#include <gtest/gtest.h>

#include "Platform/Database/DatabaseError.hpp"
#include "Tests/Quillora/Storage/RawSqlite.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace quillora {
namespace {

class SettingsStoreTests : public ::testing::Test {
protected:
    testsupport::ScratchFolder scratch;
    std::shared_ptr<AppDatabase> database = std::make_shared<AppDatabase>();
    SettingsStore store{database};
};

TEST_F(SettingsStoreTests, UsesTheUpsertStatementAsWritten) {
    // The new value appears twice, once for the insertion and once for the update, so three
    // arguments are bound in the order key, value, value.
    EXPECT_EQ(SettingsStore::upsertSQL,
              "INSERT INTO settings (key, value, updatedAt) VALUES (?, ?, CURRENT_TIMESTAMP)\n"
              "ON CONFLICT(key) DO UPDATE SET value = ?, updatedAt = CURRENT_TIMESTAMP");
    EXPECT_EQ(SettingsStore::selectSQL, "SELECT value FROM settings WHERE key = ?");
}

TEST_F(SettingsStoreTests, SetInsertsThenReplacesOneRowPerKey) {
    EXPECT_FALSE(store.get("defaultLanguage").has_value());
    store.set("defaultLanguage", "de");
    EXPECT_EQ(store.get("defaultLanguage"), "de");

    testsupport::RawSqlite raw(AppDatabase::filePath());
    // CURRENT_TIMESTAMP has whole seconds, so two calls to set could leave the same text; an old
    // date makes the refresh visible.
    raw.exec("UPDATE settings SET updatedAt = '2000-01-01 00:00:00'");
    store.set("defaultLanguage", "fr");
    EXPECT_EQ(store.get("defaultLanguage"), "fr");
    EXPECT_EQ(raw.scalar("SELECT count(*) FROM settings"), "1");
    EXPECT_NE(raw.scalar("SELECT updatedAt FROM settings"), "2000-01-01 00:00:00");
}

TEST_F(SettingsStoreTests, KeysAndValuesTravelAsArguments) {
    const std::string key = "k'); DELETE FROM settings; --";
    const std::string value = "v' || (SELECT 1) || '";
    store.set("other", "kept");
    store.set(key, value);
    EXPECT_EQ(store.get(key), value);
    EXPECT_EQ(store.get("other"), "kept");
    EXPECT_EQ(store.get(""), std::nullopt);
    store.set("", "");
    EXPECT_EQ(store.get(""), "");
}

TEST_F(SettingsStoreTests, FailedReadGivesNothingAndFailedWriteThrows) {
    store.set("launchAtLogin", "true");
    testsupport::RawSqlite raw(AppDatabase::filePath());
    raw.exec("DROP TABLE settings");
    EXPECT_EQ(store.get("launchAtLogin"), std::nullopt);
    EXPECT_THROW(store.set("launchAtLogin", "false"), db::DatabaseError);
}

}  // namespace
}  // namespace quillora
