#pragma once
// What the operation glue of this folder shares: reading operands as the kernels want them
// (float pointers, int32 indices, axes), making results, and the registering functions of the
// operation families that registerAllOperations() calls.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ML/MIL/Kernels/Dims.hpp"
#include "Platform/ML/MIL/Operation.hpp"

namespace ml::mil::ops {

/// A tensor's elements as floats: the tensor's own storage when it holds float32, otherwise
/// a converted copy kept alive by this object.
class FloatOperand {
public:
    explicit FloatOperand(const Tensor& tensor);
    // A moved vector keeps its buffer, so data() stays valid; a copy would not.
    FloatOperand(FloatOperand&&) = default;
    FloatOperand& operator=(FloatOperand&&) = default;
    FloatOperand(const FloatOperand&) = delete;
    FloatOperand& operator=(const FloatOperand&) = delete;
    const float* data() const { return data_; }
    const Shape& shape() const { return shape_; }

private:
    std::vector<float> converted_;
    const float* data_ = nullptr;
    Shape shape_;
};

/// An optional float input (bias, ...): its values, or nothing when the program leaves it out.
std::optional<FloatOperand> optionalOperand(const OperationContext& context, const char* name);

// ---- load-time inference: shapes the products will have, so a program that declares others
// (or whose operands can never fit) fails when it loads, naming the operation and its line.

/// The input's declared shape when every dimension is known, else null.
const Shape* knownShape(const InferenceContext& context, const char* name);
/// The input's value when it is a constant, else null.
const Tensor* constantInput(const InferenceContext& context, const char* name);
/// The declared element type of the first result (fp32 when none is declared).
DType declaredType(const InferenceContext& context);

/// A tensor's elements as int32 (indices, integer arithmetic), converted as needed.
std::vector<std::int32_t> int32Values(const Tensor& tensor);
/// Writes int32 values into an integer tensor of any integer storage kind.
void storeIntegers(Tensor& out, const std::int32_t* values);
/// Writable bytes of a tensor the operation made itself (never of an input).
void* writableBytes(Tensor& tensor);
/// Bytes per stored element; fails for strings.
std::size_t elementBytes(const OperationContext& context, const Tensor& tensor);

/// One axis input (negative counts from the end of `rank`).
std::size_t axisOf(const OperationContext& context, std::int64_t axis, std::size_t rank);
/// A list of axes, normalised and checked for repeats.
std::vector<std::size_t> axesOf(const OperationContext& context, const std::vector<std::int64_t>& axes,
                                std::size_t rank);

/// The shape a reduction over `axes` (empty = all) leaves: reduced axes dropped, or kept as 1.
Shape reducedShape(const Shape& dims, const std::vector<std::size_t>& axes, bool keepDims);

/// The window operands of slice_by_index and slice_update, one entry per axis of x (stride 1
/// and unset masks when absent); fails when a list has another length.
struct SliceArguments {
    std::vector<std::int64_t> begin, end, stride;
    std::vector<bool> beginMask, endMask, squeezeMask;
};
SliceArguments sliceArguments(const OperationContext& context, const Tensor& x);

/// A result of the declared element type that holds `shape`, whose storage kind must be the
/// one of `like` (data-moving operations copy raw elements). Zero-filled unless the caller
/// writes every element itself (`zeroFilled` false).
Tensor outputLike(const OperationContext& context, std::size_t index, const Shape& shape, const Tensor& like,
                  bool zeroFilled = true);

/// A float tensor of `shape` for result `index` to be computed into: a new result when that
/// result is declared a float type, else a float32 scratch tensor that setFloatResult() converts.
/// This is how operations defined on int32 data too (reductions, cumsum, topk, matmul, ...) share
/// their float kernels: integers up to 2^24 are exact in float, and the conversion truncates
/// toward zero as a cast does (a mean of integers drops its fraction).
Tensor floatResult(const OperationContext& context, std::size_t index, const Shape& shape, bool zeroFilled = false);
/// Sets result `index` from a tensor floatResult() made, converted to the declared element type.
void setFloatResult(OperationContext& context, std::size_t index, Tensor value);

/// Runs a kernel, turning its KernelError into the operation's failure message.
template <class Body>
decltype(auto) runKernel(const OperationContext& context, Body&& body) {
    try {
        return body();
    } catch (const kernels::KernelError& error) {
        context.fail(error.what());
    }
}

void registerUnaryOperations(OperationRegistry& registry);
void registerBinaryOperations(OperationRegistry& registry);
void registerReductionOperations(OperationRegistry& registry);
void registerSoftmaxOperation(OperationRegistry& registry);
void registerShapeOperations(OperationRegistry& registry);
void registerSpaceDepthOperations(OperationRegistry& registry);
void registerReverseOperations(OperationRegistry& registry);
void registerConcatSplitOperations(OperationRegistry& registry);
void registerSliceOperations(OperationRegistry& registry);
void registerGatherOperations(OperationRegistry& registry);
void registerScatterOperations(OperationRegistry& registry);
void registerPadTileOperations(OperationRegistry& registry);
void registerFillRangeOperations(OperationRegistry& registry);
void registerSortOperations(OperationRegistry& registry);
void registerCumsumOperation(OperationRegistry& registry);
void registerMaskOperations(OperationRegistry& registry);
void registerNormalizationOperations(OperationRegistry& registry);
void registerPoolingOperations(OperationRegistry& registry);
void registerLinearOperations(OperationRegistry& registry);
void registerConvOperation(OperationRegistry& registry);
void registerConvTransposeOperation(OperationRegistry& registry);
void registerAttentionOperations(OperationRegistry& registry);
void registerRecurrentOperations(OperationRegistry& registry);
void registerCompressionOperations(OperationRegistry& registry);
void registerQuantizationOperations(OperationRegistry& registry);
void registerResizeOperations(OperationRegistry& registry);
void registerResampleAffineOperations(OperationRegistry& registry);
void registerRandomOperations(OperationRegistry& registry);
void registerNonMaximumSuppressionOperation(OperationRegistry& registry);
void registerListOperations(OperationRegistry& registry);
void registerClassifyOperation(OperationRegistry& registry);

}  // namespace ml::mil::ops
