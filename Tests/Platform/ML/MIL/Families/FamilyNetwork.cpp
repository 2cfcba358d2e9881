/*
 * Writes the operations of a small network through a program writer, fills its constants from a
 * seeded generator, and compares results with stored reference outputs. Shorthands such as linear
 * and conv assemble named operands and go through op to named, which hands the operation to the
 * writer, while weight and magnitude draw values and go through constant. The returned names serve
 * as inputs to later calls, so a network is written in the order its data flows. One counter
 * supplies the generated names, and its state and the generator's last as long as the object.
 */
#include "FamilyNetwork.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "Tests/Platform/ML/MIL/Ops/OpsFixture.hpp"

namespace ml::mil::testing {
namespace {

// An empty shape gives 1, the count of a scalar.
std::int64_t countOf(const Shape& shape) {
    std::int64_t n = 1;
    for (auto d : shape) n *= d;
    return n;
}

}  // namespace

// Takes as many values from the generator as the shape holds, so a changed shape shifts the later
// draws too.
std::string FamilyNetwork::weight(const Shape& shape, double scale, float offset) {
    auto values = draw(countOf(shape), scale);
    for (auto& v : values) v += offset;
    return constant(values, shape);
}

std::string FamilyNetwork::magnitude(const Shape& shape, double scale, float offset) {
    auto values = draw(countOf(shape), scale);
    for (auto& v : values) v = std::fabs(v) + offset;
    return constant(values, shape);
}

// The counter is shared with operation results, so w0 may be followed by v1 and then w2.
std::string FamilyNetwork::constant(const std::vector<float>& values, const Shape& shape) {
    return writer_.addConstant("w" + std::to_string(counter_++), values, shape);
}

std::string FamilyNetwork::op(const std::string& type, std::vector<NamedOperand> inputs, const Shape& shape, DType dtype) {
    return named("v" + std::to_string(counter_++), type, std::move(inputs), shape, dtype);
}

std::string FamilyNetwork::named(const std::string& name, const std::string& type, std::vector<NamedOperand> inputs,
                                 const Shape& shape, DType dtype) {
    return writer_.addOperation(type, std::move(inputs), ResultType{name, dtype, shape});
}

// For operations with several results, all declared fp32. One name is generated per shape, in the
// order given, so callers pick a result by its position.
std::vector<std::string> FamilyNetwork::ops(const std::string& type, std::vector<NamedOperand> inputs,
                                            const std::vector<Shape>& shapes) {
    std::vector<ResultType> results;
    for (const auto& shape : shapes) results.push_back({"v" + std::to_string(counter_++), DType::fp32, shape});
    return writer_.addOperation(type, std::move(inputs), std::move(results));
}

std::string FamilyNetwork::linear(const std::string& x, const std::string& weight, const Shape& shape,
                                  const std::string& bias) {
    std::vector<NamedOperand> inputs{{"x", x}, {"weight", weight}};
    // An empty name stands for no bias, and the input is then left out altogether.
    if (!bias.empty()) inputs.push_back({"bias", bias});
    return op("linear", std::move(inputs), shape);
}

std::string FamilyNetwork::unary(const std::string& type, const std::string& x, const Shape& shape) {
    return op(type, {{"x", x}}, shape);
}

std::string FamilyNetwork::binary(const std::string& type, const std::string& x, const Operand& y, const Shape& shape) {
    return op(type, {{"x", x}, {"y", y}}, shape);
}

std::string FamilyNetwork::leakyRelu(const std::string& x, double alpha, const Shape& shape) {
    return op("leaky_relu", {{"x", x}, {"alpha", InlineValue::scalar(alpha)}}, shape);
}

std::string FamilyNetwork::transpose(const std::string& x, std::vector<std::int64_t> perm, const Shape& shape) {
    return op("transpose", {{"x", x}, {"perm", InlineValue::integers(std::move(perm))}}, shape);
}

// The target in to is written into the program as an operand, while shape declares the result's
// type; the caller must keep the two in agreement.
std::string FamilyNetwork::reshape(const std::string& x, std::vector<std::int64_t> to, const Shape& shape) {
    return op("reshape", {{"x", x}, {"shape", InlineValue::integers(std::move(to))}}, shape);
}

std::string FamilyNetwork::conv(const std::string& x, const std::string& weight, const std::string& bias,
                                std::vector<std::int64_t> pad, const Shape& shape, std::vector<std::int64_t> strides,
                                std::vector<std::int64_t> dilations) {
    std::vector<NamedOperand> inputs{{"x", x}, {"weight", weight}};
    if (!bias.empty()) inputs.push_back({"bias", bias});
    // An empty list means no padding. Otherwise it holds a begin and an end amount for each
    // spatial axis, four values for an image.
    if (pad.empty()) {
        inputs.push_back({"pad_type", InlineValue::string("valid")});
    } else {
        inputs.push_back({"pad_type", InlineValue::string("custom")});
        inputs.push_back({"pad", InlineValue::integers(std::move(pad))});
    }
    // Empty strides or dilations are not written, which leaves the operation's defaults in force.
    if (!strides.empty()) inputs.push_back({"strides", InlineValue::integers(std::move(strides))});
    if (!dilations.empty()) inputs.push_back({"dilations", InlineValue::integers(std::move(dilations))});
    return op("conv", std::move(inputs), shape);
}

std::vector<Tensor> twinOutputs(const std::string& family) {
    for (auto& reference : readReferenceCaseFile(std::filesystem::path(MIL_FAMILY_FIXTURES) / "families.txt")) {
        // The return ends the loop, so the case whose tensors are moved out is not read again.
        if (reference.label == family) return std::move(reference.expected);
    }
    throw std::runtime_error("no twin outputs for " + family);
}

MultiArray floatArray(const std::vector<float>& values, Shape shape) {
    MultiArray array(std::move(shape), MultiArrayDataType::float32);
    // Checked before the copy, which could otherwise write past the array or leave part of it
    // unfilled.
    if (static_cast<std::int64_t>(values.size()) != array.count()) throw std::invalid_argument("value count");
    std::copy(values.begin(), values.end(), array.data<float>());
    return array;
}

std::string differenceFromTwin(const MultiArray& produced, const Tensor& expected) {
    return compareTensors(Tensor::fromMultiArray(produced, DType::fp32), expected, 1e-4, 0.0);
}

double largestDifference(const MultiArray& produced, const Tensor& expected) {
    const auto actual = produced.toFloatVector();
    const auto wanted = expected.toFloats();
    double largest = 0;
    // Only the common length is visited, so neither vector is read past its end, and an empty one
    // gives 0.
    for (std::size_t i = 0; i < std::min(actual.size(), wanted.size()); ++i)
        largest = std::max(largest, std::fabs(static_cast<double>(actual[i]) - wanted[i]));
    return largest;
}

std::string differenceText(double difference) {
    char text[32];
    // Two significant digits with an exponent fit easily in 32 characters, and snprintf cuts the
    // text at that size in any case.
    std::snprintf(text, sizeof text, "%.2g", difference);
    return text;
}

}  // namespace ml::mil::testing
