// How a prediction hands features to a program: inputs resolved once into slots (the
// description's order) and lent by reference, outputs written by slot and returned in that
// order, a provider kept by the caller and refilled, and a provider that makes its values
// on demand.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "Platform/ML/DictionaryFeatureProvider.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/ML/PredictionContext.hpp"
#include "Platform/ML/ProgramRegistry.hpp"
#include "Tests/Support/ModelBundles.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace {

using ml::FeatureDescription;
using ml::ModelDescription;
using ml::MultiArray;
using ml::MultiArrayDataType;

MultiArray scalar(float value) {
    MultiArray array({1}, MultiArrayDataType::float32);
    array.setValue(0, value);
    return array;
}

// sum = a + b; difference = a - b; "extra" (described nowhere) = b.
const ModelDescription& arithmeticDescription() {
    static const ModelDescription description =
        ModelDescription::make({FeatureDescription::multiArray("b", {1}), FeatureDescription::multiArray("a", {1})},
                               {FeatureDescription::multiArray("sum", {1}),
                                FeatureDescription::multiArray("difference", {1})});
    return description;
}

TEST(PredictionSlots, SlotsFollowTheDescriptionsNameOrder) {
    const ModelDescription& description = arithmeticDescription();
    EXPECT_EQ(description.inputSlot("a"), 0u);
    EXPECT_EQ(description.inputSlot("b"), 1u);
    EXPECT_EQ(description.outputSlot("difference"), 0u);
    EXPECT_EQ(description.outputSlot("sum"), 1u);
    EXPECT_FALSE(description.inputSlot("sum"));
    EXPECT_FALSE(description.outputSlot("c"));
}

TEST(PredictionSlots, AProgramResolvesItsSlotsOnceAndWritesOutputsByThem) {
    testsupport::ScratchFolder scratch;
    int setups = 0;
    testsupport::ScopedProgram program("test.slots.arithmetic", ml::ProgramFactory([&](const ml::ProgramSetup& setup) {
        ++setups;
        const std::size_t a = *setup.description.inputSlot("a");
        const std::size_t b = *setup.description.inputSlot("b");
        const std::size_t sum = *setup.description.outputSlot("sum");
        const std::size_t difference = *setup.description.outputSlot("difference");
        return ml::ProgramFunction([=](ml::PredictionContext& context) {
            const MultiArray& left = context.inputArray(a);
            const MultiArray& right = context.inputArray(b);
            context.outputArray(sum, {1}, MultiArrayDataType::float32).setValue(0, left.value(0) + right.value(0));
            context.setOutput(difference, scalar(static_cast<float>(left.value(0) - right.value(0))));
            if (context.hasInput("extra")) context.setOutput("extra", context.input("extra"));
        });
    }));
    const auto model = ml::Model::load(testsupport::writeModelBundle(scratch.path(), "Arithmetic.mlmodelc",
                                                                     "test.slots.arithmetic", arithmeticDescription()));

    // A kept provider whose arrays the caller refills in place between predictions.
    const MultiArray a = scalar(5);
    const MultiArray b = scalar(3);
    const ml::DictionaryFeatureProvider kept{{"a", a}, {"b", b}};
    for (float value : {5.0f, 9.0f}) {
        a.setValue(0, value);
        const ml::DictionaryFeatureProvider result = model.prediction(kept);
        EXPECT_EQ(result.featureNames(), (std::vector<std::string>{"difference", "sum"}));
        EXPECT_EQ(result.multiArray("sum")->value(0), value + 3);
        EXPECT_EQ(result.multiArray("difference")->value(0), value - 3);
    }
    EXPECT_EQ(setups, 1);

    // An output the description does not name is sorted in among the described ones.
    const ml::DictionaryFeatureProvider withExtra =
        model.prediction(ml::DictionaryFeatureProvider{{"a", a}, {"b", b}, {"extra", scalar(7)}});
    EXPECT_EQ(withExtra.featureNames(), (std::vector<std::string>{"difference", "extra", "sum"}));
    EXPECT_EQ(withExtra.multiArray("extra")->value(0), 7);
}

TEST(PredictionSlots, InputsAreLentByReferenceAndUnknownSlotsAreRefused) {
    testsupport::ScratchFolder scratch;
    const MultiArray a = scalar(1);
    const MultiArray b = scalar(2);
    testsupport::ScopedProgram program("test.slots.lent", [&](ml::PredictionContext& context) {
        // The very handles the caller gave: no copy between the provider and the program.
        EXPECT_EQ(&context.inputArray("a"), &context.inputArray(std::size_t{0}));
        EXPECT_TRUE(context.inputArray("a").isSameObject(a));
        EXPECT_THROW(context.inputArray(std::size_t{2}), ml::ModelError);
        EXPECT_THROW(context.outputArray(std::size_t{2}, {1}, MultiArrayDataType::float32), ml::ModelError);
        context.setOutput("sum", scalar(0));
        context.setOutput("difference", scalar(0));
    });
    const auto model = ml::Model::load(testsupport::writeModelBundle(scratch.path(), "Lent.mlmodelc", "test.slots.lent",
                                                                     arithmeticDescription()));
    model.prediction(ml::DictionaryFeatureProvider{{"a", a}, {"b", b}});
}

// A provider that makes its values on demand: asked once per input and prediction.
class CountingProvider final : public ml::FeatureProvider {
public:
    std::vector<std::string> featureNames() const override { return {"a", "b"}; }
    std::optional<ml::FeatureValue> featureValue(std::string_view name) const override {
        ++asked[std::string(name)];
        if (name == "a") return ml::FeatureValue(scalar(4));
        if (name == "b") return ml::FeatureValue(scalar(1));
        return std::nullopt;
    }
    mutable std::map<std::string, int> asked;
};

TEST(PredictionSlots, AProviderThatMakesItsValuesIsAskedOncePerInput) {
    testsupport::ScratchFolder scratch;
    testsupport::ScopedProgram program("test.slots.byName", [](ml::PredictionContext& context) {
        const double a = context.inputArray("a").value(0);
        const double b = context.inputArray("b").value(0);
        context.outputArray("sum", {1}, MultiArrayDataType::float32).setValue(0, a + b);
        context.outputArray("difference", {1}, MultiArrayDataType::float32).setValue(0, a - b);
    });
    const auto model = ml::Model::load(testsupport::writeModelBundle(
        scratch.path(), "ByName.mlmodelc", "test.slots.byName", arithmeticDescription()));
    CountingProvider provider;
    const ml::DictionaryFeatureProvider result = model.prediction(provider);
    EXPECT_EQ(result.multiArray("sum")->value(0), 5);
    EXPECT_EQ(result.multiArray("difference")->value(0), 3);
    EXPECT_EQ(provider.asked, (std::map<std::string, int>{{"a", 1}, {"b", 1}}));
}

}  // namespace
