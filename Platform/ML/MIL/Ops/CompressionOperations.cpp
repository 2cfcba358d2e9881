// The compressed-weight operations (constexpr_*), evaluated once when a program loads: affine
// dequantisation, palettes (look-up tables), block-wise shift and scale, sparse weights expanded
// by their mask (plain and block-scaled), and constexpr_cast.

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>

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

// Palettised and pruned weights (iOS18): the mask of the non-zero weights and their palette
// indices, decoded to the two operands of constexpr_sparse_to_dense: the mask of the dense
// weight (each flag repeated along vector_axis when the palette holds vectors) and the non-zero
// values in the order of its set flags.
void runLutToSparse(OperationContext& context) {
    const Tensor& mask = context.input("indices_mask");
    const Tensor& nonzero = context.input("indices_nonzero_data");
    const Tensor& lut = context.input("lut");
    std::optional<std::int64_t> vectorAxis;
    if (context.has("vector_axis")) vectorAxis = context.integer("vector_axis");
    const auto flags = int32Values(mask);
    const auto nonzeroIndices = int32Values(nonzero);
    requireSetBits(context, flags, nonzero.count());
    // Dense indices (0 where pruned), decoded whole; the pruned places are dropped after.
    std::vector<std::int32_t> denseIndices(flags.size(), 0);
    for (std::size_t i = 0, k = 0; i < flags.size(); ++i)
        if (flags[i] != 0) denseIndices[i] = nonzeroIndices[k++];
    const Shape shape = runKernel(context, [&] { return kernels::lutToDenseDims(mask.shape(), lut.shape(), vectorAxis); });
    std::vector<float> dense(static_cast<std::size_t>(kernels::elementCount(shape)));
    const FloatOperand table(lut);
    runKernel(context, [&] {
        kernels::lutToDense(denseIndices.data(), mask.shape(), table.data(), lut.shape(), vectorAxis, dense.data());
    });
    // Each flag covers the `vector` consecutive places along vector_axis its entry decodes to.
    const std::int64_t vector = kernels::elementCount(shape) / std::max<std::int64_t>(mask.count(), 1);
    std::vector<std::int32_t> outFlags(dense.size(), 0);
    if (mask.count() > 0) {
        const std::size_t axis = vectorAxis ? axisOf(context, *vectorAxis, mask.rank()) : mask.rank() - 1;
        const auto inSplit = kernels::splitAt(mask.shape(), axis), outSplit = kernels::splitAt(shape, axis);
        for (std::int64_t o = 0; o < inSplit.outer; ++o)
            for (std::int64_t e = 0; e < inSplit.extent; ++e)
                for (std::int64_t i = 0; i < inSplit.inner; ++i) {
                    if (flags[static_cast<std::size_t>((o * inSplit.extent + e) * inSplit.inner + i)] == 0) continue;
                    for (std::int64_t v = 0; v < vector; ++v)
                        outFlags[static_cast<std::size_t>((o * outSplit.extent + e * vector + v) * outSplit.inner + i)] = 1;
                }
    }
    Tensor outMask = context.makeOutput(0, shape);
    storeIntegers(outMask, outFlags.data());
    std::vector<float> values;
    for (std::size_t i = 0; i < dense.size(); ++i)
        if (outFlags[i] != 0) values.push_back(dense[i]);
    Tensor outValues = context.makeOutput(1, {static_cast<std::int64_t>(values.size())});
    if (outValues.kind() != StorageKind::float32) context.fail("the non-zero values must be a float tensor");
    std::copy(values.begin(), values.end(), outValues.floats());
    context.setOutput(0, std::move(outMask));
    context.setOutput(1, std::move(outValues));
}

}  // namespace

void registerCompressionOperations(OperationRegistry& registry) {
    registry.add("constexpr_lut_to_sparse", runLutToSparse);
    registry.add("constexpr_affine_dequantize", runAffineDequantize);
    registry.add("constexpr_blockwise_shift_scale", runBlockwiseShiftScale);
    registry.add("constexpr_lut_to_dense", runLutToDense);
    registry.add("constexpr_sparse_to_dense", runSparseToDense);
    registry.add("constexpr_sparse_blockwise_shift_scale", runSparseBlockwiseShiftScale);
    registry.add("constexpr_cast", runConstexprCast);
}

}  // namespace ml::mil::ops
