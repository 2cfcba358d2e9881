#pragma once
// One database value as SQLite stores it: NULL, a 64-bit integer, a double, UTF-8 text or
// bytes. Values are what statements are given as bound arguments and what rows hold;
// decodeValue<T> turns a stored value back into a C++ value, or fails with a DatabaseError.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace db {

using Blob = std::vector<std::uint8_t>;

class Value {
public:
    using Storage = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(std::nullopt_t) {}
    Value(bool value) : storage_(std::int64_t{value ? 1 : 0}) {}
    // Unsigned 64-bit values may not fit the signed column type: callers convert them.
    template <std::integral I>
        requires(!std::same_as<I, bool> && (std::is_signed_v<I> || sizeof(I) < sizeof(std::int64_t)))
    Value(I value) : storage_(static_cast<std::int64_t>(value)) {}
    Value(double value) : storage_(value) {}
    Value(float value) : storage_(static_cast<double>(value)) {}
    Value(std::string value) : storage_(std::move(value)) {}
    Value(std::string_view value) : storage_(std::string(value)) {}
    Value(const char* value) : storage_(std::string(value)) {}
    Value(Blob value) : storage_(std::move(value)) {}
    /// Dates are stored as text in the DatabaseDate form.
    Value(std::chrono::system_clock::time_point date);
    template <typename T>
    Value(const std::optional<T>& value) : Value(value ? Value(*value) : Value()) {}

    bool isNull() const { return std::holds_alternative<std::monostate>(storage_); }
    const Storage& storage() const { return storage_; }
    /// "NULL", "INTEGER", "REAL", "TEXT" or "BLOB": the storage class, for messages.
    const char* storageClassName() const;

    bool operator==(const Value&) const = default;

private:
    Storage storage_;
};

using Arguments = std::vector<Value>;

namespace detail {
std::int64_t decodeInt64(const Value& value, std::string_view column);
double decodeDouble(const Value& value, std::string_view column);
std::string decodeString(const Value& value, std::string_view column);
Blob decodeBlob(const Value& value, std::string_view column);
std::chrono::system_clock::time_point decodeDate(const Value& value, std::string_view column);
[[noreturn]] void throwOutOfRange(const Value& value, std::string_view column);

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

/// The stored value as a T: integers (range-checked), bool, floating point, std::string,
/// Blob, system_clock::time_point, or std::optional of these (NULL gives nothing; NULL
/// for a non-optional T fails). `column` names the value in the error message.
template <typename T>
T decodeValue(const Value& value, std::string_view column = {}) {
    if constexpr (detail::IsOptional<T>::value) {
        if (value.isNull()) return std::nullopt;
        return decodeValue<typename T::value_type>(value, column);
    } else if constexpr (std::same_as<T, bool>) {
        return detail::decodeInt64(value, column) != 0;
    } else if constexpr (std::integral<T>) {
        std::int64_t raw = detail::decodeInt64(value, column);
        if (!std::in_range<T>(raw)) detail::throwOutOfRange(value, column);
        return static_cast<T>(raw);
    } else if constexpr (std::floating_point<T>) {
        return static_cast<T>(detail::decodeDouble(value, column));
    } else if constexpr (std::same_as<T, std::string>) {
        return detail::decodeString(value, column);
    } else if constexpr (std::same_as<T, Blob>) {
        return detail::decodeBlob(value, column);
    } else if constexpr (std::same_as<T, std::chrono::system_clock::time_point>) {
        return detail::decodeDate(value, column);
    } else {
        static_assert(!sizeof(T), "no database decoding for this type");
    }
}

}  // namespace db
