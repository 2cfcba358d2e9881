// The two spellings of operation names: the program text's and metadata.json's histogram's.
// A bundle whose histogram lists an operation the interpreter runs must load, whatever digits
// its name holds.

#include <gtest/gtest.h>

#include <cmath>

#include "Platform/ML/MIL/Operation.hpp"
#include "Platform/ML/MIL/OperationNames.hpp"
#include "Platform/ML/MIL/ProgramWriter.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/Text/Ascii/AsciiCase.hpp"
#include "Tests/Support/ScratchFolder.hpp"
#include "Tests/Support/TurkishLocale.hpp"

namespace {

using ml::mil::histogramKeyOf;
using ml::mil::operationNameOfHistogramKey;

TEST(MilOperationNames, EveryImplementedOperationComesBackFromItsHistogramKey) {
    const auto names = ml::mil::OperationRegistry::shared().names();
    ASSERT_FALSE(names.empty());
    for (const auto& name : names) {
        for (const char* prefix : {"Ios15.", "Ios16.", "Ios17.", "Ios18."}) {
            EXPECT_EQ(operationNameOfHistogramKey(prefix + histogramKeyOf(name)), name) << prefix << histogramKeyOf(name);
        }
    }
    for (const auto& spelling : ml::mil::operationSpellings()) {
        EXPECT_EQ(histogramKeyOf(spelling.name), spelling.histogramKey);
        EXPECT_EQ(operationNameOfHistogramKey(spelling.histogramKey), spelling.name);
    }
}

TEST(MilOperationNames, NamesWithDigitsMapBothWays) {
    struct Case {
        const char* key;
        const char* name;
        const char* spelling;  // as the writer spells the name
    };
    const Case cases[] = {
        {"Ios17.reduceL2Norm", "reduce_l2_norm", "reduceL2Norm"},
        {"Ios16.reduceL1Norm", "reduce_l1_norm", "reduceL1Norm"},
        {"Ios17.l2Norm", "l2_norm", "l2Norm"},
        {"Ios18.exp2", "exp2", "exp2"},
        {"Ios15.relu6", "relu6", "relu6"},
        {"Ios17.range1d", "range_1d", "range1d"},
        {"Ios17.layerNorm", "layer_norm", "layerNorm"},
        {"Ios16.constexprLutToDense", "constexpr_lut_to_dense", "constexprLutToDense"},
        {"Ios18.sliceByIndex", "slice_by_index", "sliceByIndex"},
        {"Tile", "tile", "tile"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(operationNameOfHistogramKey(c.key), c.name) << c.key;
        EXPECT_EQ(histogramKeyOf(c.name), c.spelling) << c.name;
    }
    // A name no table knows comes back in the program's own style, for the message refusing it.
    EXPECT_EQ(operationNameOfHistogramKey("Ios17.layerNormFancy"), "layer_norm_fancy");
}

// Names map the same under a user's locale whose C library does not lower-case 'I' to 'i' nor
// upper-case 'i' to 'I' (a Turkish one): otherwise a bundle listing "Identity" or
// "InstanceNorm" was refused as using an unknown operation.
TEST(MilOperationNames, NamesMapTheSameUnderATurkishLocale) {
    testsupport::TurkishCtypeLocale turkish;
    if (turkish.skipReason()) GTEST_SKIP() << *turkish.skipReason();
    ASSERT_TRUE(turkish.applied());

    struct Case {
        const char* key;
        const char* name;
    };
    const Case cases[] = {
        {"Identity", "identity"},
        {"InstanceNorm", "instance_norm"},
        {"Ios17.inverse", "inverse"},
        {"Ios18.sliceByIndex", "slice_by_index"},
        {"Ios17.layerNormIn", "layer_norm_in"},        // outside the table: split into words
        {"IsIndexFine", "is_index_fine"},              // likewise, a capital I at the start
    };
    for (const auto& c : cases) EXPECT_EQ(operationNameOfHistogramKey(c.key), c.name) << c.key;

    struct Spelling {
        const char* name;
        const char* key;
    };
    // Names outside the table are spelt by joining their words.
    for (auto [name, key] : {Spelling{"gather_into_index", "gatherIntoIndex"}, Spelling{"is_in", "isIn"}}) {
        EXPECT_EQ(histogramKeyOf(name), key) << name;
    }

    // Every operation the interpreter runs comes back from its key, with or without an opset.
    for (const auto& name : ml::mil::OperationRegistry::shared().names()) {
        std::string key = histogramKeyOf(name);
        EXPECT_EQ(operationNameOfHistogramKey("Ios17." + key), name) << key;
        key[0] = text::asciiUppercase(key[0]);
        EXPECT_EQ(operationNameOfHistogramKey(key), name) << key;
    }
}

TEST(MilOperationNames, AOneOperationExp2BundleLoadsAndRuns) {
    testsupport::ScratchFolder scratch;
    ml::mil::ProgramWriter writer;
    writer.addInput("x", {4});
    writer.addOutput(writer.addOperation("exp2", {{"x", "x"}}, {"y", ml::mil::DType::fp32, {4}}));
    const auto bundle = writer.writeBundle(scratch.path() / "Exp2.mlmodelc");

    auto model = ml::Model::load(bundle);
    ml::MultiArray x(ml::Shape{4}, ml::MultiArrayDataType::float32);
    const float values[] = {-1.0f, 0.0f, 0.5f, 3.0f};
    for (int i = 0; i < 4; ++i) x.setValue(i, values[i]);
    auto result = model.prediction(ml::DictionaryFeatureProvider({{"x", ml::FeatureValue(x)}}));
    const auto y = *result.featureValue("y")->multiArrayPointer();
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(static_cast<float>(y.value(i)), std::exp2(values[i])) << i;
}

}  // namespace
