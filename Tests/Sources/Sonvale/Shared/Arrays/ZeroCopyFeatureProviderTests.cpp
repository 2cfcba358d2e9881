/*
 * Checks two feature providers that hand arrays to a model without copying them. Identity is the
 * test for this: isSameObject must hold between the array put in and the one read out. Both
 * providers can chain, which takes one output of a model and offers it under the name that the
 * next model expects, or gives no provider when that output is absent. The diarizer variant can
 * also merge in further features and build a batch from two lists.
 */
#include <gtest/gtest.h>

#include "Platform/ML/DictionaryFeatureProvider.hpp"
#include "Sonvale/Shared/Arrays/ZeroCopyDiarizerFeatureProvider.hpp"
#include "Sonvale/Shared/Arrays/ZeroCopyFeatureProvider.hpp"

namespace {

using ml::MultiArray;
using ml::MultiArrayDataType;
using sonvale::ZeroCopyDiarizerFeatureProvider;
using sonvale::ZeroCopyFeatureProvider;

TEST(ZeroCopyFeatureProvider, ServesItsFeaturesWithoutCopies) {
    MultiArray audio({1, 16000}, MultiArrayDataType::float32);
    // A feature may be an array or a plain number. An unknown name gives an empty optional and not
    // an error.
    ZeroCopyFeatureProvider provider({{"audio", audio}, {"length", 16000}});
    EXPECT_EQ(provider.featureNames(), (std::vector<std::string>{"audio", "length"}));
    EXPECT_TRUE(provider.featureValue("audio")->multiArrayValue()->isSameObject(audio));
    EXPECT_FALSE(provider.featureValue("waveform").has_value());
}

TEST(ZeroCopyFeatureProvider, ChainPassesTheOutputValueItselfUnderANewName) {
    MultiArray encoded({1, 1024, 10}, MultiArrayDataType::float32);
    ml::DictionaryFeatureProvider modelOutput{{"encoder", encoded}, {"encoder_length", 10}};

    // The new provider holds just the chosen value under its new name; "encoder_length" isn't
    // carried along.
    auto chained = ZeroCopyFeatureProvider::chain(modelOutput, "encoder", "encoder_output");
    ASSERT_TRUE(chained.has_value());
    EXPECT_EQ(chained->featureNames(), std::vector<std::string>{"encoder_output"});
    EXPECT_TRUE(chained->featureValue("encoder_output")->multiArrayValue()->isSameObject(encoded));

    // A missing output is reported as an empty optional, so callers have to check the result
    // before they use it.
    EXPECT_FALSE(ZeroCopyFeatureProvider::chain(modelOutput, "logits", "x").has_value());
}

TEST(ZeroCopyDiarizerFeatureProvider, ChainAddsTheValueToTheAdditionalFeatures) {
    MultiArray embedding({1, 256}, MultiArrayDataType::float32);
    // Sits under the same name as the chained value. The chained value has to win, or the next
    // model would be fed an outdated array.
    MultiArray stale({1, 256}, MultiArrayDataType::float32);
    ml::DictionaryFeatureProvider modelOutput{{"embedding", embedding}};

    auto chained = ZeroCopyDiarizerFeatureProvider::chain(modelOutput, "embedding", "input",
                                                          {{"input", stale}, {"scale", 0.5}});
    ASSERT_TRUE(chained.has_value());
    EXPECT_EQ(chained->featureNames(), (std::vector<std::string>{"input", "scale"}));
    EXPECT_TRUE(chained->featureValue("input")->multiArrayValue()->isSameObject(embedding));
    EXPECT_EQ(chained->featureValue("scale")->doubleValue(), 0.5);

    // Without the source output there is no provider at all, even though the additional features
    // alone could fill one.
    EXPECT_FALSE(ZeroCopyDiarizerFeatureProvider::chain(modelOutput, "rho", "input", {{"scale", 1.0}}).has_value());
}

TEST(ZeroCopyDiarizerFeatureProvider, BatchPairsWaveformsWithMasksAsFarAsBothReach) {
    std::vector<MultiArray> waveforms, masks;
    // Three waveforms meet two masks, so the batch ends at the shorter list and the third waveform
    // is left out.
    for (int i = 0; i < 3; ++i) waveforms.emplace_back(ml::Shape{1, 160000}, MultiArrayDataType::float32);
    for (int i = 0; i < 2; ++i) masks.emplace_back(ml::Shape{1, 589}, MultiArrayDataType::float32);

    auto batch = ZeroCopyDiarizerFeatureProvider::batchProvider(waveforms, masks);
    ASSERT_EQ(batch.size(), 2u);
    // Entry i pairs waveform i with mask i, and both are the caller's own arrays.
    for (std::size_t i = 0; i < batch.size(); ++i) {
        EXPECT_EQ(batch[i].featureNames(), (std::vector<std::string>{"mask", "waveform"}));
        EXPECT_TRUE(batch[i].featureValue("waveform")->multiArrayValue()->isSameObject(waveforms[i]));
        EXPECT_TRUE(batch[i].featureValue("mask")->multiArrayValue()->isSameObject(masks[i]));
    }
    // An empty list on either side leaves nothing to pair, which gives an empty batch and no
    // error.
    EXPECT_TRUE(ZeroCopyDiarizerFeatureProvider::batchProvider({}, masks).empty());
}

}  // namespace
