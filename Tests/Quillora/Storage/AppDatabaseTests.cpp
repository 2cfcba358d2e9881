/*
 * Checks how the application's SQLite database is opened: where the file goes, which schema the
 * migration builds, who may read it, and what makes the opening fail. A scratch folder stands in
 * for the user's data folder in each test, and AppDatabase works below it. A separate raw
 * connection then looks at the file itself, so the checks don't rest on what AppDatabase says
 * about its own work. The last test runs two connections against each other to see a write wait
 * for a lock.
 */
#include "Quillora/Storage/AppDatabase.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <future>

#include "Platform/Database/DatabaseError.hpp"
#include "Quillora/Storage/SettingsStore.hpp"
#include "Quillora/Storage/UsageStatsStore.hpp"
#include "Tests/Quillora/Storage/RawSqlite.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace quillora {
namespace {

using testsupport::RawSqlite;
using testsupport::ScratchFolder;
using Rows = std::vector<std::vector<std::string>>;

// PRAGMA table_info: name, declared type, not null, default, primary key.
Rows columnsOf(RawSqlite& raw, const std::string& table) {
    // The word notnull is an SQLite keyword and has to be quoted to be read as a column name. The
    // table name is pasted into the SQL, so pass only names written in this file. Ordering by cid
    // gives the columns in the order of their declaration.
    return raw.query("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + table +
                     "') ORDER BY cid");
}

TEST(AppDatabaseTests, FirstLaunchCreatesFolderFileAndTheFiveTables) {
    // Has to exist before the database is opened: while it lives, filePath() points below it.
    ScratchFolder scratch;
    auto folder = scratch / "data/Quillora";
    ASSERT_FALSE(std::filesystem::exists(folder));
    EXPECT_EQ(AppDatabase::filePath(), folder / "quillora.sqlite");

    AppDatabase database;
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / "quillora.sqlite"));
    EXPECT_EQ(database.migrationsRunAtOpening(), std::vector<std::string>{"v1_initial"});

    RawSqlite raw(folder / "quillora.sqlite");
    // Row ids in sqlite_master follow the order of creation on a new file, so this also pins the
    // order of the tables. The name list keeps out others, such as sqlite_sequence, which SQLite
    // adds for AUTOINCREMENT.
    EXPECT_EQ(raw.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name IN "
                        "('dictionary', 'snippets', 'styles', 'usage_stats', 'settings') ORDER BY rowid"),
              (Rows{{"dictionary"}, {"snippets"}, {"styles"}, {"usage_stats"}, {"settings"}}));

    // Defaults come back as SQL text, which is why 'general' keeps its quotes and a column without
    // a default shows NULL. The id reports not null as 0 because the declaration doesn't say it;
    // SQLite still never stores a null in an INTEGER PRIMARY KEY.
    EXPECT_EQ(columnsOf(raw, "dictionary"), (Rows{
                                                {"id", "INTEGER", "0", "NULL", "1"},
                                                {"spokenForm", "TEXT", "1", "NULL", "0"},
                                                {"writtenForm", "TEXT", "1", "NULL", "0"},
                                                {"category", "TEXT", "0", "'general'", "0"},
                                                {"language", "TEXT", "0", "'en'", "0"},
                                                {"useCount", "INTEGER", "0", "0", "0"},
                                                {"createdAt", "DATETIME", "0", "CURRENT_TIMESTAMP", "0"},
                                            }));
    EXPECT_EQ(columnsOf(raw, "snippets"), (Rows{
                                              {"id", "INTEGER", "0", "NULL", "1"},
                                              {"triggerPhrase", "TEXT", "1", "NULL", "0"},
                                              {"expansionText", "TEXT", "1", "NULL", "0"},
                                              {"category", "TEXT", "0", "'general'", "0"},
                                              {"useCount", "INTEGER", "0", "0", "0"},
                                              {"createdAt", "DATETIME", "0", "CURRENT_TIMESTAMP", "0"},
                                          }));
    EXPECT_EQ(columnsOf(raw, "styles"), (Rows{
                                            {"id", "INTEGER", "0", "NULL", "1"},
                                            {"name", "TEXT", "1", "NULL", "0"},
                                            {"systemPrompt", "TEXT", "1", "NULL", "0"},
                                            {"isDefault", "BOOLEAN", "0", "0", "0"},
                                            {"appBundleIds", "TEXT", "0", "NULL", "0"},
                                        }));
    EXPECT_EQ(columnsOf(raw, "usage_stats"), (Rows{
                                                 {"id", "INTEGER", "0", "NULL", "1"},
                                                 {"date", "DATE", "1", "NULL", "0"},
                                                 {"appBundleId", "TEXT", "0", "NULL", "0"},
                                                 {"wordsDictated", "INTEGER", "0", "0", "0"},
                                                 {"dictationSeconds", "DOUBLE", "0", "0", "0"},
                                                 {"modelUsed", "TEXT", "0", "NULL", "0"},
                                                 {"language", "TEXT", "0", "NULL", "0"},
                                             }));
    // The key is declared not null explicitly. SQLite would otherwise accept nulls in a primary
    // key that is not an INTEGER one.
    EXPECT_EQ(columnsOf(raw, "settings"), (Rows{
                                              {"key", "TEXT", "1", "NULL", "1"},
                                              {"value", "TEXT", "1", "NULL", "0"},
                                              {"updatedAt", "DATETIME", "0", "CURRENT_TIMESTAMP", "0"},
                                          }));

    // Unique constraints: exactly the trigger phrase, the style name and the settings key.
    EXPECT_EQ(raw.query("SELECT m.name, i.origin, c.name FROM sqlite_master m, pragma_index_list(m.name) i, "
                        "pragma_index_info(i.name) c WHERE m.type = 'table' AND i.\"unique\" = 1 "
                        "AND m.name IN ('dictionary', 'snippets', 'styles', 'usage_stats', 'settings') "
                        "ORDER BY m.rowid"),
              (Rows{{"snippets", "u", "triggerPhrase"}, {"styles", "u", "name"}, {"settings", "pk", "key"}}));
    // Autoincrement on every id: row ids are never reused.
    for (const char* table : {"dictionary", "snippets", "styles", "usage_stats"}) {
        // The column query above doesn't report AUTOINCREMENT, so the stored CREATE statement is
        // searched for it. SQLite keeps that statement much as it was written, so the quotes and
        // spacing have to match too.
        EXPECT_NE(raw.scalar(std::string("SELECT sql FROM sqlite_master WHERE name = '") + table + "'")
                      .find("\"id\" INTEGER PRIMARY KEY AUTOINCREMENT"),
                  std::string::npos)
            << table;
    }
    // A new database holds no settings rows; the migration creates the table without filling it.
    EXPECT_EQ(raw.scalar("SELECT count(*) FROM settings"), "0");
}

TEST(AppDatabaseTests, SecondLaunchRunsNoMigrationAndKeepsEveryRow) {
    ScratchFolder scratch;
    {
        // The block closes this database and the raw connection before the second opening, as the
        // end of a program run would.
        AppDatabase first;
        RawSqlite raw(AppDatabase::filePath());
        // The inserts name the required columns and few others, leaving the rest to the defaults
        // in the schema.
        raw.exec("INSERT INTO dictionary (spokenForm, writtenForm) VALUES ('gee pee tee', 'GPT')");
        raw.exec("INSERT INTO snippets (triggerPhrase, expansionText) VALUES ('sig', 'Best regards')");
        raw.exec("INSERT INTO styles (name, systemPrompt) VALUES ('formal', 'Be formal')");
        raw.exec("INSERT INTO usage_stats (date, wordsDictated) VALUES ('2024-01-01 10:00:00.000', 7)");
        raw.exec("INSERT INTO settings (key, value) VALUES ('defaultLanguage', 'de')");
    }
    AppDatabase second;
    EXPECT_TRUE(second.migrationsRunAtOpening().empty());
    // The two lists answer different questions: the one above is what this opening ran, which is
    // nothing, and this one is what the file records as applied.
    EXPECT_EQ(AppDatabase::migrator().appliedIdentifiers(second.dbQueue()), std::vector<std::string>{"v1_initial"});
    RawSqlite raw(AppDatabase::filePath());
    // A count of exactly 1 rules out both a lost row and one stored twice.
    for (const char* table : {"dictionary", "snippets", "styles", "usage_stats", "settings"})
        EXPECT_EQ(raw.scalar(std::string("SELECT count(*) FROM ") + table), "1") << table;
}

TEST(AppDatabaseTests, FileThatIsNotADatabaseFailsTheOpening) {
    ScratchFolder scratch;
    // The padding makes the file longer than the 100-byte header that SQLite reads first, so the
    // text is judged as a complete but wrong header and not as a file cut short.
    auto path = scratch.write("data/Quillora/quillora.sqlite", "these are my notes, not a database\n" + std::string(600, '.'));
    try {
        AppDatabase database;
        FAIL() << "opened a text file";
    } catch (const db::DatabaseError& error) {
        EXPECT_EQ(error.resultCode(), db::DatabaseError::notADatabase);
    }
    // A failed opening must leave the user's file as it was, not replace it with a new database.
    EXPECT_EQ(testsupport::readFile(path).substr(0, 10), "these are ");
}

unsigned modeOf(const std::filesystem::path& path) {
    struct stat info {};
    // The mask keeps the permission bits and drops the file type. If stat fails, the result is
    // 0xFFFF, which lies above the largest masked value, 07777, and so can never equal an expected
    // mode.
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0xFFFFu;
}

// The folder and the file hold which programs were dictated into: only their owner reads
// them, whatever the process's umask and whatever an earlier start left behind.
TEST(AppDatabaseTests, FolderAndFileAreOnlyTheOwners) {
    struct Case {
        const char* name;
        bool leftOpenByEarlierStart;
    };
    for (const Case& c : {Case{"first start", false}, Case{"folder and file left readable", true}}) {
        SCOPED_TRACE(c.name);
        ScratchFolder scratch;
        const auto folder = scratch / "data/Quillora";
        // The earlier opening leaves a real folder and database behind. Both are then made
        // readable for group and others, so the next opening has to tighten modes it did not just
        // set itself.
        if (c.leftOpenByEarlierStart) {
            { AppDatabase earlier; }
            chmod(folder.c_str(), 0755);
            chmod((folder / "quillora.sqlite").c_str(), 0644);
        }
        // With a umask of 0 the system removes no permission bits, so the private modes can come
        // only from the code under test. A strict umask in the environment would hide a missing
        // chmod. The umask belongs to the whole process and is put back as soon as the database is
        // closed.
        const mode_t previous = umask(0);
        { AppDatabase database; }
        umask(previous);
        EXPECT_EQ(modeOf(folder), 0700u);
        EXPECT_EQ(modeOf(folder / "quillora.sqlite"), 0600u);
        // The tightened file must still be a database its owner can read.
        RawSqlite raw(folder / "quillora.sqlite");
        EXPECT_EQ(raw.scalar("SELECT count(*) FROM settings"), "0");
    }
}

// SQLite would follow a link and migrate, write and make private whatever it points to.
TEST(AppDatabaseTests, ADatabaseFileThatIsASymbolicLinkIsRefused) {
    struct Case {
        const char* name;
        bool targetExists;
    };
    for (const Case& c : {Case{"to another database", true}, Case{"to nothing yet", false}}) {
        SCOPED_TRACE(c.name);
        ScratchFolder scratch;
        const auto target = scratch / "elsewhere.sqlite";
        // The other database gets one table of its own, so that a migration run through the link
        // would show as extra tables. The block closes the connection before the link is tried.
        if (c.targetExists) {
            RawSqlite other(target);
            other.exec("CREATE TABLE mine (x)");
        }
        // The folder is made by hand because the link must be in place before the first opening.
        // Creating a link works even if its target is missing, which is the second case.
        std::filesystem::create_directories(scratch / "data/Quillora");
        std::filesystem::create_symlink(target, scratch / "data/Quillora/quillora.sqlite");
        try {
            AppDatabase database;
            FAIL() << "opened the database through the link";
        } catch (const std::filesystem::filesystem_error& error) {
            // Other problems with the folder raise the same exception type, so the message is what
            // shows that the link was the reason.
            EXPECT_NE(std::string(error.what()).find("it is a symbolic link"), std::string::npos) << error.what();
        }
        // For the link to nothing this proves that no database was created at the far end.
        EXPECT_EQ(std::filesystem::exists(target), c.targetExists);
        if (c.targetExists) {
            RawSqlite other(target);
            EXPECT_EQ(other.scalar("SELECT count(*) FROM sqlite_master"), "1");  // not migrated
        }
    }
}

TEST(AppDatabaseTests, FolderThatCannotBeCreatedFailsTheOpening) {
    ScratchFolder scratch;
    // A regular file already has the folder's name, so the directory cannot be created.
    scratch.write("data/Quillora", "a file where the folder should be");
    // The error has to be the file system's, unlike the DatabaseError for a file that SQLite
    // cannot read.
    EXPECT_THROW(AppDatabase database, std::filesystem::filesystem_error);
}

// Another program reading the file (a backup, the sqlite3 shell) holds a shared lock, which
// keeps a commit waiting. A write made meanwhile waits for the lock to go rather than
// losing the dictation's row or the user's setting.
TEST(AppDatabaseTests, WriteWaitsForAnotherProgramsLockInsteadOfFailing) {
    struct Case {
        std::string name;
        // Takes the shared pointer because the stores are built from it inside the call.
        std::function<void(const std::shared_ptr<AppDatabase>&)> write;
        std::string storedRows;  // SQL whose single result shows the write arrived
    };
    const std::vector<Case> cases = {
        {"usage row",
         [](const std::shared_ptr<AppDatabase>& database) {
             UsageStatsStore(database).recordDictation(7, 2.5, "Parakeet TDT", "en", "org.example.editor");
         },
         "SELECT count(*) FROM usage_stats WHERE wordsDictated = 7"},
        {"setting",
         [](const std::shared_ptr<AppDatabase>& database) { SettingsStore(database).set("dictationMode", "toggle"); },
         "SELECT count(*) FROM settings WHERE key = 'dictationMode' AND value = 'toggle'"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        ScratchFolder scratch;
        auto database = std::make_shared<AppDatabase>();
        RawSqlite reader(AppDatabase::filePath());
        // A plain BEGIN takes no lock in SQLite. The read after it does, and the open transaction
        // holds that lock until the COMMIT further down.
        reader.exec("BEGIN");
        reader.scalar("SELECT count(*) FROM settings");  // takes the shared lock

        // The write needs a thread of its own: it blocks until the reader lets go, and the reader
        // is released by this thread.
        auto writing = std::async(std::launch::async, [&] {
            testCase.write(database);
            return true;
        });
        // Once the write holds its reserved lock (another writer cannot begin) it is waiting
        // for the reader; a write that gave up at once is over before that is ever seen.
        RawSqlite probe(AppDatabase::filePath());
        bool writerWaits = false;
        // Looks once a millisecond until the write has ended or is seen waiting. If it ends first,
        // writerWaits stays false and the test fails.
        while (writing.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
            // BEGIN IMMEDIATE asks for the reserved lock, which one connection can hold at a time.
            // Getting it means the writer isn't there yet, and the rollback gives it back at once
            // so that the probe doesn't stand in the writer's way.
            if (probe.tryExec("BEGIN IMMEDIATE")) {
                probe.exec("ROLLBACK");
                continue;
            }
            writerWaits = true;
            break;
        }
        // Has to come before get(), since the writer cannot commit while the shared lock is held.
        reader.exec("COMMIT");
        bool written = false;
        try {
            // An exception thrown in the writing thread comes out here. Catching it records the
            // failure and still lets the remaining checks run.
            written = writing.get();
        } catch (const std::exception& error) {
            ADD_FAILURE() << "the write failed: " << error.what();
        }
        EXPECT_TRUE(writerWaits);
        EXPECT_TRUE(written);
        // A new connection sees only committed data, so a count of 1 shows that the write was
        // committed, and just once.
        RawSqlite check(AppDatabase::filePath());
        EXPECT_EQ(check.scalar(testCase.storedRows), "1");
    }
}

}  // namespace
}  // namespace quillora
