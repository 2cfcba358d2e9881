#pragma once
// Single-precision vector routines: plain loops the compiler vectorises. Counts are
// element counts; source and destination may be the same array where noted.

#include <cstddef>
#include <span>

namespace dsp {

/// Copies n floats; the ranges may overlap.
void copy(const float* source, float* destination, std::size_t n);
/// Copies n floats from every sourceStride-th to every destinationStride-th element.
void stridedCopy(const float* source, std::size_t sourceStride, float* destination, std::size_t destinationStride,
                 std::size_t n);
/// Sets n floats to zero.
void clear(float* destination, std::size_t n);
/// Sets n floats to the value.
void fill(float* destination, float value, std::size_t n);
/// Sum of a[i] * b[i].
float dot(const float* a, const float* b, std::size_t n);
/// destination[i] = source[i] * scalar (in place allowed).
void scale(const float* source, float scalar, float* destination, std::size_t n);
/// destination[i] = source[i] + scalar (in place allowed).
void addScalar(const float* source, float scalar, float* destination, std::size_t n);
/// Sum of the elements, added in index order (0 for n = 0).
float sum(const float* source, std::size_t n);
/// Sum of squares, added in index order.
float sumOfSquares(const float* source, std::size_t n);
/// destination[i] = e^source[i] (in place allowed).
void exp(const float* source, float* destination, std::size_t n);
/// Whether no element is a NaN or an infinity (true for none at all). The double form serves
/// the few computations kept in double precision.
bool allFinite(std::span<const float> values);
bool allFinite(std::span<const double> values);

struct MaxResult {
    float value;
    std::size_t index;
};
/// The largest element and its index; the first index wins ties. n must be at least 1.
MaxResult maxWithIndex(const float* source, std::size_t n);

}  // namespace dsp
