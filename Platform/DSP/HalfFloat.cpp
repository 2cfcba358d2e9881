#include "Platform/DSP/HalfFloat.hpp"

#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace dsp {

std::uint16_t floatToHalf(float value) {
    _Float16 half = static_cast<_Float16>(value);
    std::uint16_t bits;
    std::memcpy(&bits, &half, sizeof bits);
    return bits;
}

float halfToFloat(std::uint16_t bits) {
    _Float16 half;
    std::memcpy(&half, &bits, sizeof bits);
    return static_cast<float>(half);
}

namespace {

// Without the conversion instructions the compiler converts through a library routine, one
// call per value.
void floatsToHalves(const float* source, std::uint16_t* destination, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) destination[i] = floatToHalf(source[i]);
}

void halvesToFloats(const std::uint16_t* source, float* destination, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) destination[i] = halfToFloat(source[i]);
}

void roundingThroughHalves(float* values, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) values[i] = static_cast<float>(static_cast<_Float16>(values[i]));
}

#if defined(__x86_64__)
// Eight values at a time with F16C (every x86-64 processor since 2012 has it; checked at run
// time). The rounding is the instruction's own round-to-nearest-even, not the MXCSR mode.
constexpr int nearestEven = _MM_FROUND_TO_NEAREST_INT;

__attribute__((target("avx,f16c"))) void floatsToHalvesF16c(const float* source, std::uint16_t* destination,
                                                            std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i halves = _mm256_cvtps_ph(_mm256_loadu_ps(source + i), nearestEven);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i), halves);
    }
    floatsToHalves(source + i, destination + i, n - i);
}

__attribute__((target("avx,f16c"))) void halvesToFloatsF16c(const std::uint16_t* source, float* destination,
                                                            std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i halves = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i));
        _mm256_storeu_ps(destination + i, _mm256_cvtph_ps(halves));
    }
    halvesToFloats(source + i, destination + i, n - i);
}

__attribute__((target("avx,f16c"))) void roundingThroughHalvesF16c(float* values, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i halves = _mm256_cvtps_ph(_mm256_loadu_ps(values + i), nearestEven);
        _mm256_storeu_ps(values + i, _mm256_cvtph_ps(halves));
    }
    roundingThroughHalves(values + i, n - i);
}

// AVX as the compiler's runtime reports it (which includes the system saving its registers),
// F16C from the processor's feature bits (not every compiler's runtime can be asked for it).
bool hasF16c() {
    static const bool has = [] {
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        return __builtin_cpu_supports("avx") && __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_F16C) != 0;
    }();
    return has;
}
#endif

}  // namespace

void convertFloatToHalf(const float* source, std::uint16_t* destination, std::size_t n) {
#if defined(__x86_64__)
    if (hasF16c()) return floatsToHalvesF16c(source, destination, n);
#endif
    floatsToHalves(source, destination, n);
}

void convertHalfToFloat(const std::uint16_t* source, float* destination, std::size_t n) {
#if defined(__x86_64__)
    if (hasF16c()) return halvesToFloatsF16c(source, destination, n);
#endif
    halvesToFloats(source, destination, n);
}

void roundThroughHalf(float* values, std::size_t n) {
#if defined(__x86_64__)
    if (hasF16c()) return roundingThroughHalvesF16c(values, n);
#endif
    roundingThroughHalves(values, n);
}

}  // namespace dsp
