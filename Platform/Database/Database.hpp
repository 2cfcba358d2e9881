#pragma once
// The connection as a transaction body sees it. Every statement is SQL text with `?`
// placeholders and the values as bound arguments: a value never becomes part of the SQL.
// A call runs exactly one statement, and the number of arguments must match the
// placeholders. Only DatabaseQueue hands out a Database, inside a transaction.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Database/Row.hpp"
#include "Platform/Database/Value.hpp"

struct sqlite3;

namespace db {

class TableDefinition;

class Database {
public:
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    /// Runs one statement, discarding any rows.
    void execute(std::string_view sql, const Arguments& arguments = {});
    /// Runs one statement and returns its rows.
    std::vector<Row> fetchAll(std::string_view sql, const Arguments& arguments = {});
    /// The first row of the statement, or nothing.
    std::optional<Row> fetchOne(std::string_view sql, const Arguments& arguments = {});

    /// Row id of the last successful insertion on this connection.
    std::int64_t lastInsertedRowID() const;
    /// Rows changed by the last insertion, update or deletion.
    int changesCount() const;

    bool tableExists(std::string_view table);
    /// The table's column names in declaration order (empty when there is no such table).
    std::vector<std::string> columnNames(std::string_view table);

    /// Creates a table from a definition filled in by `define`.
    void create(std::string_view table, const std::function<void(TableDefinition&)>& define);

private:
    friend class DatabaseQueue;
    explicit Database(sqlite3* handle) : handle_(handle) {}

    sqlite3* handle_;
};

}  // namespace db
