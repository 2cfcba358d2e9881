#include "Quillora/Storage/AppDatabase.hpp"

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
    std::filesystem::create_directories(folder);
    dbQueue_ = std::make_unique<db::DatabaseQueue>(folder / fileName);
    migrationsRun_ = migrator().migrate(*dbQueue_);
}

}  // namespace quillora
