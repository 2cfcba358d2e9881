/*
 * Checks the mapping between C++ structs and table rows. A record type names its table, writes its
 * fields into a container by column name in encode() and rebuilds itself from a row in decode();
 * the free functions insert, fetchAll, fetchOne, deleteOne and fetchCount build on that. Two
 * record types cover the two kinds of key: an integer assigned by the database and a text key
 * chosen by the caller.
 */
#include "Platform/Database/Record.hpp"

#include <gtest/gtest.h>

#include "Platform/Database/DatabaseError.hpp"
#include "Platform/Database/DatabaseQueue.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace db {
namespace {

struct Note {
    // Empty until the record is inserted. It is then written as NULL, which makes SQLite choose
    // the next id for an INTEGER PRIMARY KEY column.
    std::optional<std::int64_t> id;
    std::string title;
    std::optional<std::string> tag;
    std::chrono::system_clock::time_point createdAt;

    static constexpr std::string_view databaseTableName = "notes";
    void encode(PersistenceContainer& container) const {
        container.set("id", id);
        container.set("title", title);
        container.set("tag", tag);
        container.set("createdAt", createdAt);
    }
    static Note decode(const Row& row) {
        // The values fill the struct by position, so their order must follow the order of the
        // fields. The optional types let NULL through for id and tag.
        return {row.get<std::optional<std::int64_t>>("id"), row.get<std::string>("title"),
                row.get<std::optional<std::string>>("tag"), row.get<std::chrono::system_clock::time_point>("createdAt")};
    }
    // Receives the row id after the insertion, which is why the record passed to insert() has to
    // be modifiable.
    void didInsert(std::int64_t rowID) { id = rowID; }
};

struct Setting {
    std::string key;
    std::string value;
    static constexpr std::string_view databaseTableName = "settings";
    // Names the key column, by which fetchOne() and deleteOne() find a row. Note declares no such
    // name, and Setting has no didInsert(), so both are optional parts of a record type.
    static constexpr std::string_view databasePrimaryKey = "key";
    void encode(PersistenceContainer& container) const {
        container.set("key", key);
        container.set("value", value);
    }
    static Setting decode(const Row& row) { return {row.get<std::string>("key"), row.get<std::string>("value")}; }
};

class RecordTests : public ::testing::Test {
protected:
    RecordTests() {
        queue.write([](Database& database) {
            database.execute(
                "CREATE TABLE notes (id INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT NOT NULL, tag TEXT, "
                "createdAt DATETIME DEFAULT CURRENT_TIMESTAMP)");
            database.execute("CREATE TABLE settings (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL)");
        });
    }
    testsupport::ScratchFolder scratch;
    DatabaseQueue queue{scratch / "records.sqlite"};
};

TEST_F(RecordTests, InsertAssignsIdsAndFetchReadsEveryColumn) {
    using namespace std::chrono;
    // A whole number of milliseconds, so the stored text loses nothing and the date can be
    // compared exactly.
    auto when = sys_days{2024y / March / 3} + 10h + 250ms;
    Note first{std::nullopt, "first", "work", when};
    // The quotes in the title would break the statement if the values were not bound, and the
    // empty tag checks NULL.
    Note second{std::nullopt, "it's \"quoted\"", std::nullopt, when + 1s};
    queue.write([&](Database& database) {
        insert(database, first);
        insert(database, second);
    });
    // Stops the test before the ids are dereferenced below.
    ASSERT_TRUE(first.id && second.id);
    EXPECT_GT(*first.id, 0);
    EXPECT_EQ(*second.id, *first.id + 1);

    auto notes = queue.read([](Database& database) { return fetchAll<Note>(database); });
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[1].title, second.title);
    EXPECT_FALSE(notes[1].tag.has_value());
    EXPECT_EQ(notes[0].createdAt, when);
    // Dates are stored as UTC text with milliseconds.
    auto stored = queue.read([&](Database& database) {
        // Reads the column as a string, which bypasses the date conversion and shows the text in
        // the file.
        return database.fetchOne("SELECT createdAt FROM notes WHERE id = ?", {*first.id})->get<std::string>("createdAt");
    });
    EXPECT_EQ(stored, "2024-03-03 10:00:00.250");
}

TEST_F(RecordTests, FetchOneDeleteOneAndCountUseThePrimaryKey) {
    Setting setting{"theme", "dark"};
    queue.write([&](Database& database) { insert(database, setting); });
    queue.read([](Database& database) {
        EXPECT_EQ(fetchOne<Setting>(database, "theme")->value, "dark");
        EXPECT_FALSE(fetchOne<Setting>(database, "other").has_value());
        EXPECT_EQ(fetchCount<Setting>(database), 1);
    });
    // The result tells whether a row was deleted; a key that matches nothing gives false and no
    // error.
    EXPECT_FALSE(queue.write([](Database& database) { return deleteOne<Setting>(database, "other"); }));
    EXPECT_TRUE(queue.write([](Database& database) { return deleteOne<Setting>(database, "theme"); }));
    EXPECT_EQ(queue.read([](Database& database) { return fetchCount<Setting>(database); }), 0);
}

TEST_F(RecordTests, ConstraintViolationFailsTheInsertion) {
    Setting setting{"theme", "dark"};
    queue.write([&](Database& database) { insert(database, setting); });
    try {
        // The same key a second time violates the table's PRIMARY KEY, so the insertion must fail
        // rather than replace the row.
        queue.write([&](Database& database) { insert(database, setting); });
        FAIL() << "duplicate key inserted";
    } catch (const DatabaseError& error) {
        EXPECT_TRUE(error.isConstraintViolation()) << error.what();
    }
}

TEST_F(RecordTests, RowWithUndecodableValueFailsTheFetch) {
    queue.write([](Database& database) {
        // SQLite accepts this text in a DATETIME column, so the insertion succeeds and the fault
        // appears when decode() asks for a time point. The fetch then throws instead of skipping
        // the row or making up a date.
        database.execute("INSERT INTO notes (title, createdAt) VALUES (?, ?)", {"bad", "last tuesday"});
    });
    EXPECT_THROW(queue.read([](Database& database) { return fetchAll<Note>(database); }), DatabaseError);
}

}  // namespace
}  // namespace db
