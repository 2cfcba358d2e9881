#pragma once
// The values an ML Program computes with: element types as the program text spells them,
// declared value types (element type and shape, "?" dimensions included), and Tensor, the
// runtime value every operation reads and writes.
//
// Storage. A tensor's elements live in one of a few storage kinds, chosen by its declared type
// so that operations handle few element types:
//   fp16, bf16, fp32, fp64        -> float32  (fp16 values are widened once; results declared
//                                              fp16 are rounded to fp16 precision by the executor)
//   int16, uint16, int32          -> int32
//   int64, uint32, uint64         -> int64
//   int8, int4                    -> int8     (sub-byte values unpacked, one per byte)
//   uint8, uint1..uint6           -> uint8    (likewise)
//   bool                          -> boolean  (one byte per element, 0 or 1)
//   string                        -> string
// Elements are contiguous, row-major. A tensor is a handle: copies share the storage, and a
// tensor an operation received must never be written (constants are shared by every
// prediction and may sit in a read-only mapping of the weight file). Operations write only
// tensors they made themselves.
//
// Two values of a program are not tensors but travel in the same handle, so that slots, loop
// variables and operands hold them like any other value: a list of tensors (make_list,
// list_write, ...: ListValue below) and classify's dictionary of probabilities by class. Their
// element accessors throw; only the operations made for them read them (listValue(), ...).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ML/MultiArray.hpp"

namespace ml::mil {

/// Element types of the program text.
enum class DType : std::uint8_t {
    boolean,  // "bool"
    string,   // "string"
    fp16,
    bf16,
    fp32,
    fp64,
    int4,
    int8,
    int16,
    int32,
    int64,
    uint1,
    uint2,
    uint3,
    uint4,
    uint6,
    uint8,
    uint16,
    uint32,
    uint64,
};

/// How a tensor of some element type holds its elements at run time (see above).
enum class StorageKind : std::uint8_t { float32, int32, int64, int8, uint8, boolean, string };

/// "fp16", "bool", ...: the spelling of the program text.
const char* name(DType type);
/// Parses a text spelling ("fp16", "int32", "bool", "bf16", ...).
std::optional<DType> dtypeFromName(std::string_view name);
StorageKind storageKind(DType type);
/// Bytes per stored element (0 for strings).
std::size_t storageSize(StorageKind kind);
bool isFloat(DType type);
bool isInteger(DType type);
/// Bits of a sub-byte type (1, 2, 3, 4, 6), 0 for the others.
int subByteBits(DType type);

/// A dimension below 0 is unknown ("?" or a symbolic name in the text).
constexpr std::int64_t unknownDimension = -1;

/// Whether a value is a tensor, a list of tensors or a dictionary (classify's result).
enum class ValueForm : std::uint8_t { tensor, list, dictionary };

class Tensor;
struct ListValue;

/// Declared type of a value: element type and shape (rank 0 for scalars). A list is declared by
/// its elements' type and shape and its length ("list<tensor<fp32, [2]>, ?>"); a dictionary by
/// the types of its keys and of its scalar values ("dict<string, fp32>").
struct TensorType {
    DType dtype = DType::fp32;  // a list's elements; a dictionary's values
    Shape shape;                // a list's elements
    ValueForm form = ValueForm::tensor;
    std::int64_t listLength = unknownDimension;  // lists: the declared length
    DType keyType = DType::string;               // dictionaries: the keys

    bool isList() const { return form == ValueForm::list; }

    bool isScalar() const { return shape.empty(); }
    /// Whether every dimension is known.
    bool isStatic() const;
    /// Whether a tensor of this element type and shape fits the declaration (unknown
    /// dimensions take any size). For tensor declarations.
    bool accepts(DType type, const Shape& actual) const;
    /// Whether the value fits the declaration, whatever its form: a list must hold elements of
    /// the declared type and shape (unwritten ones aside) and, when the length is declared,
    /// that many.
    bool admits(const Tensor& value) const;
    /// "tensor<fp16, [1, ?, 80]>", "list<tensor<fp32, [2]>, ?>", "dict<string, fp32>".
    std::string text() const;
    friend bool operator==(const TensorType&, const TensorType&) = default;
};

// The size arithmetic of arrays (MultiArray.hpp), which the interpreter's tensors share.
using ml::checkedElementCount;
using ml::checkedProduct;
using ml::saturatingCast;

/// Rounds to the nearest fp16 value (ties to even) and back: what storing as fp16 keeps.
float roundToHalf(float value);
void roundToHalf(std::span<float> values);
float bfloat16ToFloat(std::uint16_t bits);
/// Widens `count` IEEE binary16 values (unaligned bytes allowed) to float, with the processor's
/// conversion instructions where it has them: the load of hundreds of megabytes of fp16 weights
/// must not call a conversion routine per element.
void widenHalves(const void* halves, float* out, std::int64_t count);

class Tensor {
public:
    /// A null tensor (absent value). Test with `if (tensor)`.
    Tensor() = default;

    /// A zero-filled tensor of this element type and shape (64-byte aligned). Throws
    /// ModelError (invalidArray) when the element count or byte size overflows.
    Tensor(DType dtype, Shape shape);
    /// Like the constructor, without zero-filling: for a caller that writes every element
    /// at once (weights read from a file).
    static Tensor uninitialized(DType dtype, Shape shape);
    /// A tensor viewing memory it does not own; `keepAlive` holds whatever owns it (a mapped
    /// weight file). The memory must hold count() elements of the storage kind.
    static Tensor view(DType dtype, Shape shape, const void* data, std::shared_ptr<const void> keepAlive);
    /// A tensor over memory another owner lends it for reading and writing (a model state's
    /// buffer); `keepAlive` holds that owner. isSoleOwner() treats it like memory of its own.
    static Tensor lent(DType dtype, Shape shape, void* data, std::shared_ptr<const void> keepAlive);

    static Tensor scalar(float value, DType dtype = DType::fp32);
    static Tensor scalar(std::int32_t value);
    static Tensor scalar(bool value);
    static Tensor scalar(std::string value);
    static Tensor fromFloats(std::vector<float> values, Shape shape, DType dtype = DType::fp32);
    static Tensor fromInts(const std::vector<std::int64_t>& values, Shape shape, DType dtype = DType::int32);
    static Tensor fromStrings(std::vector<std::string> values, Shape shape);
    /// A list value holding these elements (see ListValue).
    static Tensor list(ListValue value);
    /// classify's dictionary: keys[i] maps to values[i] (two rank-1 tensors of one length).
    static Tensor dictionary(Tensor keys, Tensor values);

    explicit operator bool() const { return storage_ != nullptr; }

    ValueForm form() const { return form_; }
    bool isList() const { return form_ == ValueForm::list; }
    bool isDictionary() const { return form_ == ValueForm::dictionary; }
    /// The list's elements; throws std::logic_error for any other value. The mutable form is for
    /// a list the caller made or received through writableInput().
    const ListValue& listValue() const;
    ListValue& listValue();
    /// A dictionary's keys and values; throw std::logic_error for any other value.
    const Tensor& dictionaryKeys() const;
    const Tensor& dictionaryValues() const;

    DType dtype() const { return dtype_; }
    StorageKind kind() const { return storageKind(dtype_); }
    const Shape& shape() const { return shape_; }
    std::size_t rank() const { return shape_.size(); }
    /// Size of one dimension; a negative axis counts from the end.
    std::int64_t dim(std::int64_t axis) const;
    std::int64_t count() const { return count_; }
    /// The value's type; for a list, its elements' type and shape and its current length.
    TensorType type() const { return form_ == ValueForm::tensor ? TensorType{dtype_, shape_} : compositeType(); }
    /// Shares the storage of `other`.
    bool sharesStorageWith(const Tensor& other) const { return storage_ && storage_ == other.storage_; }
    /// Whether this handle is the only one to its storage and the storage is memory the tensor
    /// allocated itself or was lent (not a view of a weight file): a write through it is then
    /// seen by no other tensor.
    bool isSoleOwner() const;

    /// Typed element access; the kind must match (throws std::logic_error otherwise).
    /// The mutable forms are for tensors the caller made itself.
    const float* floats() const;
    float* floats();
    const std::int32_t* int32s() const;
    std::int32_t* int32s();
    const std::int64_t* int64s() const;
    std::int64_t* int64s();
    const std::int8_t* int8s() const;
    std::int8_t* int8s();
    const std::uint8_t* uint8s() const;  // also for boolean tensors
    std::uint8_t* uint8s();
    const std::vector<std::string>& strings() const;
    std::vector<std::string>& strings();
    const void* rawData() const;

    /// Element i converted, whatever the storage kind (strings throw std::logic_error).
    double number(std::int64_t index = 0) const;
    std::int64_t integer(std::int64_t index = 0) const;
    bool boolean(std::int64_t index = 0) const { return number(index) != 0; }
    const std::string& string(std::int64_t index = 0) const;
    /// Every element converted.
    std::vector<float> toFloats() const;
    std::vector<std::int64_t> toIntegers() const;

    /// The same elements under another shape of equal count (shares the storage).
    Tensor reshaped(Shape shape) const;
    /// The same storage under another declared type of the same storage kind (fp16 <-> fp32).
    Tensor retyped(DType dtype) const;
    /// A new tensor of another element type, values converted (floats to integers truncate,
    /// saturating; to bool: non-zero).
    Tensor cast(DType dtype) const;

    /// A copy as a multi-array of this element type (float16, float32, int32, ...).
    MultiArray toMultiArray(MultiArrayDataType dataType) const;
    /// Writes the values into `target` (same element count, any data type and strides),
    /// converted like toMultiArray.
    void writeInto(const MultiArray& target) const;
    /// The multi-array's values as a tensor of this declared type.
    static Tensor fromMultiArray(const MultiArray& array, DType dtype);

private:
    struct Storage;
    DType dtype_ = DType::fp32;
    ValueForm form_ = ValueForm::tensor;
    Shape shape_;
    std::int64_t count_ = 0;
    std::shared_ptr<Storage> storage_;
    void* data_ = nullptr;
    void requireKind(StorageKind kind) const;
    void allocate(bool zeroFill);
    TensorType compositeType() const;
};

/// A list of the program: tensors of one element type and shape, indexed from 0. make_list
/// creates it with a length whose elements are not written yet; list_write and list_scatter
/// fill them (and grow a list of dynamic length); reading an element nobody wrote fails.
struct ListValue {
    DType elementType = DType::fp32;
    Shape elementShape;          // unknownDimension where the first element written decides
    bool dynamicLength = true;   // whether a write past the end grows the list
    std::vector<Tensor> elements;  // a null tensor where nothing was written yet

    /// The list's type: element type and shape, and its current length.
    TensorType type() const;
};

}  // namespace ml::mil
