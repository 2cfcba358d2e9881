// Control flow in ML Programs: cond and while_loop with nested blocks, written as program text
// and run through ml::Model with the real operations. A block reads the variables around it,
// its own names end with it, and a loop runs as long as its condition block says so.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ModelFeatures.hpp"
#include "Platform/ML/DictionaryFeatureProvider.hpp"
#include "Platform/ML/MIL/ProgramWriter.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelError.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace ml::mil::testing {
namespace {

// Fills an int32 array in element order. The caller gives a shape with room for all the values, as
// setValue runs once per value.
MultiArray integers(const std::vector<int>& values, Shape shape) {
    MultiArray out(shape, MultiArrayDataType::int32);
    for (std::size_t i = 0; i < values.size(); ++i) out.setValue(static_cast<std::int64_t>(i), values[i]);
    return out;
}

// acc starts at x; while i < n: i += 1 and, through a cond nested in the body, acc += x for
// the first two passes and acc *= 0.5 after them. x is read from the function's scope inside
// both blocks.
ProgramWriter countingLoop() {
    ProgramWriter w(Dialect::v1_3);
    w.addInput("x", {1, 2});
    w.addInput("n", {1}, DType::int32);
    // A named starting value for the loop counter; the accumulator needs none, as it starts from
    // x.
    w.addStatementText(R"(tensor<int32, [1]> zero = const()[name = string("zero"), val = tensor<int32, [1]>([0])];)");
    // Loop variables are matched by position: (zero, x) feed i_c and acc_c, then i_b and acc_b,
    // and the body's (i_next, acc_next) become the next pass's values and at last i_out and
    // acc_out. The condition block takes acc_c without using it, because it must accept every loop
    // variable. The choice tests i_b, the counter before the increment, so passes 0 and 1 grow and
    // later ones halve.
    w.addStatementText(R"(tensor<int32, [1]> i_out, tensor<fp32, [1, 2]> acc_out = while_loop(loop_vars = (zero, x))[name = string("loop")] {
        loop_cond(tensor<int32, [1]> i_c, tensor<fp32, [1, 2]> acc_c) {
            tensor<bool, [1]> going = less(x = i_c, y = n)[name = string("going")];
        } -> (going);
        loop_body(tensor<int32, [1]> i_b, tensor<fp32, [1, 2]> acc_b) {
            tensor<int32, [1]> i_next = add(x = i_b, y = tensor<int32, [1]>([1]))[name = string("i_next")];
            tensor<bool, [1]> early = less(x = i_b, y = tensor<int32, [1]>([2]))[name = string("early")];
            tensor<fp32, [1, 2]> acc_next = cond(pred = early) {
                grow() {
                    tensor<fp32, [1, 2]> grown = add(x = acc_b, y = x)[name = string("grown")];
                } -> (grown);
                halve() {
                    tensor<fp32, [1, 2]> halved = mul(x = acc_b, y = fp32(0.5))[name = string("halved")];
                } -> (halved);
            }[name = string("choose")];
        } -> (i_next, acc_next);
    };)");
    w.addOutput("i_out");
    w.addOutput("acc_out");
    return w;
}

TEST(MilControlFlow, WhileLoopRunsItsBodyUntilTheConditionFailsWithANestedCond) {
    ProgramWriter w = countingLoop();
    testsupport::ScratchFolder scratch;
    const Model model = Model::load(w.writeBundle(scratch / "Loop.mlmodelc"));
    const std::vector<float> x = {1.5f, -2.0f};
    const struct {
        int n;
        // For n = 0 the body never runs and acc stays x. For n = 5 the factor goes 1, 2, 3, then
        // 1.5, 0.75, 0.375, which is 3/8.
        float factor;  // acc = factor * x
    } cases[] = {{0, 1.0f}, {1, 2.0f}, {2, 3.0f}, {5, 3.0f / 8.0f}};
    // One loaded model serves all the cases, so a counter or accumulator left over from an earlier
    // run would show up as a wrong result.
    for (const auto& c : cases) {
        SCOPED_TRACE("n = " + std::to_string(c.n));
        const auto result = model.prediction(DictionaryFeatureProvider{
            {"x", FeatureValue::makeMultiArray(floatArray(x, {1, 2}))}, {"n", FeatureValue::makeMultiArray(integers({c.n}, {1}))}});
        EXPECT_EQ(valuesOf(result, "i_out"), std::vector<float>{static_cast<float>(c.n)});
        // Exact comparison is possible because every value is a sum of a few powers of two: 1.5 *
        // 3/8 is 0.5625 and -2 * 3/8 is -0.75.
        EXPECT_EQ(valuesOf(result, "acc_out"), (std::vector<float>{x[0] * c.factor, x[1] * c.factor}));
    }
}

TEST(MilControlFlow, CondRunsOnlyTheChosenBranchAndMayReturnAnOuterVariable) {
    // The statements here write scalars as rank-0 tensors, such as tensor<string, []>("total"),
    // where the v1_3 programs write string("zero").
    ProgramWriter w(Dialect::v1_0);
    w.addInput("x", {3});
    // Summing without axes leaves a scalar, which the comparison below turns into the single
    // boolean that cond takes as its predicate. The false branch also returns this sum.
    w.addStatementText(
        R"(tensor<fp32, []> total = reduce_sum(x = x)[name = tensor<string, []>("total")];)");
    // The comparison is strict, so a sum of exactly zero takes the second, false branch.
    w.addStatementText(
        R"(tensor<bool, []> positive = greater(x = total, y = tensor<fp32, []>(0))[name = tensor<string, []>("positive")];)");
    // The false branch returns x itself; the true branch doubles it and also computes a value
    // that fails (a reshape to a size x never has) if it ever ran on the false path.
    w.addStatementText(R"(tensor<fp32, [3]> y, tensor<fp32, []> s = cond(pred = positive)[name = tensor<string, []>("branch")] {
        (){
            tensor<fp32, [3]> doubled = mul(x = x, y = tensor<fp32, []>(2))[name = tensor<string, []>("doubled")];
            tensor<fp32, []> sum_doubled = reduce_sum(x = doubled)[name = tensor<string, []>("sum_doubled")];
        } -> (doubled, sum_doubled)
        () {
            tensor<fp32, [3]> wrong = reshape(x = x, shape = tensor<int32, [1]>([3]))[name = tensor<string, []>("wrong")];
        } -> (x, total)
    };)");
    w.addOutput("y");
    w.addOutput("s");
    testsupport::ScratchFolder scratch;
    const Model model = Model::load(w.writeBundle(scratch / "Branch.mlmodelc"));
    // The first row sums to 2.5, so the true branch gives the doubled values and their sum 5. The
    // second sums to -0.75, so x and that sum come back as they are.
    const struct {
        std::vector<float> x;
        std::vector<float> y;
        float s;
    } cases[] = {{{1, 2, -0.5f}, {2, 4, -1}, 5.0f}, {{-1, 0.25f, 0}, {-1, 0.25f, 0}, -0.75f}};
    for (const auto& c : cases) {
        const auto result = model.prediction(DictionaryFeatureProvider{{"x", FeatureValue::makeMultiArray(floatArray(c.x, {3}))}});
        EXPECT_EQ(valuesOf(result, "y"), c.y);
        EXPECT_EQ(valuesOf(result, "s"), std::vector<float>{c.s});
    }
}

TEST(MilControlFlow, LoopVariablesMayGrowFromPassToPass) {
    // A generation-style loop: each pass appends the last element doubled to a sequence whose
    // length the program leaves open.
    ProgramWriter w(Dialect::v1_3);
    w.addInput("x", {1});
    // The length goes 1, 2, 3, 4 and the loop stops when it is no longer below 4. The slice begins
    // at -1, the last element; its end of 0 is ignored because end_mask is true. The loop variable
    // is declared [?] in both blocks and in the result, as no fixed length would fit every pass.
    w.addStatementText(R"(tensor<fp32, [?]> seq = while_loop(loop_vars = (x)) {
        (tensor<fp32, [?]> s_c) {
            tensor<int32, [1]> length = shape(x = s_c)[name = string("length")];
            tensor<bool, [1]> short = less(x = length, y = tensor<int32, [1]>([4]))[name = string("short")];
        } -> (short);
        (tensor<fp32, [?]> s_b) {
            tensor<fp32, [1]> last = slice_by_index(x = s_b, begin = tensor<int32, [1]>([-1]), end = tensor<int32, [1]>([0]), end_mask = tensor<bool, [1]>([true]))[name = string("last")];
            tensor<fp32, [1]> next = mul(x = last, y = fp32(2))[name = string("next")];
            tensor<fp32, [?]> longer = concat(values = (s_b, next), axis = int32(0))[name = string("longer")];
        } -> (longer);
    }[name = string("grow")];)");
    w.addOutput("seq");
    testsupport::ScratchFolder scratch;
    const Model model = Model::load(w.writeBundle(scratch / "Grow.mlmodelc"));
    const auto result = model.prediction(DictionaryFeatureProvider{{"x", FeatureValue::makeMultiArray(floatArray({0.75f}, {1}))}});
    // Each appended value doubles the one before it: three passes after the starting 0.75.
    EXPECT_EQ(valuesOf(result, "seq"), (std::vector<float>{0.75f, 1.5f, 3.0f, 6.0f}));
}

TEST(MilControlFlow, MalformedBlocksFailAtLoadNamingTheProblem) {
    // Ready-made blocks for a loop with one float variable: pass returns its variable unchanged,
    // and stop is a well-formed condition that is constantly false. They let a loop row go wrong
    // in one block only.
    const std::string pass = R"((tensor<fp32, [1]> v) { } -> (v))";
    const std::string stop = R"((tensor<fp32, [1]> v) { tensor<bool, []> f = const()[name = string("f"), val = bool(false)]; } -> (f))";
    // Each row holds a label for the failure trace, the statements, and a piece of the expected
    // message. The counts in a message follow from the statements beside it, so both must change
    // together: (x, x) for one declared result reads "returning 2 values, not 1".
    const struct {
        const char* label;
        std::string statements;
        const char* fragment;
    } cases[] = {
        {"cond with one block",
         R"(tensor<fp32, [1]> y = cond(pred = bool(true)) { () { } -> (x); };)", "needs two blocks"},
        {"cond branches returning another count",
         R"(tensor<fp32, [1]> y = cond(pred = bool(true)) { () { } -> (x, x); () { } -> (x); };)", "returning 2 values, not 1"},
        {"loop body returning fewer values",
         "tensor<fp32, [1]> y = while_loop(loop_vars = (x)) { " + stop + "; (tensor<fp32, [1]> v) { } -> (); };",
         "returning 0 values, not 1"},
        {"loop condition taking no inputs",
         "tensor<fp32, [1]> y = while_loop(loop_vars = (x)) { () { } -> (x); " + pass + "; };", "taking 0 inputs, not 1"},
        {"block returning a name it never defines",
         R"(tensor<fp32, [1]> y = cond(pred = bool(true)) { () { } -> (ghost); () { } -> (x); };)",
         "returning \"ghost\", which it never defines"},
        {"body returning integers for a float variable",
         "tensor<fp32, [1]> y = while_loop(loop_vars = (x)) { " + stop +
             R"(; (tensor<fp32, [1]> v) { tensor<int32, [1]> k = const()[name = string("k"), val = tensor<int32, [1]>([1])]; } -> (k); };)",
         "returning tensor<int32, [1]> for loop variable 0"},
        {"a block's name used after the block",
         R"(tensor<fp32, [1]> y = cond(pred = bool(true)) { () { tensor<fp32, [1]> inner = mul(x = x, y = fp32(2))[name = string("inner")]; } -> (inner); () { } -> (x); };
            tensor<fp32, [1]> after = add(x = inner, y = y)[name = string("after")];)",
         "unknown variable \"inner\""},
        {"blocks on an operation that takes none",
         R"(tensor<fp32, [1]> y = relu(x = x) { () { } -> (x); };)", "carries blocks, which only cond and while_loop take"},
        {"a block not closed",
         R"(tensor<fp32, [1]> y = cond(pred = bool(true)) { () { } -> (x); () { )", "model.mil:"},
    };
    // Every case gets its own writer and folder, so no statement or bundle of one reaches the
    // next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ProgramWriter w(Dialect::v1_3);
        w.addInput("x", {1});
        w.addStatementText(c.statements);
        w.addOutput("y");
        testsupport::ScratchFolder scratch;
        // Writing stays outside the try: the malformed text has to get into the bundle, and only
        // the load may refuse it.
        const auto bundle = w.writeBundle(scratch / "Bad.mlmodelc");
        try {
            (void)Model::load(bundle);
            // Not fatal, so the remaining cases still run. An exception of another type is not
            // caught here and fails the whole test.
            ADD_FAILURE() << "loaded";
        } catch (const ModelError& error) {
            EXPECT_EQ(error.code(), ModelError::Code::invalidBundle);
            // Both the code and the text are checked, since the code alone would not tell one
            // malformed block from another.
            EXPECT_NE(std::string(error.what()).find(c.fragment), std::string::npos) << error.what();
        }
    }
}

TEST(MilControlFlow, ADeclaredHalfResultDoesNotRoundTheOuterValueABranchReturns) {
    // The branch hands back x unchanged into a result declared fp16: that result is rounded,
    // x itself (still read afterwards) is not.
    ProgramWriter w(Dialect::v1_3);
    w.addInput("x", {1});
    // Both branches return x, so the predicate's value does not matter; what counts is that the
    // result is declared fp16 while x is fp32.
    w.addStatementText(R"(tensor<fp16, [1]> h = cond(pred = bool(false)) { () { } -> (x); () { } -> (x); };)");
    w.addStatementText(R"(tensor<fp32, [1]> h32 = cast(x = h, dtype = string("fp32"))[name = string("h32")];)");
    // Subtracts the rounded copy from x. Had the rounding been done in the storage of x itself,
    // both sides would be equal and the gap 0.
    w.addStatementText(R"(tensor<fp32, [1]> gap = sub(x = x, y = h32)[name = string("gap")];)");
    w.addOutput("gap");
    testsupport::ScratchFolder scratch;
    const Model model = Model::load(w.writeBundle(scratch / "Half.mlmodelc"));
    // Halves just above 1 are 1/1024 apart, so this value rounds to 1 and leaves a gap of exactly
    // 1/4096, which fp32 holds without loss.
    const float x = 1.0f + 1.0f / 4096.0f;  // not representable in fp16
    const auto result = model.prediction(DictionaryFeatureProvider{{"x", FeatureValue::makeMultiArray(floatArray({x}, {1}))}});
    EXPECT_FLOAT_EQ(valuesOf(result, "gap")[0], 1.0f / 4096.0f);
}

}  // namespace
}  // namespace ml::mil::testing
