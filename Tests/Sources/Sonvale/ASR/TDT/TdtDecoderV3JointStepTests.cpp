// The decoder's part of one joint step: preparing the decoder step from a projection, and
// turning the joint's answer into a decision (confidence, duration).

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "Platform/ML/DictionaryFeatureProvider.hpp"
#include "ProcessingFailure.hpp"
#include "Sonvale/ASR/Core/ASRError.hpp"
#include "Sonvale/ASR/TDT/TdtDecoderV3.hpp"
#include "Sonvale/ASR/TDT/TdtNetworks.hpp"
#include "Sonvale/Shared/Arrays/ANEOptimizer.hpp"

namespace {

using Names = sonvale::TdtNetworks::Names;
using sonvale::TdtDecoderV3;

using tdttest::processingFailure;

// --- Decoder step --------------------------------------------------------------------------

ml::MultiArray projectionOf(ml::Shape shape) {
    // Element k holds k * 0.5, which a float represents exactly, so the tests can compare with
    // plain equality. Filling by logical index gives both projection layouts the same content.
    ml::MultiArray array(shape, ml::MultiArrayDataType::float32);
    for (int index = 0; index < 640; ++index) array.setValue(index, index * 0.5);
    return array;
}

TEST(DecoderStep, EitherProjectionLayoutFillsTheStepAlike) {
    // The 640 values lie on axis 1 in one shape and on axis 2 in the other; the step has to come
    // out the same from both.
    for (const ml::Shape& shape : {ml::Shape{1, 640, 1}, ml::Shape{1, 1, 640}}) {
        auto step = sonvale::ANEOptimizer::createANEAlignedArray({1, 640, 1}, ml::MultiArrayDataType::float32);
        TdtDecoderV3::populatePreparedDecoderProjection(projectionOf(shape), step);
        const auto values = step.toFloatVector();
        ASSERT_EQ(values.size(), 640u);
        for (int index = 0; index < 640; ++index) ASSERT_EQ(values[index], index * 0.5f) << index;
    }
}

TEST(DecoderStep, AProjectionWithPaddedRowsIsAccepted) {
    // An aligned [1, 640, 1] output has a hidden stride of 16: it spans more memory than
    // its 640 elements, all of it its own.
    auto padded = sonvale::ANEOptimizer::createANEAlignedArray({1, 640, 1}, ml::MultiArrayDataType::float32);
    // A precondition of the test: without the stride of 16 the source would be densely packed and
    // the padded case would not be exercised.
    ASSERT_EQ(padded.strides()[1], 16);
    // Descending values from 640 to 1, none of them 0, so a copy that read padding instead of
    // elements would not match at the far end.
    for (int index = 0; index < 640; ++index) padded.setValue(index, 640 - index);
    ml::MultiArray step({1, 640, 1}, ml::MultiArrayDataType::float32);
    TdtDecoderV3::populatePreparedDecoderProjection(padded, step);
    EXPECT_EQ(step.value(0), 640);
    EXPECT_EQ(step.value(639), 1);
}

TEST(DecoderStep, RefusesADestinationThatIsNotAFloatStepOf640) {
    const auto projection = projectionOf({1, 640, 1});
    // The first destination has the wrong width, the second the right shape but the wrong element
    // type. Both give the same message with the shape in it, so the second one reports 1x640x1
    // although that shape is the expected one.
    EXPECT_EQ(processingFailure([&] {
                  TdtDecoderV3::populatePreparedDecoderProjection(
                      projection, ml::MultiArray({1, 641, 1}, ml::MultiArrayDataType::float32));
              }),
              "Prepared decoder step shape mismatch: 1x641x1");
    EXPECT_EQ(processingFailure([&] {
                  TdtDecoderV3::populatePreparedDecoderProjection(
                      projection, ml::MultiArray({1, 640, 1}, ml::MultiArrayDataType::float16));
              }),
              "Prepared decoder step shape mismatch: 1x640x1");
}

// --- Joint decision ----------------------------------------------------------------------------

ml::MultiArray single(ml::MultiArrayDataType type, double value, ml::Shape shape = {1, 1, 1}) {
    // The shape also sets the element count: {1, 2} makes two elements and {0} makes none, which
    // the table uses for outputs that are not single values.
    ml::MultiArray array(shape, type);
    array.fill(value);
    return array;
}

// One way to alter a complete joint answer, and the error that must follow. The change works on
// the provider in place, so a case states just its difference from the valid answer.
struct DecisionCase {
    const char* name;
    std::function<void(ml::DictionaryFeatureProvider&)> change;
    std::string message;  // empty: no error
};

// GoogleTest finds this overload by argument type and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const DecisionCase& value, std::ostream* out) { *out << value.name; }

class JointDecision : public testing::TestWithParam<DecisionCase> {};

TEST_P(JointDecision, IsReadFromTheThreeOneElementOutputs) {
    // The valid answer that each case starts from: token 42, probability 0.75 and bin 3. With bins
    // 0 to 4, bin 3 means a duration of 3 frames.
    ml::DictionaryFeatureProvider result{{std::string(Names::tokenId), single(ml::MultiArrayDataType::int32, 42)},
                                         {std::string(Names::tokenProbability), single(ml::MultiArrayDataType::float32, 0.75)},
                                         {std::string(Names::durationBin), single(ml::MultiArrayDataType::int32, 3)}};
    GetParam().change(result);
    const std::vector<int> bins{0, 1, 2, 3, 4};
    if (GetParam().message.empty()) {
        const auto decision = TdtDecoderV3::decide(sonvale::TdtNetworks::readJointOutput(result), bins);
        EXPECT_EQ(decision.token, 42);
        EXPECT_EQ(decision.confidence, 0.75f);
        EXPECT_EQ(decision.duration, 3);
    } else {
        // Reading the outputs and deciding both run inside the lambda, so the case passes
        // whichever of the two steps raises the expected error.
        EXPECT_EQ(processingFailure([&] { TdtDecoderV3::decide(sonvale::TdtNetworks::readJointOutput(result), bins); }),
                  GetParam().message);
    }
}

// Builds a new provider from the entries that remain and leaves its argument alone, so a case can
// assign the result back to the provider it was made from.
ml::DictionaryFeatureProvider without(const ml::DictionaryFeatureProvider& provider, std::string_view name) {
    ml::DictionaryFeatureProvider copy;
    for (const auto& [key, value] : provider.entries()) {
        if (key != name) copy.set(key, value);
    }
    return copy;
}

// The cases cover a missing output, one of the wrong kind, one with two elements or none, and a
// bin outside the list. With five bins the valid indexes are 0 to 4, so 5 is the first refused. A
// token id that is present but not an array is reported as missing, the same as an absent one.
INSTANTIATE_TEST_SUITE_P(
    TdtDecoderV3, JointDecision,
    testing::Values(
        DecisionCase{"Complete", [](auto&) {}, ""},
        DecisionCase{"MissingTokenId", [](auto& r) { r = without(r, Names::tokenId); },
                     "Joint decision output missing token_id"},
        DecisionCase{"MissingProbability", [](auto& r) { r = without(r, Names::tokenProbability); },
                     "Joint decision output missing token_prob"},
        DecisionCase{"MissingDuration", [](auto& r) { r = without(r, Names::durationBin); },
                     "Joint decision output missing duration"},
        DecisionCase{"TokenIdNotAnArray", [](auto& r) { r.set(std::string(Names::tokenId), std::int64_t{42}); },
                     "Joint decision output missing token_id"},
        DecisionCase{"TwoTokenIds", [](auto& r) { r.set(std::string(Names::tokenId), single(ml::MultiArrayDataType::int32, 1, {1, 2})); },
                     "Joint decision returned unexpected tensor shapes"},
        DecisionCase{"NoProbability", [](auto& r) { r.set(std::string(Names::tokenProbability), single(ml::MultiArrayDataType::float32, 1, {0})); },
                     "Joint decision returned unexpected tensor shapes"},
        DecisionCase{"BinBeyondTheBins", [](auto& r) { r.set(std::string(Names::durationBin), single(ml::MultiArrayDataType::int32, 5)); },
                     "Duration bin index out of range: 5"},
        DecisionCase{"NotANumberBin",
                     [](auto& r) {
                         // A NaN bin has to end as a range error and not as some valid index; the
                         // expected text shows it arriving as the smallest 32-bit integer.
                         r.set(std::string(Names::durationBin), single(ml::MultiArrayDataType::float32, std::nan("")));
                     },
                     "Duration bin index out of range: -2147483648"},
        DecisionCase{"FloatOutputsOfOtherTypes",
                     [](auto& r) {
                         // Other numeric types are accepted as long as there is one element. 42
                         // and 0.75 are exact in both float widths, so the same equality checks
                         // hold.
                         r.set(std::string(Names::tokenId), single(ml::MultiArrayDataType::float32, 42));
                         r.set(std::string(Names::tokenProbability), single(ml::MultiArrayDataType::float64, 0.75));
                     },
                     ""}),
    [](const testing::TestParamInfo<DecisionCase>& info) { return std::string(info.param.name); });

TEST(TdtDecoderV3, ConfidenceIsTheProbabilityClampedWithNonFiniteAsZero) {
    // Infinity is treated like NaN and gives 0, not 1: clamping alone would turn positive infinity
    // into full confidence. Finite values are clamped, so 1.7 becomes 1 and -0.2 becomes 0.
    const std::vector<std::pair<float, float>> cases{{std::numeric_limits<float>::quiet_NaN(), 0.0f},
                                                     {std::numeric_limits<float>::infinity(), 0.0f},
                                                     {-std::numeric_limits<float>::infinity(), 0.0f},
                                                     {1.7f, 1.0f},
                                                     {-0.2f, 0.0f},
                                                     {0.5f, 0.5f},
                                                     {1.0f, 1.0f}};
    for (const auto& [probability, confidence] : cases) {
        EXPECT_EQ(TdtDecoderV3::confidence(probability), confidence) << probability;
    }
}

TEST(TdtDecoderV3, DurationBinsMapByIndex) {
    const auto bins = sonvale::TdtConfig::defaultConfig().durationBins;
    // The default bins are 0 to 4 in order, so index and duration are the same number and this
    // loop alone could not tell them apart.
    for (int bin = 0; bin < 5; ++bin) EXPECT_EQ(TdtDecoderV3::mapDurationBin(bin, bins), bin);
    EXPECT_EQ(processingFailure([&] { TdtDecoderV3::mapDurationBin(5, bins); }), "Duration bin index out of range: 5");
    // Here index 1 stands for two frames, which shows that the list is looked up and the index is
    // not returned as it is.
    EXPECT_EQ(TdtDecoderV3::mapDurationBin(1, {0, 2, 4}), 2);
}

TEST(TdtDecoderV3, UsesTheTdtLoggerCategoryAndKeepsItsConfiguration) {
    auto config = sonvale::ASRConfig::defaultConfig();
    // A value other than the default, so the check below can tell a stored configuration from a
    // freshly made default one.
    config.tdtConfig.blankId = 1024;
    const TdtDecoderV3 decoder(config);
    EXPECT_EQ(decoder.logger().category(), "TDT");
    EXPECT_EQ(decoder.config().tdtConfig.blankId, 1024);
}

}  // namespace
