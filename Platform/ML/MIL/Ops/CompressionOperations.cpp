// The compressed-weight operations, evaluated once when a program loads: affine
// dequantisation, palettes (look-up tables) in both forms, block-wise shift and scale.

#include <bit>

#include "Platform/ML/MIL/Kernels/Dequantization.hpp"
#include "Platform/ML/MIL/Ops/OperationSupport.hpp"

namespace ml::mil::ops {

namespace {

void runAffineDequantize(OperationContext& context) {
    const Tensor& q = context.input("quantized_data");
    const FloatOperand values(q);
    const std::vector<float> scale = context.floats("scale");
    const std::vector<float> zeroPoint = context.floats("zero_point", {});
    const std::int64_t axis = context.integer("axis", 0);
    Tensor out = context.makeOutput(0, q.shape());
    if (out.kind() != StorageKind::float32) context.fail("the result must be a float tensor");
    const std::size_t resolvedAxis = q.rank() == 0 ? 0 : axisOf(context, axis, q.rank());
    runKernel(context, [&] { kernels::affineDequantize(values.data(), q.shape(), scale, zeroPoint, resolvedAxis, out.floats()); });
    context.setOutput(0, std::move(out));
}

void runBlockwiseShiftScale(OperationContext& context) {
    const Tensor& data = context.input("data");
    const Tensor& scale = context.input("scale");
    const Tensor* offset = context.find("offset");
    const FloatOperand values(data), scales(scale);
    std::optional<FloatOperand> offsets;
    if (offset && *offset) offsets.emplace(*offset);
    Tensor out = context.makeOutput(0, data.shape());
    if (out.kind() != StorageKind::float32) context.fail("the result must be a float tensor");
    runKernel(context, [&] {
        kernels::blockwiseShiftScale(values.data(), data.shape(), scales.data(), scale.shape(),
                                     offsets ? offsets->data() : nullptr, offsets ? offsets->shape() : Shape{},
                                     out.floats());
    });
    context.setOutput(0, std::move(out));
}

void runLutToDense(OperationContext& context) {
    const Tensor& indices = context.input("indices");
    const Tensor& lut = context.input("lut");
    const FloatOperand table(lut);
    if (context.has("shape")) {
        // Older form: a flat table of 2^n entries and the indices packed n bits each into bytes.
        const std::vector<std::int64_t> shape = context.integers("shape");
        const std::int64_t entries = lut.count();
        if (lut.rank() != 1 || entries < 2 || !std::has_single_bit(static_cast<std::uint64_t>(entries)) || entries > 256)
            context.fail("lut must hold 2, 4, 16, 64 or 256 entries");
        const int bits = std::countr_zero(static_cast<std::uint64_t>(entries));
        if (indices.kind() != StorageKind::uint8) context.fail("indices must be packed uint8 bytes");
        Tensor out = context.makeOutput(0, shape);
        const auto unpacked = runKernel(context, [&] {
            return kernels::unpackBits(indices.uint8s(), static_cast<std::size_t>(indices.count()), out.count(), bits);
        });
        float* dst = out.floats();
        for (std::size_t i = 0; i < unpacked.size(); ++i) dst[i] = table.data()[unpacked[i]];
        context.setOutput(0, std::move(out));
        return;
    }
    std::optional<std::int64_t> vectorAxis;
    if (context.has("vector_axis")) vectorAxis = context.integer("vector_axis");
    const auto index = int32Values(indices);
    const Shape shape = runKernel(context, [&] { return kernels::lutToDenseDims(indices.shape(), lut.shape(), vectorAxis); });
    Tensor out = context.makeOutput(0, shape);
    runKernel(context, [&] {
        kernels::lutToDense(index.data(), indices.shape(), table.data(), lut.shape(), vectorAxis, out.floats());
    });
    context.setOutput(0, std::move(out));
}

}  // namespace

void registerCompressionOperations(OperationRegistry& registry) {
    registry.add("constexpr_affine_dequantize", runAffineDequantize);
    registry.add("constexpr_blockwise_shift_scale", runBlockwiseShiftScale);
    registry.add("constexpr_lut_to_dense", runLutToDense);
}

}  // namespace ml::mil::ops
