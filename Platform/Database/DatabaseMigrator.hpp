#pragma once
// Named schema migrations, applied once per database file. The identifiers of applied
// migrations are recorded in a bookkeeping table of the file, so a migration already
// recorded never runs again; each migration runs in its own write transaction together
// with its record, so a failed one leaves neither changes nor a record behind.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Database/Database.hpp"

namespace db {

class DatabaseQueue;

class DatabaseMigrator {
public:
    using Migration = std::function<void(Database&)>;

    /// The bookkeeping table: one row per applied migration, keyed by its identifier.
    static constexpr std::string_view bookkeepingTableName = "db_migrations";

    /// Adds a migration after those already registered; identifiers are unique and not empty.
    void registerMigration(std::string identifier, Migration migration);

    /// Runs, in registration order, every registered migration that the file does not
    /// record yet, and returns their identifiers (empty when the file was up to date).
    std::vector<std::string> migrate(DatabaseQueue& queue) const;

    /// Identifiers recorded in the file, in the order they were applied.
    std::vector<std::string> appliedIdentifiers(DatabaseQueue& queue) const;

    std::vector<std::string> registeredIdentifiers() const;

private:
    struct Entry {
        std::string identifier;
        Migration migration;
    };
    std::vector<Entry> migrations_;
};

}  // namespace db
