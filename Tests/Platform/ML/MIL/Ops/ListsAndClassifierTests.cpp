// Lists and classifiers beyond single operations: a list built and read inside a while_loop of
// a real bundle, lists refused where no operation can take them, the refusals of the list
// operations and of classify, and a classifier bundle's label and probabilities as its users
// get them from ml::Model.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "OpsFixture.hpp"
#include "ModelFeatures.hpp"
#include "Platform/ML/DictionaryFeatureProvider.hpp"
#include "Platform/ML/MIL/ProgramWriter.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelError.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace ml::mil::testing {
namespace {

// Writes small programs as statement text, loads them as models and checks their predictions, or
// runs single operations on list tensors built directly. Failures are expected at two stages:
// misuse visible in the program makes Model::load throw invalidBundle, while bad indices that
// arrive as inputs make the prediction throw programFailed. For the single operations, listOf
// builds the list values, with an empty Tensor marking an element not yet written, and listType
// declares the matching result types. The classifier test follows the same path from text to
// prediction and also reads the output types the loaded model describes.
MultiArray intArray(int value) {
    MultiArray out({1}, MultiArrayDataType::int32);
    out.setValue(0, value);
    return out;
}

// A list whose element k is x * (2^(k+1) - 1): element 0 is written before the loop, and each
// pass reads the element before it, doubles it, adds x and writes it at the end, growing the
// list, until it holds n elements. The list is carried from pass to pass as a loop variable and
// read back whole with list_gather.
ProgramWriter doublingListProgram() {
    // The loop counter equals the list's length at the start of each pass. It starts at 1 because
    // element 0 is written beforehand, and the body raises it by one together with the append. An
    // n of 1 or less therefore skips the body and still gives one element.
    ProgramWriter w(Dialect::v1_3);
    w.addInput("x", {2});
    w.addInput("n", {1}, DType::int32);
    // The list starts with length 0 and may grow, so its type carries ? in place of a length.
    w.addStatementText(R"(list<tensor<fp32, [2]>, ?> empty = make_list(dtype = string("fp32"), dynamic_length = bool(true), elem_shape = (int32(2)), init_length = int32(0))[name = string("empty")];)");
    // Index 0 equals the current length, so this write appends. It gives the first pass an element
    // to read; the body would otherwise look for element 0 in an empty list.
    w.addStatementText(R"(list<tensor<fp32, [2]>, ?> first = list_write(index = int32(0), ls = empty, value = x)[name = string("first")];)");
    w.addStatementText(R"(tensor<int32, []> one = const()[name = string("one"), val = int32(1)];)");
    // The loop variables, the parameters of both blocks, the body's results and the results of the
    // loop match by position: counter first, list second. Both blocks also use outer names
    // directly, n in the condition and x in the body. The condition compares the length with n, so
    // the body runs n - 1 times for n of at least 1.
    w.addStatementText(R"(tensor<int32, []> count, list<tensor<fp32, [2]>, ?> filled = while_loop(loop_vars = (one, first))[name = string("loop")] {
        grow_cond(tensor<int32, []> i_c, list<tensor<fp32, [2]>, ?> ls_c) {
            tensor<int32, []> length = list_length(ls = ls_c)[name = string("length")];
            tensor<bool, [1]> going = less(x = length, y = n)[name = string("going")];
        } -> (going);
        grow_body(tensor<int32, []> i_b, list<tensor<fp32, [2]>, ?> ls_b) {
            tensor<int32, []> before = sub(x = i_b, y = int32(1))[name = string("before")];
            tensor<fp32, [2]> previous = list_read(index = before, ls = ls_b)[name = string("previous")];
            tensor<fp32, [2]> doubled = mul(x = previous, y = fp32(2))[name = string("doubled")];
            tensor<fp32, [2]> next = add(x = doubled, y = x)[name = string("next")];
            list<tensor<fp32, [2]>, ?> grown = list_write(index = i_b, ls = ls_b, value = next)[name = string("grown")];
            tensor<int32, []> i_next = add(x = i_b, y = int32(1))[name = string("i_next")];
        } -> (i_next, grown);
    };)");
    w.addStatementText(R"(tensor<int32, []> total = list_length(ls = filled)[name = string("total")];)");
    // Produces 0 to total - 1, one index per element, so the gather below reads the whole list in
    // order.
    w.addStatementText(R"(tensor<int32, [?]> every = range_1d(end = total, start = int32(0), step = int32(1))[name = string("every")];)");
    // The row count is known only once the loop has run, hence the open first dimension.
    w.addStatementText(R"(tensor<fp32, [?, 2]> elements = list_gather(indices = every, ls = filled)[name = string("elements")];)");
    w.addOutput("count");
    w.addOutput("elements");
    return w;
}

TEST(MilLists, AListGrownAndReadInsideAWhileLoopComesBackWhole) {
    testsupport::ScratchFolder scratch;
    const Model model = Model::load(doublingListProgram().writeBundle(scratch / "Lists.mlmodelc"));
    const std::vector<float> x = {0.5f, -1.25f};
    // The sizes cover a loop whose body is skipped, one with a single pass and one with four
    // passes.
    for (int n : {1, 2, 5}) {
        SCOPED_TRACE("n = " + std::to_string(n));
        const auto result = model.prediction(DictionaryFeatureProvider{
            {"x", FeatureValue::makeMultiArray(floatArray(x, {2}))}, {"n", FeatureValue::makeMultiArray(intArray(n))}});
        std::vector<float> expected;
        for (int k = 0; k < n; ++k) {
            // Doubling and adding x turns a factor f into 2f + 1, which gives 1, 3, 7, 15, 31. For
            // k = 2 the formula yields 8 - 1 = 7.
            const float factor = static_cast<float>((1 << (k + 1)) - 1);
            expected.push_back(x[0] * factor);
            expected.push_back(x[1] * factor);
        }
        // The loop's first result is the counter, which ends equal to the list's length and so to
        // n.
        EXPECT_EQ(valuesOf(result, "count"), std::vector<float>{static_cast<float>(n)});
        EXPECT_EQ(result.find("elements")->multiArrayValue()->shape(), (Shape{n, 2}));
        // Exact equality holds because 0.5 and -1.25 times these small factors are represented
        // exactly in fp32.
        EXPECT_EQ(valuesOf(result, "elements"), expected);
    }
}

// A fixed-length list of three: element k written, element j read. Writing past the end and
// reading an element nobody wrote fail the prediction naming the operation and the reason.
TEST(MilLists, OutOfRangeAndUnwrittenElementsFailThePrediction) {
    // The indices k and j are model inputs, so nothing about them can be judged at load and the
    // errors have to appear at prediction.
    ProgramWriter w(Dialect::v1_0);
    w.addInput("x", {2});
    w.addInput("k", {1}, DType::int32);
    w.addInput("j", {1}, DType::int32);
    // With dynamic_length false, the three slots exist from the start but hold nothing. An index
    // can therefore be within range and still unreadable.
    w.addStatementText(R"(list<tensor<fp32, [2]>, 3> ls = make_list(dtype = tensor<string, []>("fp32"), dynamic_length = tensor<bool, []>(false), elem_shape = (tensor<int32, []>(2)), init_length = tensor<int32, []>(3))[name = tensor<string, []>("ls")];)");
    // The write yields a new list value. The read below must name written, not ls, to see the
    // element.
    w.addStatementText(R"(list<tensor<fp32, [2]>, 3> written = list_write(index = k, ls = ls, value = x)[name = tensor<string, []>("written")];)");
    w.addStatementText(R"(tensor<fp32, [2]> y = list_read(index = j, ls = written)[name = tensor<string, []>("y")];)");
    w.addOutput("y");
    testsupport::ScratchFolder scratch;
    const Model model = Model::load(w.writeBundle(scratch / "Fixed.mlmodelc"));
    // Each prediction runs make_list again, so an element written by one call is not there in the
    // next.
    auto predict = [&](int k, int j) {
        return model.prediction(DictionaryFeatureProvider{{"x", FeatureValue::makeMultiArray(floatArray({3, 4}, {2}))},
                                                          {"k", FeatureValue::makeMultiArray(intArray(k))},
                                                          {"j", FeatureValue::makeMultiArray(intArray(j))}});
    };
    // A valid pair comes first, at the last slot of the list. It shows that the program itself
    // works before the refusals are tried.
    EXPECT_EQ(valuesOf(predict(2, 2), "y"), (std::vector<float>{3, 4}));
    // The write runs before the read whose list it supplies, so with k = 3 the message comes from
    // list_write although j = 0 would be in range. With k = 0 the write succeeds and the read
    // fails, either on an empty slot (j = 1) or beyond the length (j = 5).
    const struct {
        int k, j;
        const char* fragment;
    } refusals[] = {
        {0, 1, "list_read: element 1 of the list was never written"},
        {3, 0, "list_write: index 3 is outside the list of fixed length 3"},
        {0, 5, "list_read: index 5 is outside the list of length 3"},
        {-1, 0, "list_write: index -1 is negative"},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.fragment);
        try {
            predict(refusal.k, refusal.j);
            // Reached when the prediction did not throw. The failure is recorded and the loop
            // moves on to the next pair.
            ADD_FAILURE() << "no error";
        } catch (const ModelError& error) {
            // The code tells a failure while running from a bundle rejected at load, which the
            // next test expects as invalidBundle.
            EXPECT_EQ(error.code(), ModelError::Code::programFailed);
            EXPECT_NE(std::string(error.what()).find(refusal.fragment), std::string::npos) << error.what();
        }
    }
}

// Programs no run could ever complete fail at load, naming the statement.
TEST(MilLists, ProgramsMisusingListsFailAtLoad) {
    // Shared opening statement: a list of [2] elements with one slot, so index 0 in the cases
    // below is within range and cannot be the reason for the refusal.
    const std::string makeList =
        R"(list<tensor<fp32, [2]>, ?> ls = make_list(dtype = string("fp32"), elem_shape = (int32(2)), init_length = int32(1))[name = string("ls")];)";
    // Two cases write a wrong shape but fail by different routes. The constant z has a known
    // value, so list_write itself fails at load and the message carries its own words. The tiled
    // z, of length 2 * 2 = 4, depends on x, so only the declared types can be compared, and the
    // message quotes those.
    const struct {
        const char* label;
        std::vector<std::string> statements;
        const char* output;
        const char* fragment;
    } cases[] = {
        {"a list as an operand of add", {makeList, R"(tensor<fp32, [2]> y = add(x = ls, y = x)[name = string("y")];)"}, "y",
         "operation \"add\" (result \"y\") takes a list as input \"x\", which it cannot read"},
        {"a list as a model output", {makeList}, "ls", "output \"ls\" is a list, which a model output cannot be"},
        {"an element of another shape",
         {makeList, R"(tensor<fp32, [3]> z = const()[name = string("z"), val = tensor<fp32, [3]>([1, 2, 3])];)",
          R"(list<tensor<fp32, [2]>, ?> w = list_write(index = int32(0), ls = ls, value = z)[name = string("w")];)",
          R"(tensor<fp32, [2]> y = list_read(index = int32(0), ls = w)[name = string("y")];)"},
         "y", "\"list_write\" (result \"w\") failed at load: list_write: element shape [3] does not match the list's element shape [2]"},
        {"an element of another shape computed at run time",
         {makeList, R"(tensor<fp32, [4]> z = tile(reps = tensor<int32, [1]>([2]), x = x)[name = string("z")];)",
          R"(list<tensor<fp32, [2]>, ?> w = list_write(index = int32(0), ls = ls, value = z)[name = string("w")];)",
          R"(tensor<fp32, [2]> y = list_read(index = int32(0), ls = w)[name = string("y")];)"},
         "y", "value tensor<fp32, [4]> does not match the list's elements tensor<fp32, [2]>"},
        {"a read declared with another element type",
         {makeList, R"(list<tensor<fp32, [2]>, ?> w = list_write(index = int32(0), ls = ls, value = x)[name = string("w")];)",
          R"(tensor<int32, [2]> y = list_read(index = int32(0), ls = w)[name = string("y")];)"},
         "y", "declares result 0 as tensor<int32, [2]> but computes tensor<fp32, [2]>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ProgramWriter w(Dialect::v1_3);
        w.addInput("x", {2});
        // The statements go in as listed, so each name is defined before a later statement uses
        // it.
        for (const auto& statement : c.statements) w.addStatementText(statement);
        w.addOutput(c.output);
        testsupport::ScratchFolder scratch;
        try {
            // The model is discarded: loading alone must throw, before any prediction is made.
            Model::load(w.writeBundle(scratch / "Bad.mlmodelc"));
            ADD_FAILURE() << "loaded";
        } catch (const ModelError& error) {
            EXPECT_EQ(error.code(), ModelError::Code::invalidBundle);
            EXPECT_NE(std::string(error.what()).find(c.fragment), std::string::npos) << error.what();
        }
    }
}

// Builds a list value directly, without running make_list, so tests can set up states such as
// unwritten slots or elements of mixed types.
Tensor listOf(std::vector<Tensor> elements, Shape elementShape, bool dynamicLength = true) {
    ListValue list;
    // The type comes from the first element alone, and an empty list or an unwritten first slot
    // counts as fp32. Later elements are not compared with it, which lets the classify test below
    // build a list holding a string and an integer. This has to run before elements is moved from.
    list.elementType = elements.empty() || !elements[0] ? DType::fp32 : elements[0].dtype();
    list.elementShape = std::move(elementShape);
    list.dynamicLength = dynamicLength;
    list.elements = std::move(elements);
    return Tensor::list(std::move(list));
}

// The shape is that of one element, not the length of the list; ValueForm::list is what sets the
// type apart from a plain tensor of that shape.
TensorType listType(Shape elementShape, DType dtype = DType::fp32) {
    TensorType type{dtype, std::move(elementShape), ValueForm::list};
    return type;
}

Tensor floats(std::vector<float> values, Shape shape) { return Tensor::fromFloats(std::move(values), std::move(shape)); }

// List values may be shared between holders, so list_write has to deliver its change in the result
// and leave its input alone.
TEST(MilLists, WritingAListOthersHoldLeavesTheirListAsItWas) {
    // Slot 1 is unwritten, which makes a write to it easy to see: the slot turns from empty to
    // filled.
    const Tensor original = listOf({floats({1, 2}, {2}), Tensor()}, {2});
    const Tensor held = original;  // a second holder: the write must not be seen through it
    auto results = OperationCall{"list_write"}
                       .input("ls", original)
                       .input("index", Tensor::scalar(1))
                       .input("value", floats({3, 4}, {2}))
                       .output(listType({2}))
                       .run();
    // Stops here if the result count is wrong, as the checks below index results[0].
    ASSERT_EQ(results.size(), 1u);
    // The length stays 2 because index 1 already existed; the write fills a slot and does not
    // append.
    EXPECT_EQ(results[0].listValue().elements.size(), 2u);
    EXPECT_TRUE(results[0].listValue().elements[1]);
    EXPECT_FALSE(held.listValue().elements[1]) << "the input list was written";
}

// A list whose element shape was left open takes its shape from the first element written;
// later elements must have it.
TEST(MilLists, TheFirstElementWrittenFixesAnOpenElementShape) {
    // A string in elem_shape leaves that dimension open, so "batch" becomes unknownDimension while
    // 3 stays as given.
    auto open = OperationCall{"make_list"}
                    .tupleInput("elem_shape", {Tensor::scalar(std::string("batch")), Tensor::scalar(3)})
                    .input("init_length", Tensor::scalar(2))
                    .output(listType({unknownDimension, 3}))
                    .run();
    // ASSERT is used because the writes below mean nothing unless the shape really starts out
    // open.
    ASSERT_EQ(open[0].listValue().elementShape, (Shape{unknownDimension, 3}));
    // The [2, 3] element agrees with [?, 3] and settles the open dimension as 2. The declared
    // result type stays open; the settled shape lives in the list value.
    auto written = OperationCall{"list_write"}
                       .input("ls", open[0])
                       .input("index", Tensor::scalar(0))
                       .input("value", Tensor(DType::fp32, {2, 3}))
                       .output(listType({unknownDimension, 3}))
                       .run();
    EXPECT_EQ(written[0].listValue().elementShape, (Shape{2, 3}));
    // [4, 3] would still agree with the declared type [?, 3]. It is refused because the list
    // passed in already carries [2, 3] from its first write.
    expectEachRefused({{OperationCall{"list_write"}
                            .input("ls", written[0])
                            .input("index", Tensor::scalar(1))
                            .input("value", Tensor(DType::fp32, {4, 3}))
                            .output(listType({unknownDimension, 3})),
                        "element shape [4, 3] does not match the list's element shape [2, 3]"}});
}

// Each entry has one thing wrong and is otherwise consistent, so the message has a single possible
// cause. The list_write value has the right shape but holds integers, and the integer
// probabilities come with the right number of classes.
TEST(MilLists, BadOperandsOfListOperationsAndClassifyFailNamingTheProblem) {
    // Both slots are written and the length is 2, so gathering index 2 tests the first position
    // past the end.
    const Tensor two = listOf({floats({1, 2}, {2}), floats({3, 4}, {2})}, {2});
    // The classes are scalar strings, hence the empty element shape. Two of them fit the entry
    // with integer probabilities and fall one short in the entry with three.
    const Tensor names = listOf({Tensor::scalar(std::string("a")), Tensor::scalar(std::string("b"))}, {});
    expectEachRefused({
        {OperationCall{"make_list"}.input("dtype", Tensor::scalar(std::string("string"))).output(listType({})),
         "dtype must be \"fp32\", \"fp16\", \"int32\" or \"bool\", not \"string\""},
        {OperationCall{"make_list"}.input("init_length", Tensor::scalar(-1)).output(listType({})),
         "init_length must not be negative, got -1"},
        {OperationCall{"list_length"}.input("ls", floats({1}, {1})).output(DType::int32, {}), "ls must be a list"},
        {OperationCall{"list_write"}
             .input("ls", two)
             .input("index", Tensor::scalar(0))
             .input("value", Tensor::fromInts({1, 2}, {2}))
             .output(listType({2})),
         "a list of fp32 elements cannot hold tensor<int32, [2]>"},
        {OperationCall{"list_scatter"}
             .input("ls", two)
             .input("indices", Tensor::fromInts({0, 1}, {2}))
             .input("value", Tensor(DType::fp32, {3, 2}))
             .output(listType({2})),
         "must hold one element per index (2)"},
        {OperationCall{"list_gather"}.input("ls", two).input("indices", Tensor::fromInts({0, 2}, {2})).output(DType::fp32, {2, 2}),
         "index 2 is outside the list of length 2"},
        {OperationCall{"classify"}
             .input("probabilities", floats({0.5f, 0.25f, 0.25f}, {1, 3}))
             .input("classes", names)
             .output(DType::string, {})
             .output(TensorType{DType::fp32, {}, ValueForm::dictionary}),
         "2 classes for 3 probabilities: there must be one per class"},
        {OperationCall{"classify"}
             .input("probabilities", floats({0.5f, 0.5f}, {2}))
             .input("classes", listOf({Tensor::scalar(std::string("a")), Tensor::scalar(1)}, {}))
             .output(DType::string, {})
             .output(TensorType{DType::fp32, {}, ValueForm::dictionary}),
         "classes must all be strings or all integers"},
        {OperationCall{"classify"}
             .input("probabilities", Tensor::fromInts({1, 0}, {2}))
             .input("classes", names)
             .output(DType::string, {})
             .output(TensorType{DType::fp32, {}, ValueForm::dictionary}),
         "probabilities must be a float tensor"},
    });
}

// A classifier bundle as the converters write one: softmax probabilities, the classes as a list
// constant, and classify's two results as the model's outputs.
TEST(MilClassifier, ABundleGivesItsLabelAndTheProbabilityOfEachClass) {
    // The same classifier in two spellings, differing in dialect, in the type of the labels and in
    // whether the classes are written inline or named as a constant. integerLabels selects which
    // accessors and types the checks below use.
    const struct {
        const char* label;
        Dialect dialect;
        std::string statement;
        bool integerLabels;
    } bundles[] = {
        {"string classes inline, older dialect", Dialect::v1_0,
         R"(tensor<string, []> classLabel, dict<tensor<string, []>, tensor<fp32, []>> classLabel_probs = classify(classes = list<tensor<string, []>, 3>(["speech", "music", "noise"]), probabilities = p)[name = tensor<string, []>("classify")];)",
         false},
        {"integer classes from a constant", Dialect::v1_3,
         R"(list<int64, 3> classes = const()[name = string("classes"), val = list<int64, 3>([10, 20, 30])];
            int64 classLabel, dict<int64, fp32> classLabel_probs = classify(classes = classes, probabilities = p)[name = string("classify")];)",
         true},
    };
    // The largest logit is the second, so the expected label is the second class: "music" or 20.
    const std::vector<float> logits = {0.25f, 1.5f, -0.5f};
    double sum = 0;
    // The softmax denominator, worked out in double: about 1.284 + 4.482 + 0.607 = 6.372. The
    // expected probabilities are then about 0.201, 0.703 and 0.095.
    for (float v : logits) sum += std::exp(double(v));
    for (const auto& bundle : bundles) {
        SCOPED_TRACE(bundle.label);
        ProgramWriter w(bundle.dialect);
        w.addInput("logits", {1, 3});
        // The result must be called p, since both statement texts refer to the probabilities by
        // that name.
        w.addOperation("softmax", {{"x", "logits"}}, ResultType{"p", DType::fp32, {1, 3}});
        // This text defines classLabel and classLabel_probs, so it has to follow the softmax it
        // reads and precede the outputs that name its results.
        w.addStatementText(bundle.statement);
        w.addOutput("classLabel");
        w.addOutput("classLabel_probs");
        testsupport::ScratchFolder scratch;
        const Model model = Model::load(w.writeBundle(scratch / "Classifier.mlmodelc"));
        // The description comes from the loaded model, before any prediction, so users can learn
        // the label type without running it.
        const auto& outputs = model.modelDescription().outputDescriptionsByName;
        ASSERT_EQ(outputs.size(), 2u);
        EXPECT_EQ(outputs.at("classLabel").type, bundle.integerLabels ? FeatureType::int64 : FeatureType::string);
        EXPECT_EQ(outputs.at("classLabel_probs").type, FeatureType::dictionary);
        // The dictionary is keyed by the labels themselves, so its key type has to follow the type
        // of the classes.
        EXPECT_EQ(outputs.at("classLabel_probs").dictionaryKeyType, bundle.integerLabels ? FeatureType::int64 : FeatureType::string);

        const auto result = model.prediction(DictionaryFeatureProvider{{"logits", FeatureValue::makeMultiArray(floatArray(logits, {1, 3}))}});
        std::vector<double> expected;
        for (float v : logits) expected.push_back(std::exp(double(v)) / sum);
        if (bundle.integerLabels) {
            EXPECT_EQ(result.find("classLabel")->int64Value(), 20);
            const auto probabilities = result.find("classLabel_probs")->int64KeyedDictionaryValue();
            // The accessor's result is tested before it is dereferenced; ASSERT ends the test here
            // when there is no integer-keyed dictionary.
            ASSERT_TRUE(probabilities);
            ASSERT_EQ(probabilities->size(), 3u);
            // Keys are the class labels 10, 20 and 30, not positions 0 to 2, and each must carry
            // the probability at its class's place in the list.
            EXPECT_NEAR(probabilities->at(10), expected[0], 1e-6);
            EXPECT_NEAR(probabilities->at(20), expected[1], 1e-6);
            EXPECT_NEAR(probabilities->at(30), expected[2], 1e-6);
        } else {
            EXPECT_EQ(result.find("classLabel")->stringValue(), "music");
            // The string-keyed counterpart of the branch above, with the classes in the order
            // speech, music, noise.
            const auto probabilities = result.find("classLabel_probs")->stringKeyedDictionaryValue();
            ASSERT_TRUE(probabilities);
            ASSERT_EQ(probabilities->size(), 3u);
            EXPECT_NEAR(probabilities->at("speech"), expected[0], 1e-6);
            EXPECT_NEAR(probabilities->at("music"), expected[1], 1e-6);
            EXPECT_NEAR(probabilities->at("noise"), expected[2], 1e-6);
        }
    }
}

}  // namespace
}  // namespace ml::mil::testing
