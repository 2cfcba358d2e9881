/*
 * Checks the pieces that operation kernels build on: the tensor's size arithmetic, rounding, casts
 * and shared storage, its conversion to and from model arrays, the way a kernel reads operands and
 * makes outputs, and the table of operations by name. The last test joins them by hand: it
 * registers a kernel, looks it up, builds a context from argument and output lists, runs the
 * kernel and reads the result from the context. No bundle or program text is involved. The
 * registry is shared, and nothing here takes the added operation out again.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "Platform/ML/MIL/Operation.hpp"
#include "Platform/ML/ModelError.hpp"

namespace {

using ml::mil::Argument;
using ml::mil::DType;
using ml::mil::OperationContext;
using ml::mil::Tensor;
using ml::mil::TensorType;

TEST(MilTensor, ElementCountAndByteSizeOverflowIsAnError) {
    const std::int64_t big = std::int64_t{1} << 40;
    // 2^40 * 2^40 is 2^80, far beyond 64 bits. An empty shape is a scalar with one element, and a
    // zero dimension gives 0 even beside a huge one.
    EXPECT_FALSE(ml::mil::checkedElementCount({big, big}));
    EXPECT_FALSE(ml::mil::checkedElementCount({4, -1}));
    EXPECT_EQ(ml::mil::checkedElementCount({}), 1);
    EXPECT_EQ(ml::mil::checkedElementCount({3, 0, big}), 0);
    // Count fits, but the byte size of fp32 elements does not.
    const std::int64_t quarter = std::numeric_limits<std::int64_t>::max() / 2;
    // About 2^62 elements of four bytes each come to about 2^64 bytes.
    EXPECT_THROW(Tensor(DType::fp32, {quarter}), ml::ModelError);
    EXPECT_THROW(Tensor(DType::fp32, {big, big}), ml::ModelError);
}

TEST(MilTensor, HalfRoundingAndCasts) {
    // Halves between 0.25 and 0.5 are 1/4096 apart, and 1365/4096 is the nearest to a third. 70000
    // lies past the largest half, 65504, and becomes infinity. A bfloat16 is the upper half of a
    // float: 0x3f80 stands for 0x3f800000.
    EXPECT_EQ(ml::mil::roundToHalf(1.0f / 3.0f), 0.333251953125f);
    EXPECT_EQ(ml::mil::roundToHalf(70000.0f), std::numeric_limits<float>::infinity());
    EXPECT_EQ(ml::mil::bfloat16ToFloat(0x3f80), 1.0f);

    auto values = Tensor::fromFloats({-1.7f, 0.0f, 2.9f, 1e10f}, {4});
    // Integer casts cut towards zero and stop at the type's limit, where a plain C++ conversion of
    // 1e10 would be undefined. For booleans whatever is not zero counts as true, -1.7 included.
    EXPECT_EQ(values.cast(DType::int32).toIntegers(), (std::vector<std::int64_t>{-1, 0, 2, 2147483647}));
    EXPECT_EQ(values.cast(DType::boolean).toIntegers(), (std::vector<std::int64_t>{1, 0, 1, 1}));
    EXPECT_EQ(values.cast(DType::fp16).floats()[2], ml::mil::roundToHalf(2.9f));
    auto reshaped = values.reshaped({2, 2});
    EXPECT_TRUE(reshaped.sharesStorageWith(values));
    EXPECT_THROW(values.reshaped({3}), std::invalid_argument);
    EXPECT_THROW(values.int32s(), std::logic_error);
}

TEST(MilTensor, MultiArrayRoundTripKeepsElementType) {
    // 0.1 has no exact half, so it is rounded on the way in; the trip out and back must then
    // change nothing more.
    auto tensor = Tensor::fromFloats({0.1f, 2.0f, -3.5f}, {1, 3}, DType::fp16);
    auto half = tensor.toMultiArray(ml::MultiArrayDataType::float16);
    EXPECT_EQ(half.dataType(), ml::MultiArrayDataType::float16);
    EXPECT_EQ(half.value(0), static_cast<double>(ml::mil::roundToHalf(0.1f)));
    auto back = Tensor::fromMultiArray(half, DType::fp16);
    EXPECT_EQ(back.toFloats(), (std::vector<float>{ml::mil::roundToHalf(0.1f), 2.0f, -3.5f}));
    auto ints = Tensor::fromMultiArray(Tensor::fromInts({4, -5}, {2}).toMultiArray(ml::MultiArrayDataType::int32),
                                       DType::int32);
    EXPECT_EQ(ints.toIntegers(), (std::vector<std::int64_t>{4, -5}));
}

TEST(MilOperationContext, ReadsInputsThenAttributesWithDefaults) {
    // The last field marks a tuple operand; "values" holds two tensors under one name.
    std::vector<Argument> inputs = {
        {"x", {Tensor::fromFloats({1, 2, 3}, {3})}, false},
        {"values", {Tensor::scalar(1.0f), Tensor::scalar(2.0f)}, true},
        {"axis", {Tensor::scalar(std::int32_t{2})}, false},
    };
    std::vector<Argument> attributes = {
        {"name", {Tensor::scalar(std::string("op_1"))}, false},
        {"zero_point", {Tensor::scalar(std::int32_t{7})}, false},
    };
    std::vector<TensorType> outputs = {{DType::fp16, {3}}, {DType::int32, {ml::mil::unknownDimension}}};
    OperationContext context("example", "y", inputs, attributes, outputs);

    EXPECT_EQ(context.input("x").count(), 3);
    EXPECT_EQ(context.tuple("values").size(), 2u);
    EXPECT_EQ(context.integer("axis", -1), 2);
    EXPECT_EQ(context.integer("missing", -1), -1);
    EXPECT_EQ(context.string("mode", "EXACT"), "EXACT");
    EXPECT_EQ(context.integer("zero_point"), 7);  // an attribute, as the older constexpr forms give operands
    // The fallback works one way: integer() finds zero_point among the attributes, but attribute()
    // does not look among the inputs.
    EXPECT_EQ(context.attribute("x"), nullptr);
    EXPECT_EQ(context.integers("missing", {1, 1}), (std::vector<std::int64_t>{1, 1}));
    try {
        context.input("weight");
        FAIL() << "a missing input must throw";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "example: input \"weight\" is missing");
    }

    EXPECT_EQ(context.makeOutput(0).dtype(), DType::fp16);
    EXPECT_THROW(context.makeOutput(1), std::runtime_error);  // unknown dimension: the op gives the shape
    EXPECT_EQ(context.makeOutput(1, {5}).count(), 5);
    // Two outputs are declared, so index 2 is past the end and must throw instead of writing
    // there.
    EXPECT_THROW(context.setOutput(2, Tensor()), std::runtime_error);
}

TEST(MilOperationRegistry, KnowsTheBuiltinsAndAddedOperations) {
    auto& registry = ml::mil::OperationRegistry::shared();
    for (const char* builtin : {"const", "read_state", "write_state"}) EXPECT_TRUE(registry.contains(builtin)) << builtin;
    EXPECT_FALSE(registry.contains("no_such_op"));
    // Registered through the free function, yet found below through the reference taken earlier,
    // so both reach the same registry.
    ml::mil::registerOperation("test_negate", [](OperationContext& context) {
        const Tensor& x = context.input("x");
        Tensor out = context.makeOutput(0, x.shape());
        for (std::int64_t i = 0; i < x.count(); ++i) out.floats()[i] = -x.floats()[i];
        context.setOutput(0, std::move(out));
    });
    const auto* negate = registry.find("test_negate");
    ASSERT_NE(negate, nullptr);
    std::vector<Argument> inputs = {{"x", {Tensor::fromFloats({1, -2}, {2})}, false}};
    std::vector<TensorType> outputs = {{DType::fp32, {2}}};
    OperationContext context("test_negate", "y", inputs, {}, outputs);
    negate->run(context);
    EXPECT_EQ(context.outputs()[0].toFloats(), (std::vector<float>{-1, 2}));
    auto names = registry.names();
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

}  // namespace
