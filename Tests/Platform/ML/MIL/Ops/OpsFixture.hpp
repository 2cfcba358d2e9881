#pragma once
// Runs single operations the way the executor does (named inputs, attributes, declared
// result types) and reads the reference cases that tools/mil_ops_reference.py writes.

#include <filesystem>
#include <string>
#include <vector>

#include "Platform/ML/MIL/Operation.hpp"

namespace ml::mil::testing {

// Operands written out in a test.
inline Tensor floats(std::vector<float> values, Shape shape) { return Tensor::fromFloats(std::move(values), std::move(shape)); }
inline Tensor ints(std::vector<std::int64_t> values, Shape shape) { return Tensor::fromInts(values, std::move(shape)); }
inline Tensor zeros(Shape shape) { return Tensor(DType::fp32, std::move(shape)); }

struct OperationCall {
    OperationCall() = default;
    explicit OperationCall(std::string operationType) : type(std::move(operationType)) {}

    std::string type;
    std::vector<Argument> inputs;
    std::vector<Argument> attributes;
    std::vector<TensorType> outputTypes;
    std::string opset;  // "ios17"; empty: unknown, the oldest rules

    OperationCall& input(std::string name, Tensor value);
    OperationCall& tupleInput(std::string name, std::vector<Tensor> values);
    OperationCall& attribute(std::string name, Tensor value);
    OperationCall& output(DType dtype, Shape shape);
    OperationCall& output(TensorType type);
    OperationCall& inOpset(std::string name);

    /// Runs the registered operation; throws what it throws.
    std::vector<Tensor> run() const;
};

struct ReferenceCase {
    std::string label;
    OperationCall call;
    std::vector<Tensor> expected;
    double absoluteTolerance = 1e-5;
    double relativeTolerance = 1e-5;
};

/// An operation call that must fail, and a fragment its message holds.
struct Refusal {
    OperationCall call;
    std::string fragment;
};

/// Expects every call to throw a message that starts "<type>: " and holds its fragment.
void expectEachRefused(const std::vector<Refusal>& cases);

/// Reads one fixture file of the Fixtures folder.
std::vector<ReferenceCase> readReferenceCases(const std::string& fileName);
/// Reads a fixture file of the same format from anywhere.
std::vector<ReferenceCase> readReferenceCaseFile(const std::filesystem::path& path);

/// Empty when `actual` matches `expected` (type, shape, values within the tolerances; exact
/// for integers and booleans), else a description of the first difference.
std::string compareTensors(const Tensor& actual, const Tensor& expected, double absoluteTolerance,
                           double relativeTolerance);

}  // namespace ml::mil::testing
