/*
 * Checks that named migrations run in registration order, once per database file, and that the
 * names of those applied are recorded in the file itself. Each test builds a migrator, runs it on
 * a queue over a scratch file and compares the identifiers returned by migrate() with counters
 * raised inside the migration bodies. Reopening the file with a new queue stands for a later
 * launch of the program.
 */
#include "Platform/Database/DatabaseMigrator.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "Platform/Database/DatabaseError.hpp"
#include "Platform/Database/DatabaseQueue.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace db {
namespace {

using Strings = std::vector<std::string>;

class DatabaseMigratorTests : public ::testing::Test {
protected:
    // The bodies keep the bare pointer, so the caller's array needs two elements and must outlive
    // the returned migrator. The tables are created without IF NOT EXISTS, so a repeated run would
    // fail as well as raise the counter.
    DatabaseMigrator makeMigrator(int* runs) {
        DatabaseMigrator migrator;
        migrator.registerMigration("v1", [runs](Database& database) {
            ++runs[0];
            database.execute("CREATE TABLE a (x)");
        });
        migrator.registerMigration("v2", [runs](Database& database) {
            ++runs[1];
            database.execute("CREATE TABLE b (y)");
        });
        return migrator;
    }
    testsupport::ScratchFolder scratch;
    // Built from scratch, so it must stay declared after it.
    std::filesystem::path path = scratch / "migrated.sqlite";
};

TEST_F(DatabaseMigratorTests, AppliesEachMigrationOncePerFile) {
    int runs[2] = {0, 0};
    {
        // The inner scope closes this connection before the file is opened again below.
        DatabaseQueue queue(path);
        EXPECT_EQ(makeMigrator(runs).migrate(queue), (Strings{"v1", "v2"}));
        queue.write([](Database& database) { database.execute("INSERT INTO a VALUES (?)", {42}); });
    }
    // A later launch: a new queue on the same file runs nothing and keeps the rows.
    DatabaseQueue queue(path);
    auto migrator = makeMigrator(runs);
    EXPECT_EQ(migrator.migrate(queue), Strings{});
    EXPECT_EQ(runs[0], 1);
    EXPECT_EQ(runs[1], 1);
    EXPECT_EQ(migrator.appliedIdentifiers(queue), (Strings{"v1", "v2"}));
    EXPECT_EQ(queue.read([](Database& database) { return database.fetchOne("SELECT x FROM a")->get<int>("x"); }), 42);
    EXPECT_TRUE(queue.read([](Database& database) {
        return database.tableExists(DatabaseMigrator::bookkeepingTableName);
    }));
}

// The v1 in makeMigrator() is a different closure from the one applied here, yet it is skipped: a
// migration is recognised by its identifier, not its body. Both raise runs[0], so a count of 1
// proves that just one of them ran.
TEST_F(DatabaseMigratorTests, NewMigrationRunsOnAnUpToDateFile) {
    int runs[2] = {0, 0};
    DatabaseQueue queue(path);
    DatabaseMigrator first;
    first.registerMigration("v1", [&](Database& database) {
        ++runs[0];
        database.execute("CREATE TABLE a (x)");
    });
    first.migrate(queue);
    EXPECT_EQ(makeMigrator(runs).migrate(queue), Strings{"v2"});
    EXPECT_EQ(runs[0], 1);
    EXPECT_EQ(runs[1], 1);
}

// The bad migration creates one table and then fails on the next statement. The absence of "half"
// shows that its work was rolled back, while "good", applied before it, stays recorded.
TEST_F(DatabaseMigratorTests, FailedMigrationLeavesNoTraceAndStopsTheRest) {
    DatabaseQueue queue(path);
    DatabaseMigrator migrator;
    bool thirdRan = false;
    migrator.registerMigration("good", [](Database& database) { database.execute("CREATE TABLE good (x)"); });
    migrator.registerMigration("bad", [](Database& database) {
        database.execute("CREATE TABLE half (x)");
        database.execute("CREATE TABLE good (x)");  // already exists
    });
    migrator.registerMigration("after", [&](Database&) { thirdRan = true; });
    EXPECT_THROW(migrator.migrate(queue), DatabaseError);
    EXPECT_FALSE(thirdRan);
    EXPECT_EQ(migrator.appliedIdentifiers(queue), Strings{"good"});
    EXPECT_FALSE(queue.read([](Database& database) { return database.tableExists("half"); }));
}

TEST_F(DatabaseMigratorTests, UpToDateFileOpensReadOnly) {
    int runs[2] = {0, 0};
    {
        DatabaseQueue queue(path);
        makeMigrator(runs).migrate(queue);
    }
    Configuration readonly;
    // A write would fail on this connection, so migrate() has to find out that nothing is pending
    // without writing to the file.
    readonly.readonly = true;
    DatabaseQueue queue(path, readonly);
    EXPECT_EQ(makeMigrator(runs).migrate(queue), Strings{});
}

TEST_F(DatabaseMigratorTests, RegistrationRejectsDuplicatesAndEmptyNames) {
    DatabaseMigrator migrator;
    migrator.registerMigration("v1", [](Database&) {});
    EXPECT_THROW(migrator.registerMigration("v1", [](Database&) {}), std::invalid_argument);
    EXPECT_THROW(migrator.registerMigration("", [](Database&) {}), std::invalid_argument);
    EXPECT_THROW(migrator.registerMigration("v2", nullptr), std::invalid_argument);
    // The refused registrations must leave the list as it was.
    EXPECT_EQ(migrator.registeredIdentifiers(), Strings{"v1"});
}

}  // namespace
}  // namespace db
