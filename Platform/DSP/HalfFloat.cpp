#include "Platform/DSP/HalfFloat.hpp"

#include <cstring>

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

void convertFloatToHalf(const float* source, std::uint16_t* destination, std::size_t n) {
    auto* out = reinterpret_cast<_Float16*>(destination);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<_Float16>(source[i]);
}

void convertHalfToFloat(const std::uint16_t* source, float* destination, std::size_t n) {
    const auto* in = reinterpret_cast<const _Float16*>(source);
    for (std::size_t i = 0; i < n; ++i) destination[i] = static_cast<float>(in[i]);
}

}  // namespace dsp
