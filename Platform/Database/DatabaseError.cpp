/*
 * Builds the what() text from code, message and SQL, and keeps the three parts for callers to
 * query.
 */
#include "Platform/Database/DatabaseError.hpp"

namespace db {
namespace {

std::string describe(int code, const std::string& message, const std::string& sql) {
    // Shows the primary code: extended 2067 appears as 19.
    std::string text = message + " (SQLite error " + std::to_string(code & 0xFF) + ")";
    if (!sql.empty()) text += " while executing: " + sql;
    return text;
}

}  // namespace

// The base class is initialised first, so describe() reads both strings before they are moved
// from.
DatabaseError::DatabaseError(int code, std::string message, std::string sql)
    : std::runtime_error(describe(code, message, sql)),
      extendedResultCode_(code),
      message_(std::move(message)),
      sql_(std::move(sql)) {}

}  // namespace db
