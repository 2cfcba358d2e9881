/*
 * Checks that a queue runs transactions on one database file one at a time, in the order they were
 * submitted, and turns SQLite failures into DatabaseError. The body passed to write() or read()
 * runs inside a transaction: its return value reaches the caller, and an exception from it undoes
 * the work and passes through. The fixture tests share one open queue with an items table, while
 * the opening tests build their own queue to see how the constructor treats unusual files.
 */
#include "Platform/Database/DatabaseQueue.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "Platform/Database/DatabaseError.hpp"
#include "Tests/Support/FullDisk.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace db {
namespace {

using testsupport::ScratchFolder;

// The table name is joined into the SQL because a placeholder can stand for a value but not for a
// table. This opens a read transaction of its own, so it must not be called from inside another
// transaction's body on the same queue.
std::int64_t countRows(DatabaseQueue& queue, const char* table) {
    return queue.read([&](Database& database) {
        return database.fetchOne(std::string("SELECT count(*) AS n FROM ") + table)->get<std::int64_t>("n");
    });
}

class DatabaseQueueTests : public ::testing::Test {
protected:
    DatabaseQueueTests() {
        queue.write([](Database& database) { database.execute("CREATE TABLE items (name TEXT, amount INTEGER)"); });
    }
    ScratchFolder scratch;
    // Needs the folder's path, so it is declared after scratch. Both members exist by the time the
    // constructor's body creates the table.
    DatabaseQueue queue{scratch / "queue.sqlite"};
};

TEST_F(DatabaseQueueTests, WritesPersistAcrossConnections) {
    queue.write([](Database& database) { database.execute("INSERT INTO items VALUES (?, ?)", {"apple", 3}); });
    // The first queue is still open, so this second connection sees the row because it was
    // committed to the file.
    DatabaseQueue other(scratch / "queue.sqlite");
    auto rows = other.read([](Database& database) { return database.fetchAll("SELECT name, amount FROM items"); });
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].get<std::string>("name"), "apple");
    EXPECT_EQ(rows[0].get<int>("amount"), 3);
}

TEST_F(DatabaseQueueTests, ThrowingBodyRollsBackAndPropagates) {
    EXPECT_THROW(queue.write([](Database& database) {
        database.execute("INSERT INTO items VALUES (?, ?)", {"pear", 1});
        throw std::runtime_error("body failed");
    }),
                 std::runtime_error);
    EXPECT_EQ(countRows(queue, "items"), 0);
    // The queue is usable afterwards: the failed transaction released its turn.
    queue.write([](Database& database) { database.execute("INSERT INTO items VALUES (?, ?)", {"plum", 2}); });
    EXPECT_EQ(countRows(queue, "items"), 1);
}

TEST_F(DatabaseQueueTests, ReadTransactionsCannotWrite) {
    // The error is caught by hand because EXPECT_THROW checks the type but not the result code.
    try {
        queue.read([](Database& database) { database.execute("INSERT INTO items VALUES (?, ?)", {"fig", 1}); });
        FAIL() << "a read transaction wrote";
    } catch (const DatabaseError& error) {
        EXPECT_EQ(error.resultCode(), DatabaseError::readOnly) << error.what();
    }
    // A write right after is not left read-only.
    queue.write([](Database& database) { database.execute("INSERT INTO items VALUES (?, ?)", {"fig", 1}); });
    EXPECT_EQ(countRows(queue, "items"), 1);
}

TEST_F(DatabaseQueueTests, NestedTransactionIsRefusedInsteadOfDeadlocking) {
    try {
        // The inner call comes from the thread that already holds the queue's turn. Waiting for
        // that turn would never end, so the call has to fail at once.
        queue.write([&](Database&) { queue.read([](Database&) {}); });
        FAIL() << "nested transaction ran";
    } catch (const DatabaseError& error) {
        EXPECT_EQ(error.resultCode(), DatabaseError::misuse);
    }
    // The refused call must not stay counted as a waiter.
    EXPECT_EQ(queue.waitingCount(), 0u);
}

// The holder occupies the queue while five writers line up behind it, each submitted after the one
// before is seen waiting. Once the holder is released, the order of the rows shows the order in
// which the queue served them.
TEST_F(DatabaseQueueTests, TransactionsRunOneAtATimeInSubmissionOrder) {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::jthread holder([&] {
        queue.write([&](Database& database) {
            entered.set_value();
            released.wait();
            database.execute("INSERT INTO items VALUES (?, ?)", {"first", 0});
        });
    });
    // Without this wait a waiter could reach the queue before the holder and take the first turn.
    entered.get_future().wait();

    std::vector<std::jthread> waiters;
    for (int i = 1; i <= 5; ++i) {
        // The loop variable is captured by copy, since it changes while the thread is still
        // waiting.
        waiters.emplace_back([&, i] {
            queue.write([i](Database& database) {
                database.execute("INSERT INTO items VALUES (?, ?)", {"waiter", i});
            });
        });
        // The next one is submitted only once this one is queued.
        while (queue.waitingCount() < static_cast<std::size_t>(i)) std::this_thread::yield();
    }
    release.set_value();
    holder.join();
    for (auto& waiter : waiters) waiter.join();

    // Rowids grow with each insertion here, so the amounts must read 0 for the holder and then 1
    // to 5.
    auto rows = queue.read([](Database& database) { return database.fetchAll("SELECT amount FROM items ORDER BY rowid"); });
    ASSERT_EQ(rows.size(), 6u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(rows[static_cast<size_t>(i)].get<int>("amount"), i);
}

TEST_F(DatabaseQueueTests, ConcurrentCallersAllSucceed) {
    constexpr int threads = 4, perThread = 50;
    {
        // Leaving this scope joins the threads, so the final count sees all 4 * 50 = 200 rows.
        std::vector<std::jthread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                for (int i = 0; i < perThread; ++i) {
                    queue.write([&](Database& database) {
                        // Gives each row a distinct number: thread 2 at step 3 writes 103.
                        database.execute("INSERT INTO items VALUES (?, ?)", {"row", t * perThread + i});
                    });
                    (void)countRows(queue, "items");
                }
            });
        }
    }
    EXPECT_EQ(countRows(queue, "items"), threads * perThread);
}

TEST(DatabaseQueueOpeningTests, FileThatIsNotADatabaseIsRefused) {
    ScratchFolder scratch;
    // Long enough to hold a database header but without SQLite's signature, so it counts as a
    // foreign file and not as an empty one.
    auto path = scratch.write("notes.sqlite", std::string(4096, 'x'));
    try {
        DatabaseQueue queue(path);
        FAIL() << "opened a file that is not a database";
    } catch (const DatabaseError& error) {
        EXPECT_EQ(error.resultCode(), DatabaseError::notADatabase) << error.what();
        EXPECT_NE(std::string(error.what()).find("file is not a database"), std::string::npos) << error.what();
    }
    EXPECT_EQ(testsupport::readFile(path), std::string(4096, 'x')) << "the foreign file was changed";
}

TEST(DatabaseQueueOpeningTests, MissingFolderAndReadOnlyMissingFileCannotOpen) {
    ScratchFolder scratch;
    struct Case {
        std::filesystem::path path;
        Configuration configuration;
    };
    Configuration readonly;
    readonly.readonly = true;
    const Case cases[] = {
        {scratch / "no-such-folder/queue.sqlite", {}},
        {scratch / "absent.sqlite", readonly},
    };
    for (const auto& c : cases) {
        try {
            DatabaseQueue queue(c.path, c.configuration);
            ADD_FAILURE() << "opened " << c.path;
        } catch (const DatabaseError& error) {
            // The result code alone does not say which file failed, so the message must name the
            // path.
            EXPECT_EQ(error.resultCode(), DatabaseError::cantOpen) << error.what();
            EXPECT_NE(std::string(error.what()).find(c.path.string()), std::string::npos) << error.what();
        }
    }
    // A refused read-only open must not leave a new file behind.
    EXPECT_FALSE(std::filesystem::exists(scratch / "absent.sqlite"));
}

// SQLite treats a file of zero length as a database with no tables yet, unlike the foreign file
// above.
TEST(DatabaseQueueOpeningTests, EmptyFileBecomesADatabase) {
    ScratchFolder scratch;
    auto path = scratch.write("empty.sqlite", "");
    DatabaseQueue queue(path);
    queue.write([](Database& database) { database.execute("CREATE TABLE t (x)"); });
    EXPECT_TRUE(queue.read([](Database& database) { return database.tableExists("t"); }));
}

}  // namespace
TEST(DatabaseQueueFullDisk, AWriteOntoAFullDiskSaysTheDiskIsFull) {
    ScratchFolder scratch;
    testsupport::FullDisk disk(scratch / "full");
    if (!disk.available()) GTEST_SKIP() << "no small file system can be mounted here";
    DatabaseQueue queue(disk.path() / "full.sqlite");
    try {
        queue.write([](Database& database) {
            database.execute("CREATE TABLE items (name TEXT)");
            // The value is far larger than a database page, so storing it needs many new pages on
            // the small disk.
            database.execute("INSERT INTO items VALUES (?)", {std::string(100000, 'x')});
        });
        FAIL() << "wrote to a full disk";
    } catch (const DatabaseError& error) {
        // SQLite's extended codes keep the primary code in the low byte; 778, for example, is 3 *
        // 256 + 10 and reduces to 10. The mask accepts the plain code and any extended form of it.
        EXPECT_EQ(error.resultCode() & 0xFF, SQLITE_FULL) << error.what();
        EXPECT_NE(std::string(error.what()).find("disk is full"), std::string::npos) << error.what();
    }
}

}  // namespace db
