/*
 * Drives a DictionaryStore over an actual AppDatabase and checks what it stores, lists and
 * removes, and how failures come out. Several tests also open a RawSqlite connection on
 * AppDatabase::filePath() to look at the same tables or to plant rows, triggers and damage the
 * store has to cope with. allEntries turns a failed read into an empty list, while fetchAll, add
 * and deleteAll let a db::DatabaseError out.
 */
#include "Quillora/Storage/DictionaryStore.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "Platform/Database/DatabaseError.hpp"
#include "Tests/Quillora/Storage/RawSqlite.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace quillora {
namespace {

using namespace std::chrono;

class DictionaryStoreTests : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse, so the scratch folder is there
    // before the database opens and outlives both the database and the store.
    testsupport::ScratchFolder scratch;
    std::shared_ptr<AppDatabase> database = std::make_shared<AppDatabase>();
    DictionaryStore store{database};
};

TEST_F(DictionaryStoreTests, EntryAddedWithPaneDefaultsReadsBack) {
    auto before = system_clock::now();
    auto added = store.add("gee pee tee", "GPT", "general", "en");
    auto after = system_clock::now();
    ASSERT_TRUE(added.id.has_value());
    EXPECT_GT(*added.id, 0);

    auto entries = store.fetchAll();
    ASSERT_EQ(entries.size(), 1u);
    const auto& entry = entries[0];
    EXPECT_EQ(entry, added);
    EXPECT_EQ(entry.spokenForm, "gee pee tee");
    EXPECT_EQ(entry.writtenForm, "GPT");
    EXPECT_EQ(entry.category, "general");
    EXPECT_EQ(entry.language, "en");
    EXPECT_EQ(entry.useCount, 0);
    // The creation time is kept to the millisecond, so the lower bound is cut the same way: a time
    // of 10.1237 s read back as 10.123 would fall below an uncut start of 10.1235.
    EXPECT_GE(entry.createdAt, floor<milliseconds>(before));
    EXPECT_LE(entry.createdAt, after);

    testsupport::RawSqlite raw(AppDatabase::filePath());
    EXPECT_TRUE(std::regex_match(raw.scalar("SELECT createdAt FROM dictionary"),
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})")));
}

TEST_F(DictionaryStoreTests, SameSpokenFormTwiceKeepsBothInTableOrder) {
    store.add("quill", "Quillora", "general", "en");
    store.add("quill", "quill pen", "general", "en");
    store.add("it's \"quoted\"; DROP TABLE dictionary", "x", "general", "en");
    auto pairs = store.allEntries();
    ASSERT_EQ(pairs.size(), 3u);
    EXPECT_EQ(pairs[0].writtenForm, "Quillora");
    EXPECT_EQ(pairs[1].writtenForm, "quill pen");
    EXPECT_EQ(pairs[2].spokenForm, "it's \"quoted\"; DROP TABLE dictionary");
}

TEST_F(DictionaryStoreTests, DeleteRemovesOnlyTheGivenIdAndIgnoresMissingOnes) {
    auto keep = store.add("one", "1", "general", "en");
    auto drop = store.add("two", "2", "general", "en");
    store.deleteEntry(*drop.id + 100);
    EXPECT_EQ(store.fetchAll().size(), 2u);
    store.deleteEntry(*drop.id);
    auto entries = store.fetchAll();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].id, keep.id);
}

TEST_F(DictionaryStoreTests, RowInsertedWithoutCreationTimeReadsBackWithSqlDefaults) {
    testsupport::RawSqlite raw(AppDatabase::filePath());
    raw.exec("INSERT INTO dictionary (spokenForm, writtenForm) VALUES ('teh', 'the')");
    // Taken after the insertion, so the difference may be negative: a row stamped 10 and a clock
    // at 11 give -1 s, which abs and the two-second margin accept. CURRENT_TIMESTAMP is UTC, so
    // reading it as local time would usually miss by hours.
    auto before = floor<seconds>(system_clock::now());
    auto entries = store.fetchAll();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].category, "general");
    EXPECT_EQ(entries[0].language, "en");
    EXPECT_EQ(entries[0].useCount, 0);
    // CURRENT_TIMESTAMP has whole seconds.
    EXPECT_LE(abs(entries[0].createdAt - before), seconds{2});
}

TEST_F(DictionaryStoreTests, UnreadableTableGivesNoEntriesToThePipelineButAnErrorToThePane) {
    store.add("one", "1", "general", "en");
    testsupport::RawSqlite raw(AppDatabase::filePath());
    // One unreadable date spoils the whole read: the good row added above is not returned either.
    raw.exec("INSERT INTO dictionary (spokenForm, writtenForm, createdAt) VALUES ('x', 'y', 'not a date')");
    EXPECT_TRUE(store.allEntries().empty());
    EXPECT_THROW(store.fetchAll(), db::DatabaseError);
    raw.exec("DROP TABLE dictionary");
    EXPECT_TRUE(store.allEntries().empty());
    EXPECT_THROW(store.add("a", "b", "general", "en"), db::DatabaseError);
}

TEST_F(DictionaryStoreTests, NullInRequiredColumnFailsTheInsertion) {
    try {
        // The queue is used directly so that a null can be bound; the error has to leave write for
        // the catch below to see it.
        database->dbQueue().write([](db::Database& db) {
            db.execute("INSERT INTO dictionary (spokenForm, writtenForm) VALUES (?, ?)", {"only spoken", db::Value()});
        });
        FAIL() << "null written form inserted";
    } catch (const db::DatabaseError& error) {
        EXPECT_TRUE(error.isConstraintViolation()) << error.what();
    }
    EXPECT_TRUE(store.fetchAll().empty());
}

TEST_F(DictionaryStoreTests, DeleteAllEmptiesOnlyTheDictionaryAndCountsTheRows) {
    store.add("one", "1", "general", "en");
    store.add("two", "2", "general", "en");
    testsupport::RawSqlite raw(AppDatabase::filePath());
    raw.exec("INSERT INTO snippets (triggerPhrase, expansionText) VALUES ('sig', 'Regards')");
    raw.exec("INSERT INTO settings (key, value) VALUES ('defaultLanguage', 'de')");

    EXPECT_EQ(store.deleteAll(), 2);
    EXPECT_TRUE(store.fetchAll().empty());
    EXPECT_EQ(raw.scalar("SELECT count(*) FROM snippets"), "1");
    EXPECT_EQ(raw.scalar("SELECT count(*) FROM settings"), "1");
    // An empty table is no error.
    EXPECT_EQ(store.deleteAll(), 0);
    // New entries get fresh ids after the removal.
    auto added = store.add("three", "3", "general", "en");
    // Ids 1 and 2 were used above. A plain SQLite rowid would start again at 1 in an emptied
    // table, so a value over 2 shows that old ids are not handed out again.
    EXPECT_GT(*added.id, 2);
}

TEST_F(DictionaryStoreTests, DeleteAllThatFailsPartWayRemovesNothing) {
    store.add("one", "1", "general", "en");
    auto refused = store.add("two", "2", "general", "en");
    store.add("three", "3", "general", "en");
    testsupport::RawSqlite raw(AppDatabase::filePath());
    // The trigger is part of the database file, so it also acts on the store's connection. It
    // refuses the middle row, when the first may already be gone, so three remaining rows prove
    // that the partial removal was undone.
    raw.exec("CREATE TRIGGER refuse BEFORE DELETE ON dictionary WHEN old.id = " + std::to_string(*refused.id) +
             " BEGIN SELECT RAISE(ABORT, 'row is locked'); END");
    try {
        store.deleteAll();
        FAIL() << "the refused row was deleted";
    } catch (const db::DatabaseError& error) {
        EXPECT_NE(std::string(error.what()).find("row is locked"), std::string::npos) << error.what();
    }
    EXPECT_EQ(store.fetchAll().size(), 3u);
}

}  // namespace
}  // namespace quillora
