#pragma once
// The one error of the database layer: an SQLite result code, SQLite's message, and the
// statement that failed (never its arguments, which may hold the user's text).

#include <stdexcept>
#include <string>

namespace db {

class DatabaseError : public std::runtime_error {
public:
    // Primary SQLite result codes the layer and its callers test for.
    static constexpr int genericError = 1;
    static constexpr int readOnly = 8;
    static constexpr int cantOpen = 14;
    static constexpr int constraint = 19;
    static constexpr int mismatch = 20;  // also: a stored value that does not decode as asked
    static constexpr int misuse = 21;    // also: wrong use of the layer (argument count, reentrancy)
    static constexpr int notADatabase = 26;

    /// `code` may be an extended result code; `sql` is empty when no statement was running.
    DatabaseError(int code, std::string message, std::string sql = {});

    /// The primary result code (the low byte of the extended one).
    int resultCode() const noexcept { return extendedResultCode_ & 0xFF; }
    int extendedResultCode() const noexcept { return extendedResultCode_; }
    const std::string& message() const noexcept { return message_; }
    const std::string& sql() const noexcept { return sql_; }
    bool isConstraintViolation() const noexcept { return resultCode() == constraint; }

private:
    int extendedResultCode_;
    std::string message_;
    std::string sql_;
};

}  // namespace db
