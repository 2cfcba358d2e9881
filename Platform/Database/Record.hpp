#pragma once
// Records mapped to tables by column name. A record type R provides:
//   static constexpr std::string_view databaseTableName;        the table
//   void encode(PersistenceContainer&) const;                    its columns and values
//   static R decode(const Row&);                                 itself from a fetched row
// and optionally
//   void didInsert(std::int64_t rowID);                          learns the id SQLite assigned
//   static constexpr std::string_view databasePrimaryKey;        when the key is not "id"
// Table and column names come from the record type; values always travel as arguments.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Database/Database.hpp"
#include "Platform/Database/Row.hpp"
#include "Platform/Database/Value.hpp"

namespace db {

/// The columns a record writes, in the order it sets them.
class PersistenceContainer {
public:
    /// Sets a column's value; setting a column twice keeps the last value.
    void set(std::string column, Value value);
    const std::vector<std::pair<std::string, Value>>& columns() const { return columns_; }

private:
    std::vector<std::pair<std::string, Value>> columns_;
};

template <typename R>
concept TableRecord = requires {
    { R::databaseTableName } -> std::convertible_to<std::string_view>;
};

template <typename R>
concept EncodableRecord = requires(const R& record, PersistenceContainer& container) { record.encode(container); };

template <typename R>
concept FetchableRecord = requires(const Row& row) {
    { R::decode(row) } -> std::convertible_to<R>;
};

template <typename R>
constexpr std::string_view primaryKeyColumn() {
    if constexpr (requires { R::databasePrimaryKey; }) {
        return R::databasePrimaryKey;
    } else {
        return "id";
    }
}

namespace detail {
std::string insertSQL(std::string_view table, const PersistenceContainer& container);
Arguments insertArguments(const PersistenceContainer& container);
std::string selectAllSQL(std::string_view table);
std::string selectByKeySQL(std::string_view table, std::string_view key);
std::string deleteByKeySQL(std::string_view table, std::string_view key);
std::string countSQL(std::string_view table);
}  // namespace detail

/// Inserts every column the record encodes; a record with `didInsert` then learns its row id.
template <typename R>
    requires TableRecord<R> && EncodableRecord<R>
void insert(Database& database, R& record) {
    PersistenceContainer container;
    record.encode(container);
    database.execute(detail::insertSQL(R::databaseTableName, container), detail::insertArguments(container));
    if constexpr (requires(std::int64_t id) { record.didInsert(id); }) record.didInsert(database.lastInsertedRowID());
}

/// All rows of the record's table with all columns, in the table's own order.
template <typename R>
    requires TableRecord<R> && FetchableRecord<R>
std::vector<R> fetchAll(Database& database) {
    std::vector<R> records;
    for (const auto& row : database.fetchAll(detail::selectAllSQL(R::databaseTableName)))
        records.push_back(R::decode(row));
    return records;
}

/// The rows of any query, decoded as records.
template <typename R>
    requires FetchableRecord<R>
std::vector<R> fetchAll(Database& database, std::string_view sql, const Arguments& arguments = {}) {
    std::vector<R> records;
    for (const auto& row : database.fetchAll(sql, arguments)) records.push_back(R::decode(row));
    return records;
}

/// The record whose primary key equals `key`, or nothing.
template <typename R>
    requires TableRecord<R> && FetchableRecord<R>
std::optional<R> fetchOne(Database& database, const Value& key) {
    auto row = database.fetchOne(detail::selectByKeySQL(R::databaseTableName, primaryKeyColumn<R>()), {key});
    if (!row) return std::nullopt;
    return R::decode(*row);
}

/// Deletes the record whose primary key equals `key`; true when a row was deleted.
template <typename R>
    requires TableRecord<R>
bool deleteOne(Database& database, const Value& key) {
    database.execute(detail::deleteByKeySQL(R::databaseTableName, primaryKeyColumn<R>()), {key});
    return database.changesCount() > 0;
}

template <typename R>
    requires TableRecord<R>
std::int64_t fetchCount(Database& database) {
    return database.fetchOne(detail::countSQL(R::databaseTableName))->template get<std::int64_t>("count");
}

}  // namespace db
