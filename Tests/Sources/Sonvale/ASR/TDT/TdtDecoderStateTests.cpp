#include <gtest/gtest.h>

#include "Platform/ML/DictionaryFeatureProvider.hpp"
#include "Sonvale/ASR/TDT/MultiArrayExtensions.hpp"
#include "Sonvale/ASR/TDT/TdtDecoderState.hpp"
#include "Sonvale/ASR/TDT/TdtHypothesis.hpp"
#include "Sonvale/Shared/Arrays/MultiArrayANE.hpp"

namespace {

using sonvale::TdtDecoderState;

bool allZero(const ml::MultiArray& array) {
    for (float value : array.toFloatVector()) {
        if (value != 0) return false;
    }
    return true;
}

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
    const ml::MultiArray hidden = state.hiddenState;
    const ml::MultiArray cell = state.cellState;
    state.hiddenState.fill(3);
    state.cellState.setValue(1279, -2);
    state.lastToken = 12;
    state.predictorOutput = ml::MultiArray({1, 640, 1}, ml::MultiArrayDataType::float32);
    state.timeJump = -3;

    state.reset();
    expectFresh(state);
    EXPECT_TRUE(state.hiddenState.isSameObject(hidden));
    EXPECT_TRUE(state.cellState.isSameObject(cell));
}

TEST(TdtDecoderState, UpdateTakesOnlyTheStatesTheProviderHas) {
    auto state = TdtDecoderState::make();
    const ml::MultiArray cell = state.cellState;
    ml::MultiArray newHidden({2, 1, 640}, ml::MultiArrayDataType::float32);
    newHidden.fill(1);

    state.update(ml::DictionaryFeatureProvider{{"h_out", newHidden}, {"decoder", ml::MultiArray({1, 640, 1}, ml::MultiArrayDataType::float32)}});
    EXPECT_TRUE(state.hiddenState.isSameObject(newHidden));
    EXPECT_TRUE(state.cellState.isSameObject(cell));
    EXPECT_FALSE(state.predictorOutput);

    ml::MultiArray newCell({2, 1, 640}, ml::MultiArrayDataType::float32);
    state.update(ml::DictionaryFeatureProvider{{"c_out", newCell}, {"h_out", std::int64_t{4}}});
    EXPECT_TRUE(state.cellState.isSameObject(newCell));
    EXPECT_TRUE(state.hiddenState.isSameObject(newHidden));  // not an array: ignored
}

TEST(TdtDecoderState, CopiesShareTheArraysButNotTheScalars) {
    auto first = TdtDecoderState::make();
    first.lastToken = 3;
    TdtDecoderState copy = first;
    copy.hiddenState.setValue(5, 0.25);
    copy.lastToken = 9;
    copy.timeJump = 2;
    EXPECT_FLOAT_EQ(first.hiddenState.floatValue(5), 0.25f);
    EXPECT_EQ(first.lastToken, 3);
    EXPECT_FALSE(first.timeJump);
}

TEST(TdtHypothesis, EmptyHypothesisHasNoTokensScoreOrLastToken) {
    sonvale::TdtHypothesis hypothesis;
    EXPECT_EQ(hypothesis.score, 0);
    EXPECT_TRUE(hypothesis.ySequence.empty());
    EXPECT_TRUE(hypothesis.timestamps.empty());
    EXPECT_TRUE(hypothesis.tokenConfidences.empty());
    EXPECT_TRUE(hypothesis.tokenDurations.empty());
    EXPECT_FALSE(hypothesis.lastToken);
    EXPECT_FALSE(hypothesis.decState);
    EXPECT_TRUE(hypothesis.isEmpty());
}

TEST(MultiArrayExtensions, CopyDataFillsTheDestinationByLogicalIndex) {
    // A padded destination ([1, 3, 1] with a row stride of 16) and a plain source.
    ml::MultiArray source({3}, ml::MultiArrayDataType::float32);
    for (int index = 0; index < 3; ++index) source.setValue(index, index + 1);
    std::vector<float> memory(64, -1.0f);
    ml::MultiArray padded(memory.data(), {1, 3, 1}, ml::MultiArrayDataType::float32, {48, 16, 1});
    sonvale::copyData(padded, source);
    EXPECT_EQ(padded.toFloatVector(), (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(memory[1], -1.0f);  // padding untouched

    // A longer source: only the destination's count is copied; a shorter one is refused.
    ml::MultiArray two({2}, ml::MultiArrayDataType::int32);
    sonvale::copyData(two, source);
    EXPECT_EQ(two.toFloatVector(), (std::vector<float>{1, 2}));
    EXPECT_THROW(sonvale::copyData(source, two), std::out_of_range);
}

TEST(MultiArrayExtensions, ShapeStringJoinsTheSizesWithX) {
    EXPECT_EQ(sonvale::shapeString(ml::MultiArray({1, 640, 1}, ml::MultiArrayDataType::float32)), "1x640x1");
    EXPECT_EQ(sonvale::shapeString(ml::MultiArray({5}, ml::MultiArrayDataType::float32)), "5");
}

}  // namespace
