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
    };
    expectEachRefused(cases);
}

}  // namespace
}  // namespace ml::mil::testing
