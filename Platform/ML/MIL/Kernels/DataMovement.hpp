#pragma once
// Kernels that move elements without computing on them: transpose, concatenation, slices,
// gather, padding and tiling. They copy raw elements of `elementSize` bytes, so one kernel
// serves every element type.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Platform/ML/MIL/Kernels/Dims.hpp"

namespace ml::mil::kernels {

/// out[i_perm[0], i_perm[1], ...] = x[i_0, i_1, ...]: output axis k is input axis perm[k].
/// Returns the output dimensions.
Dims transpose(const void* x, const Dims& dims, const std::vector<std::size_t>& perm, void* out,
               std::size_t elementSize);

/// Concatenates along `axis`; every input has the same dimensions except along the axis.
/// With `interleave`, the inputs (which then must have equal dimensions) alternate slice by
/// slice along the axis instead.
Dims concat(const std::vector<const void*>& inputs, const std::vector<Dims>& dims, std::size_t axis, bool interleave,
            void* out, std::size_t elementSize);

/// Strided slice: for every axis, output index j reads input index begin[d] + j * stride[d];
/// the output dimensions are given (already resolved from begin/end/stride and masks).
/// Strides may be negative; every index read must be inside the input.
void stridedSlice(const void* x, const Dims& dims, const Dims& begin, const Dims& stride, const Dims& outDims,
                  void* out, std::size_t elementSize);

/// gather along `axis` with `batchDims` leading batch axes shared by x and indices.
/// Indices may be negative (counted from the end); out of range throws KernelError.
/// Output dims: x[:axis] + indices[batchDims:] + x[axis+1:].
Dims gather(const void* x, const Dims& dims, const std::int32_t* indices, const Dims& indicesDims, std::size_t axis,
            std::size_t batchDims, void* out, std::size_t elementSize);

enum class PadMode { constant, reflect, replicate };

/// Pads every axis by pads[2d] before and pads[2d+1] after (non-negative). reflect mirrors
/// without repeating the edge (needs pad < dim), replicate repeats the edge element.
Dims pad(const float* x, const Dims& dims, const Dims& pads, PadMode mode, float constant, float* out);

/// Repeats x reps[d] times along each axis.
Dims tile(const void* x, const Dims& dims, const Dims& reps, void* out, std::size_t elementSize);

}  // namespace ml::mil::kernels
