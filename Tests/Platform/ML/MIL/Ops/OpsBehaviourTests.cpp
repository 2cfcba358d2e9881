// What the operations promise beyond their reference values: every operation the recogniser
// and detector networks use is registered, numbers keep fp32's edges (log(0) with the default
// epsilon, exact rsqrt, subnormals), and bad operands fail naming the operation and the
// problem instead of reading out of bounds.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "OpsFixture.hpp"
#include "Platform/ML/ModelError.hpp"

namespace ml::mil::testing {
namespace {

// This test only looks names up and runs nothing, so it tells a missing registration apart from a
// wrong result, which the later tests catch.
TEST(OpsBehaviour, EveryOperationOfTheSpeechNetworksIsRegistered) {
    // The list is written by hand. A network that starts using another operation is covered here
    // only once its name is added.
    const char* names[] = {
        "cast", "reshape", "transpose", "expand_dims", "squeeze", "concat", "split", "stack", "slice_by_index",
        "slice_by_size", "gather", "pad", "range_1d", "fill", "tile", "add", "sub", "mul", "real_div", "pow", "sqrt",
        "rsqrt", "square", "exp", "log", "abs", "clip", "maximum", "minimum", "relu", "sigmoid", "tanh", "silu", "gelu",
        "softmax", "layer_norm", "batch_norm", "linear", "matmul", "conv", "lstm", "reduce_mean", "reduce_sum",
        "reduce_max", "reduce_argmax", "select", "less", "greater", "equal", "logical_not",
        "constexpr_affine_dequantize", "constexpr_lut_to_dense", "constexpr_blockwise_shift_scale"};
    // EXPECT rather than ASSERT lets the loop go on after a miss, so one run reports all the
    // absent names, each printed with its own failure.
    for (const char* name : names) EXPECT_TRUE(OperationRegistry::shared().contains(name)) << name;
}

// The numbers are picked so that each expected result is either exact in fp32 or known to within a
// small tolerance. A failure then points at the arithmetic, not at rounding in the test.
TEST(OpsBehaviour, NumbersKeepTheEdgesOfSinglePrecision) {
    // log with its default epsilon: log(0 + smallest subnormal), finite.
    auto logged = OperationCall{"log"}.input("x", floats({0.0f, 1.0f}, {2})).output(DType::fp32, {2}).run();
    // The smallest fp32 subnormal is 2^-149, and its natural logarithm is -149 * 0.693147 =
    // -103.27893. If that epsilon were flushed to zero the result would be minus infinity, which
    // no tolerance accepts.
    EXPECT_NEAR(logged[0].floats()[0], -103.27893f, 1e-3);
    // Adding 2^-149 to 1 rounds back to exactly 1, whose logarithm is exactly 0. The epsilon must
    // therefore leave ordinary inputs untouched, and plain equality is the right check.
    EXPECT_EQ(logged[0].floats()[1], 0.0f);
    // rsqrt is exact: 1/sqrt(4) is 0.5 exactly, not an approximation's neighbour.
    auto root = OperationCall{"rsqrt"}.input("x", floats({4.0f, 0.25f}, {2})).output(DType::fp32, {2}).run();
    // Input and result are powers of two, so the exact answer is representable and the comparison
    // allows no error, not even in the last bit.
    EXPECT_EQ(root[0].floats()[0], 0.5f);
    // The second element goes the other way, from an input below 1 to a result above it: 1 /
    // sqrt(0.25) = 1 / 0.5 = 2.
    EXPECT_EQ(root[0].floats()[1], 2.0f);
    // A product below the normal range stays a subnormal instead of flushing to zero.
    const float tiny = std::numeric_limits<float>::min();
    // The smallest normal fp32 number is 2^-126, so a quarter of it is 2^-128. That lies below the
    // normal range but is still a multiple of 2^-149, so the product is exact. The second operand
    // has rank 0 and is broadcast over the one element of x.
    auto product = OperationCall{"mul"}
                       .input("x", floats({tiny}, {1}))
                       .input("y", floats({0.25f}, {}))
                       .output(DType::fp32, {1})
                       .run();
    // The expected value is multiplied at test time in the same precision, so this line alone
    // would also hold if both sides were flushed to zero.
    EXPECT_EQ(product[0].floats()[0], tiny * 0.25f);
    // This closes that gap: two zeros would pass the equality above but fail here.
    EXPECT_GT(product[0].floats()[0], 0.0f);
}

// A NaN reaching an activation comes out as NaN, so a broken input shows in the result instead
// of turning into a plausible zero (relu used to give 0).
TEST(OpsBehaviour, ActivationsPassNaNThrough) {
    // A quiet NaN travels through arithmetic without trapping, so it reaches the result unless a
    // comparison drops it. An expression such as x > 0 ? x : 0 does drop it, because comparisons
    // with NaN are false.
    const float notANumber = std::numeric_limits<float>::quiet_NaN();
    // The operations that have further parameters, such as a slope, get none here, so they run on
    // their defaults.
    for (const char* activation : {"relu", "relu6", "leaky_relu", "elu", "sigmoid", "tanh"}) {
        // The NaN shares its tensor with an ordinary negative number. This shows both that the NaN
        // survives and that it stays in its own element.
        const auto result =
            OperationCall{activation}.input("x", floats({notANumber, -2.0f}, {2})).output(DType::fp32, {2}).run();
        EXPECT_TRUE(std::isnan(result[0].floats()[0])) << activation;
        // The neighbour must stay a number. -2 takes the negative branch of the piecewise
        // activations, the same side on which a NaN would be replaced by a constant.
        EXPECT_FALSE(std::isnan(result[0].floats()[1])) << activation;
    }
}

// Window bounds and strides near the int64 limits: a step past the axis takes its first
// element, a size past it is refused. Sizes used to be counted by adding the step (overflow:
// an empty slice, or a size error for a tensor too large instead of the window's own).
TEST(OpsBehaviour, WindowsWithFarBoundsOrStrides) {
    // At these limits begin + stride, begin + size and -stride can all leave int64, which is
    // undefined behaviour for signed integers. Counts and bounds have to be worked out by division
    // or subtraction instead.
    constexpr std::int64_t highest = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    // The extremes need an int64 tensor because int32 cannot hold them. Shape {1} gives one entry
    // for the single axis of x.
    const auto far = [](std::int64_t value) { return Tensor::fromInts({value}, {1}, DType::int64); };
    // Each element equals its own index, so the values in a result name the positions that were
    // read.
    const auto x = floats({0, 1, 2, 3, 4}, {5});
    // The label is there for the failure message, since two of the cases run the same operation.
    struct Case {
        const char* label;
        OperationCall call;
        std::vector<float> expected;
    };
    // Forward, the window 1..5 with step 2^63 - 1 holds ceil(4 / step) = 1 element, x[1] = 1.
    // Backward, begin -1 means index 4 and the masked end lets the window run to the front, so
    // x[4] = 4 is the one element taken; its step -2^63 has no positive counterpart in int64. The
    // update writes 9 at index 2 and must leave the other four elements as they were.
    const Case cases[] = {
        {"forward step past the axis",
         OperationCall{"slice_by_index"}
             .input("x", x)
             .input("begin", ints({1}, {1}))
             .input("end", ints({5}, {1}))
             .input("stride", far(highest))
             .output(DType::fp32, {1}),
         {1}},
        {"backward step past the axis",
         OperationCall{"slice_by_index"}
             .input("x", x)
             .input("begin", ints({-1}, {1}))
             .input("end", ints({0}, {1}))
             .input("end_mask", Tensor::fromInts({1}, {1}, DType::boolean))
             .input("stride", far(lowest))
             .output(DType::fp32, {1}),
         {4}},
        {"update with a step past the axis",
         OperationCall{"slice_update"}
             .input("x", x)
             .input("update", floats({9}, {1}))
             .input("begin", ints({2}, {1}))
             .input("end", ints({5}, {1}))
             .input("stride", far(highest))
             .output(DType::fp32, {5}),
         {0, 1, 9, 3, 4}},
    };
    // Exact equality is right because the elements are moved, not computed.
    for (const auto& c : cases) EXPECT_EQ(c.call.run()[0].toFloats(), c.expected) << c.label;
    // In the first entry 1 + (2^63 - 1) would wrap to a negative end, and a check of the form
    // begin + size > 5 would let it through. In the second, begin stays far below zero even after
    // the axis length 5 is added, so a size of -1, meaning the rest of the axis, cannot rescue it.
    expectEachRefused({
        {OperationCall{"slice_by_size"}.input("x", x).input("begin", ints({1}, {1})).input("size", far(highest)).output(DType::fp32, {4}),
         "slice of 9223372036854775807 from 1 leaves axis 0"},
        {OperationCall{"slice_by_size"}.input("x", x).input("begin", far(lowest)).input("size", ints({-1}, {1})).output(DType::fp32, {1}),
         "leaves axis 0"},
    });
}

// Each call leaves optional inputs out, and the operands are chosen so that a different default
// would change the numbers or the shape.
TEST(OpsBehaviour, AbsentOptionalInputsTakeTheirDocumentedDefaults) {
    // softmax over the last axis, gather along axis 0, concat without interleave, matmul
    // without transposes, conv with valid padding, unit strides and one group.
    auto soft = OperationCall{"softmax"}.input("x", floats({0, 0, 1, 1}, {2, 2})).output(DType::fp32, {2, 2}).run();
    // Along the last axis the first row {0, 0} splits evenly into 0.5 and 0.5. Along axis 0 the
    // pair would be {0, 1} and the first value about 0.27, so this one element tells the axes
    // apart.
    EXPECT_FLOAT_EQ(soft[0].floats()[0], 0.5f);
    // Index 1 along axis 0 selects the second row, {3, 4}. Along axis 1 it would select the column
    // {2, 4}.
    auto gathered = OperationCall{"gather"}
                        .input("x", floats({1, 2, 3, 4}, {2, 2}))
                        .input("indices", ints({1}, {1}))
                        .output(DType::fp32, {1, 2})
                        .run();
    EXPECT_EQ(gathered[0].toFloats(), (std::vector<float>{3, 4}));
    // With no padding and stride 1, a kernel of 2 fits an input of 4 in 4 - 2 + 1 = 3 places. The
    // weights are both 1, so the results are the neighbour sums 1 + 2, 2 + 3 and 3 + 4.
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
    // Input 1 adds {1, 10} at position 0 and input 2 adds {2, 20} at position 1, which overlap in
    // the middle as 10 + 2 = 12. The uneven kernel also fixes its direction: reversed, it would
    // give {10, 21, 2}.
    EXPECT_EQ(spread[0].toFloats(), (std::vector<float>{1, 12, 20}));
    // Two steps, one batch entry and one feature feed a hidden size of 1; the four rows of each
    // weight are the gates. Biases, initial states, direction and output_sequence are left out.
    // With the usual sigmoid and tanh, h is about 0.37 after the first step and 0.77 after the
    // second, so a sequence result that began with the first step would not equal the final h.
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

// Each entry breaks one rule and keeps the rest of the call plausible. The text matters as much as
// the failure: without it, a call refused for some unrelated reason would count as a pass.
TEST(OpsBehaviour, BadOperandsFailNamingTheOperationAndTheProblem) {
    // Many entries sit just past a limit. For an axis of 3, gather gets 3 and -4, the first
    // indices off either end. The transposed convolution yields 2 elements and is asked to cut 2 +
    // 1 = 3. Reflect padding does not repeat the edge, so an axis of 2 can supply only 1 element,
    // not 2. The lookup table has 4 entries, so an index takes 2 bits, and one byte holds 4
    // indices where the shape wants 5.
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
        // A scalar among vectors has no axis 0 to add up: it used to be read all the same.
        {OperationCall{"concat"}
             .tupleInput("values", {floats({1, 2}, {2}), Tensor::scalar(3.0f)})
             .input("axis", ints({0}, {}))
             .output(DType::fp32, {3}),
         "values differ in rank: [2] and []"},
        {OperationCall{"reshape"}.input("x", floats({1, 2, 3}, {3})).input("shape", ints({2, 2}, {2})).output(DType::fp32, {2, 2}),
         "cannot reshape"},
        {OperationCall{"split"}
             .input("x", floats({1, 2, 3}, {3}))
             .input("split_sizes", ints({1, 1}, {2}))
             .input("axis", ints({0}, {}))
             .output(DType::fp32, {1})
             .output(DType::fp32, {1}),
         "add up to 2"},
        // The part sizes used to be listed before the count was compared with the results:
        // 2^31 - 1 parts asked for 16 GiB.
        {OperationCall{"split"}
             .input("x", floats({1, 2}, {2}))
             .input("num_splits", Tensor::scalar(std::int32_t{2147483647}))
             .input("axis", ints({0}, {}))
             .output(DType::fp32, {1})
             .output(DType::fp32, {1}),
         "num_splits 2147483647 does not match the 2 results"},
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
    // The table goes through the same helper as the far window bounds, so covering another refusal
    // takes one more entry and no new test body.
    expectEachRefused(cases);
}

// int32 results wrap around modulo 2^32 as array libraries' integers do; -2^31 / -1 used to stop
// the process (a hardware trap), and a huge exponent used to loop once per unit.
TEST(OpsBehaviour, Int32ArithmeticWrapsAroundInsteadOfOverflowing) {
    // The int32 limits are held as int64, so the table can state operands and wrapped results
    // without overflowing itself.
    constexpr std::int64_t lowest = -2147483648LL, highest = 2147483647LL;
    // Operands and expectation are int64 here, while the call declares an int32 result; the
    // wrapping under test happens inside the operation.
    struct Case {
        const char* operation;
        std::int64_t x, y, expected;
    };
    // -2^31 / -1 is 2^31, which wraps back to -2^31 and leaves remainder 0. Floor division rounds
    // down: -7 by 2 gives -4 with remainder 1, where truncation would give -3 and -1. Doubling
    // 2^31 - 1 gives 2^32 - 2, which is -2. 3 to the power 2^31 - 1 is the inverse of 3 modulo
    // 2^32: 3 * -1431655765 = -4294967295, which is 1 modulo 2^32.
    const Case cases[] = {
        {"real_div", lowest, -1, lowest},     {"floor_div", lowest, -1, lowest}, {"mod", lowest, -1, 0},
        {"floor_div", -7, 2, -4},             {"mod", -7, 2, 1},                  {"add", highest, 1, lowest},
        {"sub", lowest, 1, highest},          {"mul", highest, 2, -2},            {"pow", 2, 31, lowest},
        {"pow", 2, 32, 0},                    {"pow", -1, highest, -1},           {"pow", 3, highest, -1431655765},
        {"pow", 5, -1, 1},
    };
    for (const auto& c : cases) {
        auto result = OperationCall{c.operation}
                          .input("x", ints({c.x}, {1}))
                          .input("y", ints({c.y}, {1}))
                          .output(DType::int32, {1})
                          .run();
        // The operands are printed as well because an operation appears in several rows, and its
        // name alone would not identify the failing one.
        EXPECT_EQ(result[0].integer(0), c.expected) << c.operation << "(" << c.x << ", " << c.y << ")";
    }
}

// Float floor_div and mod agree with each other and with numpy where the reference fixtures
// cannot say it: signed zeros, infinities and NaN (values taken from numpy.floor_divide and
// numpy.remainder). floor(x / y) gave 2.5 // -inf = -0 instead of -1, and the remainder of
// -7 by 7 was -0 where the divisor's sign makes it +0.
TEST(OpsBehaviour, FloatFloorDivisionAndModuloKeepNumpySignsAndNonFiniteValues) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    // One row serves both operations, as quotient and remainder belong together: for finite
    // operands, quotient * y + remainder gives x back up to rounding.
    struct Case {
        float x, y, quotient, remainder;
    };
    // 2.5 over minus infinity is a tiny negative number, so its floor is -1 and the remainder is
    // 2.5 - inf. A zero remainder takes the sign of the divisor, hence 0 for -7 by 7 and -0 for 7
    // by -7. In the last row 0.1f lies slightly above 0.1, so it fits into 1 only 9 times,
    // although 1 / 0.1f rounds to 10 in fp32; flooring the rounded quotient would be off by one.
    const Case cases[] = {
        {2.5f, -inf, -1.0f, -inf}, {-7.0f, 7.0f, -1.0f, 0.0f},  {7.0f, -7.0f, -1.0f, -0.0f},
        {-0.0f, 3.0f, -0.0f, 0.0f}, {0.0f, -3.0f, -0.0f, -0.0f}, {1.0f, 0.0f, inf, nan},
        {-1.0f, 0.0f, -inf, nan},   {0.0f, 0.0f, nan, nan},      {inf, 3.0f, nan, nan},
        {nan, 2.0f, nan, nan},      {5.0f, inf, 0.0f, 5.0f},     {1.0f, 0.1f, 9.0f, 0.099999987f},
    };
    // Plain equality is wrong in two ways for these rows: NaN never equals itself, and 0 equals
    // -0. This comparison handles both.
    auto same = [](float actual, float expected) {
        // Any NaN matches an expected NaN; its sign and payload are not compared.
        if (std::isnan(expected)) return std::isnan(actual);
        // The sign bit separates 0 from -0. For other equal values it agrees anyway, so the extra
        // condition costs nothing.
        return actual == expected && std::signbit(actual) == std::signbit(expected);
    };
    for (const auto& c : cases) {
        for (const char* operation : {"floor_div", "mod"}) {
            // The name is a plain character pointer. Wrapping one side in std::string compares the
            // characters; comparing two pointers would test addresses.
            const float expected = operation == std::string("mod") ? c.remainder : c.quotient;
            auto result = OperationCall{operation}
                              .input("x", floats({c.x}, {1}))
                              .input("y", floats({c.y}, {1}))
                              .output(DType::fp32, {1})
                              .run();
            const float actual = result[0].floats()[0];
            // A negative zero prints as -0, so the message shows the difference even when only the
            // sign is wrong.
            EXPECT_TRUE(same(actual, expected)) << operation << "(" << c.x << ", " << c.y << ") = " << actual
                                                << ", expected " << expected;
        }
    }
}

// Numbers a program gives (sizes, values, scales, coordinates) may lie beyond what an integer
// holds: they are clamped where the operation defines a value, refused where they name a size,
// and never converted out of range (undefined behaviour, seen by the sanitizers).
TEST(OpsBehaviour, NumbersBeyondTheIntegerRangeAreClampedOrRefused) {
    // 1e30 is an ordinary finite fp32 number but far above the int64 limit of about 9.2e18, so a
    // plain cast to either integer width would be undefined.
    const float huge = 1e30f, notANumber = std::numeric_limits<float>::quiet_NaN();
    // The value is a float while the result is int32, so it must be clamped on conversion and ends
    // at the int32 maximum.
    const auto fill = OperationCall{"fill"}
                          .input("shape", ints({2}, {1}))
                          .input("value", Tensor::scalar(huge))
                          .output(DType::int32, {2})
                          .run();
    EXPECT_EQ(fill[0].integer(0), 2147483647);
    // Index 0 puts the on value first and the off value second, so one call covers both
    // conversions: the huge number clamps to the maximum and NaN becomes 0.
    const auto oneHot = OperationCall{"one_hot"}
                            .input("indices", ints({0}, {1}))
                            .input("one_hot_vector_size", Tensor::scalar(std::int32_t{2}))
                            .input("on_value", Tensor::scalar(huge))
                            .input("off_value", Tensor::scalar(notANumber))
                            .output(DType::int32, {1, 2})
                            .run();
    EXPECT_EQ(oneHot[0].toIntegers(), (std::vector<std::int64_t>{2147483647, 0}));
    // Positions far outside the image (or NaN) read the padding value.
    const auto far = OperationCall{"resample"}
                         .input("x", floats({1, 2, 3, 4}, {1, 1, 2, 2}))
                         .input("coordinates", floats({huge, notANumber, -huge, 0.5f, 0.5f, huge}, {1, 1, 3, 2}))
                         .input("sampling_mode", Tensor::scalar(std::string("bilinear")))
                         .input("padding_mode", Tensor::scalar(std::string("constant")))
                         .input("padding_value", Tensor::scalar(0.75f))
                         .input("coordinates_mode", Tensor::scalar(std::string("unnormalized")))
                         .input("align_corners", Tensor::scalar(false))
                         .output(DType::fp32, {1, 1, 1, 3})
                         .run();
    // The three pairs are huge with NaN, -huge with 0.5, and 0.5 with huge. In the last two only
    // one coordinate is outside, which must be enough to select the padding. 0.75 does not occur
    // in the image and is exact in binary, so equality is a fair test.
    EXPECT_EQ(far[0].toFloats(), (std::vector<float>{0.75f, 0.75f, 0.75f}));

    // 2^62 is chosen for tile: repeating an axis of 2 that often needs 2^63 elements, one more
    // than int64 can count.
    const std::int64_t beyond = std::int64_t{1} << 62, highest = std::numeric_limits<std::int64_t>::max();
    // The range has an infinite end and so no finite count. Padding an axis of 2 by 2^63 - 1 on
    // both sides adds up to 2^64, which would wrap to an axis of size 0 rather than look wrong.
    // The box in crop_resize names its image by a float, 1e30, and the message shows it clamped to
    // the int64 maximum before the comparison with the single image.
    expectEachRefused({
        {OperationCall{"range_1d"}
             .input("start", Tensor::scalar(0.0f))
             .input("end", Tensor::scalar(std::numeric_limits<float>::infinity()))
             .input("step", Tensor::scalar(1.0f))
             .output(DType::fp32, {unknownDimension}),
         "cannot count the values from start to end by step"},
        {OperationCall{"tile"}
             .input("x", floats({1, 2}, {2}))
             .input("reps", Tensor::fromInts({beyond}, {1}, DType::int64))
             .output(DType::fp32, {unknownDimension}),
         "reps 4611686018427387904 cannot repeat axis 0"},
        {OperationCall{"pad"}
             .input("x", floats({1, 2}, {2}))
             .input("pad", Tensor::fromInts({highest, highest}, {2}, DType::int64))
             .output(DType::fp32, {unknownDimension}),
         "pad amounts leave axis 0 without a size"},
        {OperationCall{"crop_resize"}
             .input("x", zeros({1, 1, 2, 2}))
             .input("roi", floats({huge, 0, 0, 1, 1}, {1, 1, 5, 1, 1}))
             .output(DType::fp32, {1, 1, 1, 1, 1}),
         "box 0 names image 9223372036854775807 of 1"},
    });
    // Sizes scaled past any integer are too large to hold, not a wrapped-around shape.
    const OperationCall tooLarge[] = {
        OperationCall{"range_1d"}
            .input("start", Tensor::scalar(0.0f))
            .input("end", Tensor::scalar(10.0f))
            .input("step", Tensor::scalar(1e-30f))
            .output(DType::fp32, {unknownDimension}),
        OperationCall{"upsample_nearest_neighbor"}
            .input("x", zeros({1, 1, 2, 2}))
            .input("scale_factor_height", Tensor::scalar(huge))
            .input("scale_factor_width", Tensor::scalar(2.0f))
            .output(DType::fp32, {1, 1, unknownDimension, 4}),
    };
    // The range would need 10 / 1e-30 = 1e31 values and the upsampled height would be 2 * 1e30,
    // both past int64. Only the exception type is checked here, not the wording.
    for (const auto& call : tooLarge) EXPECT_THROW(call.run(), ml::ModelError) << call.type;
}

}  // namespace
}  // namespace ml::mil::testing
