#include "Quillora/Storage/AppDatabase.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "Platform/Database/TableDefinition.hpp"
#include "Sonvale/Shared/UserFolders.hpp"

namespace quillora {
namespace {

using db::ColumnType;
using db::TableDefinition;

void createInitialSchema(db::Database& database) {
    database.create("dictionary", [](TableDefinition& t) {
        t.autoIncrementedPrimaryKey("id");
        t.column("spokenForm", ColumnType::text).notNull();
        t.column("writtenForm", ColumnType::text).notNull();
        t.column("category", ColumnType::text).defaults("general");
        t.column("language", ColumnType::text).defaults("en");
        t.column("useCount", ColumnType::integer).defaults(0);
        t.column("createdAt", ColumnType::datetime).defaultsToCurrentTimestamp();
    });
    database.create("snippets", [](TableDefinition& t) {
        t.autoIncrementedPrimaryKey("id");
        t.column("triggerPhrase", ColumnType::text).notNull().unique();
        t.column("expansionText", ColumnType::text).notNull();
        t.column("category", ColumnType::text).defaults("general");
        t.column("useCount", ColumnType::integer).defaults(0);
        t.column("createdAt", ColumnType::datetime).defaultsToCurrentTimestamp();
    });
    database.create("styles", [](TableDefinition& t) {
        t.autoIncrementedPrimaryKey("id");
        t.column("name", ColumnType::text).notNull().unique();
        t.column("systemPrompt", ColumnType::text).notNull();
        t.column("isDefault", ColumnType::boolean).defaults(false);
        t.column("appBundleIds", ColumnType::text);
    });
    database.create("usage_stats", [](TableDefinition& t) {
        t.autoIncrementedPrimaryKey("id");
        t.column("date", ColumnType::date).notNull();
        t.column("appBundleId", ColumnType::text);
        t.column("wordsDictated", ColumnType::integer).defaults(0);
        t.column("dictationSeconds", ColumnType::double_).defaults(0);
        t.column("modelUsed", ColumnType::text);
        t.column("language", ColumnType::text);
    });
    database.create("settings", [](TableDefinition& t) {
        t.column("key", ColumnType::text).primaryKey().notNull();
        t.column("value", ColumnType::text).notNull();
        t.column("updatedAt", ColumnType::datetime).defaultsToCurrentTimestamp();
    });
}

// The folder holds which programs were dictated into: only its owner may list or read it.
// A folder left readable by an earlier start is closed too. Throws like create_directories.
void makePrivateFolder(const std::filesystem::path& folder) {
    if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path());
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::filesystem::filesystem_error("cannot create the folder", folder,
                                                std::error_code(errno, std::generic_category()));
    }
    struct stat info {};
    if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        throw std::filesystem::filesystem_error("cannot create the folder", folder,
                                                std::make_error_code(std::errc::not_a_directory));
    }
    if (info.st_uid == geteuid() && (info.st_mode & 0777) != 0700) chmod(folder.c_str(), 0700);
}

// Made before SQLite opens it, which would make it readable by everyone (and its journal
// files, which take the database's mode, with it). An existing file keeps its content: a
// damaged database is the user's to keep. A symbolic link in its place is refused: SQLite
// would open, migrate and write whatever it points to. A file that cannot be made here for
// another reason is left for SQLite to report.
void makePrivateFile(const std::filesystem::path& file) {
    const int descriptor = open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0 && errno == ELOOP) {
        throw std::filesystem::filesystem_error("cannot open the database: it is a symbolic link", file,
                                                std::make_error_code(std::errc::too_many_symbolic_link_levels));
    }
    if (descriptor < 0) return;
    struct stat info {};
    if (fstat(descriptor, &info) == 0 && info.st_uid == geteuid() && (info.st_mode & 0777) != 0600) {
        fchmod(descriptor, 0600);
    }
    close(descriptor);
}

}  // namespace

std::filesystem::path AppDatabase::folderPath() { return sonvale::UserFolders::applicationSupport() / folderName; }

std::filesystem::path AppDatabase::filePath() { return folderPath() / fileName; }

db::DatabaseMigrator AppDatabase::migrator() {
    db::DatabaseMigrator migrator;
    migrator.registerMigration(std::string(initialMigrationIdentifier), createInitialSchema);
    return migrator;
}

AppDatabase::AppDatabase() {
    auto folder = folderPath();
    makePrivateFolder(folder);
    makePrivateFile(folder / fileName);
    db::Configuration configuration;
    configuration.busyTimeout = lockWait;
    dbQueue_ = std::make_unique<db::DatabaseQueue>(folder / fileName, configuration);
    migrationsRun_ = migrator().migrate(*dbQueue_);
}

}  // namespace quillora
