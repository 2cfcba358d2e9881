// ML Program bundles through ml::Model: loading, the interface, running, states, errors.
// The operations used here are small test operations registered by the fixture, so these
// tests exercise the interpreter's plumbing independently of the real operation set.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "Platform/Log/OsLog.hpp"
#include "Platform/ML/MIL/BufferCache.hpp"
#include "Platform/ML/MIL/BundleMetadata.hpp"
#include "Platform/ML/MIL/Operation.hpp"
#include "Platform/ML/MIL/ProgramBundle.hpp"
#include "Platform/ML/MIL/ProgramWriter.hpp"
#include "Platform/ML/Model.hpp"
#include "Tests/Support/ModelBundles.hpp"
#include "Platform/ML/ModelDescriptionJson.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace {

using ml::ModelError;
using ml::mil::Dialect;
using ml::mil::DType;
using ml::mil::InlineValue;
using ml::mil::Operand;
using ml::mil::OperationContext;
using ml::mil::ProgramWriter;
using ml::mil::Tensor;
using Code = ml::ModelError::Code;

// Counts the runs of test_scale in the whole process, which lets a test tell work done at load
// from work done per prediction. It is atomic because one test runs predictions on several
// threads, and a test that reads it must set it to zero first.
std::atomic<int> scaleRuns{0};

// Adds the test operations to the registry. SetUp calls this before each test, but the initializer
// of a static local runs once per process, so the registrations happen a single time.
void registerTestOperations() {
    static bool done = [] {
        // y = x * factor (+ bias when given): a float op with an optional input and a default.
        ml::mil::registerOperation("test_scale", [](OperationContext& context) {
            // Counted before any work, so a run that fails later is counted too.
            ++scaleRuns;
            const Tensor& x = context.input("x");
            const float factor = static_cast<float>(context.number("factor", 2.0));
            // find() gives null when the input was left out, whereas "x" is fetched as a required
            // input.
            const Tensor* bias = context.find("bias");
            Tensor out = context.makeOutput(0, x.shape());
            for (std::int64_t i = 0; i < x.count(); ++i) {
                // The bias index wraps around, so a bias of one element applies to all of x and
                // one as long as x applies element by element. A bias that is given must hold at
                // least one element, since its count is the divisor.
                out.floats()[i] = x.floats()[i] * factor + (bias ? bias->floats()[i % bias->count()] : 0.0f);
            }
            context.setOutput(0, std::move(out));
        });
        // Sum of a tuple of tensors of one shape.
        ml::mil::registerOperation("test_sum", [](OperationContext& context) {
            auto values = context.tuple("values");
            // The output takes the first tensor's shape, so the tuple must not be empty and the
            // others need at least as many elements. The loop adds into the output and therefore
            // relies on makeOutput handing out zeros.
            Tensor out = context.makeOutput(0, values[0].shape());
            for (const auto& value : values) {
                for (std::int64_t i = 0; i < out.count(); ++i) out.floats()[i] += value.floats()[i];
            }
            context.setOutput(0, std::move(out));
        });
        // Returns its input unchanged (shares storage), and a wrong shape when asked to.
        ml::mil::registerOperation("test_identity", [](OperationContext& context) {
            const Tensor& x = context.input("x");
            // With break_shape set, the tensor becomes one dimension of the same element count,
            // for example [2, 2] becomes [4]. The data stays valid and just the declared shape is
            // violated, which is what the executor's check must notice.
            context.setOutput(0, context.boolean("break_shape", false) ? x.reshaped({x.count()}) : x);
        });
        // Fails on each run. With constant inputs that happens while loading, otherwise during a
        // prediction, and the two are reported with different error codes.
        ml::mil::registerOperation("test_fail", [](OperationContext& context) { context.fail("refuses to run"); });
        return true;
    }();
    (void)done;
}

// Holds the helpers shared by the tests: build a program with ProgramWriter, write it as a bundle,
// load it and feed it arrays. GoogleTest makes a new fixture object for each test, so each has a
// scratch folder object of its own.
class MilProgramBundle : public ::testing::Test {
protected:
    void SetUp() override { registerTestOperations(); }

    // Writes the bundle into the test's scratch folder and returns its path. A test that writes
    // several bundles passes a different name for each.
    std::filesystem::path write(ProgramWriter& writer, const std::string& name = "Net.mlmodelc") {
        return writer.writeBundle(scratch.path() / name);
    }

    // Fills the array by flat index, converting each float to the array's element type. The shape
    // must have room for the values given, as the count is not compared with it here.
    static ml::MultiArray array(std::vector<float> values, ml::Shape shape,
                                ml::MultiArrayDataType type = ml::MultiArrayDataType::float32) {
        ml::MultiArray out(shape, type);
        for (std::size_t i = 0; i < values.size(); ++i) out.setValue(static_cast<std::int64_t>(i), values[i]);
        return out;
    }

    static ml::DictionaryFeatureProvider inputs(std::vector<std::pair<std::string, ml::MultiArray>> entries) {
        std::vector<std::pair<std::string, ml::FeatureValue>> values;
        for (auto& [name, value] : entries) values.emplace_back(name, ml::FeatureValue(value));
        return ml::DictionaryFeatureProvider(std::move(values));
    }

    // Loads a bundle that must be refused and returns the error's message for the caller to
    // search. The code is checked with EXPECT, since ASSERT needs a function that returns void;
    // the message is returned even when the code differs.
    static std::string loadError(const std::filesystem::path& bundle, Code expected) {
        try {
            ml::Model::load(bundle);
        } catch (const ModelError& error) {
            EXPECT_EQ(error.code(), expected) << error.what();
            return error.what();
        }
        // Reached only when loading succeeded. The empty string then makes the caller's search
        // fail as well.
        ADD_FAILURE() << "loaded";
        return {};
    }

    testsupport::ScratchFolder scratch;
};

// A small network in both dialects: fp16 weights from the blob file, an inline bias, a tuple,
// an fp16 result. Both print, parse and run to the same values.
TEST_F(MilProgramBundle, RunsTheSameNetworkInBothDialects) {
    // Each dialect gets a writer and a bundle folder of its own; the network and the expected
    // values are the same.
    for (Dialect dialect : {Dialect::v1_0, Dialect::v1_3}) {
        ProgramWriter writer(dialect);
        writer.addInput("x", {1, 12});
        std::vector<float> weights(12);
        for (int i = 0; i < 12; ++i) weights[i] = 0.1f * static_cast<float>(i);
        auto w = writer.addConstant("w", weights, {1, 12}, DType::fp16);
        auto b = writer.addConstant("b", {0.5f}, {1});
        auto scaled = writer.addOperation("test_scale", {{"x", "x"}, {"factor", InlineValue::scalar(3.0)}, {"bias", b}},
                                          {"scaled", DType::fp32, {1, 12}});
        // The sum is declared fp16 although one of its inputs is fp32. The operation adds in fp32,
        // so the rounding comes from the declared result type.
        auto sum = writer.addOperation("test_sum", {{"values", Operand::tuple({scaled, w})}},
                                       {"sum", DType::fp16, {1, 12}});
        writer.addOutput(sum);
        writer.addOutput(scaled);
        auto bundle = write(writer, dialect == Dialect::v1_0 ? "Older.mlmodelc" : "Newer.mlmodelc");

        auto model = ml::Model::load(bundle);
        const auto& description = model.modelDescription();
        ASSERT_EQ(description.inputDescriptionsByName.count("x"), 1u);
        EXPECT_EQ(description.inputDescriptionsByName.at("x").multiArrayConstraint->shape, (ml::Shape{1, 12}));
        EXPECT_EQ(description.outputDescriptionsByName.at("sum").multiArrayConstraint->dataType,
                  ml::MultiArrayDataType::float16);

        std::vector<float> x(12);
        for (int i = 0; i < 12; ++i) x[i] = static_cast<float>(i) - 6.0f;
        auto result = model.prediction(inputs({{"x", array(x, {1, 12})}}));
        // The dereference copies the array object out, so it does not depend on the feature value
        // returned by the call.
        auto sumArray = *result.featureValue("sum")->multiArrayPointer();
        auto scaledArray = *result.featureValue("scaled")->multiArrayPointer();
        EXPECT_EQ(sumArray.dataType(), ml::MultiArrayDataType::float16);  // declared fp16 stays fp16
        EXPECT_EQ(scaledArray.dataType(), ml::MultiArrayDataType::float32);
        for (int i = 0; i < 12; ++i) {
            const float scaledValue = x[i] * 3.0f + 0.5f;
            EXPECT_EQ(scaledArray.value(i), scaledValue);
            // Two roundings are repeated here: the weight's when it was stored as fp16, and the
            // sum's when it became an fp16 result. For i = 1 the weight is 0.0999755859375 and the
            // scaled value -5 * 3 + 0.5 = -14.5. Their sum is about -14.40002, and fp16 steps are
            // 1/128 at that size, so the result is -14.3984375.
            const float expected = ml::mil::roundToHalf(scaledValue + ml::mil::roundToHalf(weights[i]));
            EXPECT_EQ(sumArray.value(i), static_cast<double>(expected)) << i;
        }
    }
}

TEST_F(MilProgramBundle, ConstantOperationsRunOnceAtLoad) {
    ProgramWriter writer;
    writer.addInput("x", {2});
    auto w = writer.addConstant("w", {1, 2}, {2});
    // Inputs all constant: evaluated while loading, never per prediction.
    auto folded = writer.addOperation("test_scale", {{"x", w}, {"factor", InlineValue::scalar(10.0)}}, {"folded", DType::fp32, {2}});
    auto y = writer.addOperation("test_sum", {{"values", Operand::tuple({"x", folded})}}, {"y", DType::fp32, {2}});
    writer.addOutput(y);
    auto bundle = write(writer);
    // Earlier tests in the same process may have raised the counter, so it is cleared just before
    // the load being measured.
    scaleRuns = 0;
    auto model = ml::Model::load(bundle);
    // The single run belongs to "folded", whose inputs are a constant and an inline value. The sum
    // also reads x and cannot be computed at load.
    EXPECT_EQ(scaleRuns.load(), 1);
    for (int run = 0; run < 3; ++run) {
        auto result = model.prediction(inputs({{"x", array({1, 1}, {2})}}));
        // Folding gives {1, 2} * 10 = {10, 20}, and adding an x of {1, 1} gives {11, 21}.
        EXPECT_EQ(result.featureValue("y")->multiArrayPointer()->toFloatVector(), (std::vector<float>{11, 21}));
    }
    EXPECT_EQ(scaleRuns.load(), 1);
}

// A weight that only an operation folded at load reads (a cast, a transpose, a scaling) is
// replaced by the folded value: the loaded model frees the original, whose memory goes back
// to the buffer cache, instead of holding the weight twice.
TEST_F(MilProgramBundle, AWeightFoldedAtLoadReplacesItsOriginal) {
    // fp16 in the file, widened to 256 KB of fp32 at load: a block the buffer cache keeps.
    constexpr std::int64_t side = 256;
    ProgramWriter writer;
    writer.addInput("x", {side, side});
    std::vector<float> weights(static_cast<std::size_t>(side * side), 0.25f);
    auto w = writer.addConstant("w", weights, {side, side}, DType::fp16);
    // The factor turns 0.25 into 1, so with an input of ones each element of y is 1 + 1 = 2.
    auto folded = writer.addOperation("test_scale", {{"x", w}, {"factor", InlineValue::scalar(4.0)}}, {"folded", DType::fp32, {side, side}});
    auto y = writer.addOperation("test_sum", {{"values", Operand::tuple({"x", folded})}}, {"y", DType::fp32, {side, side}});
    writer.addOutput(y);
    auto bundle = write(writer, "Folded.mlmodelc");

    // The cache is shared by the process. Emptying it first means that blocks kept from earlier
    // tests cannot satisfy the check below.
    ml::mil::BufferCache::clear();
    auto model = ml::Model::load(bundle);
    // The weight takes 65536 * 4 = 262144 bytes as fp32, and the cache counts blocks by their
    // rounded size. The comparison is "at least" because loading may give back other blocks as
    // well. The model must still be alive here, or its own memory would count too.
    EXPECT_GE(ml::mil::BufferCache::keptBytes(), ml::mil::BufferCache::roundedSize(weights.size() * sizeof(float)))
        << "the original weight is still held";
    auto result = model.prediction(inputs({{"x", array(std::vector<float>(weights.size(), 1.0f), {side, side})}}));
    // Running the model afterwards shows that the folded value survived the release. ASSERT stops
    // at the first wrong element instead of reporting up to 65536 of them.
    for (float value : result.featureValue("y")->multiArrayPointer()->toFloatVector()) ASSERT_EQ(value, 2.0f);
    // Leaves no large blocks behind for tests that run later in the process.
    ml::mil::BufferCache::clear();
}

// Identical constants may share one record of the weight file: both names read it.
TEST_F(MilProgramBundle, ConstantsMayShareAWeightRecord) {
    ProgramWriter writer;
    writer.addInput("x", {12});
    std::vector<float> weights(12);
    for (int i = 0; i < 12; ++i) weights[i] = static_cast<float>(i) * 0.5f;
    auto first = writer.addConstant("first", weights, {12}, DType::fp16);
    // The writer would give a second constant its own record, so the statement is written by hand.
    // Its offset of 64 has to be where the writer put the record of "first"; type and shape must
    // match as well, because the same bytes are read under both names.
    writer.addStatementText(
        "tensor<fp16, [12]> second = const()[name = string(\"second\"), val = tensor<fp16, [12]>(BLOBFILE(path = "
        "string(\"@model_path/weights/weight.bin\"), offset = uint64(64)))];");
    auto y = writer.addOperation("test_sum", {{"values", Operand::tuple({"x", first, "second"})}}, {"y", DType::fp32, {12}});
    writer.addOutput(y);
    auto model = ml::Model::load(write(writer, "Shared.mlmodelc"));
    auto result = model.prediction(inputs({{"x", array(std::vector<float>(12, 1.0f), {12})}}));
    auto values = result.featureValue("y")->multiArrayPointer()->toFloatVector();
    // The weights are multiples of 0.5 up to 5.5 and exact in fp16, so no tolerance is needed. For
    // i = 11 the value is 1 + 5.5 + 5.5 = 12.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(values[i], 1.0f + 2.0f * weights[i]) << i;
}

TEST_F(MilProgramBundle, MetadataCompletesTheInterface) {
    ProgramWriter writer;
    writer.addInput("audio", {1, ml::mil::unknownDimension});
    writer.addInput("mel", {1, 80, 15}, DType::fp16);
    writer.addInput("bias", {1});
    // The bytes C3 97 are the UTF-8 multiplication sign. The space after them matters to C++,
    // because a hexadecimal escape takes in any hexadecimal digit that follows it directly.
    writer.setInputFlexibility("audio", "1 \xC3\x97 1...240000");
    writer.setInputFlexibility("mel", "1 \xC3\x97 80 \xC3\x97 15 | 1 \xC3\x97 80 \xC3\x97 30");
    writer.setInputOptional("bias");
    writer.setMetadata("com.example.version", "3");
    // Only audio is used by the program. The other two inputs exist for the interface checks and
    // play no part in the result.
    auto y = writer.addOperation("test_identity", {{"x", "audio"}}, {"y", DType::fp32, {1, ml::mil::unknownDimension}});
    writer.addOutput(y);
    auto model = ml::Model::load(write(writer));
    const auto& description = model.modelDescription();

    const auto& audio = *description.inputDescriptionsByName.at("audio").multiArrayConstraint;
    EXPECT_EQ(audio.shapeConstraint.type, ml::ShapeConstraintType::range);
    // A single number becomes a range with equal ends, so "1" reads as {1, 1}. Both ends belong to
    // the range: 240000 is its upper end and 240001 is refused.
    EXPECT_EQ(audio.shapeConstraint.sizeRangeForDimension, (std::vector<ml::SizeRange>{{1, 1}, {1, 240000}}));
    EXPECT_TRUE(audio.allows({1, 16000}));
    EXPECT_FALSE(audio.allows({1, 240001}));
    const auto& mel = *description.inputDescriptionsByName.at("mel").multiArrayConstraint;
    EXPECT_EQ(mel.dataType, ml::MultiArrayDataType::float16);
    EXPECT_EQ(mel.shapeConstraint.type, ml::ShapeConstraintType::enumerated);
    // The bar separates complete shapes, and a constraint of this kind lists the permitted shapes
    // instead of a range for each dimension.
    EXPECT_EQ(mel.shapeConstraint.enumeratedShapes, (std::vector<ml::Shape>{{1, 80, 15}, {1, 80, 30}}));
    EXPECT_TRUE(description.inputDescriptionsByName.at("bias").isOptional);
    EXPECT_EQ(description.metadata.at("com.example.version"), "3");

    // The existing input checks apply: a mel input of another element type or shape is refused.
    auto mel32 = array(std::vector<float>(80 * 15, 0.0f), {1, 80, 15});
    // Uses the second listed shape, not the 15 frames declared in the program, so the prediction
    // below also shows that an alternative shape is accepted.
    auto mel16 = ml::MultiArray({1, 80, 30}, ml::MultiArrayDataType::float16);
    auto audioArray = array({1, 2, 3}, {1, 3});
    try {
        model.prediction(inputs({{"audio", audioArray}, {"mel", mel32}}));
        ADD_FAILURE() << "an fp32 array for an fp16 input was accepted";
    } catch (const ModelError& error) {
        // The refused array has a permitted shape, so the element type is the one thing wrong with
        // it.
        EXPECT_EQ(error.code(), Code::inputTypeMismatch);
    }
    auto result = model.prediction(inputs({{"audio", audioArray}, {"mel", mel16}}));  // bias left out: optional
    EXPECT_EQ(result.featureValue("y")->multiArrayPointer()->toFloatVector(), (std::vector<float>{1, 2, 3}));
}

TEST_F(MilProgramBundle, StatesAreReadAndWrittenThroughModelState) {
    ProgramWriter writer;
    writer.addInput("x", {1, 4});
    writer.addState("total", {1, 4}, DType::fp16);
    writer.addOperation("read_state", {{"input", "total"}}, {"before", DType::fp16, {1, 4}});
    writer.addOperation("test_sum", {{"values", Operand::tuple({"before", "x"})}}, {"after", DType::fp16, {1, 4}});
    // write_state has no result, and the program still has to run it: its effect is on the state.
    // It comes after "after", which it reads.
    writer.addOperation("write_state", {{"data", "after"}, {"input", "total"}}, std::vector<ml::mil::ResultType>{});
    writer.addOutput("after");
    auto model = ml::Model::load(write(writer));
    ASSERT_TRUE(model.isStateful());
    EXPECT_EQ(model.modelDescription().stateDescriptionsByName.at("total").multiArrayConstraint->dataType,
              ml::MultiArrayDataType::float16);
    // A new state starts at zero. The last element shows it: after two predictions that each add
    // 3, it holds 6.
    auto state = model.makeState();
    auto x = array({0.1f, 1, 2, 3}, {1, 4});
    model.prediction(inputs({{"x", x}}), state);
    auto second = model.prediction(inputs({{"x", x}}), state);
    const float first = ml::mil::roundToHalf(0.1f);
    // Each prediction rounds to fp16 once. The first leaves 1638 / 16384 = 0.0999755859375; adding
    // 0.1 gives about 0.1999756, and fp16 steps are 1/8192 at that size, so the second gives 1638
    // / 8192 = 0.199951171875.
    EXPECT_EQ(second.featureValue("after")->multiArrayPointer()->value(0),
              static_cast<double>(ml::mil::roundToHalf(first + 0.1f)));
    // Reads the state object itself, where the line above read the prediction's output: the two
    // agree only if write_state stored the new total.
    EXPECT_EQ(state.multiArray("total")->toFloatVector()[3], 6.0f);
    EXPECT_THROW(model.prediction(inputs({{"x", x}})), ModelError);  // a stateful model needs its state
}

// Several threads share one loaded model without a lock, each making its own inputs and results.
TEST_F(MilProgramBundle, PredictionsRunFromSeveralThreads) {
    ProgramWriter writer;
    writer.addInput("x", {64});
    std::vector<float> weights(64, 0.25f);
    auto w = writer.addConstant("w", weights, {64});
    auto a = writer.addOperation("test_scale", {{"x", "x"}, {"bias", w}}, {"a", DType::fp32, {64}});
    auto b = writer.addOperation("test_scale", {{"x", a}, {"factor", InlineValue::scalar(0.5)}}, {"b", DType::fp32, {64}});
    writer.addOutput(b);
    auto model = ml::Model::load(write(writer));
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the threads run. The rest is
        // captured by reference and must outlive them.
        threads.emplace_back([&, t] {
            for (int run = 0; run < 50; ++run) {
                // The value differs for each thread and run, so an intermediate result that leaked
                // from one prediction into another would give a wrong number.
                const float value = static_cast<float>(t * 100 + run);
                auto result = model.prediction(inputs({{"x", array(std::vector<float>(64, value), {64})}}));
                // Repeats the two operations in order; "a" has no factor and takes the default of
                // 2. For the largest value, 349, this is (698 + 0.25) * 0.5 = 349.125, exact in
                // fp32, so the comparison can be exact.
                const float expected = (value * 2.0f + 0.25f) * 0.5f;
                for (float got : result.featureValue("b")->multiArrayPointer()->toFloatVector()) {
                    if (got != expected) ++wrong;
                }
            }
        });
    }
    // Joining comes before the counter is read and before the locals that the threads use go out
    // of scope.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(MilProgramBundle, LoadingNamesEveryMissingOperation) {
    ProgramWriter writer;
    writer.addInput("x", {2});
    // fancy_new_op is used twice so that the test can tell a list of distinct operations from a
    // list of uses.
    auto a = writer.addOperation("fancy_new_op", {{"x", "x"}}, {"a", DType::fp32, {2}});
    auto b = writer.addOperation("another_missing_op", {{"x", a}}, {"b", DType::fp32, {2}});
    auto c = writer.addOperation("fancy_new_op", {{"x", b}}, {"c", DType::fp32, {2}});
    writer.addOutput(c);

    // From metadata.json's histogram, before the program is parsed.
    writer.addHistogramEntry("Ios17.layerNormFancy", 3);
    auto message = loadError(write(writer, "Histogram.mlmodelc"), Code::unsupportedModel);
    // The histogram's "Ios17.layerNormFancy" is reported without its prefix and in the program's
    // spelling, layer_norm_fancy. The names come sorted, and the total of 3 counts distinct names:
    // neither the second use of fancy_new_op nor the entry's count of 3 adds to it.
    EXPECT_NE(message.find("uses 3 operations this runtime does not implement (listed by metadata.json): "
                           "another_missing_op, fancy_new_op, layer_norm_fancy"),
              std::string::npos)
        << message;

    // Without a histogram, from the program itself.
    writer.setWritesHistogram(false);
    message = loadError(write(writer, "Plain.mlmodelc"), Code::unsupportedModel);
    // layer_norm_fancy existed only in the histogram, so it disappears once the names are taken
    // from the program.
    EXPECT_NE(message.find("(found in model.mil): another_missing_op, fancy_new_op"), std::string::npos) << message;
}

TEST_F(MilProgramBundle, LoadingLogsOpsetAndOperationCount) {
    auto sink = std::make_shared<oslog::CapturingSink>();
    // The sink is global. It is set before loading and removed right after it, before the records
    // are examined, so later tests do not log into this one.
    oslog::setSink(sink);
    ProgramWriter writer;
    writer.addInput("x", {2});
    auto w = writer.addConstant("w", {1, 2}, {2});
    writer.addOutput(writer.addOperation("test_scale", {{"x", "x"}, {"bias", w}}, {"y", DType::fp32, {2}}));
    ml::Model::load(write(writer, "Logged.mlmodelc"));
    oslog::setSink(nullptr);
    bool found = false;
    for (const auto& record : sink->records()) {
        // The constant w and test_scale make two operations, of which only test_scale runs per
        // prediction. "Logged" is the folder's name without its extension. The whole text is
        // compared, so a change of wording in the loader must be made here too.
        if (record.message == "Loaded ML Program \"Logged\": opset ios18, 2 operations (1 per prediction)") found = true;
    }
    EXPECT_TRUE(found);
}

// Broken programs fail to load (or to run) with a ModelError that says what and where.
TEST_F(MilProgramBundle, MalformedProgramsAreClearErrors) {
    // The body is placed between a fixed head and tail, so a case states only its statements, the
    // expected error code and a part of the message.
    struct Case {
        const char* name;
        std::string body;  // statements of main(tensor<fp32, [2]> x), returning y
        Code code;
        std::string expected;
    };
    const std::string blob = "BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(64))";
    const Case cases[] = {
        {"unknown variable", "tensor<fp32, [2]> y = test_identity(x = nowhere)[name = string(\"y\")];", Code::invalidBundle,
         "model.mil:4:41: unknown variable \"nowhere\" (input of \"test_identity\")"},
        {"used before defined",
         "tensor<fp32, [2]> y = test_identity(x = later)[name = string(\"y\")];\n"
         "tensor<fp32, [2]> later = test_identity(x = x)[name = string(\"later\")];",
         Code::invalidBundle, "\"later\" is used by \"test_identity\" before it is defined"},
        {"defined twice",
         "tensor<fp32, [2]> y = test_identity(x = x)[name = string(\"a\")];\n"
         "tensor<fp32, [2]> y = test_identity(x = x)[name = string(\"b\")];",
         Code::invalidBundle, "\"y\" is defined twice"},
        {"result never defined", "tensor<fp32, [2]> z = test_identity(x = x)[name = string(\"z\")];", Code::invalidBundle,
         "returns \"y\", which it never defines"},
        {"const type disagrees", "tensor<fp32, [3]> y = const()[name = string(\"y\"), val = tensor<fp32, [2]>([1, 2])];",
         Code::invalidBundle, "declares tensor<fp32, [3]> but its value is tensor<fp32, [2]>"},
        {"missing weight file", "tensor<fp32, [20]> y = const()[name = string(\"y\"), val = tensor<fp32, [20]>(" + blob + ")];",
         Code::invalidBundle, "weight.bin cannot be opened"},
        {"weight path leaves the bundle",
         "tensor<fp32, [20]> y = const()[name = string(\"y\"), val = tensor<fp32, [20]>(BLOBFILE(path = "
         "string(\"@model_path/../../secret.bin\"), offset = uint64(64)))];",
         Code::invalidBundle, "points outside the bundle"},
        {"constant op fails at load",
         "tensor<fp32, [2]> c = const()[name = string(\"c\"), val = tensor<fp32, [2]>([1, 2])];\n"
         "tensor<fp32, [2]> y = test_fail(x = c)[name = string(\"y\")];",
         Code::invalidBundle, "operation \"test_fail\" (result \"y\") failed at load: test_fail: refuses to run"},
        {"state too large", "", Code::invalidBundle, "is too large to hold"},
    };
    for (const auto& c : cases) {
        std::string params = "tensor<fp32, [2]> x";
        if (std::string(c.name) == "state too large") {
            // Each dimension is 2^32, so the element count is 2^64, one more than 64 bits can
            // hold. The size must be refused before memory is requested.
            params += ", state<tensor<fp16, [4294967296, 4294967296]>> s";
        }
        // The oversized state is the whole point of its case. That program has no statements and
        // returns x, so no undefined result can be reported in its place.
        std::string text = "program(1.3)\n{\n    func main<ios18>(" + params + ") {\n" + c.body +
                           "\n    } -> (" + (std::string(c.name) == "state too large" ? "x" : "y") + ");\n}\n";
        auto bundle = scratch.path() / (std::string(c.name) + ".mlmodelc");
        scratch.write(std::string(c.name) + ".mlmodelc/model.mil", text);
        // The bundle is put together by hand because ProgramWriter is not used for broken text. No
        // weights folder is written, which is what the case with the missing weight file relies
        // on.
        scratch.write(std::string(c.name) + ".mlmodelc/coremldata.bin", "marker");
        auto message = loadError(bundle, c.code);
        EXPECT_NE(message.find(c.expected), std::string::npos) << c.name << ": " << message;
    }
}

TEST_F(MilProgramBundle, ResultsAreCheckedWhileRunning) {
    ProgramWriter writer;
    writer.addInput("x", {2, 2});
    // The operation reads x, so it cannot be folded and the model loads. The wrong shape exists
    // only once a prediction runs.
    auto broken = writer.addOperation("test_identity", {{"x", "x"}, {"break_shape", InlineValue::boolean(true)}},
                                      {"broken", DType::fp32, {2, 2}});
    writer.addOutput(broken);
    auto model = ml::Model::load(write(writer, "Broken.mlmodelc"));
    try {
        model.prediction(inputs({{"x", array({1, 2, 3, 4}, {2, 2})}}));
        ADD_FAILURE() << "a result of the wrong shape was accepted";
    } catch (const ModelError& error) {
        // An error while running has its own code, apart from the invalidBundle that the same kind
        // of failure gives at load.
        EXPECT_EQ(error.code(), Code::programFailed);
        EXPECT_NE(std::string(error.what()).find("operation \"test_identity\" (result \"broken\") produced shape [4] for "
                                                 "result 0 declared tensor<fp32, [2, 2]>"),
                  std::string::npos)
            << error.what();
    }

    // The first model covers a result the executor rejects; this one covers an operation that
    // reports the failure itself. Both errors must name the operation and its result.
    ProgramWriter failing;
    failing.addInput("x", {2});
    failing.addOutput(failing.addOperation("test_fail", {{"x", "x"}}, {"y", DType::fp32, {2}}));
    auto failingModel = ml::Model::load(write(failing, "Failing.mlmodelc"));
    try {
        failingModel.prediction(inputs({{"x", array({1, 2}, {2})}}));
        ADD_FAILURE() << "no error";
    } catch (const ModelError& error) {
        EXPECT_EQ(error.code(), Code::programFailed);
        // The position refers to the text ProgramWriter printed, so a change to its line layout or
        // indentation changes this expectation.
        EXPECT_NE(std::string(error.what()).find("model.mil:5:13: operation \"test_fail\" (result \"y\") failed: test_fail: refuses to run"),
                  std::string::npos)
            << error.what();
    }
}

TEST_F(MilProgramBundle, BundleKindIsToldByWhatTheFolderHolds) {
    // An older network bundle: another kind, which fetching again cannot fix.
    scratch.write("Old.mlmodelc/coremldata.bin", "marker");
    scratch.write("Old.mlmodelc/model.espresso.net", "{}");
    scratch.write("Old.mlmodelc/model.espresso.weights", "");
    auto message = loadError(scratch.path() / "Old.mlmodelc", Code::unsupportedModel);
    // The message lists what the folder holds, in name order. This is what tells a complete bundle
    // of another kind from an incomplete download.
    EXPECT_NE(message.find("bundle holds neither model.mil nor model.json (it holds coremldata.bin, model.espresso.net, "
                           "model.espresso.weights); this runtime runs ML Program bundles only"),
              std::string::npos)
        << message;
    // An incomplete bundle: files are missing.
    scratch.write("Empty.mlmodelc/coremldata.bin", "marker");
    // coremldata.bin alone does not make a bundle of a known kind, so the folder counts as damaged
    // and the code is invalidBundle, not unsupportedModel.
    message = loadError(scratch.path() / "Empty.mlmodelc", Code::invalidBundle);
    EXPECT_NE(message.find("(it holds coremldata.bin)"), std::string::npos) << message;
}

// Deeply nested JSON used to overflow the stack when the loader copied or printed it; now it is
// refused while parsing, and a state whose element count overflows is refused at load.
// Every text file of a bundle is refused unread past its bound: a hub's damaged file of
// gigabytes, or a device in its place, must not take the memory before anything is checked.
TEST_F(MilProgramBundle, BundleTextFilesPastTheirBoundAreRefusedUnread) {
    // A valid program, so that in the metadata.json cases the oversized file is the only thing
    // wrong with the bundle.
    const std::string program = "program(1.3) { func main<ios18>(tensor<fp32, [1]> x) { } -> (x); }";
    const struct {
        const char* file;
        std::string expected;
    } cases[] = {
        {"model.mil", "model.mil cannot be read or holds more than"},
        {"metadata.json", "metadata.json cannot be read or holds more than"},
    };
    for (const auto& c : cases) {
        for (const auto kind : testsupport::oversizedFiles) {
            // The folder's name combines the file and the kind, so no case finds files left by
            // another.
            const std::string folder = std::string(c.file) + "-" + std::to_string(static_cast<int>(kind)) + ".mlmodelc";
            scratch.write(folder + "/coremldata.bin", "marker");
            // Written for both cases; when model.mil is the file under test, the oversized one
            // then takes its place at the same path.
            scratch.write(folder + "/model.mil", program);
            // The bound is taken from the loader's own constant, so the test follows it if it
            // changes. The returned text describes the kind of file and names the case in a
            // failure.
            const auto trace = testsupport::writeOversizedFile(scratch.path() / folder / c.file, ml::largestBundleText, kind);
            SCOPED_TRACE(std::string(c.file) + ", " + trace);
            const auto message = loadError(scratch.path() / folder, Code::invalidBundle);
            EXPECT_NE(message.find(c.expected), std::string::npos) << message;
        }
    }
}

TEST_F(MilProgramBundle, HostileBundleJsonIsRefusedCleanly) {
    // Registers a program under the name the model.json texts use, so an unknown program cannot be
    // the reason they are refused. It is never meant to run.
    testsupport::ScopedProgram program("test.none", [](ml::PredictionContext&) {});
    const int depth = 50000;
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    struct Case {
        const char* name;
        std::string file;
        std::string text;
        std::string expected;
    };
    // The two state cases overflow at different points. 2^32 * 2^32 * 2 elements is already more
    // than 64 bits can count. 3037000499 squared is 9223372030926249001, which just fits a signed
    // 64-bit count, and only the multiplication by 4 bytes per fp32 element goes past it. A check
    // on the element count alone would let the second one through.
    const Case cases[] = {
        {"deep parameters", "model.json", "{\"program\": \"test.none\", \"parameters\": {\"a\": " + deep + "}}",
         "model.json nests deeper than 256 levels"},
        {"deep description metadata", "model.json",
         "{\"program\": \"test.none\", \"description\": {\"metadata\": {\"k\": " + deep + "}}}", "nests deeper than 256 levels"},
        {"overflowing state", "model.json",
         "{\"program\": \"test.none\", \"description\": {\"inputs\": [], \"outputs\": [], \"states\": [{\"name\": \"kv\", "
         "\"dataType\": \"float16\", \"shape\": [4294967296, 4294967296, 2]}]}}",
         "gives feature \"kv\" the shape [4294967296, 4294967296, 2], too large to hold"},
        {"state bytes overflow", "model.json",
         "{\"program\": \"test.none\", \"description\": {\"states\": [{\"name\": \"kv\", \"dataType\": \"float32\", "
         "\"shape\": [3037000499, 3037000499]}]}}",
         "too large to hold"},
        {"deep metadata.json", "metadata.json", deep, "metadata.json nests deeper than 256 levels"},
    };
    for (const auto& c : cases) {
        const std::string folder = std::string(c.name) + ".mlmodelc/";
        scratch.write(folder + "coremldata.bin", "marker");
        scratch.write(folder + c.file, c.text);
        // The model.json cases are complete with that one file, but metadata.json only accompanies
        // a program, so this case needs a valid model.mil beside it.
        if (c.file == "metadata.json") {
            scratch.write(folder + "model.mil", "program(1.3) { func main<ios18>(tensor<fp32, [1]> x) { } -> (x); }");
        }
        auto message = loadError(scratch.path() / (std::string(c.name) + ".mlmodelc"), Code::invalidBundle);
        EXPECT_NE(message.find(c.expected), std::string::npos) << c.name << ": " << message;
    }
}

}  // namespace
