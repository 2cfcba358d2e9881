#pragma once
// A CREATE TABLE statement built from column definitions. Names are quoted as SQL
// identifiers and default values written as SQL literals, so the definition stays one
// well-formed statement whatever the names and defaults hold.

#include <deque>
#include <optional>
#include <string>

#include "Platform/Database/Value.hpp"

namespace db {

/// Declared column types, written as their SQL names.
enum class ColumnType { integer, text, real, double_, numeric, boolean, date, datetime, blob };

const char* sqlName(ColumnType type);  // "INTEGER", "TEXT", ... "DOUBLE", ... "DATETIME", "BLOB"

class ColumnDefinition {
public:
    ColumnDefinition(std::string name, std::optional<ColumnType> type) : name_(std::move(name)), type_(type) {}

    ColumnDefinition& primaryKey(bool autoincrement = false);
    ColumnDefinition& notNull();
    ColumnDefinition& unique();
    /// A constant default value.
    ColumnDefinition& defaults(Value value);
    /// The insertion time as SQLite writes it ("yyyy-MM-dd HH:mm:ss", UTC).
    ColumnDefinition& defaultsToCurrentTimestamp();

    std::string sql() const;

private:
    std::string name_;
    std::optional<ColumnType> type_;
    bool primaryKey_ = false;
    bool autoincrement_ = false;
    bool notNull_ = false;
    bool unique_ = false;
    std::optional<std::string> defaultSQL_;
};

class TableDefinition {
public:
    explicit TableDefinition(std::string name) : name_(std::move(name)) {}

    /// An INTEGER PRIMARY KEY AUTOINCREMENT column: row ids are never reused.
    ColumnDefinition& autoIncrementedPrimaryKey(std::string name);
    ColumnDefinition& column(std::string name, ColumnType type);
    /// Creation succeeds without change when the table already exists.
    TableDefinition& ifNotExists();

    std::string sql() const;

private:
    std::string name_;
    bool ifNotExists_ = false;
    std::deque<ColumnDefinition> columns_;  // deque: references handed out stay valid
};

/// `name` as a quoted SQL identifier ("name", with inner quotes doubled).
std::string quoteIdentifier(std::string_view name);
/// `value` as an SQL literal (NULL, 12, 0.5, 'it''s', X'00FF').
std::string sqlLiteral(const Value& value);

}  // namespace db
