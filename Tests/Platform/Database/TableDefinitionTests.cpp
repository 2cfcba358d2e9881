/*
 * Checks the SQL a table definition produces, first as text and then by running it. The first two
 * tests compare strings without opening a database: a whole CREATE TABLE statement, then the
 * quoting of names and literals. The last creates a table through a queue on a scratch file,
 * inserts a row that names one column and reads it back, so the database itself applies the
 * defaults and the unique constraint.
 */
#include "Platform/Database/TableDefinition.hpp"

#include <gtest/gtest.h>

#include "Platform/Database/DatabaseError.hpp"
#include "Platform/Database/DatabaseQueue.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace db {
namespace {

TEST(TableDefinitionTests, WritesColumnsConstraintsAndDefaults) {
    TableDefinition table("entries");
    table.autoIncrementedPrimaryKey("id");
    table.column("name", ColumnType::text).notNull().unique();
    table.column("kind", ColumnType::text).defaults("general");
    table.column("count", ColumnType::integer).defaults(0);
    table.column("seconds", ColumnType::double_).defaults(0.0);
    table.column("isDefault", ColumnType::boolean).defaults(false);
    table.column("createdAt", ColumnType::datetime).defaultsToCurrentTimestamp();
    table.column("day", ColumnType::date);
    EXPECT_EQ(table.sql(),
              "CREATE TABLE \"entries\" (\"id\" INTEGER PRIMARY KEY AUTOINCREMENT, \"name\" TEXT NOT NULL UNIQUE, "
              "\"kind\" TEXT DEFAULT 'general', \"count\" INTEGER DEFAULT 0, \"seconds\" DOUBLE DEFAULT 0.0, "
              "\"isDefault\" BOOLEAN DEFAULT 0, \"createdAt\" DATETIME DEFAULT CURRENT_TIMESTAMP, \"day\" DATE)");
}

TEST(TableDefinitionTests, QuotesNamesAndLiterals) {
    EXPECT_EQ(quoteIdentifier("odd\"name"), "\"odd\"\"name\"");
    struct Case {
        Value value;
        const char* literal;
    };
    // A quote inside text is doubled within the enclosing quotes, so text that begins with a quote
    // starts with three. A whole double keeps its .0, so 2.0 does not turn into an integer
    // literal.
    const Case cases[] = {
        {Value(), "NULL"},       {Value(-3), "-3"},          {Value(0.5), "0.5"},     {Value(2.0), "2.0"},
        {Value("it's"), "'it''s'"}, {Value("'); DROP TABLE x; --"), "'''); DROP TABLE x; --'"},
        {Value(Blob{0, 0xAB}), "X'00AB'"},
    };
    for (const auto& c : cases) EXPECT_EQ(sqlLiteral(c.value), c.literal);
    // The division gives infinity, which is refused with an exception instead of being written
    // into the SQL.
    EXPECT_THROW(sqlLiteral(Value(1.0 / 0.0)), std::invalid_argument);
}

TEST(TableDefinitionTests, CreatedTableAppliesDefaultsAndConstraints) {
    testsupport::ScratchFolder scratch;
    DatabaseQueue queue(scratch / "defs.sqlite");
    queue.write([](Database& database) {
        database.create("odd \"table\"", [](TableDefinition& table) {
            table.autoIncrementedPrimaryKey("id");
            table.column("name", ColumnType::text).notNull().unique();
            table.column("note", ColumnType::text).defaults("it's; fine");
            table.column("createdAt", ColumnType::datetime).defaultsToCurrentTimestamp();
        });
        database.execute("INSERT INTO \"odd \"\"table\"\"\" (name) VALUES (?)", {"a"});
    });
    auto row = queue.read([](Database& database) { return database.fetchOne("SELECT * FROM \"odd \"\"table\"\"\""); });
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->get<std::string>("note"), "it's; fine");
    EXPECT_TRUE(row->get<std::optional<std::chrono::system_clock::time_point>>("createdAt").has_value());
    // The first write already stored "a", so the UNIQUE column rejects this row and the error
    // reaches the caller of write.
    EXPECT_THROW(queue.write([](Database& database) {
        database.execute("INSERT INTO \"odd \"\"table\"\"\" (name) VALUES (?)", {"a"});
    }),
                 DatabaseError);
}

}  // namespace
}  // namespace db
