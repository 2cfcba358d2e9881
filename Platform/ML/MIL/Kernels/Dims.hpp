#pragma once
// Shapes as the kernels see them: dimensions in row-major order, and the helpers every
// kernel shares (element counts, strides, axis normalisation, broadcasting).

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace ml::mil::kernels {

using Dims = std::vector<std::int64_t>;

/// A shape or argument that the kernel cannot work with; the message names the problem.
class KernelError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

/// Product of the dimensions (1 for rank 0).
std::int64_t elementCount(const Dims& dims);
/// Row-major strides in elements.
Dims contiguousStrides(const Dims& dims);
/// Maps a possibly negative axis into [0, rank); throws KernelError when out of range.
std::size_t normaliseAxis(std::int64_t axis, std::size_t rank);
/// numpy broadcasting of two shapes; throws KernelError when they are incompatible.
Dims broadcastShapes(const Dims& a, const Dims& b);
/// "[2, 3]" for messages.
std::string dimsText(const Dims& dims);

/// The product of the dimensions before `axis`, the dimension itself and the product after.
struct AxisSplit {
    std::int64_t outer = 1;
    std::int64_t extent = 1;
    std::int64_t inner = 1;
};
AxisSplit splitAt(const Dims& dims, std::size_t axis);

}  // namespace ml::mil::kernels
