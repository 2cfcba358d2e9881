// Operations on where values sit: band_part (keeps a band of diagonals) and non_zero (the
// positions of the non-zero values).

#include <algorithm>
#include <vector>

#include "Platform/ML/MIL/Ops/OperationSupport.hpp"

namespace ml::mil::ops {

namespace {

void runBandPart(OperationContext& context) {
    const Tensor& x = context.input("x");
    if (x.rank() < 2) context.fail("x needs at least two axes");
    const std::int64_t lower = context.integer("lower", -1);
    const std::int64_t upper = context.integer("upper", -1);
    Tensor out = outputLike(context, 0, x.shape(), x);
    const std::size_t bytes = elementBytes(context, x);
    const std::int64_t rows = x.shape()[x.rank() - 2];
    const std::int64_t columns = x.shape()[x.rank() - 1];
    const std::int64_t matrices = rows * columns == 0 ? 0 : x.count() / (rows * columns);
    const auto* source = static_cast<const std::uint8_t*>(x.rawData());
    auto* target = static_cast<std::uint8_t*>(writableBytes(out));
    // Negative bounds keep the whole triangle on that side; outside the band the result is zero.
    for (std::int64_t m = 0; m < matrices; ++m)
        for (std::int64_t r = 0; r < rows; ++r)
            for (std::int64_t c = 0; c < columns; ++c) {
                const bool inBand = (lower < 0 || r - c <= lower) && (upper < 0 || c - r <= upper);
                const std::int64_t at = (m * rows + r) * columns + c;
                if (inBand) std::copy_n(source + at * bytes, bytes, target + at * bytes);
                else std::fill_n(target + at * bytes, bytes, std::uint8_t{0});
            }
    context.setOutput(0, std::move(out));
}

void runNonZero(OperationContext& context) {
    const Tensor& x = context.input("x");
    const FloatOperand values(x);
    const auto rank = static_cast<std::int64_t>(x.rank());
    const Shape strides = kernels::contiguousStrides(x.shape());
    // One row per element that is not zero, in row-major order, holding its position on every axis.
    std::vector<std::int32_t> positions;
    for (std::int64_t at = 0; at < x.count(); ++at) {
        if (values.data()[at] == 0.0f) continue;
        for (std::int64_t d = 0; d < rank; ++d)
            positions.push_back(static_cast<std::int32_t>(at / strides[static_cast<std::size_t>(d)] %
                                                          x.shape()[static_cast<std::size_t>(d)]));
    }
    const std::int64_t found = rank == 0 ? (x.count() > 0 && values.data()[0] != 0.0f ? 1 : 0)
                                         : static_cast<std::int64_t>(positions.size()) / rank;
    Tensor out = context.makeUninitializedOutput(0, Shape{found, rank});
    if (out.kind() == StorageKind::float32) context.fail("the result must be an integer tensor");
    storeIntegers(out, positions.data());
    context.setOutput(0, std::move(out));
}

}  // namespace

void registerMaskOperations(OperationRegistry& registry) {
    registry.add("band_part", runBandPart);
    registry.add("non_zero", runNonZero);
}

}  // namespace ml::mil::ops
