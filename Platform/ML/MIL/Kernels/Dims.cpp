/*
 * Shape arithmetic on row-major dimension lists, without shared state; arguments that cannot be
 * used are reported as KernelError, with shapes spelled out by dimsText.
 */
#include "Platform/ML/MIL/Kernels/Dims.hpp"

#include <string>

namespace ml::mil::kernels {

std::int64_t elementCount(const Dims& dims) {
    std::int64_t count = 1;
    for (auto d : dims) count *= d;
    return count;
}

Dims contiguousStrides(const Dims& dims) {
    Dims strides(dims.size(), 1);
    // Each stride is the product of the dimensions to its right: [2, 3, 4] gives [12, 4, 1].
    for (std::size_t i = dims.size(); i-- > 1;) strides[i - 1] = strides[i] * dims[i];
    return strides;
}

std::size_t normaliseAxis(std::int64_t axis, std::size_t rank) {
    const auto r = static_cast<std::int64_t>(rank);
    if (axis < -r || axis >= r)
        throw KernelError("axis " + std::to_string(axis) + " is out of range for rank " + std::to_string(rank));
    return static_cast<std::size_t>(axis < 0 ? axis + r : axis);
}

Dims broadcastShapes(const Dims& a, const Dims& b) {
    const std::size_t rank = std::max(a.size(), b.size());
    Dims out(rank);
    for (std::size_t i = 0; i < rank; ++i) {
        // Shapes are aligned at their last axes, and the axes a shorter one lacks count as 1: [3,
        // 1] with [4] gives [3, 4].
        const std::int64_t da = i < rank - a.size() ? 1 : a[i - (rank - a.size())];
        const std::int64_t db = i < rank - b.size() ? 1 : b[i - (rank - b.size())];
        if (da != db && da != 1 && db != 1)
            throw KernelError("shapes " + dimsText(a) + " and " + dimsText(b) + " do not broadcast");
        // Taking the other size when one is 1, not the larger, lets 1 against 0 give 0.
        out[i] = da == 1 ? db : da;
    }
    return out;
}

std::string dimsText(const Dims& dims) {
    std::string text = "[";
    for (std::size_t i = 0; i < dims.size(); ++i) {
        if (i) text += ", ";
        text += std::to_string(dims[i]);
    }
    return text + "]";
}

// An axis at or beyond the rank puts the whole product in outer and leaves extent and inner at 1.
AxisSplit splitAt(const Dims& dims, std::size_t axis) {
    AxisSplit split;
    for (std::size_t i = 0; i < dims.size(); ++i) {
        if (i < axis) split.outer *= dims[i];
        else if (i == axis) split.extent = dims[i];
        else split.inner *= dims[i];
    }
    return split;
}

}  // namespace ml::mil::kernels
