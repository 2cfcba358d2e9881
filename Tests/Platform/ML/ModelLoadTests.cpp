/*
 * Writes a model bundle into a scratch folder, loads it and runs one prediction whose arithmetic
 * is a C++ lambda, tied to the bundle by the shared key "test.doubler".
 */
#include <gtest/gtest.h>

#include "Platform/ML/Model.hpp"
#include "Tests/Support/ModelBundles.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace {

using ml::FeatureDescription;
using ml::ModelDescription;
using ml::MultiArray;
using ml::MultiArrayDataType;

TEST(ModelLoad, LoadsABundleAndRunsItsProgram) {
    testsupport::ScratchFolder scratch;
    testsupport::ScopedProgram doubler("test.doubler", [](ml::PredictionContext& context) {
        auto x = context.inputArray("x");
        // The output takes the input's shape, so one flat index addresses matching elements in
        // both arrays.
        auto y = context.outputArray("y", x.shape(), MultiArrayDataType::float32);
        for (std::int64_t i = 0; i < x.count(); ++i) y.setValue(i, 2 * x.value(i));
    });
    auto bundle = testsupport::writeModelBundle(
        scratch.path(), "Doubler.mlmodelc", "test.doubler",
        ModelDescription::make({FeatureDescription::multiArray("x", {1, 3})},
                               {FeatureDescription::multiArray("y", {1, 3})}));

    auto model = ml::Model::load(bundle, {ml::ComputeUnits::cpuOnly, true});
    // The expected name is the bundle's file name without its extension.
    EXPECT_EQ(model.name(), "Doubler");
    EXPECT_EQ(model.configuration().computeUnits, ml::ComputeUnits::cpuOnly);

    MultiArray x({1, 3}, MultiArrayDataType::float32);
    // Fills x with 1, 2, 3, which the program doubles to 2, 4, 6.
    for (int i = 0; i < 3; ++i) x.setValue(i, i + 1);
    auto result = model.prediction(ml::DictionaryFeatureProvider{{"x", x}});
    auto y = result.multiArray("y");
    // Stops the test here if y is missing, since the next line dereferences the optional.
    ASSERT_TRUE(y.has_value());
    EXPECT_EQ(y->toFloatVector(), (std::vector<float>{2, 4, 6}));
}

}  // namespace
