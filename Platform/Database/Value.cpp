/*
 * Converts stored values back to C++ types for `decodeValue`, which picks one decoder per target
 * type. Each decoder accepts a few storage classes and sends everything else, NULL included, to
 * `fail`, which throws a mismatch error.
 */
#include "Platform/Database/Value.hpp"

#include <cmath>

#include "Platform/Database/DatabaseDate.hpp"
#include "Platform/Database/DatabaseError.hpp"
#include "Platform/Numeric/WholeNumbers.hpp"

namespace db {

Value::Value(std::chrono::system_clock::time_point date) : storage_(DatabaseDate::format(date)) {}

const char* Value::storageClassName() const {
    // The numbers follow the order of alternatives in `Value::Storage`; reordering the variant
    // means changing them too.
    switch (storage_.index()) {
        case 0: return "NULL";
        case 1: return "INTEGER";
        case 2: return "REAL";
        case 3: return "TEXT";
        default: return "BLOB";
    }
}

namespace detail {
namespace {

// The message names the column and the storage class, never the stored value itself.
[[noreturn]] void fail(const Value& value, std::string_view column, const char* wanted) {
    std::string message = std::string("could not decode ") + value.storageClassName() + " as " + wanted;
    if (!column.empty()) message += " in column " + std::string(column);
    throw DatabaseError(DatabaseError::mismatch, message);
}

}  // namespace

std::int64_t decodeInt64(const Value& value, std::string_view column) {
    if (auto integer = std::get_if<std::int64_t>(&value.storage())) return *integer;
    if (auto real = std::get_if<double>(&value.storage())) {
        // A REAL that holds a whole number within range reads as that integer.
        if (std::trunc(*real) == *real && numeric::truncatesToInt64(*real))
            return static_cast<std::int64_t>(*real);
    }
    fail(value, column, "an integer");
}

double decodeDouble(const Value& value, std::string_view column) {
    if (auto real = std::get_if<double>(&value.storage())) return *real;
    // Integers beyond 2^53 may be rounded, as a double cannot hold them all exactly.
    if (auto integer = std::get_if<std::int64_t>(&value.storage())) return static_cast<double>(*integer);
    fail(value, column, "a double");
}

std::string decodeString(const Value& value, std::string_view column) {
    // Numbers are not turned into text: an INTEGER 12 fails here.
    if (auto text = std::get_if<std::string>(&value.storage())) return *text;
    fail(value, column, "text");
}

Blob decodeBlob(const Value& value, std::string_view column) {
    if (auto bytes = std::get_if<Blob>(&value.storage())) return *bytes;
    // Text is accepted as its raw bytes, with no hex or other decoding.
    if (auto text = std::get_if<std::string>(&value.storage())) return Blob(text->begin(), text->end());
    fail(value, column, "bytes");
}

std::chrono::system_clock::time_point decodeDate(const Value& value, std::string_view column) {
    if (auto text = std::get_if<std::string>(&value.storage())) {
        // Text that does not parse falls through to the same error as a wrong storage class.
        if (auto date = DatabaseDate::parse(*text)) return *date;
    }
    fail(value, column, "a date");
}

// Gives the header's templates a way to reach the file-local `fail`, for example when 300 is read
// as an 8-bit integer.
void throwOutOfRange(const Value& value, std::string_view column) { fail(value, column, "an integer of this range"); }

}  // namespace detail
}  // namespace db
