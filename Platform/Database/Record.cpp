/*
 * Collects a record's columns and builds the SQL text that the record templates execute. Names are
 * quoted into the statement, while values are left as `?` placeholders and passed separately.
 */
#include "Platform/Database/Record.hpp"

#include "Platform/Database/DatabaseError.hpp"
#include "Platform/Database/TableDefinition.hpp"

namespace db {

// A repeated column keeps its first position and takes the new value: a=1, b=2, a=3 ends as a=3,
// b=2.
void PersistenceContainer::set(std::string column, Value value) {
    for (auto& [name, existing] : columns_) {
        if (name == column) {
            existing = std::move(value);
            return;
        }
    }
    columns_.emplace_back(std::move(column), std::move(value));
}

namespace detail {

std::string insertSQL(std::string_view table, const PersistenceContainer& container) {
    if (container.columns().empty())
        throw DatabaseError(DatabaseError::misuse, "record for table " + std::string(table) + " has no columns");
    std::string names, placeholders;
    for (const auto& [name, value] : container.columns()) {
        // A quoted name is never empty, so `names` is empty only before the first column. Columns
        // id and name give ("id", "name") and (?, ?).
        if (!names.empty()) {
            names += ", ";
            placeholders += ", ";
        }
        names += quoteIdentifier(name);
        placeholders += "?";
    }
    return "INSERT INTO " + quoteIdentifier(table) + " (" + names + ") VALUES (" + placeholders + ")";
}

// Walks the columns in the same order as `insertSQL`, so each value meets its own placeholder; the
// container must not change between the two calls.
Arguments insertArguments(const PersistenceContainer& container) {
    Arguments arguments;
    arguments.reserve(container.columns().size());
    for (const auto& [name, value] : container.columns()) arguments.push_back(value);
    return arguments;
}

std::string selectAllSQL(std::string_view table) { return "SELECT * FROM " + quoteIdentifier(table); }

std::string selectByKeySQL(std::string_view table, std::string_view key) {
    return "SELECT * FROM " + quoteIdentifier(table) + " WHERE " + quoteIdentifier(key) + " = ?";
}

std::string deleteByKeySQL(std::string_view table, std::string_view key) {
    return "DELETE FROM " + quoteIdentifier(table) + " WHERE " + quoteIdentifier(key) + " = ?";
}

// `fetchCount` reads the result by the alias `count`, so the two must stay the same.
std::string countSQL(std::string_view table) { return "SELECT count(*) AS count FROM " + quoteIdentifier(table); }

}  // namespace detail
}  // namespace db
