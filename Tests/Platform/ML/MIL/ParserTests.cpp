/*
 * Parses short MIL program texts held in memory and compares the resulting functions, statements,
 * bindings and tensors with values worked out by hand. Two sample programs, one per dialect, cover
 * the grammar; literals have their own table, which runs once under the ordinary locale and again
 * under a German one. Texts that must be refused are judged by the error they raise, including the
 * position it names. The parser neither resolves variable names nor opens weight files, so a
 * sample may refer to things it never defines.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <string>

#include "Platform/ML/MIL/Program.hpp"
#include "Platform/ML/MIL/ProgramWriter.hpp"
#include "Platform/ML/ModelError.hpp"
#include "Tests/Support/BuiltLocale.hpp"

namespace {

using ml::mil::Binding;
using ml::mil::DType;
using ml::mil::parseProgram;
using ml::mil::Program;

// The worked example of an LSTM step, as the converter prints it, in both dialects.
const char* olderDialect = R"(program(1.0)
[buildInfo = dict<tensor<string, []>, tensor<string, []>>({{"coremlc-component-MIL", "3400.43.1"}, {"coremltools-version", "7.2"}})]
{
    func main<ios17>(tensor<fp32, [1, 128]> cell_state, tensor<fp32, [1, 128]> hidden_state, tensor<fp32, [1, 1, 128]> seq) {
            tensor<fp32, [512, 128]> w_ih = const()[name = tensor<string, []>("w_ih"), val = tensor<fp32, [512, 128]>(BLOBFILE(path = tensor<string, []>("@model_path/weights/weight.bin"), offset = tensor<uint64, []>(64)))];
            tensor<int32, [2, 2]> pads = const()[name = tensor<string, []>("pads"), val = tensor<int32, [2, 2]>([[1, 2], [3, -4]])];
            tensor<fp32, [1, 1, 128]> out, tensor<fp32, [1, 128]> h, tensor<fp32, [1, 128]> c = lstm(bias = b, initial_c = cell_state, initial_h = hidden_state, weight_hh = w_hh, weight_ih = w_ih, x = seq)[name = tensor<string, []>("lstm_0")];
            tensor<fp32, [1, 128]> p = sigmoid(x = h)[name = tensor<string, []>("p")];
    } -> (p, h, c);
}
)";

// Backslashes in a raw string reach the parser as written, so the escapes in "mode" are decoded by
// the parser and not by C++. The text gathers what the older sample lacks: an unknown dimension, a
// state parameter, attributes on a function, a hexadecimal float, results in parentheses, a
// statement without results and a second function. The test finds statements by index, counting
// from zero within main, so inserting one here shifts the lookups after it.
const char* newerDialect = R"(program(1.3)
[buildInfo = dict<string, string>({{"coremltools-version", "8.1"}})]
{
    func main<ios18>(tensor<fp16, [1, ?, 80]> mel, state<tensor<fp16, [2, 1, 64]>> cache) [flexible = bool(true)] {
            int32 axis = const()[name = string("axis"), val = int32(-1)];
            fp16 eps = const()[name = string("eps"), val = fp16(0x1.5p-17)];
            tensor<fp32, [3]> special = const()[name = string("special"), val = tensor<fp32, [3]>([0x1p-149, -inf, 1e-05])];
            string mode = const()[name = string("mode"), val = string("a \"quoted\"\\path\n")];
            bool flag = const()[name = string("flag"), val = bool(false)];
            tensor<fp16, [1, ?, 80]> joined = concat(axis = axis, interleave = flag, values = (mel, mel))[name = string("joined"), unknown_attribute = int32(3)];
            (tensor<fp16, [1, ?, 40]> left, tensor<fp16, [1, ?, 40]> right) = split(axis = int32(2), num_splits = int32(2), x = joined)[name = string("split")];
            tensor<fp16, [2, 1, 64]> old = read_state(input = cache)[name = string("old")];
            write_state(data = old, input = cache)[name = string("store")];
    } -> (left, right);
    func second<ios18>(tensor<fp32, [1]> x) {
    } -> (x);
}
)";

// The sample uses b and w_hh without defining them and still parses: an input is recorded by its
// variable's name, and unknown names are only reported when a bundle is loaded.
TEST(MilParser, ReadsTheOlderDialect) {
    Program program = parseProgram(olderDialect);
    EXPECT_EQ(program.version, "1.0");
    // Sizes are asserted rather than expected because the lines below index into these vectors and
    // would read past the end of a shorter one.
    ASSERT_EQ(program.functions.size(), 1u);
    const auto& main = *program.function("main");
    EXPECT_EQ(main.opset, "ios17");
    ASSERT_EQ(main.parameters.size(), 3u);
    EXPECT_EQ(main.parameters[2].name, "seq");
    EXPECT_EQ(main.parameters[2].type.shape, (ml::Shape{1, 1, 128}));
    ASSERT_EQ(main.statements.size(), 4u);

    const auto& weight = main.statements[0];
    EXPECT_EQ(weight.operation, "const");
    const auto* val = weight.attribute("val");
    ASSERT_NE(val, nullptr);
    // A BLOBFILE value is kept as a path and an offset without reading data: "@model_path" is
    // still in the path, and the shape comes from the type written in front of the parenthesis.
    ASSERT_TRUE(val->value.blob);
    EXPECT_EQ(val->value.blob->path, "@model_path/weights/weight.bin");
    EXPECT_EQ(val->value.blob->offset, 64u);
    EXPECT_EQ(val->value.type.shape, (ml::Shape{512, 128}));
    EXPECT_EQ(weight.attribute("name")->value.tensor.string(), "w_ih");

    const auto& pads = main.statements[1].attribute("val")->value.tensor;
    EXPECT_EQ(pads.shape(), (ml::Shape{2, 2}));
    // Nested rows are flattened in row order, so [[1, 2], [3, -4]] gives 1, 2, 3, -4.
    EXPECT_EQ(pads.toIntegers(), (std::vector<std::int64_t>{1, 2, 3, -4}));

    const auto& lstm = main.statements[2];
    ASSERT_EQ(lstm.results.size(), 3u);
    EXPECT_EQ(lstm.results[1].name, "h");
    // Inputs keep the order in which they are written, which puts x, the last of six, at index 5.
    EXPECT_EQ(lstm.inputs.size(), 6u);
    EXPECT_EQ(lstm.inputs[5].name, "x");
    EXPECT_EQ(lstm.inputs[5].binding.variable, "seq");
    EXPECT_EQ(lstm.location.line, 7);
    EXPECT_EQ(main.outputs, (std::vector<std::string>{"p", "h", "c"}));
}

TEST(MilParser, ReadsTheNewerDialect) {
    Program program = parseProgram(newerDialect);
    EXPECT_EQ(program.version, "1.3");
    ASSERT_EQ(program.functions.size(), 2u);
    ASSERT_NE(program.function("second"), nullptr);
    const auto& main = *program.function("main");
    EXPECT_EQ(main.parameters[0].type.shape, (ml::Shape{1, ml::mil::unknownDimension, 80}));
    EXPECT_TRUE(main.parameters[1].isState);
    EXPECT_EQ(main.parameters[1].type.dtype, DType::fp16);

    // Fetches the value of one of the constants, statements 0 to 4. The pointer from attribute()
    // is used unchecked, so the index must be that of a statement with a "val"; the tensor object
    // is returned by value.
    auto value = [&](std::size_t index) { return main.statements[index].attribute("val")->value.tensor; };
    // A bare element type such as int32 gives a tensor of rank 0, which still holds one element.
    EXPECT_EQ(value(0).integer(), -1);
    EXPECT_EQ(value(0).rank(), 0u);
    // The hexadecimal digit 5 after the point is 5/16, so 0x1.5p-17 is 1.3125 * 2^-17. That equals
    // 168 * 2^-24, a multiple of the smallest fp16 step, so rounding to fp16 loses nothing.
    EXPECT_FLOAT_EQ(value(1).floats()[0], std::ldexp(1.3125f, -17));
    auto special = value(2).toFloats();
    EXPECT_EQ(special[0], std::ldexp(1.0f, -149));  // the smallest subnormal survives
    EXPECT_TRUE(std::isinf(special[1]) && special[1] < 0);
    EXPECT_FLOAT_EQ(special[2], 1e-5f);
    EXPECT_EQ(value(3).string(), "a \"quoted\"\\path\n");
    EXPECT_FALSE(value(4).boolean());

    const auto& concat = main.statements[5];
    const auto& values = concat.inputs[2];
    EXPECT_EQ(values.name, "values");
    EXPECT_EQ(values.binding.kind, Binding::Kind::tuple);
    ASSERT_EQ(values.binding.elements.size(), 2u);
    EXPECT_EQ(values.binding.elements[1].variable, "mel");
    // An attribute the parser has no special knowledge of is kept on the statement instead of
    // being refused.
    EXPECT_NE(concat.attribute("unknown_attribute"), nullptr);

    const auto& split = main.statements[6];
    ASSERT_EQ(split.results.size(), 2u);
    EXPECT_EQ(split.results[1].name, "right");
    // The axis is written in place as int32(2), so its binding holds the value itself where other
    // inputs hold a variable's name.
    EXPECT_EQ(split.inputs[0].binding.kind, Binding::Kind::value);
    EXPECT_EQ(split.inputs[0].binding.value.tensor.integer(), 2);

    // Five constants, concat, split and read_state come before it, so write_state is statement 8.
    // Its text starts with the operation's name, and the result list must then be empty.
    const auto& store = main.statements[8];
    EXPECT_EQ(store.operation, "write_state");
    EXPECT_TRUE(store.results.empty());
}

// Every kind of literal read with its declared shape and type.
void expectLiteralsTakeTheirDeclaredShapeAndType() {
    // The expected values are floats for each element type, because the comparison goes through
    // toFloats(): true reads as 1 and an int8 of 0x7f as 127.
    struct Case {
        const char* value;
        ml::Shape shape;
        std::vector<float> expected;
    };
    // Worked values: the fp16 nearest to 0.1 is 1638 / 16384 = 0.0999755859375, and 65504 is the
    // largest finite fp16. 0x1.8p+1 is 1.5 * 2 = 3, and the negative zero written as -0x0p+0
    // compares equal to 0. The uint64 needs more digits than a float holds, so both sides are
    // compared after rounding to float.
    const Case cases[] = {
        {"tensor<fp32, [2, 3]>([[1, 2, 3], [4, 5, 6]])", {2, 3}, {1, 2, 3, 4, 5, 6}},
        {"tensor<fp32, [2, 2]>([1, 2, 3, 4])", {2, 2}, {1, 2, 3, 4}},           // flat, as some printers do
        {"tensor<int32, [0]>([])", {0}, {}},
        {"tensor<fp16, [2]>([0.1, 65504])", {2}, {0.0999755859375f, 65504}},    // fp16 values rounded
        {"tensor<int8, [3]>([-128, 0x7f, 5])", {3}, {-128, 127, 5}},
        {"tensor<fp32, [2, 1, 2]>([[[0x1.8p+1, -.5]], [[2E2, -0x0p+0]]])", {2, 1, 2}, {3, -0.5f, 200, 0}},
        {"tensor<int32, [?]>([7, 8, 9])", {3}, {7, 8, 9}},                       // unknown size from the literal
        {"tensor<bool, [2]>([true, false])", {2}, {1, 0}},
        {"uint64(18446744073709551)", {}, {18446744073709551.0f}},
    };
    for (const auto& c : cases) {
        // The result is declared tensor<fp32, [1]> whatever the literal's own type is. The parser
        // accepts the disagreement, which is a load error in a bundle, so one wrapper serves the
        // whole table.
        std::string text = std::string("program(1.3) { func main<ios18>() { tensor<fp32, [1]> v = const()[val = ") +
                           c.value + "]; } -> (v); }";
        // The program needs a name of its own: the reference below points into it and would dangle
        // if it were a temporary.
        Program program = parseProgram(text);
        const auto& tensor = program.functions[0].statements[0].attribute("val")->value.tensor;
        EXPECT_EQ(tensor.shape(), c.shape) << c.value;
        EXPECT_EQ(tensor.toFloats(), c.expected) << c.value;
    }
}

TEST(MilParser, LiteralsTakeTheirDeclaredShapeAndType) { expectLiteralsTakeTheirDeclaredShapeAndType(); }

// A desktop program runs with the user's locale (Qt sets every category at start), and under
// one with a decimal comma the C library reads "0.5" as 0: programs must read and be written
// alike whatever the locale.
TEST(MilParser, NumbersReadAndWriteTheSameUnderALocaleWithADecimalComma) {
    // The locale has to be in force before anything is parsed or written. Where it cannot be
    // provided the test is skipped with the reason, not passed.
    testsupport::BuiltLocale german(LC_NUMERIC, "de_DE");
    if (german.skipReason()) GTEST_SKIP() << *german.skipReason();
    ASSERT_TRUE(german.inForce());
    // Proves that the locale has the effect under test. If strtod still read 0.5 here, the checks
    // below would pass without showing anything.
    ASSERT_EQ(std::strtod("0.5", nullptr), 0.0) << "the locale reads a point as the end of a number";

    expectLiteralsTakeTheirDeclaredShapeAndType();
    Program program = parseProgram(newerDialect);
    auto special = program.function("main")->statements[2].attribute("val")->value.tensor.toFloats();
    EXPECT_FLOAT_EQ(special[2], 1e-5f);

    // The second half covers writing: a program is printed under the same locale and read back.
    // The constant is the first thing added after the input, so it is statement 0 of the parsed
    // function.
    ml::mil::ProgramWriter writer;
    writer.addInput("x", {2});
    const std::string scale = writer.addConstant("scale", {0.5f, -2.25f}, {2});
    writer.addOutput(writer.addOperation("mul", {{"x", "x"}, {"y", scale}}, {"product", DType::fp32, {2}}));
    const std::string text = writer.programText();
    // Looks at the text itself, because a writer and a parser that both used the comma could agree
    // with each other and hide the mistake.
    EXPECT_NE(text.find("0.5"), std::string::npos) << text;
    Program written = parseProgram(text);
    EXPECT_EQ(written.functions[0].statements[0].attribute("val")->value.tensor.toFloats(),
              (std::vector<float>{0.5f, -2.25f}));
}

TEST(MilParser, MalformedTextNamesLineAndColumn) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    const std::string head = "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [2]> x) {\n";
    const std::string tail = "    } -> (y);\n}\n";
    const Case cases[] = {
        {"no header", "func main<ios18>() {} -> ();", "model.mil:1:1: expected \"program\""},
        {"unknown element type", head + "        tensor<fp12, [2]> y = relu(x = x)[name = string(\"y\")];\n" + tail,
         "model.mil:4:16: unknown element type \"fp12\""},
        {"missing semicolon", head + "        tensor<fp32, [2]> y = relu(x = x)[name = string(\"y\")]\n" + tail,
         "model.mil:5:5: expected ';'"},
        {"unterminated string", head + "        tensor<fp32, [2]> y = relu(x = x)[name = string(\"y)];\n" + tail,
         "unterminated string"},
        {"literal count", head + "        tensor<fp32, [3]> y = const()[val = tensor<fp32, [3]>([1, 2])];\n" + tail,
         "model.mil:4:63: literal has 2 elements along axis 0; the type declares 3"},
        {"literal nesting", head + "        tensor<fp32, [2, 2]> y = const()[val = tensor<fp32, [2, 2]>([[1, 2], 3])];\n" + tail,
         "literal nesting does not match the declared shape"},
        {"int out of range", head + "        tensor<int8, [1]> y = const()[val = tensor<int8, [1]>([300])];\n" + tail,
         "\"300\" is out of range for int8"},
        {"bad escape", head + "        string y = const()[val = string(\"\\q\")];\n" + tail, "unknown escape"},
        {"stray character", head + "        tensor<fp32, [2]> y = relu(x = x) $;\n" + tail, "model.mil:4:43: unexpected character '$'"},
        {"truncated", head + "        tensor<fp32, [2]> y = relu(x = x", "expected ')', found the end of the text"},
        {"no result list", head + "    }\n}\n", "expected '->'"},
        {"blob without offset",
         head + "        tensor<fp32, [20]> y = const()[val = tensor<fp32, [20]>(BLOBFILE(path = string(\"w.bin\")))];\n" + tail,
         "BLOBFILE needs a path and an offset"},
    };
    for (const auto& c : cases) {
        try {
            parseProgram(c.text);
            ADD_FAILURE() << c.name << ": parsed";
        } catch (const ml::ModelError& error) {
            // Text that cannot be parsed is reported as a damaged bundle whatever the mistake. An
            // exception of another type is not caught here and fails the test.
            EXPECT_EQ(error.code(), ml::ModelError::Code::invalidBundle) << c.name;
            EXPECT_NE(std::string(error.what()).find(c.expected), std::string::npos) << c.name << ": " << error.what();
        }
    }
}

TEST(MilParser, DeepNestingIsRefusedNotRecursedInto) {
    // Each case nests far beyond any real program; the parser must stop with an error long
    // before the stack runs out.
    const int depth = 100000;
    // Literals, tuples and types can each contain themselves, so each needs its own deep text: a
    // limit on one of them would not show that the other two are bounded.
    std::string literal = std::string(depth, '[') + "1" + std::string(depth, ']');
    std::string tuple = std::string(depth, '(') + "x" + std::string(depth, ')');
    std::string type;
    for (int k = 0; k < depth; ++k) type += "state<";
    type += "fp32";
    for (int k = 0; k < depth; ++k) type += ">";
    const std::string cases[] = {
        "program(1.3) { func main<ios18>() { tensor<fp32, [1]> v = const()[val = tensor<fp32, [1]>(" + literal + ")]; } -> (v); }",
        "program(1.3) { func main<ios18>(tensor<fp32, [1]> x) { tensor<fp32, [1]> v = concat(values = " + tuple + "); } -> (v); }",
        "program(1.3) { func main<ios18>(" + type + " x) { } -> (x); }",
    };
    for (const auto& text : cases) {
        try {
            parseProgram(text);
            ADD_FAILURE() << "parsed";
        } catch (const ml::ModelError& error) {
            // The limit is named in the message, so a text refused for some other reason does not
            // pass.
            EXPECT_NE(std::string(error.what()).find("nested deeper than 64 levels"), std::string::npos) << error.what();
        }
    }
}

}  // namespace
