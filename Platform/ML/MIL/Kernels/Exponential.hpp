#pragma once
// e^x over arrays, in a form the compiler vectorises (std::exp is a scalar call per element):
// range reduction to r in [-ln2/2, ln2/2], a degree-6 polynomial, and the power of two put
// into the exponent bits. Within 2 ulp of std::exp for normal results; inputs whose result
// would be subnormal, infinite or NaN take std::exp, so subnormals are kept.

#include <cstdint>

namespace ml::mil::kernels {

/// out[i] = e^x[i]; in place allowed.
void exponential(const float* x, float* out, std::int64_t n);
/// out[i] = 1 / (1 + e^-x[i]); in place allowed.
void logistic(const float* x, float* out, std::int64_t n);
/// out[i] = x[i] / (1 + e^-(scale x[i])) (silu with scale 1); in place allowed.
void scaledSwish(const float* x, float* out, std::int64_t n, float scale);

}  // namespace ml::mil::kernels
