/*
 * Provides elementwise loops, reductions and block copies over raw float arrays. Nothing is
 * allocated and no state is kept, so the caller supplies pointers that are valid for n elements.
 * Apart from maxWithIndex, a count of zero is accepted and leaves the destination untouched or
 * returns the neutral result.
 */
#include "Platform/DSP/Vector.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace dsp {

void copy(const float* source, float* destination, std::size_t n) {
    if (n == 0 || source == destination) return;
    std::memmove(destination, source, n * sizeof(float));
}

void stridedCopy(const float* source, std::size_t sourceStride, float* destination, std::size_t destinationStride,
                 std::size_t n) {
    // With both steps at 1 the block copy does the work, and with it overlap is allowed. The loop
    // below runs forward one element at a time, so an overlapping destination could overwrite
    // source elements not yet read.
    if (sourceStride == 1 && destinationStride == 1) {
        copy(source, destination, n);
        return;
    }
    // Steps of 2 and 1 with n = 3 move source elements 0, 2 and 4 to destination elements 0, 1 and
    // 2.
    for (std::size_t i = 0; i < n; ++i) {
        *destination = *source;
        destination += destinationStride;
        source += sourceStride;
    }
}

void clear(float* destination, std::size_t n) {
    if (n > 0) std::memset(destination, 0, n * sizeof(float));
}

void fill(float* destination, float value, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) destination[i] = value;
}

float dot(const float* a, const float* b, std::size_t n) {
    float total = 0;
    for (std::size_t i = 0; i < n; ++i) total += a[i] * b[i];
    return total;
}

void scale(const float* source, float scalar, float* destination, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) destination[i] = source[i] * scalar;
}

void addScalar(const float* source, float scalar, float* destination, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) destination[i] = source[i] + scalar;
}

float sum(const float* source, std::size_t n) {
    float total = 0;
    for (std::size_t i = 0; i < n; ++i) total += source[i];
    return total;
}

float sumOfSquares(const float* source, std::size_t n) {
    float total = 0;
    for (std::size_t i = 0; i < n; ++i) total += source[i] * source[i];
    return total;
}

void exp(const float* source, float* destination, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) destination[i] = std::exp(source[i]);
}

bool allFinite(std::span<const float> values) {
    return std::all_of(values.begin(), values.end(), [](float value) { return std::isfinite(value); });
}

bool allFinite(std::span<const double> values) {
    return std::all_of(values.begin(), values.end(), [](double value) { return std::isfinite(value); });
}

MaxResult maxWithIndex(const float* source, std::size_t n) {
    // Element 0 is read without looking at n, hence the minimum of 1.
    MaxResult best{source[0], 0};
    for (std::size_t i = 1; i < n; ++i) {
        // Strictly greater keeps the first of equals: {2, 5, 5} gives index 1. Comparisons with
        // NaN are false, so a NaN at index 0 stays the result and a later one is skipped.
        if (source[i] > best.value) best = {source[i], i};
    }
    return best;
}

}  // namespace dsp
