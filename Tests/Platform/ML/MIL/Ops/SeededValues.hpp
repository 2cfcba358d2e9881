#pragma once
// The small generator that whole-network tests and their PyTorch twins (tools/mil_ops_reference.py,
// tools/mil_family_twins.py) both run, so the two sides hold the same weights and inputs
// without committing them: every value is k / 2^24 - 0.5 times a scale, computed in double and
// rounded once to fp32.

#include <cstdint>
#include <vector>

namespace ml::mil::testing {

class Lcg {
public:
    explicit Lcg(std::uint32_t seed) : state_(seed) {}
    std::vector<float> values(std::int64_t n, double scale = 0.5) {
        std::vector<float> out(static_cast<std::size_t>(n));
        for (auto& v : out) {
            state_ = state_ * 1664525u + 1013904223u;
            v = static_cast<float>((static_cast<double>(state_ >> 8) / 16777216.0 - 0.5) * scale);
        }
        return out;
    }

private:
    std::uint32_t state_;
};

}  // namespace ml::mil::testing
