#include "Platform/ML/MIL/Kernels/Exponential.hpp"

#include <cmath>
#include <cstring>

namespace ml::mil::kernels {

namespace {

// Elements per block: a fixed trip count lets the vectoriser replace the whole loop.
constexpr std::int64_t block = 64;

// Where the fast path holds: 2^n must be a normal float for n = round(x / ln 2).
constexpr float lowest = -87.0f, highest = 87.0f;

inline void exponentialBlock(const float* in, float* out) {
    for (std::int64_t i = 0; i < block; ++i) {
        float x = in[i];
        // Written so that NaN lands on `lowest`: converting it to an integer below would be
        // undefined, and its lane is replaced by the exact result anyway.
        x = x > lowest ? x : lowest;
        x = x < highest ? x : highest;
        // n = round(x / ln 2) by the 1.5 * 2^23 trick (exact for |value| < 2^22).
        const float fn = (x * 1.44269504088896341f + 12582912.0f) - 12582912.0f;
        // r = x - n ln 2, with ln 2 split in two for an exact first product.
        const float r = (x - fn * 0.693359375f) - fn * -2.12194440e-4f;
        float p = 1.9875691500e-4f;
        p = p * r + 1.3981999507e-3f;
        p = p * r + 8.3334519073e-3f;
        p = p * r + 4.1665795894e-2f;
        p = p * r + 1.6666665459e-1f;
        p = p * r + 5.0000001201e-1f;
        p = p * r * r + r + 1.0f;
        const std::int32_t bits = (static_cast<std::int32_t>(fn) + 127) << 23;
        float scale;
        std::memcpy(&scale, &bits, sizeof scale);
        out[i] = p * scale;
    }
}

// out[i] = finish(x[i], e^argument(x[i])) over whole blocks of a copy of the input (so out may
// be x); elements whose exponent argument leaves the fast range, and the tail, take `exact`.
template <class Argument, class Finish, class Exact>
void mapExponential(const float* x, float* out, std::int64_t n, Argument argument, Finish finish, Exact exact) {
    float in[block], a[block];
    std::int64_t start = 0;
    for (; start + block <= n; start += block) {
        std::memcpy(in, x + start, sizeof in);
        for (std::int64_t i = 0; i < block; ++i) a[i] = argument(in[i]);
        float* o = out + start;
        exponentialBlock(a, o);
        for (std::int64_t i = 0; i < block; ++i) o[i] = finish(in[i], o[i]);
        for (std::int64_t i = 0; i < block; ++i)
            if (!(a[i] >= lowest && a[i] <= highest)) o[i] = exact(in[i]);
    }
    for (; start < n; ++start) out[start] = exact(x[start]);
}

}  // namespace

void exponential(const float* x, float* out, std::int64_t n) {
    mapExponential(
        x, out, n, [](float v) { return v; }, [](float, float e) { return e; }, [](float v) { return std::exp(v); });
}

void logistic(const float* x, float* out, std::int64_t n) {
    mapExponential(
        x, out, n, [](float v) { return -v; }, [](float, float e) { return 1.0f / (1.0f + e); },
        [](float v) { return 1.0f / (1.0f + std::exp(-v)); });
}

void scaledSwish(const float* x, float* out, std::int64_t n, float scale) {
    mapExponential(
        x, out, n, [scale](float v) { return -scale * v; }, [](float v, float e) { return v / (1.0f + e); },
        [scale](float v) { return v / (1.0f + std::exp(-scale * v)); });
}

}  // namespace ml::mil::kernels
