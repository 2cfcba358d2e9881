// Quantisation at run time: quantize and dequantize (scale and zero point per tensor or per
// channel).

#include <algorithm>
#include <cmath>
#include <optional>

#include "Platform/ML/MIL/Kernels/Dequantization.hpp"
#include "Platform/ML/MIL/Ops/OperationSupport.hpp"

namespace ml::mil::ops {

namespace {

// Scale and zero point: one value, or one per position of `axis` (required then).
struct AffineParameters {
    // An empty zeroPoint means that no offset is applied; otherwise it has one value for each
    // scale.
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
    // An axis given along with a single scale is still checked against the rank, although one
    // scale applies to the whole tensor.
    if (p.scale.size() > 1 || context.has("axis")) {
        if (!context.has("axis")) context.fail("a scale per channel needs its axis");
        p.axis = axisOf(context, context.integer("axis"), data.rank());
        // One scale fits an axis of any size; several must match its size exactly, so that each
        // channel has its own entry.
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
    // Without output_dtype the declared result type is used, which must then itself be int8 or
    // uint8.
    const std::string dtypeName = context.string("output_dtype", name(context.outputType(0).dtype));
    const auto dtype = dtypeFromName(dtypeName);
    if (!dtype || (*dtype != DType::int8 && *dtype != DType::uint8))
        context.fail("output_dtype must be \"int8\" or \"uint8\", not \"" + dtypeName + "\"");
    // The loop below chooses int8s() or uint8s() from output_dtype, so the declared storage has to
    // agree with it.
    if (storageKind(context.outputType(0).dtype) != storageKind(*dtype))
        context.fail("the result is declared " + std::string(name(context.outputType(0).dtype)) + ", not " + dtypeName);
    const AffineParameters p = affineParameters(context, input);
    const double low = *dtype == DType::int8 ? -128.0 : 0.0, high = *dtype == DType::int8 ? 127.0 : 255.0;
    const FloatOperand values(input);
    Tensor out = context.makeOutput(0, input.shape());
    // A scalar has no axis to split at, so it keeps the default split.
    const kernels::AxisSplit split = input.rank() == 0 ? kernels::AxisSplit{} : kernels::splitAt(input.shape(), p.axis);
    for (std::int64_t i = 0; i < input.count(); ++i) {
        // Finds the element's position along the axis from its flat index. With inner 4 and extent
        // 3, element 17 belongs to channel (17 / 4) % 3 = 1. A single scale skips this division.
        const std::size_t channel = p.scale.size() == 1 ? 0 : static_cast<std::size_t>((i / split.inner) % split.extent);
        // The quotient in single precision, as the program's own arithmetic computes it.
        const float quotient = values.data()[i] / p.scale[channel];
        // nearbyint follows the current rounding mode, which by default sends 2.5 to 2 and 3.5 to
        // 4. The zero point is added after rounding, so a quotient of 2.5 with zero point 10 gives
        // 12.
        double q = std::nearbyint(static_cast<double>(quotient));
        if (!p.zeroPoint.empty()) q += p.zeroPoint[channel];
        // NaN needs its own case because clamp would let it through and converting it to an
        // integer is undefined. It is stored as 0, whatever the zero point. Infinities end up at
        // the limits of the range.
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
    // The kernel takes floats, so the integer input is first converted into a copy that this
    // operand owns until the call is done.
    const FloatOperand values(input);
    Tensor out = context.makeOutput(0, input.shape());
    // Checked before out.floats() is handed to the kernel, which writes its products straight into
    // the result.
    if (out.kind() != StorageKind::float32) context.fail("the result must be a float tensor");
    runKernel(context, [&] { kernels::affineDequantize(values.data(), input.shape(), p.scale, p.zeroPoint, p.axis, out.floats()); });
    context.setOutput(0, std::move(out));
}

}  // namespace

void registerQuantizationOperations(OperationRegistry& registry) {
    registry.add("quantize", runQuantize);
    registry.add("dequantize", runDequantize);
}

}  // namespace ml::mil::ops
