/*
 * Runs models end to end: a test registers a program under a name, writes a bundle whose
 * model.json names it, loads the bundle and predicts. The load looks the program up by name, so
 * registration has to come first; the prediction then checks the inputs against the description,
 * runs the program on a context and checks or copies its outputs. Failures surface as ModelError,
 * which modelErrorOf hands back so that code, message and names can be compared. The fixture
 * supplies the scratch folder, a registered doubling program and its description. Later tests
 * cover states, batches, threads and the compiling of packages.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "Platform/ML/CompileModel.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelDescriptionJson.hpp"
#include "Tests/Support/ModelBundles.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace {

using ml::FeatureDescription;
using ml::ModelDescription;
using ml::ModelError;
using ml::MultiArray;
using ml::MultiArrayDataType;
using Code = ml::ModelError::Code;

// y = 2 x, over whatever shape x has.
void doubler(ml::PredictionContext& context) {
    auto x = context.inputArray("x");
    // The output takes the input's shape, so the program itself sets no size; a shape other than
    // the declared one is left for the model to judge.
    auto y = context.outputArray("y", x.shape(), MultiArrayDataType::float32);
    // Both arrays are addressed by logical index, 0 to count - 1, so neither has to be contiguous.
    for (std::int64_t i = 0; i < x.count(); ++i) y.setValue(i, 2 * x.value(i));
}

// Builds an owned array and stores the values by logical index, converted to the element type.
// Elements past the end of the list keep the zero of a new array, so a list may be shorter than
// the shape.
MultiArray filled(ml::Shape shape, std::vector<float> values,
                  MultiArrayDataType type = MultiArrayDataType::float32) {
    MultiArray array(std::move(shape), type);
    for (std::size_t i = 0; i < values.size(); ++i) array.setValue(static_cast<std::int64_t>(i), values[i]);
    return array;
}

// Runs the action and returns a copy of the ModelError it throws, so one call can be followed by
// several checks on the error. An exception of another type is not caught here and fails the test
// through GoogleTest.
template <typename Action>
ModelError modelErrorOf(Action&& action) {
    try {
        action();
    } catch (const ModelError& error) {
        return error;
    }
    // ADD_FAILURE records the failure and carries on. FAIL() would return without a value, which a
    // function with a result does not allow, so a placeholder error is returned and the caller's
    // checks still run.
    ADD_FAILURE() << "no ModelError thrown";
    return ModelError(Code::programFailed, "none");
}

// GoogleTest builds a new fixture for each test, so bundles and registrations do not leak from one
// test to the next. Members go in reverse order: the program is unregistered before the scratch
// folder is destroyed.
class ModelTest : public ::testing::Test {
protected:
    // Writes a bundle into the scratch folder and returns its path, ready for Model::load. The
    // program need not be registered to be written; nullopt leaves the description out, and the
    // parameters are JSON text handed to the program's factory at load.
    std::filesystem::path write(const std::string& bundleName, const std::string& program,
                                std::optional<ModelDescription> description, const std::string& parameters = "{}") {
        return testsupport::writeModelBundle(scratch.path(), bundleName, program, std::move(description), parameters);
    }

    testsupport::ScratchFolder scratch;
    // Registered for as long as the fixture lives, so a test may load "test.doubler" at any point.
    testsupport::ScopedProgram doublerProgram{"test.doubler", doubler};
    // One input and one output of the same 1 x 3 shape, which is what doubler produces from such
    // an input.
    ModelDescription doublerDescription = ModelDescription::make({FeatureDescription::multiArray("x", {1, 3})},
                                                                  {FeatureDescription::multiArray("y", {1, 3})});
};

// The plain path through load and prediction: what the model reports about itself, then one run of
// its program.
TEST_F(ModelTest, LoadsABundleAndRunsItsProgram) {
    auto model = ml::Model::load(write("Doubler.mlmodelc", "test.doubler", doublerDescription),
                                 {ml::ComputeUnits::cpuOnly, true});
    // The name is that of the bundle's folder without its extension.
    EXPECT_EQ(model.name(), "Doubler");
    EXPECT_EQ(model.programName(), "test.doubler");
    EXPECT_EQ(model.configuration(), (ml::ModelConfiguration{ml::ComputeUnits::cpuOnly, true}));

    // The program doubles each element, so 1, 2, 3 come back as 2, 4, 6 under the single declared
    // output name.
    auto result = model.prediction(ml::DictionaryFeatureProvider{{"x", filled({1, 3}, {1, 2, 3})}});
    EXPECT_EQ(result.featureNames(), std::vector<std::string>{"y"});
    EXPECT_EQ(result.multiArray("y")->toFloatVector(), (std::vector<float>{2, 4, 6}));

    // Copying a Model copies a handle; both refer to the same loaded model.
    ml::Model copy = model;
    EXPECT_TRUE(copy.isSameObject(model));
}

TEST_F(ModelTest, LoadFailuresSayWhatIsWrong) {
    // Writes a bundle folder by hand so that either file can be left out: false skips
    // coremldata.bin, and a null modelJson skips model.json.
    auto folderWithout = [&](const std::string& name, bool coremldata, const char* modelJson) {
        auto path = scratch.path() / name;
        std::filesystem::create_directories(path);
        // One byte is enough here: the cases that expect a complaint about model.json all use this
        // file and must get past it.
        if (coremldata) std::ofstream(path / "coremldata.bin") << "x";
        if (modelJson) std::ofstream(path / "model.json") << modelJson;
        return path;
    };
    // The field mentions holds a part of the expected message, not all of it, so the wording
    // around it can change without breaking the test.
    struct Case {
        const char* what;
        std::filesystem::path path;
        Code code;
        const char* mentions;
    };
    // The cases move inwards: the folder, its files, the JSON text, then single fields. All
    // bundles are written while this array is built, before the first load, so their names must
    // differ. The case without coremldata.bin has a model.json that names no program, yet must
    // complain about coremldata.bin, which fixes the order of those two checks.
    const Case cases[] = {
        {"no folder", scratch.path() / "Missing.mlmodelc", Code::bundleNotFound, "Missing.mlmodelc"},
        {"a file", scratch.write("File.mlmodelc", "x"), Code::invalidBundle, "not a folder"},
        {"no coremldata.bin", folderWithout("NoData.mlmodelc", false, "{}"), Code::invalidBundle, "coremldata.bin"},
        {"no model.json", folderWithout("NoJson.mlmodelc", true, nullptr), Code::invalidBundle, "model.json"},
        {"broken JSON", folderWithout("Broken.mlmodelc", true, "{\"program\":"), Code::invalidBundle, "JSON"},
        {"no program", folderWithout("Nameless.mlmodelc", true, "{}"), Code::invalidBundle, "no program"},
        {"unknown program", write("Stranger.mlmodelc", "test.unregistered", doublerDescription), Code::unknownProgram,
         "\"test.unregistered\" is not registered"},
        {"unknown data type",
         folderWithout("BadType.mlmodelc", true,
                       R"({"program":"test.doubler","description":{"inputs":[{"name":"x","dataType":"float8"}]}})"),
         Code::invalidBundle, "float8"},
        {"unknown shape constraint",
         folderWithout("BadConstraint.mlmodelc", true,
                       R"({"program":"test.doubler","description":{"inputs":[{"name":"x","shapeConstraint":{"type":"odd"}}]}})"),
         Code::invalidBundle, "odd"},
        // A field of the wrong kind is a malformed file, never an escaped JSON exception.
        {"data type that is no text",
         folderWithout("BoolType.mlmodelc", true,
                       R"({"program":"test.doubler","description":{"inputs":[{"name":"x","dataType":true}]}})"),
         Code::invalidBundle, "\"dataType\" that is not text"},
        {"feature type that is no text",
         folderWithout("NumberKind.mlmodelc", true,
                       R"({"program":"test.doubler","description":{"inputs":[{"name":"x","type":7}]}})"),
         Code::invalidBundle, "\"type\" that is not text"},
        {"shape constraint type that is no text",
         folderWithout("ListConstraint.mlmodelc", true,
                       R"({"program":"test.doubler","description":{"inputs":[{"name":"x","shapeConstraint":{"type":[]}}]}})"),
         Code::invalidBundle, "\"type\" that is not text"},
    };
    for (const auto& c : cases) {
        // Every case goes through the same two checks, so the trace is what tells which one
        // failed.
        SCOPED_TRACE(c.what);
        auto error = modelErrorOf([&] { ml::Model::load(c.path); });
        EXPECT_EQ(error.code(), c.code) << error.what();
        EXPECT_NE(std::string(error.what()).find(c.mentions), std::string::npos) << error.what();
    }
}

// The error carries the model's name although no model came into being; it is taken from the
// bundle's folder. The bundle has no description either, and the unknown program is still what
// gets reported.
TEST_F(ModelTest, UnknownProgramErrorNamesTheModel) {
    auto error = modelErrorOf([&] { ml::Model::load(write("Encoder.mlmodelc", "test.nothing", std::nullopt)); });
    EXPECT_EQ(error.code(), Code::unknownProgram);
    EXPECT_EQ(error.modelName(), "Encoder");
    EXPECT_STREQ(error.what(), "Model \"Encoder\": program \"test.nothing\" is not registered");
}

// Checks each kind of input constraint with one valid set of inputs, then replaces one feature at
// a time and compares the full message.
TEST_F(ModelTest, InputsAreCheckedAgainstTheDescription) {
    // Does nothing and the description declares no outputs, so an error in this test can come only
    // from the input checks.
    testsupport::ScopedProgram passThrough("test.pass", [](ml::PredictionContext&) {});
    // One input for each kind of rule. In "free" the 0 stands for a dimension of any length, so
    // [1, 7] fits {1, 0}. In "ranged" each pair holds the inclusive bounds of one dimension: 1 to
    // 1, then 2 to 8.
    auto description = ModelDescription::make(
        {FeatureDescription::multiArray("fixed", {1, 3}), FeatureDescription::multiArray("free", {1, 0}),
         FeatureDescription::enumeratedMultiArray("enumerated", {{1, 5}, {1, 10}}),
         FeatureDescription::rangedMultiArray("ranged", {{1, 1}, {2, 8}}),
         FeatureDescription::multiArray("half", {2}, MultiArrayDataType::float16), FeatureDescription::int64("count"),
         FeatureDescription::string("language")},
        {});
    auto model = ml::Model::load(write("Checker.mlmodelc", "test.pass", description));

    // Builds new arrays on every call, so no case sees what another one changed. The values sit on
    // the edges where there are any: 10 is the last enumerated length and 8 the upper bound of the
    // range.
    auto valid = [] {
        return ml::DictionaryFeatureProvider{{"fixed", MultiArray({1, 3}, MultiArrayDataType::float32)},
                                             {"free", MultiArray({1, 7}, MultiArrayDataType::float32)},
                                             {"enumerated", MultiArray({1, 10}, MultiArrayDataType::float32)},
                                             {"ranged", MultiArray({1, 8}, MultiArrayDataType::float32)},
                                             {"half", MultiArray({2}, MultiArrayDataType::float16)},
                                             {"count", 3},
                                             {"language", "en"}};
    };
    // Shows that the starting set passes; without this, a case below could fail because of some
    // feature other than the one it replaces.
    EXPECT_NO_THROW(model.prediction(valid()));
    auto withExtra = valid();
    // A feature the description does not name is ignored rather than refused.
    withExtra.set("unused", 1.0);
    EXPECT_NO_THROW(model.prediction(withExtra));

    // The feature is both the input to replace and the name the error must report.
    struct Case {
        const char* feature;
        ml::FeatureValue value;
        Code code;
        const char* message;
    };
    // An empty FeatureValue counts as missing, while a null MultiArray is present but of no usable
    // type. Shape [3] holds as many elements as [1, 3] and is still refused, because rank counts
    // too. The range is tried on both sides, at 9 and at 1, and 2.5 is not rounded to fit an int64
    // input.
    const Case cases[] = {
        {"fixed", ml::FeatureValue(), Code::missingInput, "Model \"Checker\": input \"fixed\" is missing"},
        {"fixed", MultiArray({1, 4}, MultiArrayDataType::float32), Code::inputShapeMismatch,
         "Model \"Checker\": input \"fixed\" has shape [1, 4]; expected [1, 3]"},
        {"fixed", MultiArray({3}, MultiArrayDataType::float32), Code::inputShapeMismatch,
         "Model \"Checker\": input \"fixed\" has shape [3]; expected [1, 3]"},
        {"free", MultiArray({2, 7}, MultiArrayDataType::float32), Code::inputShapeMismatch,
         "Model \"Checker\": input \"free\" has shape [2, 7]; expected [1, 0]"},
        {"free", MultiArray({1}, MultiArrayDataType::float32), Code::inputShapeMismatch,
         "Model \"Checker\": input \"free\" has shape [1]; expected [1, 0]"},
        {"enumerated", MultiArray({1, 7}, MultiArrayDataType::float32), Code::inputShapeMismatch,
         "Model \"Checker\": input \"enumerated\" has shape [1, 7]; expected one of [1, 5], [1, 10]"},
        {"ranged", MultiArray({1, 9}, MultiArrayDataType::float32), Code::inputShapeMismatch,
         "Model \"Checker\": input \"ranged\" has shape [1, 9]; expected [1...1, 2...8]"},
        {"ranged", MultiArray({1, 1}, MultiArrayDataType::float32), Code::inputShapeMismatch,
         "Model \"Checker\": input \"ranged\" has shape [1, 1]; expected [1...1, 2...8]"},
        {"half", MultiArray({2}, MultiArrayDataType::float32), Code::inputTypeMismatch,
         "Model \"Checker\": input \"half\" has element type float32; expected float16"},
        {"count", 2.5, Code::inputTypeMismatch, "Model \"Checker\": input \"count\" is of type double; expected int64"},
        {"language", MultiArray({1}, MultiArrayDataType::int32), Code::inputTypeMismatch,
         "Model \"Checker\": input \"language\" is of type multiArray; expected string"},
        {"fixed", MultiArray(), Code::inputTypeMismatch, "Model \"Checker\": input \"fixed\" is a null multi-array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto inputs = valid();
        // Replaces the valid value stored under that name; the other six features stay valid.
        inputs.set(c.feature, c.value);
        auto error = modelErrorOf([&] { model.prediction(inputs); });
        EXPECT_EQ(error.code(), c.code);
        EXPECT_STREQ(error.what(), c.message);
        EXPECT_EQ(error.modelName(), "Checker");
        EXPECT_EQ(error.featureName(), c.feature);
    }
}

// The program reports whether it saw the input, so the test proves both that the model accepts the
// gap and that the program can detect it.
TEST_F(ModelTest, OptionalInputsMayBeLeftOut) {
    testsupport::ScopedProgram program("test.optional", [](ml::PredictionContext& context) {
        // hasInput gives a bool; the cast makes it the int64 that the description declares for
        // "seen", 0 for absent and 1 for present.
        context.setOutput("seen", static_cast<std::int64_t>(context.hasInput("extra")));
    });
    auto extra = FeatureDescription::int64("extra");
    // Has to be set before the description is made, because the braced list below copies the
    // feature.
    extra.isOptional = true;
    auto model = ml::Model::load(
        write("Optional.mlmodelc", "test.optional", ModelDescription::make({extra}, {FeatureDescription::int64("seen")})));
    EXPECT_EQ(model.prediction(ml::DictionaryFeatureProvider{}).featureValue("seen")->int64Value(), 0);
    EXPECT_EQ(model.prediction(ml::DictionaryFeatureProvider{{"extra", 1}}).featureValue("seen")->int64Value(), 1);
}

// Covers four ways a program can fail: it throws a foreign exception, throws a ModelError, leaves
// an output out, or sets one of the wrong type. Each must reach the caller as a ModelError that
// names the model.
TEST_F(ModelTest, ProgramFailuresBecomeModelErrors) {
    // A foreign exception is wrapped as programFailed, with the program's name and the original
    // text in the message.
    testsupport::ScopedProgram throwsRuntime("test.throws", [](ml::PredictionContext&) {
        throw std::runtime_error("weights exhausted");
    });
    // A ModelError raised inside the program keeps its own code, here missingInput, instead of
    // being wrapped as programFailed.
    testsupport::ScopedProgram throwsModelError("test.throwsModelError", [](ml::PredictionContext& context) {
        context.inputArray("absent");
    });
    // Returns normally without touching "y", so the gap can be noticed only once the program has
    // ended.
    testsupport::ScopedProgram forgetsOutput("test.forgets", [](ml::PredictionContext&) {});
    testsupport::ScopedProgram wrongOutputType("test.wrongType", [](ml::PredictionContext& context) {
        context.setOutput("y", "text");
    });
    struct Case {
        const char* program;
        Code code;
        const char* message;
    };
    // The element type is spelled out as Case because a range-for over a braced list has to deduce
    // it.
    for (const auto& c : {Case{"test.throws", Code::programFailed,
                               "Model \"Failing\": program \"test.throws\" failed: weights exhausted"},
                          Case{"test.throwsModelError", Code::missingInput, "Model \"Failing\": input \"absent\" is missing"},
                          Case{"test.forgets", Code::missingOutput,
                               "Model \"Failing\": program \"test.forgets\" produced no output \"y\""},
                          Case{"test.wrongType", Code::programFailed,
                               "Model \"Failing\": output \"y\" is of type string; declared multiArray"}}) {
        SCOPED_TRACE(c.program);
        // Each turn writes Failing.mlmodelc again with another program, so the load has to read
        // the new model.json to produce the expected message.
        auto model = ml::Model::load(write("Failing.mlmodelc", c.program, doublerDescription));
        auto error = modelErrorOf(
            [&] { model.prediction(ml::DictionaryFeatureProvider{{"x", MultiArray({1, 3}, MultiArrayDataType::float32)}}); });
        EXPECT_EQ(error.code(), c.code);
        EXPECT_STREQ(error.what(), c.message);
    }
}

// The caller supplies the memory for an output. The result must hold that same array, not an equal
// one, and the caller's own handle must show the values.
TEST_F(ModelTest, OutputBackingsReceiveTheOutputsAndAreReturnedThemselves) {
    auto model = ml::Model::load(write("Doubler.mlmodelc", "test.doubler", doublerDescription));
    MultiArray backing({1, 3}, MultiArrayDataType::float32);
    ml::PredictionOptions options;
    // Stores a handle, not a copy of the elements, so what the model writes is visible through the
    // local variable.
    options.outputBackings = {{"y", backing}};

    auto result = model.prediction(ml::DictionaryFeatureProvider{{"x", filled({1, 3}, {1, 2, 3})}}, options);
    EXPECT_TRUE(result.multiArray("y")->isSameObject(backing));
    EXPECT_EQ(backing.toFloatVector(), (std::vector<float>{2, 4, 6}));
}

// Shows that no intermediate array is used when the backing matches the output's shape and element
// type and shares no memory with an input.
TEST_F(ModelTest, ProgramsWriteStraightIntoBackingsThatNoInputShares) {
    // Declared before the program that captures it by reference, so it outlives the registration.
    const void* seenByProgram = nullptr;
    testsupport::ScopedProgram program("test.seeBacking", [&](ml::PredictionContext& context) {
        // Asking for the output array is enough to produce "y"; the address is all this test
        // needs, so no values are written.
        seenByProgram = context.outputArray("y", {1, 3}, MultiArrayDataType::float32).dataPointer();
    });
    auto model = ml::Model::load(write("Direct.mlmodelc", "test.seeBacking", doublerDescription));
    MultiArray backing({1, 3}, MultiArrayDataType::float32);
    ml::PredictionOptions options;
    options.outputBackings = {{"y", backing}};
    model.prediction(ml::DictionaryFeatureProvider{{"x", MultiArray({1, 3}, MultiArrayDataType::float32)}}, options);
    // Equal addresses mean the program was handed the backing's own memory, with no copy
    // afterwards.
    EXPECT_EQ(seenByProgram, backing.dataPointer());
}

// An LSTM-like step: every new element depends on several old ones, so writing the new
// state over the old one while still reading it would give wrong values.
void rotatingSum(ml::PredictionContext& context) {
    auto h = context.inputArray("h_in");
    auto out = context.outputArray("h_out", h.shape(), MultiArrayDataType::float32);
    const auto n = h.count();
    // The index wraps round, so the last element reads the first, which the loop wrote long
    // before. With {1, 2, 3, 4} it gives 3, 5, 7 and 4 + 1 = 5.
    for (std::int64_t i = 0; i < n; ++i) out.setValue(i, h.value(i) + h.value((i + 1) % n));
}

// One array serves as input and as output backing, as a caller does who updates a state in place.
TEST_F(ModelTest, AnOutputBackingMayBeOneOfTheInputs) {
    testsupport::ScopedProgram program("test.rotatingSum", rotatingSum);
    auto description = ModelDescription::make({FeatureDescription::multiArray("h_in", {1, 4})},
                                              {FeatureDescription::multiArray("h_out", {1, 4})});
    auto model = ml::Model::load(write("Decoder.mlmodelc", "test.rotatingSum", description));

    MultiArray state = filled({1, 4}, {1, 2, 3, 4});
    ml::PredictionOptions options;
    // The same handle goes in as "h_in" and comes back as "h_out", so the model has to notice the
    // overlap and keep the input intact until the program is done.
    options.outputBackings = {{"h_out", state}};
    auto result = model.prediction(ml::DictionaryFeatureProvider{{"h_in", state}}, options);
    EXPECT_TRUE(result.multiArray("h_out")->isSameObject(state));
    // The last element is the telling one: 4 + 1 = 5 from the old state, but 4 + 3 = 7 had the
    // first element already been overwritten.
    EXPECT_EQ(state.toFloatVector(), (std::vector<float>{3, 5, 7, 5}));

    // A second step continues from the state written in place.
    model.prediction(ml::DictionaryFeatureProvider{{"h_in", state}}, options);
    // From {3, 5, 7, 5}: 3 + 5 = 8, 5 + 7 = 12, 7 + 5 = 12 and 5 + 3 = 8. The options still hold
    // the same array, so nothing has to be set up again between steps.
    EXPECT_EQ(state.toFloatVector(), (std::vector<float>{8, 12, 12, 8}));
}

// A backing may differ from the output in strides or element type as long as the shape agrees;
// values are then matched by logical index and converted.
TEST_F(ModelTest, BackingsOfAnotherLayoutOrTypeAreFilledByLogicalIndex) {
    auto model = ml::Model::load(write("Doubler.mlmodelc", "test.doubler", doublerDescription));
    // The -1 marks memory that no output element may touch.
    std::vector<float> padded(16, -1);
    // Wraps the vector's memory without taking it over, so the vector has to outlive the array. A
    // row of 3 elements sits in 16 floats, leaving 13 as padding.
    MultiArray paddedBacking(padded.data(), {1, 3}, MultiArrayDataType::float32, {16, 1});
    MultiArray halfBacking({1, 3}, MultiArrayDataType::float16);
    // The braced list copies the handles, not the storage, so the first turn still writes into the
    // vector above.
    for (const auto& backing : {paddedBacking, halfBacking}) {
        ml::PredictionOptions options;
        options.outputBackings = {{"y", backing}};
        auto result = model.prediction(ml::DictionaryFeatureProvider{{"x", filled({1, 3}, {1, 2, 3})}}, options);
        EXPECT_TRUE(result.multiArray("y")->isSameObject(backing));
        // Reads back by logical index and converts to float; 2, 4 and 6 are exact in float16, so
        // both backings compare equal.
        EXPECT_EQ(backing.toFloatVector(), (std::vector<float>{2, 4, 6}));
    }
    // Offset 3 is the first float after the row's three elements; a copy that ignored the layout
    // and ran on would change it.
    EXPECT_EQ(padded[3], -1.0f);
}

// Three backings that cannot be used: one for an unknown output, one of another shape and a null
// one. All share one error code, so the message tells them apart.
TEST_F(ModelTest, BackingsThatFitNoOutputAreRefused) {
    auto model = ml::Model::load(write("Doubler.mlmodelc", "test.doubler", doublerDescription));
    struct Case {
        const char* name;
        MultiArray backing;
        const char* message;
    };
    // Shape [3] has room for the three values of [1, 3], yet it is refused: shapes must match, not
    // just element counts.
    for (const auto& c :
         {Case{"z", MultiArray({1, 3}, MultiArrayDataType::float32),
               "Model \"Doubler\": output backing \"z\" names no output of the model"},
          Case{"y", MultiArray({3}, MultiArrayDataType::float32),
               "Model \"Doubler\": output \"y\" has shape [1, 3]; its backing has shape [3]"},
          Case{"y", MultiArray(), "Model \"Doubler\": output \"y\" cannot be written into its backing: the backing is a null array"}}) {
        SCOPED_TRACE(c.message);
        ml::PredictionOptions options;
        options.outputBackings = {{c.name, c.backing}};
        auto error = modelErrorOf([&] {
            model.prediction(ml::DictionaryFeatureProvider{{"x", MultiArray({1, 3}, MultiArrayDataType::float32)}},
                             options);
        });
        EXPECT_EQ(error.code(), Code::outputBackingMismatch);
        EXPECT_STREQ(error.what(), c.message);
    }
}

// The description is written to the bundle as JSON and read back, and must compare equal. It mixes
// ranged, enumerated and fixed shapes, three element types, scalar outputs, an optional input and
// metadata, so that a field lost on the way shows up.
TEST_F(ModelTest, DescriptionSurvivesTheBundle) {
    auto ranged = FeatureDescription::rangedMultiArray("audio_signal", {{1, 1}, {1, 240000}});
    auto lengths = FeatureDescription::multiArray("audio_length", {1}, MultiArrayDataType::int32);
    lengths.isOptional = true;
    auto description = ModelDescription::make(
        {ranged, lengths, FeatureDescription::enumeratedMultiArray("mel", {{1, 80, 15}, {1, 80, 30}}, MultiArrayDataType::float16)},
        {FeatureDescription::multiArray("encoder", {1, 1024, 188}), FeatureDescription::doubleValue("score"),
         FeatureDescription::string("label")});
    description.metadata["author"] = "tests";
    // The doubling program does not suit this description, which is fine because no prediction is
    // made.
    auto model = ml::Model::load(write("Described.mlmodelc", "test.doubler", description));
    EXPECT_EQ(model.modelDescription(), description);

    const auto& audio = model.modelDescription().inputDescriptionsByName.at("audio_signal");
    // ASSERT rather than EXPECT, since the next lines dereference the optional.
    ASSERT_TRUE(audio.multiArrayConstraint.has_value());
    // The default shape of a ranged array is made of its lower bounds: {1, 1} from the pairs {1,
    // 1} and {1, 240000}.
    EXPECT_EQ(audio.multiArrayConstraint->shape, (ml::Shape{1, 1}));
    EXPECT_EQ(audio.multiArrayConstraint->shapeConstraint.type, ml::ShapeConstraintType::range);
}

// The registration carries a description of its own, which the model adopts when the bundle has
// none.
TEST_F(ModelTest, ABundleWithoutDescriptionUsesTheProgramsInterface) {
    testsupport::ScopedProgram program("test.withInterface", doubler, doublerDescription);
    auto model = ml::Model::load(write("Interface.mlmodelc", "test.withInterface", std::nullopt));
    EXPECT_EQ(model.modelDescription(), doublerDescription);
    // The adopted description is also enforced: the required input "x" is absent, so the
    // prediction is refused.
    EXPECT_THROW(model.prediction(ml::DictionaryFeatureProvider{}), ModelError);
}

// A factory runs at load, reads the bundle's parameters and returns the function that predictions
// call. What that function captures belongs to one model.
TEST_F(ModelTest, FactoriesGetTheParametersAndKeepPerModelData) {
    // A scripted program: each model plays its own planned sequence, one value per call.
    testsupport::ScopedProgram script(
        "test.script", ml::ProgramFactory([](const ml::ProgramSetup& setup) -> ml::ProgramFunction {
            // at() throws when "plan" is absent; the bundle without parameters further down relies
            // on this to make the setup fail.
            auto plan = setup.parameters.at("plan").get<std::vector<std::int64_t>>();
            // Shared, so that copies of the returned function go on counting together, and atomic,
            // because predictions on one model may run at the same time.
            auto next = std::make_shared<std::atomic<std::size_t>>(0);
            return [plan, next](ml::PredictionContext& context) {
                // Takes the old count and then raises it. With the plan {7, 8}, calls 0, 1 and 2
                // give 7, 8 and, as 2 % 2 is 0, 7 again.
                context.setOutput("token", plan[(*next)++ % plan.size()]);
            };
        }));
    auto description = ModelDescription::make({}, {FeatureDescription::int64("token")});
    auto first = ml::Model::load(write("First.mlmodelc", "test.script", description, R"({"plan": [7, 8]})"));
    auto second = ml::Model::load(write("Second.mlmodelc", "test.script", description, R"({"plan": [1]})"));
    ml::DictionaryFeatureProvider none;
    EXPECT_EQ(first.prediction(none).featureValue("token")->int64Value(), 7);
    EXPECT_EQ(second.prediction(none).featureValue("token")->int64Value(), 1);
    // The call on the second model in between has not moved this counter, so the first model
    // continues with 8.
    EXPECT_EQ(first.prediction(none).featureValue("token")->int64Value(), 8);
    EXPECT_EQ(first.prediction(none).featureValue("token")->int64Value(), 7);

    // The parameters default to "{}", so the factory throws. The load turns that into
    // invalidBundle instead of letting the JSON exception out.
    auto error = modelErrorOf([&] { ml::Model::load(write("Planless.mlmodelc", "test.script", description)); });
    EXPECT_EQ(error.code(), Code::invalidBundle);
    EXPECT_NE(std::string(error.what()).find("could not be set up"), std::string::npos);
    // Parameters that are valid JSON but not an object are refused while the bundle is being
    // written, before there is anything to load.
    EXPECT_THROW(testsupport::writeModelBundle(scratch.path(), "Bad.mlmodelc", "test.script", description, "[1]"),
                 ModelError);
}

// A state holds buffers that live between predictions. The test checks that they persist, that
// states are independent, and that a state is accepted only by the model that made it.
TEST_F(ModelTest, StatesCarryBuffersAcrossPredictions) {
    // A cache that counts the calls of its generation in its first element.
    testsupport::ScopedProgram program("test.counter", [](ml::PredictionContext& context) {
        auto cache = context.stateArray("cache");
        // Adds the step to element 0 of the state's own buffer. The local variable is a handle to
        // it, so the sum is still there at the next prediction.
        cache.setValue(0, cache.value(0) + static_cast<double>(context.inputInt64("step")));
        context.setOutput("total", cache.value(0));
    });
    // The third list declares the state buffers, and it is what makes the model stateful.
    auto description = ModelDescription::make({FeatureDescription::int64("step")}, {FeatureDescription::doubleValue("total")},
                                              {FeatureDescription::multiArray("cache", {2, 4}, MultiArrayDataType::float16)});
    auto model = ml::Model::load(write("Stateful.mlmodelc", "test.counter", description));
    EXPECT_TRUE(model.isStateful());

    auto state = model.makeState();
    EXPECT_EQ(state.names(), std::vector<std::string>{"cache"});
    EXPECT_EQ(state.multiArray("cache")->dataType(), MultiArrayDataType::float16);
    // A new state starts at zero in all 2 x 4 = 8 elements.
    EXPECT_EQ(state.multiArray("cache")->toFloatVector(), std::vector<float>(8, 0.0f));

    ml::DictionaryFeatureProvider step{{"step", 2}};
    model.prediction(step, state);
    // The second call on the same state: 0 + 2 + 2 = 4. The result of the first call is not
    // needed, only its effect on the buffer.
    EXPECT_EQ(model.prediction(step, state).featureValue("total")->doubleValue(), 4.0);
    // A fresh state begins at zero again and gives 2, whatever the other state has gathered.
    auto fresh = model.makeState();
    EXPECT_EQ(model.prediction(step, fresh).featureValue("total")->doubleValue(), 2.0);

    // Same program and same description, so a refusal of the first model's state can rest only on
    // which model made it.
    auto other = ml::Model::load(write("Stateful2.mlmodelc", "test.counter", description));
    auto stateless = ml::Model::load(write("Doubler.mlmodelc", "test.doubler", doublerDescription));
    struct Case {
        const char* what;
        std::function<void()> action;
        const char* message;
    };
    // The actions capture the models and states by reference; they run inside this loop, while
    // those locals are still alive.
    for (const auto& c : {
             Case{"no state", [&] { model.prediction(step); },
                  "Model \"Stateful\" is stateful; predict with a state from makeState()"},
             Case{"state of another model", [&] { other.prediction(step, state); },
                  "Model \"Stateful2\": the state was not made by this model"},
             Case{"state on a stateless model", [&] { stateless.prediction(step, state); },
                  "Model \"Doubler\" declares no state; predict without one"},
             Case{"makeState on a stateless model", [&] { stateless.makeState(); }, "Model \"Doubler\" declares no state"},
         }) {
        SCOPED_TRACE(c.what);
        auto error = modelErrorOf(c.action);
        EXPECT_EQ(error.code(), Code::invalidState);
        EXPECT_STREQ(error.what(), c.message);
    }
}

// Each input has a value of its own, so results returned in another order would show.
TEST_F(ModelTest, BatchPredictionsKeepTheirOrderAndStopAtTheFirstFailure) {
    auto model = ml::Model::load(write("Doubler.mlmodelc", "test.doubler", doublerDescription));
    ml::ArrayBatchProvider batch;
    for (float value : {1.0f, 2.0f, 3.0f}) {
        batch.append(std::make_shared<ml::DictionaryFeatureProvider>(
            ml::DictionaryFeatureProvider{{"x", filled({1, 3}, {value, value, value})}}));
    }
    auto results = model.predictions(batch);
    // ASSERT ends the test on a wrong count, as the loop below would otherwise index results that
    // do not exist.
    ASSERT_EQ(results.count(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        // The inputs are 1, 2 and 3, so result i must hold 2 * (i + 1): 2, 4 and 6.
        EXPECT_EQ(results.features(i).featureValue("y")->multiArrayValue()->value(0), 2.0 * (i + 1));
    }

    // An empty provider as the fourth entry lacks "x". The call throws its error, so the caller
    // gets no results for the three valid entries either.
    batch.append(std::make_shared<ml::DictionaryFeatureProvider>());
    EXPECT_EQ(modelErrorOf([&] { model.predictions(batch); }).code(), Code::missingInput);
}

// Four threads make 500 predictions each on one shared model. Every prediction has its own input
// and backing, so a mix-up can only come from state shared inside the model.
TEST_F(ModelTest, PredictionsRunConcurrentlyOnOneModel) {
    auto model = ml::Model::load(write("Doubler.mlmodelc", "test.doubler", doublerDescription));
    std::atomic<int> wrong{0};
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop changes it while the threads
        // run; the model and the counter outlive the threads and are captured by reference.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                // Gives each prediction a number of its own, since i stays below 1000. The largest
                // is 3 * 1000 + 499 = 3499, which a float holds exactly even when doubled.
                float value = static_cast<float>(t * 1000 + i);
                MultiArray backing({1, 3}, MultiArrayDataType::float32);
                ml::PredictionOptions options;
                options.outputBackings = {{"y", backing}};
                auto result = model.prediction(ml::DictionaryFeatureProvider{{"x", filled({1, 3}, {value, value, value})}},
                                               options);
                // Checks value and identity together: the backing must hold this thread's own
                // result, and the prediction must return that backing.
                if (backing.value(2) != 2.0 * value || !result.multiArray("y")->isSameObject(backing)) ++wrong;
            }
        });
    }
    // Destroying a std::jthread joins it, so all threads have finished before the counter is read.
    threads.clear();
    EXPECT_EQ(wrong.load(), 0);
}

// The program is looked up once, at load; the model then keeps what it needs and no longer depends
// on the registry.
TEST_F(ModelTest, ModelsOutliveTheirProgramsRegistration) {
    // The registration ends when this lambda returns, while the loaded model is passed out of it.
    auto model = [&] {
        testsupport::ScopedProgram temporary("test.temporary", doubler);
        EXPECT_TRUE(ml::ProgramRegistry::shared().contains("test.temporary"));
        return ml::Model::load(write("Temporary.mlmodelc", "test.temporary", doublerDescription));
    }();
    EXPECT_FALSE(ml::ProgramRegistry::shared().contains("test.temporary"));
    auto result = model.prediction(ml::DictionaryFeatureProvider{{"x", filled({1, 3}, {1, 1, 1})}});
    EXPECT_EQ(result.multiArray("y")->value(0), 2.0);
    // The bundle is still on disk and unchanged, but a new load needs the registry and finds no
    // program there.
    EXPECT_EQ(modelErrorOf([&] { ml::Model::load(model.bundlePath()); }).code(), Code::unknownProgram);
}

// In std::filesystem a path that ends in a slash has an empty filename, so the name cannot be
// taken from the path as given.
TEST_F(ModelTest, ModelNameIgnoresATrailingSlash) {
    auto bundle = write("Joint.mlmodelc", "test.doubler", doublerDescription);
    EXPECT_EQ(ml::Model::load(bundle.string() + "/").name(), "Joint");
}

// Follows a package through the compiler to a working model, then tries packages that are missing,
// empty or incomplete.
TEST_F(ModelTest, CompileModelTurnsAPackageIntoALoadableBundle) {
    auto package = ml::writeModelPackage(scratch.path() / "G2PEncoder.mlpackage",
                                         ml::ModelBundleContents{"test.doubler", doublerDescription, "{}"});
    // A file that model.json does not mention; compiling has to carry it into the bundle all the
    // same.
    std::ofstream(package / "weights.bin") << "weights";
    // Just a path so far: nothing in the test creates this folder.
    auto temporary = scratch.path() / "tmp";

    auto compiled = ml::compileModel(package, temporary);
    EXPECT_EQ(compiled.filename(), "G2PEncoder.mlmodelc");
    // The bundle lies one folder deeper than the target: temporary, then a folder in between, then
    // G2PEncoder.mlmodelc.
    EXPECT_EQ(compiled.parent_path().parent_path(), temporary);
    // Loading refuses a folder without this file, so the compiled bundle must contain it.
    EXPECT_TRUE(std::filesystem::exists(compiled / "coremldata.bin"));
    EXPECT_TRUE(std::filesystem::exists(compiled / "weights.bin"));
    auto model = ml::Model::load(compiled);
    EXPECT_EQ(model.prediction(ml::DictionaryFeatureProvider{{"x", filled({1, 3}, {1, 2, 3})}}).multiArray("y")->value(2),
              6.0);

    // A package that does not exist has a code of its own; one that exists but cannot be compiled
    // gives compilationFailed.
    EXPECT_EQ(modelErrorOf([&] { ml::compileModel(scratch.path() / "Missing.mlpackage", temporary); }).code(),
              Code::bundleNotFound);
    std::filesystem::create_directories(scratch.path() / "Empty.mlpackage");
    EXPECT_EQ(modelErrorOf([&] { ml::compileModel(scratch.path() / "Empty.mlpackage", temporary); }).code(),
              Code::compilationFailed);
    // This is valid JSON, but its input has no name, so parsing the text alone would not reject
    // it.
    scratch.write("Invalid.mlpackage/model.json", R"({"program":"p","description":{"inputs":[{"type":"multiArray"}]}})");
    EXPECT_EQ(modelErrorOf([&] { ml::compileModel(scratch.path() / "Invalid.mlpackage", temporary); }).code(),
              Code::compilationFailed);
}

// model.json past its bound is refused unread, by a bundle's load and by the compiler of a package.
TEST_F(ModelTest, AModelJsonPastItsBoundIsRefusedUnread) {
    for (const auto kind : testsupport::oversizedFiles) {
        // The number of the kind keeps the folders of the different turns apart in the one scratch
        // folder.
        const std::string bundle = "Large" + std::to_string(static_cast<int>(kind)) + ".mlmodelc";
        const std::string package = "Large" + std::to_string(static_cast<int>(kind)) + ".mlpackage";
        // Without this marker the load would stop at the absent coremldata.bin and never get to
        // the size of model.json.
        scratch.write(bundle + "/coremldata.bin", "marker");
        const auto trace = testsupport::writeOversizedFile(scratch.path() / bundle / "model.json", ml::largestBundleText, kind);
        testsupport::writeOversizedFile(scratch.path() / package / "model.json", ml::largestBundleText, kind);
        SCOPED_TRACE(trace);
        const auto loaded = modelErrorOf([&] { ml::Model::load(scratch.path() / bundle); });
        // The load and the compiler report the same text, but under different codes: invalidBundle
        // here and compilationFailed below.
        EXPECT_EQ(loaded.code(), Code::invalidBundle);
        EXPECT_NE(std::string(loaded.what()).find("holds no readable model.json of at most"), std::string::npos) << loaded.what();
        const auto compiled = modelErrorOf([&] { ml::compileModel(scratch.path() / package, scratch.path() / "tmp"); });
        EXPECT_EQ(compiled.code(), Code::compilationFailed);
        EXPECT_NE(std::string(compiled.what()).find("holds no readable model.json of at most"), std::string::npos)
            << compiled.what();
    }
}

// A package is read by the same reader as a compiled bundle: a metadata value nested far past the
// bound once overflowed the stack when the description was checked (its value printed).
TEST_F(ModelTest, CompileModelRefusesWhatABundleLoadRefuses) {
    const int depth = 100000;
    // The brackets balance, so the text is valid JSON; at 100000 levels against a bound of 256,
    // its depth is the one thing wrong with it.
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    struct Case {
        const char* name;
        std::string modelJson;
        std::string expected;
    };
    // The deep value is tried in two places, inside the description's metadata and in the
    // parameters. The closing braces after it end the objects opened before it, three in the first
    // case and one in the second.
    const Case cases[] = {
        {"DeepMetadata", R"({"program": "test.doubler", "description": {"metadata": {"k": )" + deep + "}}}",
         "model.json nests deeper than 256 levels"},
        {"DeepParameters", R"({"program": "test.doubler", "parameters": )" + deep + "}",
         "model.json nests deeper than 256 levels"},
        {"NotJson", "{\"program\": ", "model.json is not valid JSON"},
        {"NotAnObject", "[1]", "model.json is not a JSON object"},
    };
    for (const auto& c : cases) {
        const auto package = scratch.path() / (std::string(c.name) + ".mlpackage");
        scratch.write(std::string(c.name) + ".mlpackage/model.json", c.modelJson);
        const auto error = modelErrorOf([&] { ml::compileModel(package, scratch.path() / "tmp"); });
        EXPECT_EQ(error.code(), Code::compilationFailed) << c.name;
        // Compares the full message, including the package's path, so the reader's reason has to
        // be passed on unchanged.
        EXPECT_EQ(std::string(error.what()), "Cannot compile model package " + package.string() + ": " + c.expected)
            << c.name;
    }
}

// Ties each unit to its number and its name and converts both ways, so neither table can drift
// from the other.
TEST(ComputeUnits, RawValuesAndNames) {
    struct Case {
        ml::ComputeUnits units;
        int raw;
        const char* name;
    };
    for (const auto& c : {Case{ml::ComputeUnits::cpuOnly, 0, "cpuOnly"}, Case{ml::ComputeUnits::cpuAndGPU, 1, "cpuAndGPU"},
                          Case{ml::ComputeUnits::all, 2, "all"},
                          Case{ml::ComputeUnits::cpuAndNeuralEngine, 3, "cpuAndNeuralEngine"}}) {
        EXPECT_EQ(static_cast<int>(c.units), c.raw);
        EXPECT_STREQ(ml::name(c.units), c.name);
        EXPECT_EQ(ml::computeUnitsFromRawValue(c.raw), c.units);
        EXPECT_EQ(ml::computeUnitsFromName(c.name), c.units);
    }
    // 4 is the first number past the known ones and must give an empty optional, not some default.
    EXPECT_FALSE(ml::computeUnitsFromRawValue(4).has_value());
    EXPECT_EQ(ml::ModelConfiguration().computeUnits, ml::ComputeUnits::all);
    EXPECT_FALSE(ml::ModelConfiguration().allowLowPrecisionAccumulationOnGPU);
}

}  // namespace
