/*
 * Gives the operations common steps for reading operands, working out shapes and making results.
 * FloatOperand and int32Values() bring a tensor to one element type, converting when its storage
 * differs. sliceArguments(), axisOf() and axesOf() check arguments and report bad ones through the
 * context. A float computation takes its target from floatResult() and must hand it back through
 * setFloatResult(), which converts it when the declared type is not a float. Operations that copy
 * raw elements use outputLike(), writableBytes() and elementBytes() instead.
 */
#include "Platform/ML/MIL/Ops/OperationSupport.hpp"

#include <algorithm>

namespace ml::mil::ops {

// For float32 storage only a pointer into the tensor is kept, so the tensor must outlive this
// operand. In the other case the operand owns the floats and no longer depends on the tensor.
FloatOperand::FloatOperand(const Tensor& tensor) : shape_(tensor.shape()) {
    if (tensor.kind() == StorageKind::float32) {
        data_ = tensor.floats();
    } else {
        converted_ = tensor.toFloats();
        data_ = converted_.data();
    }
}

std::optional<FloatOperand> optionalOperand(const OperationContext& context, const char* name) {
    const Tensor* t = context.find(name);
    // An input that is missing and one whose tensor tests false both count as left out.
    if (!t || !*t) return std::nullopt;
    return FloatOperand(*t);
}

const Shape* knownShape(const InferenceContext& context, const char* name) {
    const InferenceInput* input = context.find(name);
    if (!input || input->types.empty()) return nullptr;
    // A negative dimension marks a size that is not known at load time, and one such dimension
    // makes the whole shape unknown. Only the input's first type is examined. The returned pointer
    // refers into the context's own data, so it must not outlive that.
    for (auto d : input->types.front().shape)
        if (d < 0) return nullptr;
    return &input->types.front().shape;
}

const Tensor* constantInput(const InferenceContext& context, const char* name) {
    const InferenceInput* input = context.find(name);
    return input && !input->constantValues.empty() ? input->constantValues.front() : nullptr;
}

DType declaredType(const InferenceContext& context) {
    return context.declaredOutputs.empty() ? DType::fp32 : context.declaredOutputs.front().dtype;
}

std::vector<std::int32_t> int32Values(const Tensor& tensor) {
    // Two pointers cannot convert to int32 elements, so these braces select the vector's
    // iterator-range constructor and copy count() elements.
    if (tensor.kind() == StorageKind::int32) return {tensor.int32s(), tensor.int32s() + tensor.count()};
    std::vector<std::int32_t> values(static_cast<std::size_t>(tensor.count()));
    // The cast keeps the low 32 bits, so an int64 element of 2^32 + 5 becomes 5.
    for (std::int64_t i = 0; i < tensor.count(); ++i) values[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(tensor.integer(i));
    return values;
}

// Reads exactly out.count() values, so the caller's array must hold at least that many. Narrow
// kinds keep the low byte: 300 stored as int8 becomes 44. Float storage is accepted as well.
void storeIntegers(Tensor& out, const std::int32_t* values) {
    const std::int64_t n = out.count();
    switch (out.kind()) {
    case StorageKind::int32: std::copy(values, values + n, out.int32s()); return;
    case StorageKind::int64: std::copy(values, values + n, out.int64s()); return;
    case StorageKind::int8:
        for (std::int64_t i = 0; i < n; ++i) out.int8s()[i] = static_cast<std::int8_t>(values[i]);
        return;
    case StorageKind::uint8:
    case StorageKind::boolean:
        for (std::int64_t i = 0; i < n; ++i) out.uint8s()[i] = static_cast<std::uint8_t>(values[i]);
        return;
    case StorageKind::float32:
        for (std::int64_t i = 0; i < n; ++i) out.floats()[i] = static_cast<float>(values[i]);
        return;
    case StorageKind::string: throw std::runtime_error("integer values cannot be stored as strings");
    }
}

void* writableBytes(Tensor& tensor) {
    // rawData() is read-only for everyone; a tensor this operation allocated is its own to fill.
    return const_cast<void*>(tensor.rawData());
}

std::size_t elementBytes(const OperationContext& context, const Tensor& tensor) {
    if (tensor.kind() == StorageKind::string) context.fail("string tensors are not supported here");
    return storageSize(tensor.kind());
}

SliceArguments sliceArguments(const OperationContext& context, const Tensor& x) {
    const std::size_t rank = x.rank();
    SliceArguments arguments{context.integers("begin"),
                             context.integers("end"),
                             context.integers("stride", std::vector<std::int64_t>(rank, 1)),
                             context.booleans("begin_mask", std::vector<bool>(rank, false)),
                             context.booleans("end_mask", std::vector<bool>(rank, false)),
                             context.booleans("squeeze_mask", std::vector<bool>(rank, false))};
    // The defaults are built with rank entries, so among the optional lists only one the program
    // supplies can fail here. begin and end have no default.
    for (std::size_t size : {arguments.begin.size(), arguments.end.size(), arguments.stride.size(),
                             arguments.beginMask.size(), arguments.endMask.size(), arguments.squeezeMask.size()}) {
        if (size != rank) {
            context.fail("begin, end, stride and the masks need one entry per axis of " + kernels::dimsText(x.shape()));
        }
    }
    return arguments;
}

std::size_t axisOf(const OperationContext& context, std::int64_t axis, std::size_t rank) {
    // Normalising inside runKernel() turns the kernel's exception for a bad axis into a failure of
    // this operation.
    return runKernel(context, [&] { return kernels::normaliseAxis(axis, rank); });
}

std::vector<std::size_t> axesOf(const OperationContext& context, const std::vector<std::int64_t>& axes,
                                std::size_t rank) {
    std::vector<std::size_t> result;
    for (auto a : axes) {
        const std::size_t axis = axisOf(context, a, rank);
        // The comparison uses normalised axes, so 1 and -3 are found to be the same axis at rank
        // 4. The result keeps the order in which the axes were given.
        if (std::find(result.begin(), result.end(), axis) != result.end())
            context.fail("axis " + std::to_string(a) + " is given twice");
        result.push_back(axis);
    }
    return result;
}

Shape reducedShape(const Shape& dims, const std::vector<std::size_t>& axes, bool keepDims) {
    Shape shape;
    for (std::size_t d = 0; d < dims.size(); ++d) {
        // For dims [2, 3, 4] and axes {1} the result is [2, 1, 4] with keepDims and [2, 4]
        // without. Empty axes without keepDims leave a shape of rank 0. Axes must already be
        // normalised, since they are compared with d directly.
        const bool reduced = axes.empty() || std::find(axes.begin(), axes.end(), d) != axes.end();
        if (!reduced) shape.push_back(dims[d]);
        else if (keepDims) shape.push_back(1);
    }
    return shape;
}

Tensor floatResult(const OperationContext& context, std::size_t index, const Shape& shape, bool zeroFilled) {
    const DType declared = context.outputType(index).dtype;
    if (declared == DType::string) context.fail("result " + std::to_string(index) + " cannot be a string tensor");
    // A declared type with float32 storage is kept as it is, so setFloatResult() can pass the
    // tensor on without a cast. With zeroFilled false the caller has to write every element.
    const DType dtype = storageKind(declared) == StorageKind::float32 ? declared : DType::fp32;
    return zeroFilled ? Tensor(dtype, shape) : Tensor::uninitialized(dtype, shape);
}

void setFloatResult(OperationContext& context, std::size_t index, Tensor value) {
    const DType declared = context.outputType(index).dtype;
    // The same storage test as in floatResult(), so only the fp32 scratch tensor is cast here.
    if (storageKind(declared) != StorageKind::float32) value = value.cast(declared);
    context.setOutput(index, std::move(value));
}

Tensor outputLike(const OperationContext& context, std::size_t index, const Shape& shape, const Tensor& like,
                  bool zeroFilled) {
    Tensor out = zeroFilled ? context.makeOutput(index, shape) : context.makeUninitializedOutput(index, shape);
    // Storage kinds are compared, not element types, because a raw copy depends only on how the
    // elements are stored. Without this check elements of one width could be written into a buffer
    // laid out for another.
    if (out.kind() != like.kind())
        context.fail("result " + std::to_string(index) + " is declared " + context.outputType(index).text() +
                     " but its input holds " + name(like.dtype()));
    return out;
}

}  // namespace ml::mil::ops
