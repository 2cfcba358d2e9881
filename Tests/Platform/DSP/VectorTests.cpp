/*
 * Runs the vector and matrix routines on small inputs and compares them with answers worked by
 * hand, by the standard library or by a plain double-precision loop. The vector tests use literal
 * arrays, so a wrong element shows up directly in the failure message. The matrix tests fill
 * row-major arrays from simple formulas and recompute each output element independently; the
 * transposed product is then compared with the ordinary product that has just been checked. The
 * tests share no state, but within a test later steps often reuse the buffer an earlier step
 * filled.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <span>
#include <string>
#include <vector>

#include "Platform/DSP/Matrix.hpp"
#include "Platform/DSP/Vector.hpp"

namespace {

// From scale() onwards the steps share one buffer, so an expectation may depend on what the step
// before left there. Inserting or reordering steps changes the later expected values.
TEST(Vector, ElementwiseRoutines) {
    std::vector<float> a = {1, -2, 3, 0.5f};
    std::vector<float> b = {4, 5, -6, 2};
    // The products are 1*4, -2*5, 3*-6 and 0.5*2, which add up to -23.
    EXPECT_FLOAT_EQ(dsp::dot(a.data(), b.data(), 4), 4 - 10 - 18 + 1);
    EXPECT_FLOAT_EQ(dsp::sum(a.data(), 4), 2.5f);
    EXPECT_FLOAT_EQ(dsp::sumOfSquares(a.data(), 4), 1 + 4 + 9 + 0.25f);
    // A length of zero is valid and gives the empty sum.
    EXPECT_EQ(dsp::sum(a.data(), 0), 0.0f);

    std::vector<float> out(4);
    dsp::scale(a.data(), 2, out.data(), 4);
    EXPECT_EQ(out, (std::vector<float>{2, -4, 6, 1}));
    // Source and destination are the same array here, so the routine has to work in place: 2, -4,
    // 6, 1 becomes 1, -5, 5, 0.
    dsp::addScalar(out.data(), -1, out.data(), 4);
    EXPECT_EQ(out, (std::vector<float>{1, -5, 5, 0}));
    dsp::exp(a.data(), out.data(), 4);
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(out[i], std::exp(a[i]));
    // Filling three of the four elements shows that the count is respected: the last one must
    // still hold exp(0.5) from the step before.
    dsp::fill(out.data(), 7, 3);
    EXPECT_EQ(out, (std::vector<float>{7, 7, 7, std::exp(0.5f)}));
    dsp::clear(out.data(), 4);
    EXPECT_EQ(out, std::vector<float>(4, 0.0f));
}

TEST(Vector, CopiesHandleOverlapAndStrides) {
    std::vector<float> v(8);
    std::iota(v.begin(), v.end(), 0.0f);
    // The five elements at 0 to 4 go to 2 to 6, so the ranges overlap. A simple front-to-back loop
    // would overwrite the 2 at index 2 before reading it and end with 0, 1, 0, 1, 0, 1, 0, 7.
    dsp::copy(v.data(), v.data() + 2, 5);
    EXPECT_EQ(v, (std::vector<float>{0, 1, 0, 1, 2, 3, 4, 7}));

    std::vector<float> source = {1, 2, 3};
    std::vector<float> destination(7, -1);
    // The strides count elements: the source is read one by one and written to indexes 0, 3 and 6.
    // Three values at stride 3 need (3 - 1) * 3 + 1 = 7 places, the exact size of the destination,
    // and the -1 entries show that the gaps stay untouched.
    dsp::stridedCopy(source.data(), 1, destination.data(), 3, 3);
    EXPECT_EQ(destination, (std::vector<float>{1, -1, -1, 2, -1, -1, 3}));
}

// The maximum 5 stands at indexes 1 and 3, and the lower index must win.
TEST(Vector, MaxWithIndexTakesTheFirstOfEqualMaxima) {
    std::vector<float> v = {1, 5, 2, 5, -3};
    auto best = dsp::maxWithIndex(v.data(), v.size());
    EXPECT_EQ(best.value, 5.0f);
    EXPECT_EQ(best.index, 1u);
}

// The same values in both precisions: the double form must judge them as the float form does.
TEST(Vector, AllFiniteRefusesOnlyNaNAndInfinity) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    const float denormal = std::numeric_limits<float>::denorm_min();
    const float largest = std::numeric_limits<float>::max();
    struct Case {
        std::string name;
        std::vector<float> values;
        bool expected;
    };
    // NaN is placed first, in the middle, last and alone, so that a loop which skips an end of the
    // array is caught. The denormal and largest values are extreme but still finite and must pass,
    // and an empty array has nothing to refuse.
    const std::vector<Case> cases = {
        {"empty", {}, true},
        {"all finite", {0.0f, -0.0f, 1.5f, -3.25f, 1e-30f, -1e30f}, true},
        {"NaN first", {nan, 1, 2, 3}, false},
        {"NaN in the middle", {1, 2, nan, 3, 4}, false},
        {"NaN last", {1, 2, 3, nan}, false},
        {"NaN alone", {nan}, false},
        {"negative NaN", {1, -nan}, false},
        {"+infinity", {1, infinity, 2}, false},
        {"-infinity", {1, 2, -infinity}, false},
        {"denormals", {denormal, -denormal, std::numeric_limits<float>::min() / 2}, true},
        {"largest floats", {largest, std::numeric_limits<float>::lowest()}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dsp::allFinite(c.values), c.expected);
        // Widening to double keeps NaN and infinity as they are and keeps finite floats finite, so
        // the same expected answer holds for both precisions.
        const std::vector<double> widened(c.values.begin(), c.values.end());
        EXPECT_EQ(dsp::allFinite(widened), c.expected);
    }
    // A view of part of an array looks only at that part.
    const std::vector<float> tail = {1, 2, nan};
    EXPECT_TRUE(dsp::allFinite(std::span<const float>(tail).first(2)));
    EXPECT_FALSE(dsp::allFinite(std::span<const float>(tail).last(1)));
}

TEST(Matrix, ProductsMatchADirectSum) {
    // The three sizes all differ, so a routine that mixes up rows, columns and the inner size
    // cannot give the right result by chance.
    const std::size_t rows = 5, columns = 7, inner = 3;
    std::vector<float> matrix(rows * columns), vector(columns);
    for (std::size_t i = 0; i < matrix.size(); ++i) matrix[i] = std::sin(static_cast<float>(i));
    for (std::size_t i = 0; i < columns; ++i) vector[i] = std::cos(static_cast<float>(i));
    std::vector<float> result(rows);
    dsp::matrixVectorMultiply(matrix.data(), rows, columns, vector.data(), result.data());
    for (std::size_t r = 0; r < rows; ++r) {
        double expected = 0;
        // Row r starts at r * columns. The sum is kept in double so that the reference adds little
        // rounding error of its own to the comparison.
        for (std::size_t c = 0; c < columns; ++c) expected += double(matrix[r * columns + c]) * vector[c];
        EXPECT_NEAR(result[r], expected, 1e-5);
    }

    // (rows x inner) * (inner x columns)
    std::vector<float> a(rows * inner), b(inner * columns), c(rows * columns);
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<float>(i) * 0.5f;
    // The values cycle through -1, 0, 1, 2, and those of A are multiples of one half, so the
    // inputs are exact in float.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<float>(i % 4) - 1.0f;
    dsp::matrixMultiply(a.data(), b.data(), c.data(), rows, columns, inner);
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t col = 0; col < columns; ++col) {
            double expected = 0;
            for (std::size_t k = 0; k < inner; ++k) expected += double(a[r * inner + k]) * b[k * columns + col];
            EXPECT_NEAR(c[r * columns + col], expected, 1e-5);
        }
    }

    // (rows x inner) * transpose(columns x inner): the same product with B stored row per output column.
    std::vector<float> bt(columns * inner), ct(rows * columns);
    // Element (k, col) of B moves to (col, k), so each output column's factors lie next to each
    // other in bt.
    for (std::size_t k = 0; k < inner; ++k)
        for (std::size_t col = 0; col < columns; ++col) bt[col * inner + k] = b[k * columns + col];
    dsp::matrixMultiplyTransposedB(a.data(), bt.data(), ct.data(), rows, columns, inner);
    for (std::size_t i = 0; i < c.size(); ++i) EXPECT_NEAR(ct[i], c[i], 1e-5) << i;
}

// With no columns each row's sum is empty, so the result must be written as 0 rather than left at
// 9. The matrix and vector pointers may be null because there is nothing to read.
TEST(Matrix, ZeroColumnsGiveZeros) {
    std::vector<float> result(3, 9);
    dsp::matrixVectorMultiply(nullptr, 3, 0, nullptr, result.data());
    EXPECT_EQ(result, std::vector<float>(3, 0.0f));
}

}  // namespace
