/*
 * Finds a row's values by column name with a linear scan over names held through a shared pointer.
 * Names and values are matched by position, so both lists must run in the same order.
 */
#include "Platform/Database/Row.hpp"

#include "Platform/Database/DatabaseError.hpp"

namespace db {
namespace {

// Folds only A to Z, so "ID" matches "id" while bytes outside ASCII must be identical.
bool sameColumnName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

Row::Row(std::shared_ptr<const std::vector<std::string>> columnNames, std::vector<Value> values)
    : columnNames_(std::move(columnNames)), values_(std::move(values)) {}

bool Row::hasColumn(std::string_view column) const {
    for (const auto& name : *columnNames_)
        if (sameColumnName(name, column)) return true;
    return false;
}

// When a result repeats a name, as a join can, the first such column wins.
const Value& Row::operator[](std::string_view column) const {
    for (size_t i = 0; i < columnNames_->size(); ++i)
        if (sameColumnName((*columnNames_)[i], column)) return values_[i];
    throw DatabaseError(DatabaseError::misuse, "no column " + std::string(column) + " in row");
}

}  // namespace db
