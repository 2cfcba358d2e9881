// Reading encoder frames of either layout into the joint's input.

#include <gtest/gtest.h>

#include "ProcessingFailure.hpp"
#include "Sonvale/ASR/Core/ASRError.hpp"
#include "Sonvale/ASR/TDT/EncoderFrameView.hpp"
#include "Sonvale/Shared/Arrays/ANEOptimizer.hpp"
#include "Tests/Support/Asr/AsrSyntheticModels.hpp"

namespace {

using sonvale::EncoderFrameView;
using testsupport::asr::EncoderLayout;

using tdttest::processingFailure;

// Frame f of this synthetic output holds its code at index 0, f itself at index 1, and f * 0.001 +
// k * 0.000001 at a later index k, so a mix-up of frames or axes shows in the copied values.
TEST(EncoderFrameView, ReadsFramesOfEitherLayoutIntoAStridedDestination) {
    const std::vector<int> codes{7, 8, 9, 10, 11};
    for (auto layout : {EncoderLayout::hiddenMajor, EncoderLayout::timeMajor}) {
        const auto encoder = testsupport::asr::encoderOutputForCodes(codes, layout);
        const EncoderFrameView view(encoder, 4);
        EXPECT_EQ(view.count, 4);  // min(time axis, valid length)
        EXPECT_EQ(view.hiddenSize, 1024);
        EXPECT_EQ(view.timeAxis, layout == EncoderLayout::hiddenMajor ? 2 : 1);
        EXPECT_EQ(view.hiddenAxis, layout == EncoderLayout::hiddenMajor ? 1 : 2);

        // The decoder's joint input: aligned, with a row stride of 16.
        auto step = sonvale::ANEOptimizer::createANEAlignedArray({1, 1024, 1}, ml::MultiArrayDataType::float32);
        // Asserted first because the stride of 16 is what makes the next copy a strided one:
        // element k lands 16 * k floats into the destination.
        ASSERT_EQ(step.strides()[1], 16);
        view.copyFrame(3, step.data<float>(), step.strides()[1]);
        EXPECT_EQ(step.value(0), 10);
        EXPECT_EQ(step.value(1), 3);
        // For frame 3 and k = 1023 this is 0.003 + 0.001023 = 0.004023.
        EXPECT_FLOAT_EQ(step.floatValue(1023), 3 * 0.001f + 1023 * 0.000001f);

        std::vector<float> plain(1024);
        view.copyFrame(0, plain.data(), 1);
        EXPECT_EQ(plain[0], 7);
        EXPECT_FLOAT_EQ(plain[500], 500 * 0.000001f);
    }
}

TEST(EncoderFrameView, RefusesFramesAndStridesItCannotCopy) {
    const auto encoder = testsupport::asr::encoderOutputForCodes({1, 2, 3});
    // The valid length of 10 exceeds the three frames present, so the view is bounded by the array
    // and index 3 is the first one refused.
    const EncoderFrameView view(encoder, 10);
    std::vector<float> destination(1024);
    EXPECT_EQ(processingFailure([&] { view.copyFrame(3, destination.data(), 1); }),
              "Encoder frame index out of range: 3");
    EXPECT_EQ(processingFailure([&] { view.copyFrame(-1, destination.data(), 1); }),
              "Encoder frame index out of range: -1");
    // 2^31 is one more than a signed 32-bit integer can hold.
    EXPECT_EQ(processingFailure([&] { view.copyFrame(0, destination.data(), std::int64_t{1} << 31); }),
              "Destination stride exceeds supported range");

    // Views whose hidden stride is 0 or beyond 32 bits; nothing is read from them.
    std::vector<float> memory(8);
    // Strides are listed per axis, so the 0 belongs to the hidden axis of 1024; the array claims
    // far more elements than the eight floats behind it, which is why the check has to come before
    // the copy.
    const ml::MultiArray broadcast(memory.data(), {1, 1024, 2}, ml::MultiArrayDataType::float32, {2, 0, 1});
    EXPECT_EQ(processingFailure([&] { EncoderFrameView(broadcast, 2).copyFrame(0, destination.data(), 1); }),
              "Invalid hidden stride: 0");
    const ml::MultiArray wide(memory.data(), {1, 1024, 2}, ml::MultiArrayDataType::float32,
                              {2, std::int64_t{1} << 32, 1});
    EXPECT_EQ(processingFailure([&] { EncoderFrameView(wide, 2).copyFrame(0, destination.data(), 1); }),
              "Hidden stride exceeds supported range");
}

TEST(EncoderFrameView, ASquareEncoderOutputIsReadHiddenOnAxisOne) {
    // With 1024 on both axes the shape cannot tell the two layouts apart, so the view has to
    // settle on one: axis 1 is hidden and axis 2 is time.
    const ml::MultiArray square({1, 1024, 1024}, ml::MultiArrayDataType::float32);
    const EncoderFrameView view(square, 1024);
    EXPECT_EQ(view.timeAxis, 2);
}

}  // namespace
