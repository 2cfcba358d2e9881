// Quantisation at run time (quantize, dequantize) and the remaining weight decompressions:
// sparse weights expanded by their mask (constexpr_sparse_to_dense), block-wise scaled sparse
// values (constexpr_sparse_blockwise_shift_scale) and constexpr_cast.

#include <algorithm>
#include <cmath>
#include <optional>

#include "Platform/ML/MIL/Kernels/Dequantization.hpp"
#include "Platform/ML/MIL/Ops/OperationSupport.hpp"

namespace ml::mil::ops {

namespace {

// Scale and zero point: one value, or one per position of `axis` (required then).
struct AffineParameters {
    std::vector<float> scale, zeroPoint;
    std::size_t axis = 0;
};

AffineParameters affineParameters(const OperationContext& context, const Tensor& data) {
    AffineParameters p;
    p.scale = context.floats("scale");
    p.zeroPoint = context.floats("zero_point", {});
    if (p.scale.empty()) context.fail("scale holds no value");
    if (!p.zeroPoint.empty() && p.zeroPoint.size() != p.scale.size())
        context.fail("zero_point needs as many values as scale (" + std::to_string(p.scale.size()) + ")");
    if (p.scale.size() > 1 || context.has("axis")) {
        if (!context.has("axis")) context.fail("a scale per channel needs its axis");
        p.axis = axisOf(context, context.integer("axis"), data.rank());
        if (p.scale.size() > 1 && static_cast<std::int64_t>(p.scale.size()) != data.shape()[p.axis])
            context.fail("scale holds " + std::to_string(p.scale.size()) + " values for axis " + std::to_string(p.axis) +
                         " of size " + std::to_string(data.shape()[p.axis]));
    }
    return p;
}

// quantize: clip(round(x / scale) + zero_point) into int8 or uint8, rounding half to even as
// numpy's round does.
void runQuantize(OperationContext& context) {
    const Tensor& input = context.input("input");
    const std::string dtypeName = context.string("output_dtype", name(context.outputType(0).dtype));
    const auto dtype = dtypeFromName(dtypeName);
    if (!dtype || (*dtype != DType::int8 && *dtype != DType::uint8))
        context.fail("output_dtype must be \"int8\" or \"uint8\", not \"" + dtypeName + "\"");
    if (storageKind(context.outputType(0).dtype) != storageKind(*dtype))
        context.fail("the result is declared " + std::string(name(context.outputType(0).dtype)) + ", not " + dtypeName);
    const AffineParameters p = affineParameters(context, input);
    const double low = *dtype == DType::int8 ? -128.0 : 0.0, high = *dtype == DType::int8 ? 127.0 : 255.0;
    const FloatOperand values(input);
    Tensor out = context.makeOutput(0, input.shape());
    const kernels::AxisSplit split = input.rank() == 0 ? kernels::AxisSplit{} : kernels::splitAt(input.shape(), p.axis);
    for (std::int64_t i = 0; i < input.count(); ++i) {
        const std::size_t channel = p.scale.size() == 1 ? 0 : static_cast<std::size_t>((i / split.inner) % split.extent);
        // The quotient in single precision, as the program's own arithmetic computes it.
        const float quotient = values.data()[i] / p.scale[channel];
        double q = std::nearbyint(static_cast<double>(quotient));
        if (!p.zeroPoint.empty()) q += p.zeroPoint[channel];
        q = std::isnan(q) ? 0.0 : std::clamp(q, low, high);
        if (*dtype == DType::int8) out.int8s()[i] = static_cast<std::int8_t>(q);
        else out.uint8s()[i] = static_cast<std::uint8_t>(q);
    }
    context.setOutput(0, std::move(out));
}

// dequantize: (input - zero_point) * scale.
void runDequantize(OperationContext& context) {
    const Tensor& input = context.input("input");
    if (input.kind() == StorageKind::float32 || input.kind() == StorageKind::string)
        context.fail("input must hold integers");
    const AffineParameters p = affineParameters(context, input);
    const FloatOperand values(input);
    Tensor out = context.makeOutput(0, input.shape());
    if (out.kind() != StorageKind::float32) context.fail("the result must be a float tensor");
    runKernel(context, [&] { kernels::affineDequantize(values.data(), input.shape(), p.scale, p.zeroPoint, p.axis, out.floats()); });
    context.setOutput(0, std::move(out));
}

// The mask of a sparse weight as one flag per dense element, and the dense shape: a uint1
// tensor of that shape, or (older form) bytes packed least significant bit first plus `shape`.
std::pair<std::vector<std::int32_t>, Shape> sparseMask(const OperationContext& context, const char* maskName) {
    const Tensor& mask = context.input(maskName);
    if (context.has("shape")) {
        const std::vector<std::int64_t> shape = context.integers("shape");
        if (mask.kind() != StorageKind::uint8) context.fail(std::string(maskName) + " must be packed uint8 bytes");
        const auto flags = runKernel(context, [&] {
            return kernels::unpackBits(mask.uint8s(), static_cast<std::size_t>(mask.count()), kernels::elementCount(shape), 1);
        });
        return {flags, shape};
    }
    return {int32Values(mask), mask.shape()};
}

void requireSetBits(const OperationContext& context, const std::vector<std::int32_t>& flags, std::int64_t values) {
    const auto set = std::count_if(flags.begin(), flags.end(), [](std::int32_t f) { return f != 0; });
    if (set != values)
        context.fail("the mask sets " + std::to_string(set) + " elements but nonzero_data holds " + std::to_string(values));
}

// constexpr_sparse_to_dense: row-major, each set bit of the mask takes the next value of
// nonzero_data; the other elements are zero.
void runSparseToDense(OperationContext& context) {
    const Tensor& data = context.input("nonzero_data");
    const auto [flags, shape] = sparseMask(context, "mask");
    requireSetBits(context, flags, data.count());
    const FloatOperand values(data);
    Tensor out = context.makeOutput(0, shape);
    if (out.kind() != StorageKind::float32) context.fail("the result must be a float tensor");
    std::int64_t next = 0;
    for (std::size_t i = 0; i < flags.size(); ++i) {
        if (flags[i]) out.floats()[i] = values.data()[next++];
    }
    context.setOutput(0, std::move(out));
}

// constexpr_sparse_blockwise_shift_scale: the sparse values scaled by the blocks their dense
// positions fall in, scale * (value - offset). Returns the mask unchanged and the scaled values,
// in the order the results are declared (the float one takes the values).
void runSparseBlockwiseShiftScale(OperationContext& context) {
    const Tensor& mask = context.input("data_mask");
    const Tensor& data = context.input("nonzero_data");
    const Tensor& scale = context.input("scale");
    const Tensor* offset = context.find("offset");
    if (context.outputCount() != 2) context.fail("has two results: the mask and the scaled values");
    const auto flags = int32Values(mask);
    requireSetBits(context, flags, data.count());
    // Spread the values over the dense shape, scale every block, and read them back.
    const FloatOperand values(data), scales(scale);
    std::optional<FloatOperand> offsets;
    if (offset && *offset) offsets.emplace(*offset);
    std::vector<float> dense(flags.size(), 0.0f), scaled(flags.size());
    std::int64_t next = 0;
    for (std::size_t i = 0; i < flags.size(); ++i) {
        if (flags[i]) dense[i] = values.data()[next++];
    }
    runKernel(context, [&] {
        kernels::blockwiseShiftScale(dense.data(), mask.shape(), scales.data(), scale.shape(),
                                     offsets ? offsets->data() : nullptr, offsets ? offsets->shape() : Shape{}, scaled.data());
    });
    const std::size_t valuesAt = storageKind(context.outputType(0).dtype) == StorageKind::float32 ? 0 : 1;
    Tensor out = context.makeOutput(valuesAt, {data.count()});
    if (out.kind() != StorageKind::float32) context.fail("one result must be a float tensor for the values");
    next = 0;
    for (std::size_t i = 0; i < flags.size(); ++i) {
        if (flags[i]) out.floats()[next++] = scaled[i];
    }
    context.setOutput(valuesAt, std::move(out));
    context.setOutput(1 - valuesAt, mask);
}

// constexpr_cast: source_val converted to output_dtype (an fp16 weight widened to fp32).
void runConstexprCast(OperationContext& context) {
    const Tensor& source = context.input("source_val");
    const std::string dtypeName = context.string("output_dtype");
    const auto dtype = dtypeFromName(dtypeName);
    if (!dtype || dtype == DType::string) context.fail("unknown output_dtype \"" + dtypeName + "\"");
    if (storageKind(context.outputType(0).dtype) != storageKind(*dtype))
        context.fail("the result is declared " + std::string(name(context.outputType(0).dtype)) + ", not " + dtypeName);
    context.setOutput(0, source.cast(*dtype));
}

}  // namespace

void registerQuantizationOperations(OperationRegistry& registry) {
    registry.add("quantize", runQuantize);
    registry.add("dequantize", runDequantize);
    registry.add("constexpr_sparse_to_dense", runSparseToDense);
    registry.add("constexpr_sparse_blockwise_shift_scale", runSparseBlockwiseShiftScale);
    registry.add("constexpr_cast", runConstexprCast);
}

}  // namespace ml::mil::ops
