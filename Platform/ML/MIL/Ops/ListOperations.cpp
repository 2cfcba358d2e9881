// Lists: make_list creates one, list_write and list_scatter fill it (growing a list of dynamic
// length), list_read and list_gather read it back, list_length counts it. A list is a value like
// any other (ListValue in Tensor.hpp): writing returns a new list and leaves the one read as it
// was, except when no one else holds it (a loop's own list), which is then written in place.

#include <cstring>

#include "Platform/ML/MIL/Ops/OperationSupport.hpp"

namespace ml::mil::ops {

namespace {

const ListValue& listInput(const OperationContext& context) {
    const Tensor& ls = context.input("ls");
    if (!ls.isList()) context.fail("ls must be a list, not " + ls.type().text());
    return ls.listValue();
}

// The list to write: the input itself when no one else holds it, else a copy of its element
// handles (the elements are never written, so they stay shared).
Tensor writableList(const OperationContext& context) {
    listInput(context);
    Tensor own = context.writableInput("ls");
    if (own) return own;
    return Tensor::list(context.input("ls").listValue());
}

std::int64_t indexWithin(const OperationContext& context, std::int64_t index, const ListValue& list) {
    const auto length = static_cast<std::int64_t>(list.elements.size());
    if (index < 0 || index >= length) {
        context.fail("index " + std::to_string(index) + " is outside the list of length " + std::to_string(length));
    }
    return index;
}

const Tensor& writtenElement(const OperationContext& context, const ListValue& list, std::int64_t index) {
    const Tensor& element = list.elements[static_cast<std::size_t>(indexWithin(context, index, list))];
    if (!element) context.fail("element " + std::to_string(index) + " of the list was never written");
    return element;
}

// "[2, ?]": a shape whose open dimensions print as "?".
std::string shapeText(const Shape& shape) {
    std::string out = "[";
    for (std::size_t k = 0; k < shape.size(); ++k) out += (k ? ", " : "") + (shape[k] < 0 ? std::string("?") : std::to_string(shape[k]));
    return out + "]";
}

// Stores `value` at `index`: the element type and shape must be the list's (its first element
// fixes the dimensions the list left open); a write past the end grows a list of dynamic length.
void store(const OperationContext& context, ListValue& list, std::int64_t index, Tensor value) {
    if (value.form() != ValueForm::tensor || storageKind(value.dtype()) != storageKind(list.elementType)) {
        context.fail("a list of " + std::string(name(list.elementType)) + " elements cannot hold " + value.type().text());
    }
    const TensorType element{list.elementType, list.elementShape};
    if (!element.accepts(value.dtype(), value.shape())) {
        context.fail("element shape " + shapeText(value.shape()) + " does not match the list's element shape " +
                     shapeText(list.elementShape));
    }
    if (index < 0) context.fail("index " + std::to_string(index) + " is negative");
    const auto length = static_cast<std::int64_t>(list.elements.size());
    if (index >= length) {
        if (!list.dynamicLength) {
            context.fail("index " + std::to_string(index) + " is outside the list of fixed length " + std::to_string(length));
        }
        list.elements.resize(static_cast<std::size_t>(index) + 1);
    }
    list.elementShape = value.shape();
    if (value.dtype() != list.elementType) value = value.retyped(list.elementType);
    list.elements[static_cast<std::size_t>(index)] = std::move(value);
}

// make_list: init_length unwritten elements of type dtype and shape elem_shape (a tuple of
// sizes; a name instead of a size leaves that dimension to the first element written).
void runMakeList(OperationContext& context) {
    const TensorType& declared = context.outputType(0);
    if (!declared.isList()) context.fail("the result must be declared a list, not " + declared.text());
    ListValue list;
    const std::string dtypeName = context.string("dtype", "fp32");
    const auto dtype = dtypeFromName(dtypeName);
    if (!dtype || (*dtype != DType::fp32 && *dtype != DType::fp16 && *dtype != DType::int32 && *dtype != DType::boolean)) {
        context.fail("dtype must be \"fp32\", \"fp16\", \"int32\" or \"bool\", not \"" + dtypeName + "\"");
    }
    list.elementType = *dtype;
    if (context.has("elem_shape")) {
        std::span<const Tensor> sizes = context.tuple("elem_shape");
        // A single tensor of sizes is taken as well as a tuple of scalars.
        if (sizes.size() == 1 && sizes[0].rank() == 1) {
            for (std::int64_t i = 0; i < sizes[0].count(); ++i) list.elementShape.push_back(sizes[0].integer(i));
        } else {
            for (const Tensor& size : sizes) {
                if (size.count() != 1) context.fail("elem_shape must hold one size per dimension");
                list.elementShape.push_back(size.kind() == StorageKind::string ? unknownDimension : size.integer(0));
            }
        }
        for (auto& size : list.elementShape) {
            if (size < 0 && size != unknownDimension) context.fail("elem_shape holds a negative size");
        }
        if (list.elementShape.size() == declared.shape.size()) {
            for (std::size_t k = 0; k < declared.shape.size(); ++k) {
                if (list.elementShape[k] < 0) list.elementShape[k] = declared.shape[k];
            }
        }
    } else {
        list.elementShape = declared.shape;
    }
    list.dynamicLength = context.boolean("dynamic_length", true);
    const std::int64_t length = context.integer("init_length", 1);
    if (length < 0) context.fail("init_length must not be negative, got " + std::to_string(length));
    list.elements.resize(static_cast<std::size_t>(length));
    context.setOutput(0, Tensor::list(std::move(list)));
}

void runListLength(OperationContext& context) {
    const ListValue& list = listInput(context);
    Tensor out = context.makeOutput(0, {});
    if (out.kind() != StorageKind::int32) context.fail("the result must be an int32 scalar");
    out.int32s()[0] = static_cast<std::int32_t>(list.elements.size());
    context.setOutput(0, std::move(out));
}

void runListRead(OperationContext& context) {
    const ListValue& list = listInput(context);
    const Tensor& element = writtenElement(context, list, context.integer("index"));
    // An fp16 result is rounded in place by the executor: hand out a copy, never the list's own.
    context.setOutput(0, list.elementType == DType::fp16 ? element.cast(DType::fp16) : element);
}

// list_write: the list with `value` at `index`.
void runListWrite(OperationContext& context) {
    Tensor out = writableList(context);
    store(context, out.listValue(), context.integer("index"), context.input("value"));
    context.setOutput(0, std::move(out));
}

// list_scatter: value[k] written at indices[k], in order (a repeated index keeps the last).
void runListScatter(OperationContext& context) {
    const std::vector<std::int64_t> indices = context.integers("indices");
    const Tensor& value = context.input("value");
    if (value.form() != ValueForm::tensor || value.rank() < 1 ||
        value.shape()[0] != static_cast<std::int64_t>(indices.size())) {
        context.fail("value " + value.type().text() + " must hold one element per index (" + std::to_string(indices.size()) + ")");
    }
    Tensor out = writableList(context);
    const Shape elementShape(value.shape().begin() + 1, value.shape().end());
    const std::size_t bytes = static_cast<std::size_t>(value.count() / std::max<std::int64_t>(value.shape()[0], 1)) *
                              elementBytes(context, value);
    for (std::size_t k = 0; k < indices.size(); ++k) {
        Tensor element = Tensor::uninitialized(value.dtype(), elementShape);
        if (bytes) std::memcpy(writableBytes(element), static_cast<const char*>(value.rawData()) + k * bytes, bytes);
        store(context, out.listValue(), indices[k], std::move(element));
    }
    context.setOutput(0, std::move(out));
}

// list_gather: the elements at `indices` stacked along a new first axis.
void runListGather(OperationContext& context) {
    const ListValue& list = listInput(context);
    const std::vector<std::int64_t> indices = context.integers("indices");
    std::vector<const Tensor*> elements;
    for (std::int64_t index : indices) elements.push_back(&writtenElement(context, list, index));
    Shape shape = list.elementShape;
    if (!TensorType{list.elementType, shape}.isStatic()) {
        // Nothing written yet fixes the shape: only an empty gather of a declared shape works.
        shape = Shape(context.outputType(0).shape.begin() + (context.outputType(0).shape.empty() ? 0 : 1),
                      context.outputType(0).shape.end());
        if (!elements.empty() || !TensorType{list.elementType, shape}.isStatic())
            context.fail("the list's element shape is not known");
    }
    shape.insert(shape.begin(), static_cast<std::int64_t>(indices.size()));
    Tensor out = context.makeUninitializedOutput(0, shape);
    if (storageKind(out.dtype()) != storageKind(list.elementType)) {
        context.fail("the result is declared " + context.outputType(0).text() + " for a list of " + name(list.elementType));
    }
    const std::size_t bytes = elements.empty() ? 0 : static_cast<std::size_t>(elements[0]->count()) * elementBytes(context, out);
    for (std::size_t k = 0; k < elements.size(); ++k) {
        if (bytes) std::memcpy(static_cast<char*>(writableBytes(out)) + k * bytes, elements[k]->rawData(), bytes);
    }
    context.setOutput(0, std::move(out));
}

// ---- load-time checks: a declared element type or shape that can never match fails at load.

const TensorType* listType(const InferenceContext& context) {
    const InferenceInput* ls = context.find("ls");
    if (!ls || ls->types.size() != 1 || !ls->types[0].isList()) throw std::runtime_error("ls must be a list");
    return &ls->types[0];
}

std::vector<TensorType> inferListRead(const InferenceContext& context) {
    const TensorType* list = listType(context);
    return {TensorType{list->dtype, list->shape}};
}

std::vector<TensorType> inferListGather(const InferenceContext& context) {
    const TensorType* list = listType(context);
    const Shape* indices = knownShape(context, "indices");
    Shape shape = list->shape;
    shape.insert(shape.begin(), indices && indices->size() == 1 ? (*indices)[0] : unknownDimension);
    return {TensorType{list->dtype, shape}};
}

// list_write and list_scatter: the value's type against the list's element type.
InferenceFunction inferListUpdate(bool scatter) {
    return [scatter](const InferenceContext& context) -> std::vector<TensorType> {
        const TensorType* list = listType(context);
        const InferenceInput* value = context.find("value");
        if (value && value->types.size() == 1) {
            TensorType element = value->types[0];
            if (scatter && !element.shape.empty()) element.shape.erase(element.shape.begin());
            bool fits = storageKind(element.dtype) == storageKind(list->dtype) && element.shape.size() == list->shape.size();
            for (std::size_t k = 0; fits && k < element.shape.size(); ++k) {
                if (element.shape[k] >= 0 && list->shape[k] >= 0 && element.shape[k] != list->shape[k]) fits = false;
            }
            if (!fits) {
                throw std::runtime_error("value " + value->types[0].text() + " does not match the list's elements " +
                                         TensorType{list->dtype, list->shape}.text());
            }
        }
        return {*list};
    };
}

}  // namespace

void registerListOperations(OperationRegistry& registry) {
    registry.add("make_list", runMakeList);
    registry.add("list_length", runListLength);
    registry.add("list_read", runListRead, inferListRead);
    registry.add("list_write", runListWrite, inferListUpdate(false));
    registry.add("list_scatter", runListScatter, inferListUpdate(true));
    registry.add("list_gather", runListGather, inferListGather);
}

}  // namespace ml::mil::ops
