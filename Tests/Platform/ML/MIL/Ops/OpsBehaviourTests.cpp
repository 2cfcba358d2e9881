// What the operations promise beyond their reference values: every operation the recogniser
// and detector networks use is registered, numbers keep fp32's edges (log(0) with the default
// epsilon, exact rsqrt, subnormals), and bad operands fail naming the operation and the
// problem instead of reading out of bounds.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "OpsFixture.hpp"

namespace ml::mil::testing {
namespace {

TEST(OpsBehaviour, EveryOperationOfTheSpeechNetworksIsRegistered) {
    const char* names[] = {
        "cast", "reshape", "transpose", "expand_dims", "squeeze", "concat", "split", "stack", "slice_by_index",
        "slice_by_size", "gather", "pad", "range_1d", "fill", "tile", "add", "sub", "mul", "real_div", "pow", "sqrt",
        "rsqrt", "square", "exp", "log", "abs", "clip", "maximum", "minimum", "relu", "sigmoid", "tanh", "silu", "gelu",
        "softmax", "layer_norm", "batch_norm", "linear", "matmul", "conv", "lstm", "reduce_mean", "reduce_sum",
        "reduce_max", "reduce_argmax", "select", "less", "greater", "equal", "logical_not",
        "constexpr_affine_dequantize", "constexpr_lut_to_dense", "constexpr_blockwise_shift_scale"};
    for (const char* name : names) EXPECT_TRUE(OperationRegistry::shared().contains(name)) << name;
}

TEST(OpsBehaviour, NumbersKeepTheEdgesOfSinglePrecision) {
    // log with its default epsilon: log(0 + smallest subnormal), finite.
    auto logged = OperationCall{"log"}.input("x", floats({0.0f, 1.0f}, {2})).output(DType::fp32, {2}).run();
    EXPECT_NEAR(logged[0].floats()[0], -103.27893f, 1e-3);
    EXPECT_EQ(logged[0].floats()[1], 0.0f);
    // rsqrt is exact: 1/sqrt(4) is 0.5 exactly, not an approximation's neighbour.
    auto root = OperationCall{"rsqrt"}.input("x", floats({4.0f, 0.25f}, {2})).output(DType::fp32, {2}).run();
    EXPECT_EQ(root[0].floats()[0], 0.5f);
    EXPECT_EQ(root[0].floats()[1], 2.0f);
    // A product below the normal range stays a subnormal instead of flushing to zero.
    const float tiny = std::numeric_limits<float>::min();
    auto product = OperationCall{"mul"}
                       .input("x", floats({tiny}, {1}))
                       .input("y", floats({0.25f}, {}))
                       .output(DType::fp32, {1})
                       .run();
    EXPECT_EQ(product[0].floats()[0], tiny * 0.25f);
    EXPECT_GT(product[0].floats()[0], 0.0f);
}

TEST(OpsBehaviour, AbsentOptionalInputsTakeTheirDocumentedDefaults) {
    // softmax over the last axis, gather along axis 0, concat without interleave, matmul
    // without transposes, conv with valid padding, unit strides and one group.
    auto soft = OperationCall{"softmax"}.input("x", floats({0, 0, 1, 1}, {2, 2})).output(DType::fp32, {2, 2}).run();
    EXPECT_FLOAT_EQ(soft[0].floats()[0], 0.5f);
    auto gathered = OperationCall{"gather"}
                        .input("x", floats({1, 2, 3, 4}, {2, 2}))
                        .input("indices", ints({1}, {1}))
                        .output(DType::fp32, {1, 2})
                        .run();
    EXPECT_EQ(gathered[0].toFloats(), (std::vector<float>{3, 4}));
    auto convolved = OperationCall{"conv"}
                         .input("x", floats({1, 2, 3, 4}, {1, 1, 4}))
                         .input("weight", floats({1, 1}, {1, 1, 2}))
                         .output(DType::fp32, {1, 1, 3})
                         .run();
    EXPECT_EQ(convolved[0].toFloats(), (std::vector<float>{3, 5, 7}));
    // conv_transpose alike: each input position adds the whole kernel at stride 1, nothing cut.
    auto spread = OperationCall{"conv_transpose"}
                      .input("x", floats({1, 2}, {1, 1, 2}))
                      .input("weight", floats({1, 10}, {1, 1, 2}))
                      .output(DType::fp32, {1, 1, 3})
                      .run();
    EXPECT_EQ(spread[0].toFloats(), (std::vector<float>{1, 12, 20}));
    auto lstm = OperationCall{"lstm"}
                    .input("x", floats({1, 2}, {2, 1, 1}))
                    .input("weight_ih", floats({1, 1, 1, 1}, {4, 1}))
                    .input("weight_hh", floats({0, 0, 0, 0}, {4, 1}))
                    .output(DType::fp32, {1, 1, 1})
                    .output(DType::fp32, {1, 1})
                    .output(DType::fp32, {1, 1})
                    .run();
    // output_sequence false: the sequence result is the last step's h alone.
    EXPECT_EQ(lstm[0].floats()[0], lstm[1].floats()[0]);
}

TEST(OpsBehaviour, BadOperandsFailNamingTheOperationAndTheProblem) {
    const std::vector<Refusal> cases = {
        {OperationCall{"gather"}.input("x", floats({1, 2, 3}, {3})).input("indices", ints({3}, {1})).output(DType::fp32, {1}),
         "gather: gather index 3 is out of range"},
        {OperationCall{"gather"}.input("x", floats({1, 2, 3}, {3})).input("indices", ints({-4}, {1})).output(DType::fp32, {1}),
         "out of range"},
        // gather_along_axis takes positions as they are: counting from the end is refused.
        {OperationCall{"gather_along_axis"}
             .input("x", floats({1, 2, 3, 4}, {2, 2}))
             .input("indices", ints({0, -1}, {1, 2}))
             .output(DType::fp32, {1, 2}),
         "gather_along_axis: index -1 is outside 0..1 along axis 0"},
        {OperationCall{"gather_along_axis"}
             .input("x", floats({1, 2, 3, 4}, {2, 2}))
             .input("indices", ints({0, 1, 1}, {1, 3}))
             .output(DType::fp32, {1, 3}),
         "must match x [2, 2] on every axis but 0"},
        {OperationCall{"scatter_along_axis"}
             .input("data", floats({1, 2}, {2}))
             .input("indices", ints({2}, {1}))
             .input("updates", floats({5}, {1}))
             .output(DType::fp32, {2}),
         "index 2 is out of range for axis 0 of size 2"},
        {OperationCall{"conv_transpose"}
             .input("x", floats({1, 2, 3, 4}, {1, 2, 2}))
             .input("weight", floats({1, 1, 1}, {3, 1, 1}))
             .output(DType::fp32, {1, 1, 2}),
         "conv_transpose: weight [3, 1, 1] does not take 2 input channels"},
        {OperationCall{"conv_transpose"}
             .input("x", floats({1, 2, 3}, {1, 3, 1}))
             .input("weight", floats({1, 1, 1}, {3, 1, 1}))
             .input("groups", ints({2}, {}))
             .output(DType::fp32, {1, 2, 1}),
         "groups must divide the input channels"},
        {OperationCall{"conv_transpose"}
             .input("x", floats({1, 2}, {1, 1, 2}))
             .input("weight", floats({1}, {1, 1, 1}))
             .input("pad_type", Tensor::scalar(std::string("custom")))
             .input("pad", ints({2, 1}, {2}))
             .output(DType::fp32, {1, 1, 0}),
         "the padding removes more than the whole result"},
        {OperationCall{"scatter"}
             .input("data", floats({1, 2, 3, 4}, {2, 2}))
             .input("indices", ints({0}, {1}))
             .input("updates", floats({5, 6, 7, 8}, {2, 2}))
             .output(DType::fp32, {2, 2}),
         "scatter: updates [2, 2] must be [1, 2]"},
        {OperationCall{"scatter"}
             .input("data", floats({1, 2}, {2}))
             .input("indices", ints({-3}, {1}))
             .input("updates", floats({5}, {1}))
             .output(DType::fp32, {2}),
         "index -3 is out of range for axis 0 of size 2"},
        {OperationCall{"scatter"}
             .input("data", floats({1, 2}, {2}))
             .input("indices", ints({0}, {1}))
             .input("updates", floats({5}, {1}))
             .input("mode", Tensor::scalar(std::string("replace")))
             .output(DType::fp32, {2}),
         "unknown mode \"replace\""},
        {OperationCall{"sliding_windows"}
             .input("x", floats({1, 2}, {2}))
             .input("axis", ints({0}, {}))
             .input("size", ints({3}, {}))
             .output(DType::fp32, {0, 3}),
         "a window of 3 does not fit axis 0 of size 2"},
        {OperationCall{"topk"}
             .input("x", floats({1, 2, 3}, {3}))
             .input("k", ints({4}, {}))
             .output(DType::fp32, {4})
             .output(DType::int32, {4}),
         "k = 4 is outside 1..3"},
        {OperationCall{"max_pool"}
             .input("x", floats({1, 2}, {1, 1, 2}))
             .input("kernel_sizes", ints({3}, {1}))
             .output(DType::fp32, {1, 1, 1}),
         "larger than the padded input"},
        {OperationCall{"avg_pool"}
             .input("x", floats({1, 2}, {1, 1, 2}))
             .input("kernel_sizes", ints({1}, {1}))
             .input("pad_type", Tensor::scalar(std::string("reflect")))
             .output(DType::fp32, {1, 1, 2}),
         "unknown pad_type \"reflect\""},
        {OperationCall{"instance_norm"}
             .input("x", floats({1, 2, 3, 4}, {1, 2, 2}))
             .input("gamma", floats({1, 1, 1}, {3}))
             .output(DType::fp32, {1, 2, 2}),
         "one value per channel (2)"},
        {OperationCall{"concat"}
             .tupleInput("values", {floats({1, 2}, {1, 2}), floats({1, 2, 3}, {1, 3})})
             .input("axis", ints({0}, {}))
             .output(DType::fp32, {2, 2}),
         "differ off the axis"},
        {OperationCall{"reshape"}.input("x", floats({1, 2, 3}, {3})).input("shape", ints({2, 2}, {2})).output(DType::fp32, {2, 2}),
         "cannot reshape"},
        {OperationCall{"split"}
             .input("x", floats({1, 2, 3}, {3}))
             .input("split_sizes", ints({1, 1}, {2}))
             .input("axis", ints({0}, {}))
             .output(DType::fp32, {1})
             .output(DType::fp32, {1}),
         "add up to 2"},
        {OperationCall{"matmul"}.input("x", floats({1, 2}, {1, 2})).input("y", floats({1, 2, 3}, {3, 1})).output(DType::fp32, {1, 1}),
         "inner dimensions differ"},
        {OperationCall{"pad"}
             .input("x", floats({1, 2}, {2}))
             .input("pad", ints({2, 0}, {2}))
             .input("mode", Tensor::scalar(std::string("reflect")))
             .output(DType::fp32, {4}),
         "smaller than the axis"},
        {OperationCall{"pad"}
             .input("x", floats({1, 2}, {2}))
             .input("pad", ints({1, 0}, {2}))
             .input("mode", Tensor::scalar(std::string("wrap")))
             .output(DType::fp32, {3}),
         "unknown mode \"wrap\""},
        {OperationCall{"conv"}.input("x", floats({1, 2, 3, 4}, {1, 2, 2})).input("weight", floats({1, 1, 1}, {1, 3, 1})).output(DType::fp32, {1, 1, 2}),
         "input channels"},
        {OperationCall{"slice_by_size"}
             .input("x", floats({1, 2, 3}, {3}))
             .input("begin", ints({2}, {1}))
             .input("size", ints({2}, {1}))
             .output(DType::fp32, {2}),
         "leaves axis 0"},
        {OperationCall{"softmax"}.input("x", floats({1, 2}, {2})).input("axis", ints({1}, {})).output(DType::fp32, {2}),
         "axis 1 is out of range for rank 1"},
        {OperationCall{"linear"}.input("weight", floats({1}, {1, 1})).output(DType::fp32, {1}), "input \"x\" is missing"},
        {OperationCall{"lstm"}
             .input("x", floats({1}, {1, 1, 1}))
             .input("weight_ih", floats({1, 1, 1, 1}, {4, 1}))
             .input("weight_hh", floats({0, 0, 0, 0}, {4, 1}))
             .input("direction", Tensor::scalar(std::string("bidirectional")))
             .output(DType::fp32, {1, 1, 2})
             .output(DType::fp32, {1, 2})
             .output(DType::fp32, {1, 2}),
         "weight_ih_back"},
        {OperationCall{"constexpr_lut_to_dense"}
             .attribute("indices", Tensor::fromInts({0xFF}, {1}, DType::uint8))
             .attribute("lut", floats({1, 2, 3, 4}, {4}))
             .attribute("shape", Tensor::fromInts({5}, {1}, DType::uint32))
             .output(DType::fp32, {5}),
         "1 bytes hold fewer than 5 values"},
    };
    expectEachRefused(cases);
}

}  // namespace
}  // namespace ml::mil::testing
