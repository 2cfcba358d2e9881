/*
 * Exercises single statements on a connection: binding arguments, fetching rows, listing columns
 * and reporting errors. Each test goes through a DatabaseQueue, because the Database object is
 * handed to the body of a transaction. The notes table made by the fixture has columns of several
 * types, and errors are checked by their code and text as well as by being thrown.
 */
#include "Platform/Database/Database.hpp"

#include <gtest/gtest.h>

#include "Platform/Database/DatabaseError.hpp"
#include "Platform/Database/DatabaseQueue.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace db {
namespace {

class DatabaseTests : public ::testing::Test {
protected:
    DatabaseTests() {
        queue.write([](Database& database) {
            database.execute("CREATE TABLE notes (id INTEGER PRIMARY KEY AUTOINCREMENT, body TEXT, data BLOB, score REAL)");
        });
    }
    testsupport::ScratchFolder scratch;
    DatabaseQueue queue{scratch / "statements.sqlite"};
};

TEST_F(DatabaseTests, ValuesRoundTripThroughBoundArguments) {
    // If this text were pasted into the SQL instead of bound, it would end the string literal and
    // drop the table. The check after the loop confirms that the table is still there.
    const std::string hostile = "x'); DROP TABLE notes; --";
    // The explicit length keeps the zero byte and the b after it; built from the bare literal, the
    // string would stop after "a".
    const std::string withNul("a\0b", 3);
    // Covers NULL, text, the smallest 64-bit integer, a real number and blobs. The empty blob must
    // come back as a blob and not turn into NULL.
    const Value cases[] = {Value(), Value(hostile), Value(withNul), Value("€ ünïcode"), Value(std::int64_t{INT64_MIN}),
                           Value(-0.125), Value(Blob{}), Value(Blob{0, 255, 7})};
    for (const auto& value : cases) {
        // `data` has no type affinity, so every value comes back exactly as bound.
        auto stored = queue.write([&](Database& database) {
            database.execute("INSERT INTO notes (data) VALUES (?)", {value});
            // Reading the row id in the same transaction ties it to the insertion just made.
            return database.fetchOne("SELECT data FROM notes WHERE id = ?", {database.lastInsertedRowID()});
        });
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ((*stored)[0], value) << value.storageClassName();
    }
    EXPECT_TRUE(queue.read([](Database& database) { return database.tableExists("notes"); }));
}

TEST_F(DatabaseTests, ArgumentCountMustMatchPlaceholders) {
    struct Case {
        const char* sql;
        Arguments arguments;
    };
    // Too few arguments, too many, and one for a statement without placeholders. SQLite itself
    // would treat an unbound placeholder as NULL, so the missing argument has to be detected
    // before the statement runs.
    const Case cases[] = {
        {"INSERT INTO notes (body) VALUES (?)", {}},
        {"INSERT INTO notes (body) VALUES (?)", {"a", "b"}},
        {"SELECT * FROM notes", {"unused"}},
    };
    for (const auto& c : cases) {
        try {
            queue.write([&](Database& database) { database.execute(c.sql, c.arguments); });
            ADD_FAILURE() << c.sql << " ran with " << c.arguments.size() << " arguments";
        } catch (const DatabaseError& error) {
            EXPECT_EQ(error.resultCode(), DatabaseError::misuse) << error.what();
            // The error carries the statement text as it was passed in.
            EXPECT_EQ(error.sql(), c.sql);
        }
    }
}

TEST_F(DatabaseTests, OnlyOneStatementRunsPerCall) {
    try {
        queue.write([](Database& database) {
            database.execute("INSERT INTO notes (body) VALUES ('a'); DROP TABLE notes");
        });
        FAIL() << "two statements were accepted";
    } catch (const DatabaseError& error) {
        EXPECT_EQ(error.resultCode(), DatabaseError::misuse);
    }
    auto count = queue.read([](Database& database) {
        EXPECT_TRUE(database.tableExists("notes"));
        return database.fetchOne("SELECT count(*) AS n FROM notes")->get<int>("n");
    });
    // The first of the two statements must leave no row either, so the call is refused as a whole.
    EXPECT_EQ(count, 0);
    // Trailing semicolons, spaces and comments are not a second statement.
    queue.write([](Database& database) { database.execute("INSERT INTO notes (body) VALUES (?);  -- done\n", {"b"}); });
}

TEST_F(DatabaseTests, SqlErrorsCarryCodeMessageAndStatementButNoArguments) {
    try {
        // The argument is recognisable text that must stay out of the error. Comparing the whole
        // of what() below proves it, since any addition would break the match.
        queue.write([](Database& database) { database.execute("INSERT INTO missing (body) VALUES (?)", {"secret words"}); });
        FAIL();
    } catch (const DatabaseError& error) {
        EXPECT_EQ(error.resultCode(), DatabaseError::genericError);
        EXPECT_EQ(error.message(), "no such table: missing");
        EXPECT_EQ(std::string(error.what()),
                  "no such table: missing (SQLite error 1) while executing: INSERT INTO missing (body) VALUES (?)");
    }
}

TEST_F(DatabaseTests, FetchOneStopsAtTheFirstRowAndColumnsAreListed) {
    queue.write([](Database& database) {
        // Ids are assigned in rising order, so ORDER BY id returns the rows as they were inserted.
        for (const char* body : {"one", "two", "three"}) database.execute("INSERT INTO notes (body) VALUES (?)", {body});
    });
    queue.read([](Database& database) {
        auto first = database.fetchOne("SELECT body FROM notes ORDER BY id");
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->get<std::string>("body"), "one");
        // No matching row gives an empty optional, not an error.
        EXPECT_FALSE(database.fetchOne("SELECT body FROM notes WHERE id = ?", {99}).has_value());
        // The names come in the order of the CREATE TABLE statement, and an unknown table gives an
        // empty list.
        EXPECT_EQ(database.columnNames("notes"), (std::vector<std::string>{"id", "body", "data", "score"}));
        EXPECT_TRUE(database.columnNames("absent").empty());
    });
}

}  // namespace
}  // namespace db
