#pragma once
// Writing a small network with the MIL writer while drawing its weights from the seeded
// generator in the order its PyTorch twin (tools/mil_family_twins.py) draws them, and reading
// the twin's outputs back.

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/ML/MIL/ProgramWriter.hpp"
#include "Platform/ML/MultiArray.hpp"
#include "Tests/Platform/ML/MIL/Ops/SeededValues.hpp"

namespace ml::mil::testing {

class FamilyNetwork {
public:
    explicit FamilyNetwork(std::uint32_t seed) : generator_(seed) {}

    ProgramWriter& writer() { return writer_; }

    /// The next n values of the generator times scale (what the twin's g.values gives).
    std::vector<float> draw(std::int64_t n, double scale) { return generator_.values(n, scale); }
    /// A constant of the next values: scale * generator + offset, or |scale * generator| + offset.
    std::string weight(const Shape& shape, double scale, float offset = 0.0f);
    std::string magnitude(const Shape& shape, double scale, float offset = 0.0f);
    std::string constant(const std::vector<float>& values, const Shape& shape);

    /// An fp32 (or other) result with a generated name, or with the given one for outputs.
    std::string op(const std::string& type, std::vector<NamedOperand> inputs, const Shape& shape,
                   DType dtype = DType::fp32);
    std::string named(const std::string& name, const std::string& type, std::vector<NamedOperand> inputs,
                      const Shape& shape, DType dtype = DType::fp32);
    std::vector<std::string> ops(const std::string& type, std::vector<NamedOperand> inputs,
                                 const std::vector<Shape>& shapes);

    // Shorthands the families share.
    std::string linear(const std::string& x, const std::string& weight, const Shape& shape,
                       const std::string& bias = {});
    std::string unary(const std::string& type, const std::string& x, const Shape& shape);
    std::string binary(const std::string& type, const std::string& x, const Operand& y, const Shape& shape);
    std::string leakyRelu(const std::string& x, double alpha, const Shape& shape);
    std::string transpose(const std::string& x, std::vector<std::int64_t> perm, const Shape& shape);
    std::string reshape(const std::string& x, std::vector<std::int64_t> to, const Shape& shape);
    std::string conv(const std::string& x, const std::string& weight, const std::string& bias,
                     std::vector<std::int64_t> pad, const Shape& shape, std::vector<std::int64_t> strides = {},
                     std::vector<std::int64_t> dilations = {});

private:
    ProgramWriter writer_;
    Lcg generator_;
    int counter_ = 0;
};

/// The outputs the twin computed for a family, in order (Fixtures/families.txt).
std::vector<Tensor> twinOutputs(const std::string& family);

/// A float32 array of these values.
MultiArray floatArray(const std::vector<float>& values, Shape shape);

/// Empty when the array matches the twin's output within 1e-4, else the first difference.
std::string differenceFromTwin(const MultiArray& produced, const Tensor& expected);

/// The largest absolute difference, for the record, and its text ("3.1e-07").
double largestDifference(const MultiArray& produced, const Tensor& expected);
std::string differenceText(double difference);

}  // namespace ml::mil::testing
