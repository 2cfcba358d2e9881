// What the operations of the other model families promise beyond their reference values: the
// defaults they pin and the operands they refuse, naming the operation and the problem.

#include <gtest/gtest.h>

#include <cmath>

#include "OpsFixture.hpp"

namespace ml::mil::testing {
namespace {

Tensor floats(std::vector<float> values, Shape shape) { return Tensor::fromFloats(std::move(values), std::move(shape)); }
Tensor ints(std::vector<std::int64_t> values, Shape shape) { return Tensor::fromInts(values, std::move(shape)); }
Tensor zeros(Shape shape) {
    std::int64_t count = 1;
    for (auto d : shape) count *= d;
    return floats(std::vector<float>(static_cast<std::size_t>(count), 0.0f), std::move(shape));
}

TEST(FamilyOpsBehaviour, BadOperandsFailNamingTheOperationAndTheProblem) {
    const std::vector<Refusal> cases = {
        {OperationCall{"scaled_dot_product_attention"}
             .input("query", zeros({1, 2, 4}))
             .input("key", zeros({1, 3, 5}))
             .input("value", zeros({1, 3, 4}))
             .output(DType::fp32, {1, 2, 4}),
         "does not have the query's depth 4"},
        {OperationCall{"scaled_dot_product_attention"}
             .input("query", zeros({1, 2, 4}))
             .input("key", zeros({1, 3, 4}))
             .input("value", zeros({1, 2, 4}))
             .output(DType::fp32, {1, 2, 4}),
         "does not hold one row per key (3)"},
        {OperationCall{"scaled_dot_product_attention"}
             .input("query", zeros({2, 2, 4}))
             .input("key", zeros({3, 3, 4}))
             .input("value", zeros({3, 3, 4}))
             .output(DType::fp32, {2, 2, 4}),
         "broadcast"},
        {OperationCall{"scaled_dot_product_attention"}
             .input("query", zeros({1, 2, 4}))
             .input("key", zeros({1, 3, 4}))
             .input("value", zeros({1, 3, 4}))
             .input("attn_mask", zeros({2, 2}))
             .output(DType::fp32, {1, 2, 4}),
         "attn_mask [2, 2] does not broadcast to the scores [1, 2, 3]"},
        {OperationCall{"scaled_dot_product_attention"}
             .input("query", zeros({1, 2, 4}))
             .input("key", zeros({1, 3, 4}))
             .input("value", zeros({1, 3, 4}))
             .input("attn_mask", ints({1, 0, 1}, {3}))
             .output(DType::fp32, {1, 2, 4}),
         "attn_mask must be bool"},
        {OperationCall{"gru"}
             .input("x", zeros({1, 1, 2}))
             .input("weight_ih", zeros({6, 2}))
             .input("weight_hh", zeros({6, 2}))
             .input("direction", Tensor::scalar(std::string("bidirectional")))
             .output(DType::fp32, {1, 1, 2})
             .output(DType::fp32, {1, 2}),
         "direction \"bidirectional\" is not supported (forward or reverse)"},
        {OperationCall{"gru"}
             .input("x", zeros({1, 1, 2}))
             .input("weight_ih", zeros({6, 2}))
             .input("weight_hh", zeros({4, 2}))
             .output(DType::fp32, {1, 1, 2})
             .output(DType::fp32, {1, 2}),
         "weight_hh must be [3H, H]"},
        {OperationCall{"gru"}
             .input("x", zeros({1, 1, 3}))
             .input("weight_ih", zeros({6, 2}))
             .input("weight_hh", zeros({6, 2}))
             .output(DType::fp32, {1, 1, 2})
             .output(DType::fp32, {1, 2}),
         "weight_ih [6, 2] needs 18 values"},
        {OperationCall{"gather_nd"}
             .input("x", zeros({2, 3}))
             .input("indices", ints({0, 1, 2}, {3, 1}))
             .input("batch_dims", ints({1}, {}))
             .output(DType::fp32, {3}),
         "batch axis 0 of indices [3, 1] does not match x [2, 3]"},
        {OperationCall{"gather_nd"}
             .input("x", zeros({2, 3}))
             .input("indices", ints({0, 1}, {2, 1}))
             .input("batch_dims", ints({2}, {}))
             .output(DType::fp32, {2}),
         "batch_dims 2 must be 0..1"},
        {OperationCall{"gather_nd"}
             .input("x", zeros({2, 3}))
             .input("indices", ints({0, 3}, {2, 1}))
             .input("batch_dims", ints({1}, {}))
             .output(DType::fp32, {2}),
         "index 3 is out of range for axis 1 of size 3"},
        {OperationCall{"resize"}
             .input("x", zeros({1, 2, 2}))
             .input("shape", ints({4, 4}, {2}))
             .input("resized_dims", ints({3}, {}))
             .output(DType::fp32, {4, 4, 4}),
         "resized_dims must be 1 or 2"},
        {OperationCall{"resize"}
             .input("x", zeros({1, 2, 2}))
             .input("shape", ints({4, 4}, {2}))
             .input("resized_dims", ints({2}, {}))
             .input("sampling_mode", Tensor::scalar(std::string("HALF_PIXEL")))
             .output(DType::fp32, {1, 4, 4}),
         "unknown sampling_mode \"HALF_PIXEL\""},
        {OperationCall{"l2_norm"}.input("x", floats({2.0f}, {})).output(DType::fp32, {}), "x needs at least one axis"},
    };
    expectEachRefused(cases);
}

}  // namespace
}  // namespace ml::mil::testing
