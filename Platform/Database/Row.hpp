#pragma once
// One fetched row: the statement's column names and the values, looked up by position or
// by column name (ASCII case-insensitive, as SQLite compares column names).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Database/Value.hpp"

namespace db {

class Row {
public:
    Row(std::shared_ptr<const std::vector<std::string>> columnNames, std::vector<Value> values);

    size_t size() const { return values_.size(); }
    const std::vector<std::string>& columnNames() const { return *columnNames_; }
    const std::vector<Value>& values() const { return values_; }

    bool hasColumn(std::string_view column) const;
    /// The value of the named column; a DatabaseError when the row has no such column.
    const Value& operator[](std::string_view column) const;
    const Value& operator[](size_t index) const { return values_.at(index); }

    /// The named column's value decoded as T (see decodeValue).
    template <typename T>
    T get(std::string_view column) const {
        return decodeValue<T>((*this)[column], column);
    }

private:
    std::shared_ptr<const std::vector<std::string>> columnNames_;
    std::vector<Value> values_;
};

}  // namespace db
