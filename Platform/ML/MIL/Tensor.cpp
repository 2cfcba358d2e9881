/*
 * Holds the values an ML program computes with and converts them between element types, shapes and
 * multi-arrays. A declared type is mapped to a smaller set of storage kinds, and that kind decides
 * the memory layout, the accessor that may read it and whether a value fits a declared TensorType.
 * A tensor keeps its elements behind a reference-counted Storage, which either owns a block from
 * BufferCache, points at memory kept alive by someone else, or holds strings, a list or a
 * dictionary. Factories fill that storage, the typed accessors check the kind before handing out a
 * pointer, and cast and the multi-array functions build on both.
 */
#include "Platform/ML/MIL/Tensor.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "Platform/DSP/HalfFloat.hpp"
#include "Platform/ML/MIL/BufferCache.hpp"
#include "Platform/ML/ModelError.hpp"

namespace ml::mil {

namespace {

// Pairs a type with its spelling in program text. The one table serves both directions, name() and
// dtypeFromName().
struct TypeName {
    DType type;
    const char* text;
};

// A DType without a row here would print as "?" and could not be parsed back, so a new type needs
// an entry as well as a case in storageKind().
constexpr TypeName typeNames[] = {
    {DType::boolean, "bool"}, {DType::string, "string"}, {DType::fp16, "fp16"},     {DType::bf16, "bf16"},
    {DType::fp32, "fp32"},    {DType::fp64, "fp64"},     {DType::int4, "int4"},     {DType::int8, "int8"},
    {DType::int16, "int16"},  {DType::int32, "int32"},   {DType::int64, "int64"},   {DType::uint1, "uint1"},
    {DType::uint2, "uint2"},  {DType::uint3, "uint3"},   {DType::uint4, "uint4"},   {DType::uint6, "uint6"},
    {DType::uint8, "uint8"},  {DType::uint16, "uint16"}, {DType::uint32, "uint32"}, {DType::uint64, "uint64"},
};

// Being noreturn matters to the callers: they dereference the checked count right after the call,
// with no else branch.
[[noreturn]] void tooLarge(const Shape& shape) {
    throw ModelError(ModelError::Code::invalidArray,
                     "A tensor of shape " + MultiArray::shapeText(shape) + " is too large to hold");
}

}  // namespace

const char* name(DType type) {
    for (const auto& entry : typeNames) {
        if (entry.type == type) return entry.text;
    }
    return "?";
}

// An unknown spelling gives nullopt rather than an exception, leaving the error to the caller.
std::optional<DType> dtypeFromName(std::string_view text) {
    for (const auto& entry : typeNames) {
        if (text == entry.text) return entry.type;
    }
    // A second spelling accepted on input only; name() prints the type as "bf16".
    if (text == "bfloat16") return DType::bf16;
    return std::nullopt;
}

// The central mapping from declared type to memory layout. Several types share a kind: an fp16
// tensor holds 4-byte floats, an int16 one holds int32 elements, and uint32 goes to int64 because
// its upper half does not fit int32. Sub-byte types are unpacked, one element to a byte. The
// accessors, cast() and the type checks all follow this function, so moving a type to another kind
// changes which accessor its users must call.
StorageKind storageKind(DType type) {
    switch (type) {
        case DType::fp16:
        case DType::bf16:
        case DType::fp32:
        case DType::fp64: return StorageKind::float32;
        case DType::int16:
        case DType::uint16:
        case DType::int32: return StorageKind::int32;
        case DType::int64:
        case DType::uint32:
        case DType::uint64: return StorageKind::int64;
        case DType::int8:
        case DType::int4: return StorageKind::int8;
        case DType::uint8:
        case DType::uint1:
        case DType::uint2:
        case DType::uint3:
        case DType::uint4:
        case DType::uint6: return StorageKind::uint8;
        case DType::boolean: return StorageKind::boolean;
        case DType::string: return StorageKind::string;
    }
    // Reached only by a value that is none of the enumerators listed above.
    return StorageKind::float32;
}

// Bytes per element in memory, not in a file. Strings give 0 because their elements live in
// Storage::strings and not in the byte block.
std::size_t storageSize(StorageKind kind) {
    switch (kind) {
        case StorageKind::float32:
        case StorageKind::int32: return 4;
        case StorageKind::int64: return 8;
        case StorageKind::int8:
        case StorageKind::uint8:
        case StorageKind::boolean: return 1;
        case StorageKind::string: return 0;
    }
    return 0;
}

bool isFloat(DType type) { return storageKind(type) == StorageKind::float32; }

// Booleans do not count as integers here, although they are stored as bytes like uint8.
bool isInteger(DType type) {
    auto kind = storageKind(type);
    return kind == StorageKind::int32 || kind == StorageKind::int64 || kind == StorageKind::int8 ||
           kind == StorageKind::uint8;
}

// The width of types narrower than a byte; 0 means the type is not one of them. In memory each
// such element still takes a whole byte.
int subByteBits(DType type) {
    switch (type) {
        case DType::uint1: return 1;
        case DType::uint2: return 2;
        case DType::uint3: return 3;
        case DType::int4:
        case DType::uint4: return 4;
        case DType::uint6: return 6;
        default: return 0;
    }
}

bool TensorType::isStatic() const {
    for (auto dimension : shape) {
        // A negative dimension stands for an unknown one. Zero is a known size, so a shape such as
        // [0, 4] is static.
        if (dimension < 0) return false;
    }
    return true;
}

// Compares storage kinds and not exact types, so a declared fp16 accepts an fp32 value. The ranks
// must be equal and unknown dimensions match any size: [-1, 4] accepts [7, 4] but neither [7, 5]
// nor [4].
bool TensorType::accepts(DType type, const Shape& actual) const {
    if (storageKind(type) != storageKind(dtype)) return false;
    if (actual.size() != shape.size()) return false;
    for (std::size_t k = 0; k < shape.size(); ++k) {
        if (shape[k] >= 0 && shape[k] != actual[k]) return false;
    }
    return true;
}

// The full check of a runtime value against a declared type. Null values and values of another
// form are refused first, since the later branches read members that only exist for the matching
// form.
bool TensorType::admits(const Tensor& value) const {
    if (!value || value.form() != form) return false;
    if (form == ValueForm::tensor) return accepts(value.dtype(), value.shape());
    // A dictionary is judged by its key and value kinds alone; the number of entries and the
    // declared shape play no part.
    if (form == ValueForm::dictionary) {
        return storageKind(value.dictionaryKeys().dtype()) == storageKind(keyType) &&
               storageKind(value.dictionaryValues().dtype()) == storageKind(dtype);
    }
    const ListValue& list = value.listValue();
    if (storageKind(list.elementType) != storageKind(dtype)) return false;
    // A negative listLength means the length is not fixed, so a list of any length passes.
    if (listLength >= 0 && static_cast<std::int64_t>(list.elements.size()) != listLength) return false;
    // Every element written has the list's element shape (the list operations see to it), so
    // the shape alone answers, however long the list.
    if (list.elementShape.size() != shape.size()) return false;
    for (std::size_t k = 0; k < shape.size(); ++k) {
        // Unlike in accepts(), either side may be unknown here, because a list's own element shape
        // can hold negative dimensions too.
        if (shape[k] >= 0 && list.elementShape[k] >= 0 && shape[k] != list.elementShape[k]) return false;
    }
    return true;
}

// Spells the type as program text does. A rank-0 int32 gives "tensor<int32, []>", and a list of
// unknown length over fp32 elements of shape [-1, 4] gives "list<tensor<fp32, [?, 4]>, ?>".
std::string TensorType::text() const {
    if (form == ValueForm::dictionary) return std::string("dict<") + name(keyType) + ", " + name(dtype) + ">";
    std::string out = std::string("tensor<") + name(dtype) + ", [";
    for (std::size_t k = 0; k < shape.size(); ++k) {
        if (k) out += ", ";
        out += shape[k] < 0 ? std::string("?") : std::to_string(shape[k]);
    }
    out += "]>";
    if (form == ValueForm::list) out = "list<" + out + ", " + (listLength < 0 ? std::string("?") : std::to_string(listLength)) + ">";
    return out;
}

// The length is the current number of elements, so the type changes as the list grows.
TensorType ListValue::type() const {
    TensorType type{elementType, elementShape, ValueForm::list};
    type.listLength = static_cast<std::int64_t>(elements.size());
    return type;
}

// The result is still a 32-bit float, but one that half precision can represent: 2049 becomes
// 2048, as halves are 2 apart at that size, and 70000 becomes infinity.
float roundToHalf(float value) { return static_cast<float>(static_cast<_Float16>(value)); }
void roundToHalf(std::span<float> values) { dsp::roundThroughHalf(values.data(), values.size()); }
// Turns 2-byte halves into floats; out must have room for count elements. A count of zero or less
// returns before either pointer is looked at.
void widenHalves(const void* halves, float* out, std::int64_t count) {
    if (count <= 0) return;
    if (reinterpret_cast<std::uintptr_t>(halves) % alignof(std::uint16_t) == 0) {
        dsp::convertHalfToFloat(static_cast<const std::uint16_t*>(halves), out, static_cast<std::size_t>(count));
        return;
    }
    // Weights at an odd offset of their file: widened a block at a time through an aligned copy.
    constexpr std::int64_t block = 4096;
    // The convert function takes a uint16_t pointer, which must be aligned. The copy is 8 KiB,
    // small enough for the stack however large the weights are.
    std::uint16_t aligned[block];
    const auto* bytes = static_cast<const unsigned char*>(halves);
    // For 10000 elements the blocks are 4096, 4096 and 1808.
    for (std::int64_t start = 0; start < count; start += block) {
        const auto n = static_cast<std::size_t>(std::min(block, count - start));
        // The offset is in bytes, two for each half already done; memcpy asks nothing of the
        // source's alignment.
        std::memcpy(aligned, bytes + 2 * start, 2 * n);
        dsp::convertHalfToFloat(aligned, out + start, n);
    }
}

// A bfloat16 is the upper half of a 32-bit float, so shifting the bits up is an exact conversion:
// 0x3F80 becomes 0x3F800000, which is 1.0.
float bfloat16ToFloat(std::uint16_t bits) { return std::bit_cast<float>(static_cast<std::uint32_t>(bits) << 16); }

// What tensors share through storage_. Which members are filled depends on the factory: owned for
// allocated numbers, strings for string tensors, keepAlive for views and lent memory, list for
// lists and dictionaries. The unique_ptr member makes the struct non-copyable, so a block cannot
// be given back twice.
struct Tensor::Storage {
    void* owned = nullptr;
    // The rounded size the block was taken with. The destructor hands it back with the block, so
    // the two must be set together.
    std::size_t ownedBytes = 0;
    std::vector<std::string> strings;
    std::shared_ptr<const void> keepAlive;
    bool lent = false;  // keepAlive's memory, writable
    std::unique_ptr<ListValue> list;  // a list's elements; a dictionary's keys and values
    ~Storage() { BufferCache::give(owned, ownedBytes); }
};

Tensor::Tensor(DType dtype, Shape shape) : dtype_(dtype), shape_(std::move(shape)) { allocate(true); }

// Tells whether the elements may be overwritten in place: the memory must be writable and no other
// tensor may hold the same storage. A tensor from view() answers false even when it is alone,
// since its memory came in as const. String tensors answer false too, as they have no owned block.
bool Tensor::isSoleOwner() const {
    return storage_ && (storage_->owned || storage_->lent || form_ != ValueForm::tensor) && storage_.use_count() == 1;
}

Tensor Tensor::list(ListValue value) {
    Tensor tensor;
    // Read before value is moved into the storage below.
    tensor.dtype_ = value.elementType;
    tensor.form_ = ValueForm::list;
    tensor.storage_ = std::make_shared<Storage>();
    tensor.storage_->list = std::make_unique<ListValue>(std::move(value));
    return tensor;
}

// Stores the two tensors as elements 0 and 1 of a ListValue, the order dictionaryKeys() and
// dictionaryValues() rely on. The null checks come first because rank() and shape() are asked
// next. The dictionary's dtype_ is that of its values; the key type is read from the keys
// themselves.
Tensor Tensor::dictionary(Tensor keys, Tensor values) {
    if (!keys || !values || keys.rank() != 1 || values.shape() != keys.shape()) {
        throw std::invalid_argument("Tensor::dictionary: keys and values must be rank-1 tensors of one length");
    }
    Tensor tensor;
    tensor.dtype_ = values.dtype();
    tensor.form_ = ValueForm::dictionary;
    tensor.storage_ = std::make_shared<Storage>();
    tensor.storage_->list = std::make_unique<ListValue>();
    tensor.storage_->list->elements = {std::move(keys), std::move(values)};
    return tensor;
}

const ListValue& Tensor::listValue() const {
    // The list pointer is set only for lists and dictionaries, so the form must be checked before
    // it is followed.
    if (form_ != ValueForm::list) throw std::logic_error("the value is not a list");
    return *storage_->list;
}

// Changes made through this reference are seen by every tensor that shares the storage;
// isSoleOwner() tells whether there are others.
ListValue& Tensor::listValue() {
    if (form_ != ValueForm::list) throw std::logic_error("the value is not a list");
    return *storage_->list;
}

const Tensor& Tensor::dictionaryKeys() const {
    if (form_ != ValueForm::dictionary) throw std::logic_error("the value is not a dictionary");
    return storage_->list->elements[0];
}

const Tensor& Tensor::dictionaryValues() const {
    if (form_ != ValueForm::dictionary) throw std::logic_error("the value is not a dictionary");
    return storage_->list->elements[1];
}

// For lists and dictionaries only: a plain tensor falls through to dictionaryValues(), which
// throws. The type is built from the elements held now, not from a declaration.
TensorType Tensor::compositeType() const {
    if (form_ == ValueForm::list) return storage_->list->type();
    TensorType type{dictionaryValues().dtype(), {}, ValueForm::dictionary};
    type.keyType = dictionaryKeys().dtype();
    return type;
}

// Skips the zero fill for callers that overwrite all elements. Until they do, the block may hold
// values of an earlier tensor.
Tensor Tensor::uninitialized(DType dtype, Shape shape) {
    Tensor tensor;
    tensor.dtype_ = dtype;
    tensor.shape_ = std::move(shape);
    tensor.allocate(false);
    return tensor;
}

// Gives the tensor fresh storage for shape_. Both dtype_ and shape_ must be set before the call,
// as the count and the byte size come from them.
void Tensor::allocate(bool zeroFill) {
    auto count = checkedElementCount(shape_);
    if (!count) tooLarge(shape_);
    count_ = *count;
    storage_ = std::make_shared<Storage>();
    // Strings get default-constructed elements in the vector and return before any byte block is
    // taken; data_ is not set for them.
    if (kind() == StorageKind::string) {
        storage_->strings.resize(static_cast<std::size_t>(count_));
        return;
    }
    // The element count can fit 64 bits while the byte count does not, so the multiplication is
    // checked separately.
    auto bytes = checkedProduct(count_, static_cast<std::int64_t>(storageSize(kind())));
    if (!bytes || *bytes > std::numeric_limits<std::int64_t>::max() - 64) tooLarge(shape_);
    const std::size_t rounded = BufferCache::roundedSize(static_cast<std::size_t>(*bytes));
    // The next prediction's values reuse this one's blocks (already mapped, no page faults).
    storage_->owned = BufferCache::take(rounded);
    storage_->ownedBytes = rounded;
    // Large weights: huge pages cut the page faults of touching them by a factor of 512.
    constexpr std::size_t hugePage = std::size_t{2} << 20;
    // Only whole, aligned 2 MiB pages inside the block are advised: the start is rounded up and
    // the end down. A block of 5 MiB starting at 3 MiB gives the range 4 to 8 MiB. From 4 MiB on,
    // a block holds at least one such page wherever it starts. The call is a hint and its result
    // is ignored, since the memory works either way.
    if (rounded >= 2 * hugePage) {
        auto begin = (reinterpret_cast<std::uintptr_t>(storage_->owned) + hugePage - 1) & ~(hugePage - 1);
        auto end = (reinterpret_cast<std::uintptr_t>(storage_->owned) + rounded) & ~(hugePage - 1);
        if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
    // Recycled blocks carry old contents, so zeros have to be written explicitly.
    if (zeroFill) std::memset(storage_->owned, 0, rounded);
    data_ = storage_->owned;
}

// Wraps existing memory without copying it. The caller must make sure that data covers the whole
// shape in the layout of the storage kind: a view typed fp16 is read as 4-byte floats, so raw
// halves have to go through widenHalves() first. The memory stays alive as long as the storage
// holds keepAlive.
Tensor Tensor::view(DType dtype, Shape shape, const void* data, std::shared_ptr<const void> keepAlive) {
    Tensor tensor;
    auto count = checkedElementCount(shape);
    if (!count) tooLarge(shape);
    tensor.dtype_ = dtype;
    tensor.shape_ = std::move(shape);
    tensor.count_ = *count;
    tensor.storage_ = std::make_shared<Storage>();
    tensor.storage_->keepAlive = std::move(keepAlive);
    // The const is dropped only because data_ serves all kinds of tensor. Writers must ask
    // isSoleOwner(), which is false here.
    tensor.data_ = const_cast<void*>(data);
    return tensor;
}

Tensor Tensor::lent(DType dtype, Shape shape, void* data, std::shared_ptr<const void> keepAlive) {
    Tensor tensor = view(dtype, std::move(shape), data, std::move(keepAlive));
    // The storage was just created by view() and is shared with nobody, so the flag affects this
    // tensor alone. It is what lets isSoleOwner() answer true.
    tensor.storage_->lent = true;
    return tensor;
}

// An empty shape means rank 0 with one element. The dtype must be stored as float32, otherwise
// floats() throws.
Tensor Tensor::scalar(float value, DType dtype) {
    Tensor tensor(dtype, {});
    tensor.floats()[0] = value;
    return tensor;
}

Tensor Tensor::scalar(std::int32_t value) {
    Tensor tensor(DType::int32, {});
    tensor.int32s()[0] = value;
    return tensor;
}

Tensor Tensor::scalar(bool value) {
    Tensor tensor(DType::boolean, {});
    tensor.uint8s()[0] = value ? 1 : 0;
    return tensor;
}

Tensor Tensor::scalar(std::string value) {
    Tensor tensor(DType::string, {});
    tensor.strings()[0] = std::move(value);
    return tensor;
}

// The values must match the shape's element count exactly, and the dtype must be a float type or
// floats() throws. The bytes are copied as they are, so an fp16 dtype does not round them; cast()
// does.
Tensor Tensor::fromFloats(std::vector<float> values, Shape shape, DType dtype) {
    Tensor tensor(dtype, std::move(shape));
    if (static_cast<std::int64_t>(values.size()) != tensor.count()) {
        throw std::invalid_argument("Tensor::fromFloats: " + std::to_string(values.size()) +
                                    " values for shape " + MultiArray::shapeText(tensor.shape()));
    }
    std::memcpy(tensor.floats(), values.data(), values.size() * sizeof(float));
    return tensor;
}

Tensor Tensor::fromInts(const std::vector<std::int64_t>& values, Shape shape, DType dtype) {
    Tensor tensor(dtype, std::move(shape));
    if (static_cast<std::int64_t>(values.size()) != tensor.count()) {
        throw std::invalid_argument("Tensor::fromInts: " + std::to_string(values.size()) + " values for shape " +
                                    MultiArray::shapeText(tensor.shape()));
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        switch (tensor.kind()) {
            // Passing through double loses nothing that matters: each value within the int32 range
            // is exact in a double. The int64 case below stores directly because a double is exact
            // only up to 2^53.
            case StorageKind::int32: tensor.int32s()[i] = saturatingCast<std::int32_t>(static_cast<double>(values[i])); break;
            case StorageKind::int64: tensor.int64s()[i] = values[i]; break;
            case StorageKind::int8: tensor.int8s()[i] = saturatingCast<std::int8_t>(static_cast<double>(values[i])); break;
            case StorageKind::uint8:
            case StorageKind::boolean: tensor.uint8s()[i] = saturatingCast<std::uint8_t>(static_cast<double>(values[i])); break;
            case StorageKind::float32: tensor.floats()[i] = static_cast<float>(values[i]); break;
            case StorageKind::string: throw std::invalid_argument("Tensor::fromInts: string tensor");
        }
    }
    return tensor;
}

Tensor Tensor::fromStrings(std::vector<std::string> values, Shape shape) {
    Tensor tensor(DType::string, std::move(shape));
    if (static_cast<std::int64_t>(values.size()) != tensor.count()) {
        throw std::invalid_argument("Tensor::fromStrings: value count differs from the shape");
    }
    // Replaces the empty strings made by the constructor; the count check above keeps the vector's
    // size equal to count_.
    tensor.strings() = std::move(values);
    return tensor;
}

// Negative axes count from the end: -1 on a rank-4 tensor is axis 3. A rank-0 tensor has no valid
// axis, so each call on one throws.
std::int64_t Tensor::dim(std::int64_t axis) const {
    const auto rank = static_cast<std::int64_t>(shape_.size());
    if (axis < 0) axis += rank;
    if (axis < 0 || axis >= rank) throw std::out_of_range("axis " + std::to_string(axis) + " of a rank-" + std::to_string(rank) + " tensor");
    return shape_[static_cast<std::size_t>(axis)];
}

// The gate in front of the typed pointers. It refuses null tensors, lists and dictionaries, then a
// kind other than the one wanted, because the accessors cast data_ without any further check.
void Tensor::requireKind(StorageKind wanted) const {
    if (!storage_) throw std::logic_error("access to the elements of a null tensor");
    if (form_ != ValueForm::tensor) throw std::logic_error("a list or dictionary has no elements of its own to access");
    auto actual = kind();
    if (actual == wanted) return;
    // Booleans are stored as one byte per element, so they can be reached through uint8s().
    if (wanted == StorageKind::uint8 && actual == StorageKind::boolean) return;
    throw std::logic_error(std::string("a tensor<") + name(dtype_) + "> does not store elements of the asked kind");
}

// Each accessor checks the kind on every call. A loop over many elements can fetch the pointer
// once and index it.
const float* Tensor::floats() const { requireKind(StorageKind::float32); return static_cast<const float*>(data_); }
float* Tensor::floats() { requireKind(StorageKind::float32); return static_cast<float*>(data_); }
const std::int32_t* Tensor::int32s() const { requireKind(StorageKind::int32); return static_cast<const std::int32_t*>(data_); }
std::int32_t* Tensor::int32s() { requireKind(StorageKind::int32); return static_cast<std::int32_t*>(data_); }
const std::int64_t* Tensor::int64s() const { requireKind(StorageKind::int64); return static_cast<const std::int64_t*>(data_); }
std::int64_t* Tensor::int64s() { requireKind(StorageKind::int64); return static_cast<std::int64_t*>(data_); }
const std::int8_t* Tensor::int8s() const { requireKind(StorageKind::int8); return static_cast<const std::int8_t*>(data_); }
std::int8_t* Tensor::int8s() { requireKind(StorageKind::int8); return static_cast<std::int8_t*>(data_); }
const std::uint8_t* Tensor::uint8s() const { requireKind(StorageKind::uint8); return static_cast<const std::uint8_t*>(data_); }
std::uint8_t* Tensor::uint8s() { requireKind(StorageKind::uint8); return static_cast<std::uint8_t*>(data_); }
const std::vector<std::string>& Tensor::strings() const { requireKind(StorageKind::string); return storage_->strings; }
std::vector<std::string>& Tensor::strings() { requireKind(StorageKind::string); return storage_->strings; }
// No check is made here, so the caller has to know the storage kind and that the tensor has a byte
// block.
const void* Tensor::rawData() const { return data_; }

// Reads one element of any numeric kind as a double. An int64 beyond 2^53 may be rounded, which is
// why integer() has a path of its own.
double Tensor::number(std::int64_t index) const {
    if (!storage_) throw std::logic_error("read of a null tensor");
    if (index < 0 || index >= count_) throw std::out_of_range("element " + std::to_string(index) + " of " + std::to_string(count_));
    switch (kind()) {
        case StorageKind::float32: return static_cast<const float*>(data_)[index];
        case StorageKind::int32: return static_cast<const std::int32_t*>(data_)[index];
        case StorageKind::int64: return static_cast<double>(static_cast<const std::int64_t*>(data_)[index]);
        case StorageKind::int8: return static_cast<const std::int8_t*>(data_)[index];
        case StorageKind::uint8:
        case StorageKind::boolean: return static_cast<const std::uint8_t*>(data_)[index];
        case StorageKind::string: break;
    }
    throw std::logic_error("a string tensor holds no numbers");
}

std::int64_t Tensor::integer(std::int64_t index) const {
    // An int64 is read directly, keeping all its bits. When a condition fails, the call goes on to
    // number(), which throws for a null tensor or a bad index.
    if (storage_ && kind() == StorageKind::int64 && index >= 0 && index < count_) {
        return static_cast<const std::int64_t*>(data_)[index];
    }
    double value = number(index);
    // A float may lie outside the int64 range, where a plain conversion is undefined. The other
    // kinds fit, so they are converted directly below.
    if (kind() == StorageKind::float32) return saturatingCast<std::int64_t>(value);
    return static_cast<std::int64_t>(value);
}

const std::string& Tensor::string(std::int64_t index) const {
    // Comes before the index check, and throws if the tensor is null or does not hold strings.
    const auto& values = strings();
    if (index < 0 || index >= count_) throw std::out_of_range("element " + std::to_string(index) + " of " + std::to_string(count_));
    return values[static_cast<std::size_t>(index)];
}

std::vector<float> Tensor::toFloats() const {
    std::vector<float> out(static_cast<std::size_t>(count_));
    if (kind() == StorageKind::float32) {
        // An empty vector may have a null data pointer, which memcpy does not accept even for zero
        // bytes.
        if (count_) std::memcpy(out.data(), data_, out.size() * sizeof(float));
        return out;
    }
    for (std::int64_t i = 0; i < count_; ++i) out[static_cast<std::size_t>(i)] = static_cast<float>(number(i));
    return out;
}

std::vector<std::int64_t> Tensor::toIntegers() const {
    std::vector<std::int64_t> out(static_cast<std::size_t>(count_));
    // Goes through integer() rather than number(), so large int64 values stay exact.
    for (std::int64_t i = 0; i < count_; ++i) out[static_cast<std::size_t>(i)] = integer(i);
    return out;
}

// Only the shape changes; the elements keep their row order. The counts must agree: [2, 6] can
// become [3, 4] but not [3, 5].
Tensor Tensor::reshaped(Shape shape) const {
    auto count = checkedElementCount(shape);
    if (!count || *count != count_) {
        throw std::invalid_argument("cannot reshape " + MultiArray::shapeText(shape_) + " to " + MultiArray::shapeText(shape));
    }
    Tensor tensor = *this;
    tensor.shape_ = std::move(shape);
    return tensor;
}

// Changes the label and no element, which is possible only within one storage kind. Going from
// fp32 to fp16 this way does not round the values; cast() does.
Tensor Tensor::retyped(DType dtype) const {
    if (storageKind(dtype) != kind()) {
        throw std::invalid_argument(std::string("cannot retype ") + name(dtype_) + " as " + name(dtype));
    }
    Tensor tensor = *this;
    tensor.dtype_ = dtype;
    return tensor;
}

Tensor Tensor::cast(DType dtype) const {
    // Floats to floats (an fp16 weight widened at load, or narrowed) is a copy, rounded when
    // narrowed: no per-element dispatch over hundreds of megabytes.
    if (storage_ && kind() == StorageKind::float32 && storageKind(dtype) == StorageKind::float32) {
        // Can stay unfilled because the copy below covers all elements.
        Tensor out = Tensor::uninitialized(dtype, shape_);
        if (count_ > 0) {
            std::memcpy(out.floats(), floats(), static_cast<std::size_t>(count_) * sizeof(float));
            // Only fp16 is rounded; for the other float types the stored floats are copied
            // unchanged.
            if (dtype == DType::fp16) roundToHalf(std::span<float>(out.floats(), static_cast<std::size_t>(count_)));
        }
        return out;
    }
    Tensor out(dtype, shape_);
    const auto target = out.kind();
    // Strings can be cast to strings only, which copies them; any mix with numbers throws before
    // the numeric loop.
    if (kind() == StorageKind::string || target == StorageKind::string) {
        if (kind() != target) throw std::invalid_argument("cannot cast between strings and numbers");
        out.strings() = strings();
        return out;
    }
    for (std::int64_t i = 0; i < count_; ++i) {
        const double value = number(i);
        switch (target) {
            case StorageKind::float32: out.floats()[i] = dtype == DType::fp16 ? roundToHalf(static_cast<float>(value)) : static_cast<float>(value); break;
            case StorageKind::int32: out.int32s()[i] = saturatingCast<std::int32_t>(value); break;
            // From int64 to int64 the double is bypassed: 2^53 + 1 would otherwise come out as
            // 2^53.
            case StorageKind::int64: out.int64s()[i] = kind() == StorageKind::int64 ? integer(i) : saturatingCast<std::int64_t>(value); break;
            case StorageKind::int8: out.int8s()[i] = saturatingCast<std::int8_t>(value); break;
            case StorageKind::uint8: out.uint8s()[i] = saturatingCast<std::uint8_t>(value); break;
            // Anything other than zero is true, so 0.5 becomes 1, and so does NaN.
            case StorageKind::boolean: out.uint8s()[i] = value != 0 ? 1 : 0; break;
            case StorageKind::string: break;
        }
    }
    return out;
}

// Makes a new array. The two branches for float storage avoid the per-element dispatch of number()
// and setValue(), which handle the remaining pairs; a string tensor with elements throws in
// number().
MultiArray Tensor::toMultiArray(MultiArrayDataType dataType) const {
    MultiArray array(shape_, dataType);
    if (kind() == StorageKind::float32 && dataType == MultiArrayDataType::float32) {
        if (count_) std::memcpy(array.dataPointer(), data_, static_cast<std::size_t>(count_) * sizeof(float));
        return array;
    }
    if (kind() == StorageKind::float32 && dataType == MultiArrayDataType::float16) {
        auto* out = array.data<_Float16>();
        const float* in = floats();
        for (std::int64_t i = 0; i < count_; ++i) out[i] = static_cast<_Float16>(in[i]);
        return array;
    }
    for (std::int64_t i = 0; i < count_; ++i) array.setValue(i, number(i));
    return array;
}

void Tensor::writeInto(const MultiArray& target) const {
    // The common case straight into the target, without an array in between.
    if (kind() == StorageKind::float32 && target.dataType() == MultiArrayDataType::float32 && target.isContiguous() &&
        target.count() == count_) {
        // Uses memmove because the tensor may be a view of the target's own memory, and memcpy
        // does not allow overlap.
        if (count_) std::memmove(target.dataPointer(), data_, static_cast<std::size_t>(count_) * sizeof(float));
        return;
    }
    target.copyValues(toMultiArray(target.dataType()));
}

Tensor Tensor::fromMultiArray(const MultiArray& array, DType dtype) {
    // Every element is written below, whatever the path.
    Tensor tensor = Tensor::uninitialized(dtype, array.shape());
    if (tensor.kind() == StorageKind::string) throw std::invalid_argument("a multi-array holds no strings");
    const bool contiguous = array.isContiguous();
    // Bytes can be copied in bulk only when the array has no gaps between its elements; other
    // arrays are read through value() below.
    if (contiguous && tensor.kind() == StorageKind::float32 && array.dataType() == MultiArrayDataType::float32) {
        if (tensor.count_) std::memcpy(tensor.data_, array.dataPointer(), static_cast<std::size_t>(tensor.count_) * sizeof(float));
        return tensor;
    }
    if (contiguous && tensor.kind() == StorageKind::float32 && array.dataType() == MultiArrayDataType::float16) {
        // The array's halves are 2 bytes each while the tensor stores 4-byte floats, so they are
        // widened and not copied.
        widenHalves(array.dataPointer(), tensor.floats(), tensor.count_);
        return tensor;
    }
    for (std::int64_t i = 0; i < tensor.count_; ++i) {
        const double value = array.value(i);
        switch (tensor.kind()) {
            case StorageKind::float32: tensor.floats()[i] = static_cast<float>(value); break;
            case StorageKind::int32: tensor.int32s()[i] = saturatingCast<std::int32_t>(value); break;
            case StorageKind::int64: tensor.int64s()[i] = saturatingCast<std::int64_t>(value); break;
            case StorageKind::int8: tensor.int8s()[i] = saturatingCast<std::int8_t>(value); break;
            case StorageKind::uint8: tensor.uint8s()[i] = saturatingCast<std::uint8_t>(value); break;
            // Reduced to 0 or 1 as in cast(), so a boolean made from an array holds no other byte
            // value.
            case StorageKind::boolean: tensor.uint8s()[i] = value != 0 ? 1 : 0; break;
            case StorageKind::string: break;
        }
    }
    return tensor;
}

}  // namespace ml::mil
