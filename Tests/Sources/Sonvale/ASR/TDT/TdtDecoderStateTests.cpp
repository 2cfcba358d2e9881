/*
 * Checks how the state carried between decoding calls is created, reset and copied. The state
 * mixes array handles, which refer to shared storage, with optional scalars held by value, so the
 * tests compare object identity as well as contents. A plain copy shares the LSTM arrays, deepCopy
 * gives separate ones, and copyValues writes another state's values into the arrays already owned.
 * Reset likewise keeps the arrays and zeroes them in place, so handles taken earlier stay valid.
 */
#include <gtest/gtest.h>

#include "Sonvale/ASR/TDT/TdtDecoderState.hpp"
#include "Sonvale/Shared/Arrays/MultiArrayANE.hpp"

namespace {

using sonvale::TdtDecoderState;

bool allZero(const ml::MultiArray& array) {
    for (float value : array.toFloatVector()) {
        if (value != 0) return false;
    }
    return true;
}

// Shared by the creation and reset tests, so a reset state is held to the same standard as a new
// one: zeroed 2 x 1 x 640 arrays and three empty optionals.
void expectFresh(const TdtDecoderState& state) {
    EXPECT_EQ(state.hiddenState.shape(), (ml::Shape{2, 1, 640}));
    EXPECT_EQ(state.cellState.shape(), (ml::Shape{2, 1, 640}));
    EXPECT_EQ(state.hiddenState.dataType(), ml::MultiArrayDataType::float32);
    EXPECT_TRUE(allZero(state.hiddenState));
    EXPECT_TRUE(allZero(state.cellState));
    EXPECT_FALSE(state.lastToken);
    EXPECT_FALSE(state.predictorOutput);
    EXPECT_FALSE(state.timeJump);
}

TEST(TdtDecoderState, FreshStateHasZeroAlignedArraysAndNothingElse) {
    auto state = TdtDecoderState::make();
    expectFresh(state);
    EXPECT_TRUE(sonvale::isANEAligned(state.hiddenState));
    EXPECT_TRUE(sonvale::isANEAligned(state.cellState));
    EXPECT_FALSE(state.hiddenState.isSameObject(state.cellState));
}

TEST(TdtDecoderState, ResetZeroesTheSameArraysAndClearsTheRest) {
    auto state = TdtDecoderState::make();
    // These handles refer to the state's own arrays; they let the test tell zeroing in place from
    // replacing the arrays.
    const ml::MultiArray hidden = state.hiddenState;
    const ml::MultiArray cell = state.cellState;
    state.hiddenState.fill(3);
    // The last element: 2 * 1 * 640 = 1280 values, so the highest index is 1279. A reset that
    // cleared just part of the array would miss it.
    state.cellState.setValue(1279, -2);
    state.lastToken = 12;
    state.predictorOutput = ml::MultiArray({1, 640, 1}, ml::MultiArrayDataType::float32);
    state.timeJump = -3;

    state.reset();
    expectFresh(state);
    EXPECT_TRUE(state.hiddenState.isSameObject(hidden));
    EXPECT_TRUE(state.cellState.isSameObject(cell));
}

// The named deep copy, and taking another state's values into one's own arrays: what the
// streaming entry does around a window that may fail.
TEST(TdtDecoderState, DeepCopiesAndCopiedValuesShareNothing) {
    auto original = TdtDecoderState::make();
    original.hiddenState.setValue(7, 1.5);
    original.cellState.setValue(1279, -2);
    original.lastToken = 12;
    original.timeJump = -3;
    ml::MultiArray projection({1, 640, 1}, ml::MultiArrayDataType::float32);
    projection.setValue(4, 0.5);
    original.predictorOutput = projection;

    TdtDecoderState copy = original.deepCopy();
    EXPECT_FALSE(copy.hiddenState.isSameObject(original.hiddenState));
    EXPECT_FALSE(copy.cellState.isSameObject(original.cellState));
    ASSERT_TRUE(copy.predictorOutput);
    EXPECT_FALSE(copy.predictorOutput->isSameObject(projection));
    EXPECT_EQ(copy.hiddenState.toFloatVector(), original.hiddenState.toFloatVector());
    EXPECT_EQ(copy.cellState.toFloatVector(), original.cellState.toFloatVector());
    EXPECT_EQ(copy.predictorOutput->toFloatVector(), projection.toFloatVector());
    EXPECT_EQ(copy.lastToken, 12);
    EXPECT_EQ(copy.timeJump, -3);
    EXPECT_TRUE(sonvale::isANEAligned(copy.hiddenState));

    // Writing into the copy leaves the original as it was.
    copy.hiddenState.setValue(7, 9);
    // The projection is an optional array handle, so it needs its own copy; a shared one would let
    // this write reach the original's projection.
    copy.predictorOutput->setValue(4, 9);
    copy.lastToken = 20;
    copy.timeJump.reset();
    EXPECT_FLOAT_EQ(original.hiddenState.floatValue(7), 1.5f);
    EXPECT_FLOAT_EQ(projection.floatValue(4), 0.5f);

    // Taking the copy's values back keeps the original's own LSTM arrays.
    const ml::MultiArray hidden = original.hiddenState;
    // The copy's changed values (9, 9, 20 and no time jump) now replace the original's, an empty
    // optional included.
    original.copyValues(copy);
    EXPECT_TRUE(original.hiddenState.isSameObject(hidden));
    EXPECT_FLOAT_EQ(original.hiddenState.floatValue(7), 9);
    EXPECT_FLOAT_EQ(original.predictorOutput->floatValue(4), 9);
    EXPECT_FALSE(original.predictorOutput->isSameObject(*copy.predictorOutput));
    EXPECT_EQ(original.lastToken, 20);
    EXPECT_FALSE(original.timeJump);

    // A state without a projection passes that on too.
    copy.predictorOutput.reset();
    original.copyValues(copy);
    EXPECT_FALSE(original.predictorOutput);
}

TEST(TdtDecoderState, CopiesShareTheArraysButNotTheScalars) {
    auto first = TdtDecoderState::make();
    first.lastToken = 3;
    TdtDecoderState copy = first;
    // Written through the copy yet read back from the first state below: code that needs to undo a
    // decoding call needs deepCopy, not assignment.
    copy.hiddenState.setValue(5, 0.25);
    copy.lastToken = 9;
    copy.timeJump = 2;
    EXPECT_FLOAT_EQ(first.hiddenState.floatValue(5), 0.25f);
    EXPECT_EQ(first.lastToken, 3);
    EXPECT_FALSE(first.timeJump);
}

}  // namespace
