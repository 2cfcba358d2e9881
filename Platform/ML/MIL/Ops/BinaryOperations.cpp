// Element-by-element operations of two tensors broadcast against each other: arithmetic,
// comparisons, logic, and select (three operands).

#include <utility>

#include "Platform/ML/MIL/Kernels/Elementwise.hpp"
#include "Platform/ML/MIL/Ops/OperationSupport.hpp"

namespace ml::mil::ops {

namespace {

using kernels::BinaryFunction;
using kernels::Comparison;

// The declared kind of output 0 picks the arithmetic, not the kinds of x and y: two integer inputs
// with a float32 output are computed in float, and an integer output reads both operands as int32.
// Every entry of the arithmetic table in registerBinaryOperations runs through here.
void runBinary(OperationContext& context, BinaryFunction function) {
    const Tensor& x = context.input("x");
    const Tensor& y = context.input("y");
    // The output cannot be allocated before this shape is known: [2, 1] against [1, 3] gives [2,
    // 3], six elements.
    const Shape shape = runKernel(context, [&] { return kernels::broadcastShapes(x.shape(), y.shape()); });
    // Both paths below write every element.
    Tensor out = context.makeUninitializedOutput(0, shape);
    if (out.kind() == StorageKind::float32) {
        const FloatOperand a(x), b(y);
        kernels::binary(function, a.data(), a.shape(), b.data(), b.shape(), out.floats());
    } else {
        const auto a = int32Values(x), b = int32Values(y);
        // The integer kernel writes int32 whatever integer kind the output has, so it fills a
        // scratch buffer of out.count() elements and storeIntegers then transfers that to out.
        std::vector<std::int32_t> result(static_cast<std::size_t>(out.count()));
        runKernel(context, [&] { kernels::binary(function, a.data(), x.shape(), b.data(), y.shape(), result.data()); });
        storeIntegers(out, result.data());
    }
    context.setOutput(0, std::move(out));
}

// Defined by exclusion, so boolean tensors count as integers here and are compared by their int32
// values.
bool integerLike(const Tensor& t) {
    return t.kind() != StorageKind::float32 && t.kind() != StorageKind::string;
}

void runComparison(OperationContext& context, Comparison comparison) {
    const Tensor& x = context.input("x");
    const Tensor& y = context.input("y");
    const Shape shape = runKernel(context, [&] { return kernels::broadcastShapes(x.shape(), y.shape()); });
    Tensor out = context.makeOutput(0, shape);
    // This has to come before the kernels run, because both branches write their flags through
    // uint8s(), one byte per element.
    if (out.kind() != StorageKind::boolean) context.fail("the result must be a bool tensor");
    // Integers are compared as int32 because float has only 24 bits of precision: 16777217 and
    // 16777216 would become equal. One float32 operand is enough to send both through the float
    // branch.
    if (integerLike(x) && integerLike(y)) {
        const auto a = int32Values(x), b = int32Values(y);
        kernels::compare(comparison, a.data(), x.shape(), b.data(), y.shape(), out.uint8s());
    } else {
        const FloatOperand a(x), b(y);
        kernels::compare(comparison, a.data(), a.shape(), b.data(), b.shape(), out.uint8s());
    }
    context.setOutput(0, std::move(out));
}

// Gives one byte per element, zero for false, in a vector that owns its copy. Logic operands and
// the select condition both come through here, so they may have different storage kinds.
std::vector<std::uint8_t> booleanValues(const Tensor& t) {
    // These kinds already hold one byte per element and are copied as they are, so a uint8 5 stays
    // 5 and is not reduced to 1.
    if (t.kind() == StorageKind::boolean || t.kind() == StorageKind::uint8) return {t.uint8s(), t.uint8s() + t.count()};
    std::vector<std::uint8_t> values(static_cast<std::size_t>(t.count()));
    for (std::int64_t i = 0; i < t.count(); ++i) values[static_cast<std::size_t>(i)] = t.boolean(i);
    return values;
}

void runLogical(OperationContext& context, kernels::LogicalFunction function) {
    const Tensor& x = context.input("x");
    const Tensor& y = context.input("y");
    const Shape shape = runKernel(context, [&] { return kernels::broadcastShapes(x.shape(), y.shape()); });
    Tensor out = context.makeOutput(0, shape);
    const auto a = booleanValues(x), b = booleanValues(y);
    kernels::logical(function, a.data(), x.shape(), b.data(), y.shape(), out.uint8s());
    context.setOutput(0, std::move(out));
}

// With a single operand there is nothing to broadcast: the output takes the shape of x, so
// out.count() is also the length of values.
void runLogicalNot(OperationContext& context) {
    const Tensor& x = context.input("x");
    Tensor out = context.makeOutput(0, x.shape());
    const auto values = booleanValues(x);
    kernels::logicalNot(values.data(), out.uint8s(), out.count());
    context.setOutput(0, std::move(out));
}

void runSelect(OperationContext& context) {
    const Tensor& cond = context.input("cond");
    const Tensor& a = context.input("a");
    const Tensor& b = context.input("b");
    const Shape shape = runKernel(context, [&] {
        // Broadcasting is pairwise, so a and b are combined first and cond joins their result: a
        // [1, 3] and b [1, 1] give [1, 3], and cond [2, 1] makes it [2, 3].
        return kernels::broadcastShapes(cond.shape(), kernels::broadcastShapes(a.shape(), b.shape()));
    });
    Tensor out = context.makeOutput(0, shape);
    const auto condition = booleanValues(cond);
    // As in runBinary, the output's kind decides how a and b are read; the condition is bytes in
    // both branches.
    if (out.kind() == StorageKind::float32) {
        const FloatOperand va(a), vb(b);
        kernels::select(condition.data(), cond.shape(), va.data(), va.shape(), vb.data(), vb.shape(), out.floats(), shape);
    } else {
        const auto va = int32Values(a), vb = int32Values(b);
        std::vector<std::int32_t> result(static_cast<std::size_t>(out.count()));
        kernels::select(condition.data(), cond.shape(), va.data(), a.shape(), vb.data(), b.shape(), result.data(), shape);
        storeIntegers(out, result.data());
    }
    context.setOutput(0, std::move(out));
}

}  // namespace

// Binds each operation name to its handler. Operations that differ only in the kernel function
// share one handler, with the function captured in the lambda.
void registerBinaryOperations(OperationRegistry& registry) {
    const std::pair<const char*, BinaryFunction> binaries[] = {
        {"add", BinaryFunction::add},         {"sub", BinaryFunction::sub},
        {"mul", BinaryFunction::mul},         {"real_div", BinaryFunction::div},
        {"pow", BinaryFunction::pow},         {"maximum", BinaryFunction::maximum},
        {"minimum", BinaryFunction::minimum}, {"floor_div", BinaryFunction::floorDiv},
        {"mod", BinaryFunction::mod},
    };
    // The function is captured by value because the table is local and gone by the time the
    // operation runs.
    for (const auto& [name, function] : binaries)
        registry.add(name, [function](OperationContext& context) { runBinary(context, function); });

    const std::pair<const char*, Comparison> comparisons[] = {
        {"less", Comparison::less},       {"less_equal", Comparison::lessEqual},
        {"greater", Comparison::greater}, {"greater_equal", Comparison::greaterEqual},
        {"equal", Comparison::equal},     {"not_equal", Comparison::notEqual},
    };
    for (const auto& [name, comparison] : comparisons)
        registry.add(name, [comparison](OperationContext& context) { runComparison(context, comparison); });

    registry.add("logical_and", [](OperationContext& c) { runLogical(c, kernels::LogicalFunction::logicalAnd); });
    registry.add("logical_or", [](OperationContext& c) { runLogical(c, kernels::LogicalFunction::logicalOr); });
    registry.add("logical_xor", [](OperationContext& c) { runLogical(c, kernels::LogicalFunction::logicalXor); });
    // These two need no extra argument, so they are registered directly without a lambda.
    registry.add("logical_not", runLogicalNot);
    registry.add("select", runSelect);
}

}  // namespace ml::mil::ops
