/*
 * Applies registered migrations in order of registration and records each identifier in a
 * bookkeeping table, so that it runs once per database. migrate() compares the registered list
 * with the recorded one, then gives each missing entry a write transaction of its own. Register
 * everything before calling migrate(), as it sees only the entries present at that time.
 */
#include "Platform/Database/DatabaseMigrator.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "Platform/Database/DatabaseQueue.hpp"
#include "Platform/Database/TableDefinition.hpp"

namespace db {
namespace {

std::vector<std::string> recorded(Database& database) {
    std::vector<std::string> identifiers;
    // A database that was never migrated has no bookkeeping table, which counts as nothing
    // applied.
    if (!database.tableExists(DatabaseMigrator::bookkeepingTableName)) return identifiers;
    // The table name is joined in as a quoted identifier because placeholders can stand only for
    // values. Ordering by rowid lists the identifiers as they were inserted.
    for (const auto& row : database.fetchAll("SELECT identifier FROM " +
                                             quoteIdentifier(DatabaseMigrator::bookkeepingTableName) +
                                             " ORDER BY rowid"))
        identifiers.push_back(row.get<std::string>("identifier"));
    return identifiers;
}

}  // namespace

void DatabaseMigrator::registerMigration(std::string identifier, Migration migration) {
    if (identifier.empty()) throw std::invalid_argument("a migration needs an identifier");
    if (!migration) throw std::invalid_argument("migration " + identifier + " has no body");
    // A duplicate would be skipped as already applied and its body never run, so it is refused
    // here.
    bool taken = std::any_of(migrations_.begin(), migrations_.end(),
                             [&](const Entry& entry) { return entry.identifier == identifier; });
    if (taken) throw std::invalid_argument("migration " + identifier + " is already registered");
    migrations_.push_back({std::move(identifier), std::move(migration)});
}

std::vector<std::string> DatabaseMigrator::migrate(DatabaseQueue& queue) const {
    // Looking first in a read transaction lets an up-to-date file open even where it
    // cannot be written.
    auto alreadyApplied = queue.read([](Database& database) { return recorded(database); });
    std::set<std::string> applied(alreadyApplied.begin(), alreadyApplied.end());

    std::vector<std::string> ran;
    for (const auto& entry : migrations_) {
        if (applied.count(entry.identifier)) continue;
        // The second look, the body and the insert share one transaction. If the body throws, the
        // insert is not reached and the migration is not recorded.
        bool didRun = queue.write([&](Database& database) {
            database.create(bookkeepingTableName, [](TableDefinition& table) {
                table.ifNotExists();
                table.column("identifier", ColumnType::text).notNull().primaryKey();
            });
            // Another connection may have applied it since the first look.
            auto now = recorded(database);
            if (std::find(now.begin(), now.end(), entry.identifier) != now.end()) return false;
            entry.migration(database);
            database.execute("INSERT INTO " + quoteIdentifier(bookkeepingTableName) + " (identifier) VALUES (?)",
                             {entry.identifier});
            return true;
        });
        applied.insert(entry.identifier);
        // Only work done here is reported. With a, b and c registered, a recorded and b applied
        // meanwhile by another connection, the result is just c.
        if (didRun) ran.push_back(entry.identifier);
    }
    return ran;
}

std::vector<std::string> DatabaseMigrator::appliedIdentifiers(DatabaseQueue& queue) const {
    // Reads what the database records, which may include identifiers not registered in this
    // migrator.
    return queue.read([](Database& database) { return recorded(database); });
}

std::vector<std::string> DatabaseMigrator::registeredIdentifiers() const {
    std::vector<std::string> identifiers;
    for (const auto& entry : migrations_) identifiers.push_back(entry.identifier);
    return identifiers;
}

}  // namespace db
