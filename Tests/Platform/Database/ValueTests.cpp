/*
 * Checks how C++ values become database values and how they are read back, including which
 * conversions are refused. The first test covers construction, the next two cover decodeValue on
 * compatible and incompatible storage, and the last reads through a Row, which pairs a shared list
 * of column names with values by position. Refusals go through one helper that expects a
 * DatabaseError naming the column.
 */
#include "Platform/Database/Value.hpp"

#include <gtest/gtest.h>

#include "Platform/Database/DatabaseError.hpp"
#include "Platform/Database/Row.hpp"

namespace db {
namespace {

using namespace std::chrono;

// T is the type to decode to and has to be given explicitly, as no argument reveals it. A failed
// check is recorded without ending the test, so the remaining cases still run.
template <typename T>
void expectMismatch(const Value& value, const char* label) {
    try {
        (void)decodeValue<T>(value, "someColumn");
        ADD_FAILURE() << label << ": decoded without error";
    } catch (const DatabaseError& error) {
        EXPECT_EQ(error.resultCode(), DatabaseError::mismatch) << label;
        EXPECT_NE(std::string(error.what()).find("someColumn"), std::string::npos) << error.what();
    }
}

TEST(ValueTests, ConvertsCppValuesToStorageClasses) {
    EXPECT_STREQ(Value().storageClassName(), "NULL");
    EXPECT_STREQ(Value(std::optional<int>()).storageClassName(), "NULL");
    EXPECT_EQ(Value(true), Value(std::int64_t{1}));
    EXPECT_EQ(Value(42), Value(std::int64_t{42}));
    EXPECT_STREQ(Value(2.5f).storageClassName(), "REAL");
    EXPECT_EQ(Value(std::optional<std::string>("x")), Value("x"));
    // Dates are stored as text with milliseconds: 1500 ms after the epoch ends in 01.500.
    EXPECT_EQ(Value(system_clock::time_point{} + 1500ms), Value("1970-01-01 00:00:01.500"));
    EXPECT_STREQ(Value(Blob{1, 2}).storageClassName(), "BLOB");
}

TEST(ValueTests, DecodesCompatibleStorage) {
    EXPECT_EQ(decodeValue<int>(Value(7)), 7);
    EXPECT_EQ(decodeValue<std::int64_t>(Value(3.0)), 3);  // a whole REAL reads as an integer
    EXPECT_TRUE(decodeValue<bool>(Value(2)));
    EXPECT_DOUBLE_EQ(decodeValue<double>(Value(4)), 4.0);
    EXPECT_EQ(decodeValue<std::string>(Value("text")), "text");
    EXPECT_EQ(decodeValue<std::optional<std::string>>(Value()), std::nullopt);
    EXPECT_EQ(decodeValue<std::optional<int>>(Value(5)), 5);
    EXPECT_EQ(decodeValue<system_clock::time_point>(Value("1970-01-02 00:00:00")), system_clock::time_point{} + 24h);
    EXPECT_EQ(decodeValue<Blob>(Value("ab")), (Blob{'a', 'b'}));
}

TEST(ValueTests, RefusesIncompatibleStorage) {
    expectMismatch<int>(Value(), "NULL as int");
    expectMismatch<std::string>(Value(), "NULL as text");
    expectMismatch<int>(Value("12"), "TEXT as int");
    expectMismatch<int>(Value(1.5), "fractional REAL as int");
    // 300 is above 127, the largest int8_t, so decoding must fail rather than wrap to 44.
    expectMismatch<std::int8_t>(Value(300), "integer out of range");
    expectMismatch<std::uint32_t>(Value(-1), "negative as unsigned");
    expectMismatch<double>(Value("0.5"), "TEXT as double");
    expectMismatch<std::string>(Value(12), "INTEGER as text");
    expectMismatch<system_clock::time_point>(Value("not a date"), "bad date text");
    // A number is not taken as a count of seconds since the epoch, since dates are read from text.
    expectMismatch<system_clock::time_point>(Value(1700000000), "INTEGER as date");
}

TEST(ValueTests, RowFindsColumnsByNameIgnoringAsciiCase) {
    auto names = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"id", "spokenForm"});
    Row row(names, {Value(1), Value("hello")});
    EXPECT_EQ(row.get<std::string>("SPOKENFORM"), "hello");
    EXPECT_EQ(row.get<int>("Id"), 1);
    EXPECT_TRUE(row.hasColumn("spokenform"));
    EXPECT_FALSE(row.hasColumn("writtenForm"));
    // Asking hasColumn about a missing name gives false, but indexing with it throws.
    EXPECT_THROW((void)row["writtenForm"], DatabaseError);
}

}  // namespace
}  // namespace db
