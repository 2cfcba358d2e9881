/*
 * Checks aligned array creation, stride calculation, views that share memory, conversion to half
 * precision and the error values of ANEOptimizer. The tests call its static functions directly and
 * compare strides, addresses and element values with figures worked out by hand. Failing calls go
 * through one helper that turns the thrown error into a value, so a table of cases can check
 * domain, code and text together. Padding is the common thread: the innermost dimension is laid
 * out in rows whose length is a multiple of 16 elements, so logical order and memory order can
 * differ.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "Sonvale/Shared/Arrays/ANEOptimizer.hpp"

namespace {

using ml::MultiArrayDataType;
using sonvale::ANEOptimizer;
using sonvale::ANEOptimizerError;

// Runs the action and hands back the error it throws as a value. Only ANEOptimizerError is caught;
// another exception type escapes and fails the calling test. When nothing is thrown, the failure
// is recorded and a placeholder with code 0 comes back, which matches none of the negative codes
// in the table.
template <typename Action>
ANEOptimizerError optimizerErrorOf(Action&& action) {
    try {
        action();
    } catch (const ANEOptimizerError& error) {
        return error;
    }
    ADD_FAILURE() << "no ANEOptimizerError thrown";
    return ANEOptimizerError(0, "");
}

TEST(ANEOptimizer, AllocatesAlignedArraysWithOptimalStrides) {
    auto array = ANEOptimizer::createANEAlignedArray({2, 3, 20}, MultiArrayDataType::float32);
    // A row of 20 is padded to 32, the next multiple of 16, and three such rows make 96.
    EXPECT_EQ(array.strides(), (ml::Shape{96, 32, 1}));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(array.dataPointer()) % 64, 0u);
    // The padding counts elements, not bytes: a row of 15 takes 16 places for a 2-byte type and
    // for an 8-byte type alike.
    EXPECT_EQ(ANEOptimizer::calculateOptimalStrides({1, 80, 15}, MultiArrayDataType::float16),
              ANEOptimizer::calculateOptimalStrides({1, 80, 15}, MultiArrayDataType::float64));
}

TEST(ANEOptimizer, ErrorsCarryTheirDomainCodeAndText) {
    struct Case {
        const char* what;
        std::function<void()> action;
        int code;
        const char* description;
    };
    // Holds 2 * 256 = 512 elements without padding, the bound that the view cases below are
    // measured against. The lambdas capture it by reference, so it has to outlive the loop.
    auto source = ANEOptimizer::createANEAlignedArray({2, 256}, MultiArrayDataType::float32);
    for (const auto& c : {
             // This shape asks for 2^60 elements, or 2^62 bytes of float32. The byte count still
             // fits in a signed 64-bit integer, so the refusal comes from the allocation and not
             // from an overflowed size.
             Case{"allocation",
                  [] { ANEOptimizer::createANEAlignedArray({std::int64_t{1} << 40, std::int64_t{1} << 20}, MultiArrayDataType::float32); },
                  -1, "Failed to allocate ANE-aligned memory"},
             Case{"refused shape", [] { ANEOptimizer::createANEAlignedArray({-2}, MultiArrayDataType::float32); }, -1,
                  "ANE memory allocation error: A multi-array cannot have the negative dimension in shape [-2]"},
             Case{"view too large", [&] { ANEOptimizer::createZeroCopyView(source, {256}, 257); }, -2,
                  "View exceeds source array bounds"},
             Case{"view offset wrapping past the bound",
                  [&] { ANEOptimizer::createZeroCopyView(source, {256}, std::numeric_limits<std::int64_t>::max() - 100); },
                  -2, "View exceeds source array bounds"},
             Case{"view element count wrapping to 0",
                  [&] { ANEOptimizer::createZeroCopyView(source, {std::int64_t{1} << 32, std::int64_t{1} << 32}, 0); },
                  -2, "View exceeds source array bounds"},
             Case{"not float32",
                  [] { ANEOptimizer::convertToFloat16(ml::MultiArray({4}, MultiArrayDataType::int32)); }, -3,
                  "Input must be float32"},
         }) {
        SCOPED_TRACE(c.what);
        auto error = optimizerErrorOf(c.action);
        EXPECT_STREQ(error.domain(), "ANEOptimizer");
        EXPECT_EQ(error.code(), c.code);
        EXPECT_STREQ(error.what(), c.description);
    }
    // The largest offset that fits: 256 + 256 = 512 reaches the bound exactly, while offset 257 in
    // the table would end at 513. The view points into the source's own memory, 256 floats in.
    auto view = ANEOptimizer::createZeroCopyView(source, {256}, 256);
    EXPECT_EQ(view.dataPointer(), source.data<float>() + 256);
}

TEST(ANEOptimizer, ComputeUnitsAreTheNeuralEngineForEveryModelType) {
    for (auto type : {ANEOptimizer::ModelType::encoder, ANEOptimizer::ModelType::decoder, ANEOptimizer::ModelType::joint}) {
        EXPECT_EQ(ANEOptimizer::optimalComputeUnits(type), ml::ComputeUnits::cpuAndNeuralEngine);
    }
}

TEST(ANEOptimizer, ConvertToFloat16PairsElementsByLogicalIndex) {
    // Contiguous input, contiguous output.
    ml::MultiArray flat({1, 32}, MultiArrayDataType::float32);
    // The values are multiples of 0.5 up to 15.5, which half precision holds exactly, so the
    // comparison below needs no tolerance.
    for (int i = 0; i < 32; ++i) flat.setValue(i, i * 0.5);
    auto half = ANEOptimizer::convertToFloat16(flat);
    EXPECT_EQ(half.dataType(), MultiArrayDataType::float16);
    EXPECT_EQ(half.shape(), flat.shape());
    EXPECT_EQ(half.toFloatVector(), flat.toFloatVector());

    // [1, 80, 15] gets padded rows of 16 in the output: values must still line up.
    ml::MultiArray mel({1, 80, 15}, MultiArrayDataType::float32);
    // The pattern repeats every 97 elements, which doesn't line up with rows of 15 or 16, so a
    // copy that ignored the padding would show up as wrong values. The largest value, 24.0, is
    // exact in half precision.
    for (int i = 0; i < 1200; ++i) mel.setValue(i, (i % 97) * 0.25);
    auto converted = ANEOptimizer::convertToFloat16(mel);
    EXPECT_EQ(converted.strides(), (ml::Shape{1280, 16, 1}));
    EXPECT_EQ(converted.toFloatVector(), mel.toFloatVector());
}

}  // namespace
