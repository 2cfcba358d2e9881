/*
 * Turns column and table definitions into CREATE TABLE text. The builder methods only record
 * choices and return a reference for chaining; `TableDefinition::sql` later joins the text of each
 * `ColumnDefinition`. Defaults are the exception, being rendered to SQL as soon as they are set.
 */
#include "Platform/Database/TableDefinition.hpp"

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace db {

const char* sqlName(ColumnType type) {
    switch (type) {
        case ColumnType::integer: return "INTEGER";
        case ColumnType::text: return "TEXT";
        case ColumnType::real: return "REAL";
        case ColumnType::double_: return "DOUBLE";
        case ColumnType::numeric: return "NUMERIC";
        case ColumnType::boolean: return "BOOLEAN";
        case ColumnType::date: return "DATE";
        case ColumnType::datetime: return "DATETIME";
        case ColumnType::blob: return "BLOB";
    }
    // Reached only by a value outside the enumeration; the switch covers every named type.
    return "";
}

std::string quoteIdentifier(std::string_view name) {
    std::string quoted = "\"";
    for (char c : name) {
        // Doubling an inner quote keeps it part of the name: a"b becomes "a""b".
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

std::string sqlLiteral(const Value& value) {
    const auto& storage = value.storage();
    if (auto integer = std::get_if<std::int64_t>(&storage)) return std::to_string(*integer);
    if (auto real = std::get_if<double>(&storage)) {
        // SQL has no literal for infinity or NaN, so these are refused before any text is made.
        if (!std::isfinite(*real)) throw std::invalid_argument("a non-finite number has no SQL literal");
        char buffer[64];
        // `to_chars` writes the shortest text that reads back as the same double, regardless of
        // locale, and 64 bytes is ample for that. 0.5 stays "0.5", while 2 comes out as "2" and
        // gains ".0" below.
        auto end = std::to_chars(buffer, buffer + sizeof buffer, *real).ptr;
        std::string text(buffer, end);
        // Keep it a REAL literal: "0" would be read as an integer.
        if (text.find_first_of(".e") == std::string::npos) text += ".0";
        return text;
    }
    if (auto text = std::get_if<std::string>(&storage)) {
        std::string quoted = "'";
        for (char c : *text) {
            if (c == '\'') quoted += '\'';
            quoted += c;
        }
        return quoted + "'";
    }
    if (auto bytes = std::get_if<Blob>(&storage)) {
        static const char hex[] = "0123456789ABCDEF";
        std::string literal = "X'";
        for (auto byte : *bytes) {
            // Each byte becomes two digits, high half first: 47 is written as 2F. An empty blob
            // gives X''.
            literal += hex[byte >> 4];
            literal += hex[byte & 0xF];
        }
        return literal + "'";
    }
    return "NULL";
}

ColumnDefinition& ColumnDefinition::primaryKey(bool autoincrement) {
    primaryKey_ = true;
    autoincrement_ = autoincrement;
    return *this;
}

ColumnDefinition& ColumnDefinition::notNull() {
    notNull_ = true;
    return *this;
}

ColumnDefinition& ColumnDefinition::unique() {
    unique_ = true;
    return *this;
}

ColumnDefinition& ColumnDefinition::defaults(Value value) {
    // A non-finite default therefore throws here, not when the statement is built. This and
    // `defaultsToCurrentTimestamp` fill the same field, so the last call wins.
    defaultSQL_ = sqlLiteral(value);
    return *this;
}

ColumnDefinition& ColumnDefinition::defaultsToCurrentTimestamp() {
    // Written without quotes because it is a keyword; as a quoted literal, every row would get
    // that text instead of the time.
    defaultSQL_ = "CURRENT_TIMESTAMP";
    return *this;
}

std::string ColumnDefinition::sql() const {
    std::string text = quoteIdentifier(name_);
    if (type_) text += std::string(" ") + sqlName(*type_);
    // AUTOINCREMENT has to follow PRIMARY KEY directly, so both are added in one step ahead of the
    // other constraints.
    if (primaryKey_) text += autoincrement_ ? " PRIMARY KEY AUTOINCREMENT" : " PRIMARY KEY";
    if (notNull_) text += " NOT NULL";
    if (unique_) text += " UNIQUE";
    if (defaultSQL_) text += " DEFAULT " + *defaultSQL_;
    return text;
}

ColumnDefinition& TableDefinition::autoIncrementedPrimaryKey(std::string name) {
    // SQLite accepts AUTOINCREMENT only on an INTEGER primary key, which is why the type is fixed
    // here.
    return columns_.emplace_back(std::move(name), ColumnType::integer).primaryKey(true);
}

ColumnDefinition& TableDefinition::column(std::string name, ColumnType type) {
    return columns_.emplace_back(std::move(name), type);
}

TableDefinition& TableDefinition::ifNotExists() {
    ifNotExists_ = true;
    return *this;
}

std::string TableDefinition::sql() const {
    // SQLite has no syntax for a table without columns, so an empty definition is rejected before
    // any SQL is produced.
    if (columns_.empty()) throw std::invalid_argument("table " + name_ + " has no columns");
    std::string text = ifNotExists_ ? "CREATE TABLE IF NOT EXISTS " : "CREATE TABLE ";
    text += quoteIdentifier(name_) + " (";
    for (size_t i = 0; i < columns_.size(); ++i) {
        if (i) text += ", ";
        text += columns_[i].sql();
    }
    return text + ")";
}

}  // namespace db
