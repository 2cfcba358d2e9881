// What the operations of the other model families promise beyond their reference values: the
// defaults they pin and the operands they refuse, naming the operation and the problem.

#include <gtest/gtest.h>

#include <cmath>

#include "OpsFixture.hpp"
#include "Platform/ML/DictionaryFeatureProvider.hpp"
#include "Platform/ML/MIL/ProgramWriter.hpp"
#include "Platform/ML/Model.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace ml::mil::testing {
namespace {

using Inline = InlineValue;

// Runs single operations through OperationCall and whole programs through ProgramWriter,
// Model::load and prediction, and compares the outcome with values worked out in the test itself.
// Refusals are a table of calls, each paired with a fragment of the message it must produce. The
// bundle tests share one order: inputs, constants, operations, outputs, then write the bundle to a
// scratch folder, load it and predict. The remaining tests read the result tensors of an operation
// run on its own. Tests share no state, so each can be changed alone.
TEST(FamilyOpsBehaviour, BadOperandsFailNamingTheOperationAndTheProblem) {
    // Fragments quote the shapes and values of the call beside them, so the two must change
    // together. For example, weight_ih [6, 2] needs 18 values because x has 3 features and the
    // weight has 6 rows, while the mask {1, 1, 1, 0} sets 3 elements against 2 stored values. In
    // the gather_nd case with batch_dims 1, the index addresses axis 1 of x, whose size is 3, so 3
    // is the first index past the end.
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
        {OperationCall{"quantize"}
             .input("input", zeros({2, 3}))
             .input("scale", floats({0.5f, 0.25f, 1.0f}, {3}))
             .input("output_dtype", Tensor::scalar(std::string("int8")))
             .output(DType::int8, {2, 3}),
         "a scale per channel needs its axis"},
        {OperationCall{"quantize"}
             .input("input", zeros({2, 3}))
             .input("scale", floats({0.5f, 0.25f}, {2}))
             .input("axis", ints({1}, {}))
             .input("output_dtype", Tensor::scalar(std::string("int8")))
             .output(DType::int8, {2, 3}),
         "scale holds 2 values for axis 1 of size 3"},
        {OperationCall{"quantize"}
             .input("input", zeros({2}))
             .input("scale", floats({0.5f}, {}))
             .input("output_dtype", Tensor::scalar(std::string("int16")))
             .output(DType::int16, {2}),
         "output_dtype must be \"int8\" or \"uint8\", not \"int16\""},
        {OperationCall{"dequantize"}.input("input", zeros({2})).input("scale", floats({0.5f}, {})).output(DType::fp32, {2}),
         "input must hold integers"},
        {OperationCall{"constexpr_sparse_to_dense"}
             .input("nonzero_data", floats({1, 2}, {2}))
             .input("mask", Tensor::fromInts({1, 1, 1, 0}, {2, 2}, DType::uint1))
             .output(DType::fp32, {2, 2}),
         "the mask sets 3 elements but nonzero_data holds 2"},
        {OperationCall{"constexpr_cast"}
             .attribute("source_val", floats({1.5f}, {1}))
             .attribute("output_dtype", Tensor::scalar(std::string("fp48")))
             .output(DType::fp32, {1}),
         "unknown output_dtype \"fp48\""},
        {OperationCall{"random_uniform"}.input("shape", ints({2, -1}, {2})).output(DType::fp32, {2, 1}),
         "shape [2, -1] has a negative size"},
        {OperationCall{"random_bernoulli"}.input("shape", ints({2}, {1})).input("prob", floats({1.5f}, {})).output(DType::fp32, {2}),
         "prob must lie in [0, 1]"},
        {OperationCall{"random_categorical"}
             .input("x", floats({0.0f, 0.0f}, {1, 2}))
             .input("mode", Tensor::scalar(std::string("probs")))
             .output(DType::int32, {1, 1}),
         "a row of x gives no class any probability"},
        {OperationCall{"random_categorical"}
             .input("x", floats({0.5f, 0.5f}, {1, 2}))
             .input("mode", Tensor::scalar(std::string("counts")))
             .output(DType::int32, {1, 1}),
         "mode must be \"logits\" or \"probs\""},
    };
    // The table goes over in one call; a new refusal needs just another entry above.
    expectEachRefused(cases);
}

// Nothing in this program but x varies between predictions, so the weight is a chain of two
// constexpr operations ending in a linear layer. The result is checked through that layer's
// output, which mixes the weight with distinct inputs and so exposes a value put in the wrong
// column.
TEST(FamilyOpsBehaviour, SparseBlockScaledWeightsExpandAtLoadAndFeedALinearLayer) {
    // The newer chain: the sparse values scaled by their blocks, then spread over the mask; the
    // mask is a uint1 blob packed least significant bit first.
    const std::vector<int> mask = {1, 0, 1, 1, 0, 1, 0, 0};  // [2, 4]
    // One value per set mask bit, in row-major order: -3, 4 and 1 belong to row 0 and 7 to row 1.
    // The count must equal the number of ones in the mask.
    const std::vector<std::int64_t> data = {-3, 4, 1, 7};
    // The scale's shape is [2, 1] against a [2, 4] mask, so each row is one block with its own
    // scale and offset.
    const std::vector<float> scales = {0.5f, 2.0f};  // blocks of [1, 4]
    // The offset is subtracted before scaling: the first value becomes (-3 - 1) * 0.5 = -2.
    const std::vector<std::int64_t> offsets = {1, -1};
    // Eight one-bit entries fill exactly one byte.
    std::string packed(1, '\0');
    // Entry i lands in bit i. Entries 0, 2, 3 and 5 are set, which gives 1 + 4 + 8 + 32 = 45. The
    // OR is done in int, hence the cast back to char.
    for (std::size_t i = 0; i < mask.size(); ++i) packed[0] = static_cast<char>(packed[0] | (mask[i] << i));
    ProgramWriter w(Dialect::v1_3);
    w.addInput("x", {1, 4});
    const auto bits = w.addRawConstant("mask", DType::uint1, {2, 4}, packed);
    const auto values = w.addIntegerConstant("values", data, {4}, DType::int8);
    const auto scale = w.addConstant("scale", scales, {2, 1});
    const auto offset = w.addIntegerConstant("offset", offsets, {2, 1}, DType::int8);
    // This operation has two results, returned in the order of the ResultType list: the mask at
    // scaled[0] and the float values at scaled[1]. The values stay sparse here, four of them, and
    // are spread out by the next operation.
    const auto scaled = w.addOperation("constexpr_sparse_blockwise_shift_scale",
                                       {{"data_mask", bits}, {"nonzero_data", values}, {"scale", scale}, {"offset", offset}},
                                       {ResultType{"kept", DType::uint1, {2, 4}}, ResultType{"scaled", DType::fp32, {4}}});
    // The operands are taken in the opposite order to the results above: the values are result 1
    // and the mask is result 0. Positions whose mask bit is clear become zero, which is why the
    // expected sums below leave them out.
    const auto weight = w.addOperation("constexpr_sparse_to_dense", {{"nonzero_data", scaled[1]}, {"mask", scaled[0]}},
                                       ResultType{"weight", DType::fp32, {2, 4}});
    // No bias is passed, so y is just the product of x [1, 4] with the [2, 4] weight, one output
    // per row.
    w.addOperation("linear", {{"x", "x"}, {"weight", weight}}, ResultType{"y", DType::fp32, {1, 2}});
    w.addOutput("y");
    testsupport::ScratchFolder scratch;
    const Model model = Model::load(w.writeBundle(scratch / "Sparse.mlmodelc"));
    MultiArray x({1, 4}, MultiArrayDataType::float32);
    const std::vector<float> input = {1.0f, -2.0f, 0.5f, 4.0f};
    for (std::int64_t i = 0; i < 4; ++i) x.setValue(i, input[static_cast<std::size_t>(i)]);
    const auto result = model.prediction(DictionaryFeatureProvider{{"x", FeatureValue::makeMultiArray(x)}});
    // Row 0 holds -3, 4, 1 at columns 0, 2, 3 (scale 0.5, offset 1); row 1 holds 7 at column 1 (scale 2, offset -1).
    const double row0 = 0.5 * (-3 - 1) * 1.0 + 0.5 * (4 - 1) * 0.5 + 0.5 * (1 - 1) * 4.0;
    // The sums come to -2 + 0.75 + 0 = -1.25 for row 0 and 2 * 8 * -2 = -32 for row 1. The stored
    // 1 equals its offset and contributes nothing; without the offset it would add 0.5 * 1 * 4 =
    // 2, so the test notices a skipped offset.
    const double row1 = 2.0 * (7 + 1) * -2.0;
    EXPECT_NEAR(result.find("y")->multiArrayValue()->floatValue(0), row0, 1e-5);
    EXPECT_NEAR(result.find("y")->multiArrayValue()->floatValue(1), row1, 1e-5);
}

// Query and key are both the identity, so before masking each query scores 1 / sqrt(2) against its
// own key and 0 against the other. The mask lets query 0 see both keys and query 1 see none.
TEST(FamilyOpsBehaviour, AttentionRowWithEveryKeyMaskedOutIsNotANumberAsInPyTorch) {
    // softmax over scores that are all -inf: PyTorch's own form of the operation gives NaN for
    // such a row; the other rows are unaffected.
    const auto out = OperationCall{"scaled_dot_product_attention"}
                         .input("query", floats({1, 0, 0, 1}, {1, 2, 2}))
                         .input("key", floats({1, 0, 0, 1}, {1, 2, 2}))
                         .input("value", floats({2, 4, 6, 8}, {1, 2, 2}))
                         .input("attn_mask", Tensor::fromInts({1, 1, 0, 0}, {2, 2}, DType::boolean))
                         .output(DType::fp32, {1, 2, 2})
                         .run()[0];
    // With scores 1 / sqrt(2) and 0, the softmax weights of row 0 are e / (e + 1) and 1 / (e + 1),
    // where e is about 2.028. Mixing the value rows [2, 4] and [6, 8] gives about 3.321 and 5.321.
    const float e = std::exp(1.0f / std::sqrt(2.0f));
    EXPECT_NEAR(out.floats()[0], (2 * e + 6) / (e + 1), 1e-5);
    EXPECT_NEAR(out.floats()[1], (4 * e + 8) / (e + 1), 1e-5);
    // NaN compares unequal to everything, itself included, so this needs isnan rather than a
    // tolerance. It arises because every exponential in the row is 0 and the softmax divides 0 by
    // 0.
    EXPECT_TRUE(std::isnan(out.floats()[2]));
    EXPECT_TRUE(std::isnan(out.floats()[3]));
}

// Bit unpacking and palette lookup are checked together through a linear layer, with the expected
// output computed from the unpacked indices rather than from the bytes.
TEST(FamilyOpsBehaviour, ThreeBitPaletteIndicesFromTheWeightFileStraddleBytesAndPickVectors) {
    // Six 3-bit indices packed least significant bit first: the third and sixth straddle a
    // byte boundary. Each picks a vector of 2 laid along axis 1 of the [2, 6] weight.
    const std::vector<int> indices = {5, 2, 7, 0, 3, 6};  // [2, 3]
    // Six indices of 3 bits take 18 bits, so three bytes are needed and the top six bits of the
    // last one stay zero.
    std::string packed(3, '\0');
    for (std::size_t i = 0; i < indices.size(); ++i) {
        for (int bit = 0; bit < 3; ++bit) {
            if ((indices[i] >> bit) & 1) {
                // Bit position in the whole stream. The third index, 7, covers bits 6 to 8 and so
                // sets two bits in byte 0 and one in byte 1; the sixth covers bits 15 to 17.
                // Working bit by bit spares the loop a special case for these.
                const std::size_t at = i * 3 + static_cast<std::size_t>(bit);
                packed[at / 8] = static_cast<char>(packed[at / 8] | (1 << (at % 8)));
            }
        }
    }
    // Eight palette entries, one for each value 3 bits can hold, times two floats per entry.
    std::vector<float> palette(16);
    // Values run from -1.0 to 2.75 in steps of 0.25. They are all different, so picking a wrong
    // entry or swapping the halves of a vector changes the weight.
    for (std::size_t k = 0; k < palette.size(); ++k) palette[k] = 0.25f * static_cast<float>(k) - 1.0f;
    ProgramWriter w(Dialect::v1_3);
    w.addInput("x", {1, 6});
    // The final 6 equals the number of indices. The byte length alone would not tell it, as three
    // bytes have room for eight 3-bit values.
    const auto raw = w.addRawConstant("idx", DType::uint3, {2, 3}, packed, 6);
    // The last two axes are the entry number and the position inside its vector. The leading ones
    // mean a single palette serves the whole weight.
    const auto lut = w.addConstant("lut", palette, {1, 1, 8, 2});
    // Each index expands to two neighbouring values along axis 1, which turns the [2, 3] indices
    // into a [2, 6] weight.
    const auto weight = w.addOperation("constexpr_lut_to_dense", {{"indices", raw}, {"lut", lut}, {"vector_axis", Inline::integer(1)}},
                                       ResultType{"weight", DType::fp32, {2, 6}});
    w.addOperation("linear", {{"x", "x"}, {"weight", weight}}, ResultType{"y", DType::fp32, {1, 2}});
    w.addOutput("y");
    testsupport::ScratchFolder scratch;
    const Model model = Model::load(w.writeBundle(scratch / "Palette.mlmodelc"));
    const std::vector<float> input = {1.0f, -2.0f, 0.5f, 4.0f, -1.5f, 3.0f};
    MultiArray x({1, 6}, MultiArrayDataType::float32);
    for (std::int64_t i = 0; i < 6; ++i) x.setValue(i, input[static_cast<std::size_t>(i)]);
    const auto result = model.prediction(DictionaryFeatureProvider{{"x", FeatureValue::makeMultiArray(x)}});
    for (int row = 0; row < 2; ++row) {
        double expected = 0;
        for (int column = 0; column < 6; ++column) {
            // Two neighbouring columns share an index, so column / 2 finds it and column % 2 picks
            // the half of its vector. For row 1, column 3 this reads indices[4] = 3 and then
            // palette[7] = 0.75.
            const int entry = indices[static_cast<std::size_t>(row * 3 + column / 2)];
            expected += palette[static_cast<std::size_t>(entry * 2 + column % 2)] * input[static_cast<std::size_t>(column)];
        }
        EXPECT_NEAR(result.find("y")->multiArrayValue()->floatValue(row), expected, 1e-5) << "row " << row;
    }
}

TEST(FamilyOpsBehaviour, RandomDrawsRepeatForASeedAndFollowTheirDistributions) {
    // Runs one random operation and returns its first result. A seed of -1 leaves the seed operand
    // off; the calls below all pass a real one, which keeps their statistics the same from run to
    // run.
    auto draw = [](const char* type, std::int64_t seed, std::vector<std::pair<std::string, Tensor>> operands, DType dtype,
                   Shape shape) {
        OperationCall call{type};
        for (auto& [name, value] : operands) call.input(name, value);
        if (seed != -1) call.input("seed", ints({seed}, {}));
        return call.output(dtype, std::move(shape)).run()[0];
    };
    // Twenty thousand draws keep the sampling error small: for a normal distribution the mean has
    // a standard error of about 1 / sqrt(20000) = 0.007.
    const Tensor shape = ints({20000}, {1});
    // The same seed gives the same values; another seed others.
    const Tensor first = draw("random_normal", 99, {{"shape", shape}}, DType::fp32, {20000});
    const Tensor again = draw("random_normal", 99, {{"shape", shape}}, DType::fp32, {20000});
    const Tensor other = draw("random_normal", 100, {{"shape", shape}}, DType::fp32, {20000});
    // Zero tolerances demand identical values. compareTensors reports a difference as text, so an
    // empty string means agreement.
    EXPECT_EQ(compareTensors(again, first, 0.0, 0.0), "");
    EXPECT_NE(compareTensors(other, first, 0.0, 0.0), "");
    double sum = 0, squares = 0;
    for (std::int64_t i = 0; i < first.count(); ++i) {
        sum += first.floats()[i];
        // Widening to double before multiplying keeps float rounding out of a sum of 20000
        // squares.
        squares += double(first.floats()[i]) * first.floats()[i];
    }
    // No mean or deviation was passed, so this and the next check pin the defaults, 0 and 1. The
    // margin of 0.03 is about four standard errors of the mean.
    EXPECT_NEAR(sum / 20000, 0.0, 0.03);
    // The root of the mean square equals the standard deviation here because the mean is expected
    // to be 0.
    EXPECT_NEAR(std::sqrt(squares / 20000), 1.0, 0.03);

    const Tensor uniform = draw("random_uniform", 5, {{"shape", shape}, {"low", floats({2.0f}, {})}, {"high", floats({4.0f}, {})}},
                                DType::fp32, {20000});
    double uniformSum = 0;
    for (std::int64_t i = 0; i < uniform.count(); ++i) {
        // The range is half open: low itself may be drawn, high may not. ASSERT stops at the first
        // stray value instead of reporting thousands.
        ASSERT_GE(uniform.floats()[i], 2.0f);
        ASSERT_LT(uniform.floats()[i], 4.0f);
        uniformSum += uniform.floats()[i];
    }
    EXPECT_NEAR(uniformSum / 20000, 3.0, 0.03);

    const Tensor coins = draw("random_bernoulli", 6, {{"shape", shape}, {"prob", floats({0.25f}, {})}}, DType::fp32, {20000});
    double heads = 0;
    // Draws are expected to be 0 or 1, so their sum counts the ones and their mean estimates prob.
    for (std::int64_t i = 0; i < coins.count(); ++i) heads += coins.floats()[i];
    EXPECT_NEAR(heads / 20000, 0.25, 0.015);

    // Class 2 of [0.1, 0.2, 0.7] (as probabilities) is drawn about seven times in ten; a class
    // of probability 0 never.
    const Tensor classes = draw("random_categorical", 8,
                                {{"x", floats({0.1f, 0.2f, 0.7f, 0.0f}, {1, 4})}, {"mode", Tensor::scalar(std::string("probs"))},
                                 {"size", ints({20000}, {})}},
                                DType::int32, {1, 20000});
    // One counter per class of the row, including the class that must stay at zero.
    std::vector<double> counts(4, 0.0);
    for (std::int64_t i = 0; i < classes.count(); ++i) counts[static_cast<std::size_t>(classes.int32s()[i])] += 1;
    EXPECT_NEAR(counts[0] / 20000, 0.1, 0.015);
    EXPECT_NEAR(counts[2] / 20000, 0.7, 0.015);
    // An exact comparison is sound, since the counts are whole numbers held in doubles.
    EXPECT_EQ(counts[3], 0.0);
}

TEST(FamilyOpsBehaviour, UnseededDrawsAreNotFoldedIntoTheProgramAtLoad) {
    // Both operations have constant inputs only; the seeded one may be evaluated once, the
    // unseeded one must draw again on every prediction.
    ProgramWriter w(Dialect::v1_3);
    w.addInput("x", {1, 8});
    // Without a seed this result must change from one prediction to the next, although its shape
    // operand is a constant that would otherwise invite folding at load.
    w.addOperation("random_uniform", {{"shape", Inline::integers({1, 8})}}, ResultType{"fresh", DType::fp32, {1, 8}});
    w.addOperation("random_uniform", {{"shape", Inline::integers({1, 8})}, {"seed", Inline::integer(4)}},
                   ResultType{"fixed", DType::fp32, {1, 8}});
    // Adding x ties both draws to a model input. With x at zero, a and b are the draws themselves.
    w.addOperation("add", {{"x", "x"}, {"y", "fresh"}}, ResultType{"a", DType::fp32, {1, 8}});
    w.addOperation("add", {{"x", "x"}, {"y", "fixed"}}, ResultType{"b", DType::fp32, {1, 8}});
    w.addOutput("a");
    w.addOutput("b");
    testsupport::ScratchFolder scratch;
    const Model model = Model::load(w.writeBundle(scratch / "Noise.mlmodelc"));
    MultiArray x({1, 8}, MultiArrayDataType::float32);
    for (std::int64_t i = 0; i < 8; ++i) x.setValue(i, 0.0);
    auto run = [&] { return model.prediction(DictionaryFeatureProvider{{"x", FeatureValue::makeMultiArray(x)}}); };
    // Both predictions use the same model and the same input, so a difference can come only from
    // the draws.
    const auto one = run(), two = run();
    // The starting values suit the way the flags combine: one differing element is enough to make
    // freshDiffers true, while one differing element is enough to make fixedSame false.
    bool freshDiffers = false, fixedSame = true;
    for (std::int64_t i = 0; i < 8; ++i) {
        freshDiffers = freshDiffers || one.find("a")->multiArrayValue()->floatValue(i) != two.find("a")->multiArrayValue()->floatValue(i);
        fixedSame = fixedSame && one.find("b")->multiArrayValue()->floatValue(i) == two.find("b")->multiArrayValue()->floatValue(i);
    }
    EXPECT_TRUE(freshDiffers);
    EXPECT_TRUE(fixedSame);
}

}  // namespace
}  // namespace ml::mil::testing
