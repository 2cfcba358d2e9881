#pragma once
// How the interpreter runs one operation of an ML Program, and the registry of operations.
//
// Writing an operation
// --------------------
// An operation is a function of an OperationContext: it reads its named inputs (and, for the
// older compression forms, attributes), computes, and sets each declared result:
//
//     void runSoftmax(ml::mil::OperationContext& context) {
//         const Tensor& x = context.input("x");                 // throws when absent
//         const std::int64_t axis = context.integer("axis", -1); // default when absent
//         Tensor out = context.makeOutput(0, x.shape());         // declared element type
//         ... compute from x.floats() into out.floats() ...
//         context.setOutput(0, std::move(out));
//     }
//
//     registerOperation("softmax", runSoftmax);
//
// - Inputs the program does not give are absent: apply the operation's documented default
//   (has(), or the accessors taking a default).
// - Float inputs are stored as float32 whatever their declared width (Tensor.hpp): an
//   operation computes in float; results declared fp16 are rounded to fp16 by the executor.
//   Integer inputs may be int32 or int64 (and int8/uint8 for quantised data): read index-like
//   values with integer()/integers(), which accept any storage kind.
// - Never write an input tensor: constants are shared across predictions and may be mapped
//   read-only from the weight file. Write only tensors the operation made (makeOutput or new
//   Tensor); an output may share an input's storage only unchanged (reshape, squeeze, ...).
//   The one exception is writableInput(): a value no one else holds any more, which the
//   operation may change and return as its result.
// - Lists (make_list, list_write, ...) and classify's dictionary travel in a Tensor handle too
//   (Tensor::list, ListValue): only the operations made for them read them, and the loader
//   refuses a program that hands a list to any other operation.
// - After the operation returns, the executor checks every result against its declared type
//   and shape; a missing result or a mismatch fails the prediction with a ModelError naming
//   the operation and its line. Throw std::runtime_error (or use fail()) for bad operands: the
//   executor turns it into a ModelError with the same context.
// - Operations must be safe to run from several threads at once on different contexts:
//   no mutable static state.
// - An operation whose inputs are all constants is evaluated once at load time (this is how
//   the constexpr_* compression operations and casts of weights run); it must therefore be
//   a pure function of its inputs.
//
// Registering operations
// ----------------------
// Opsets
// ------
// A program names its function's opset (func main<ios17>); the definitions of a few
// operations differ between opsets. context.opsetVersion() tells the operation which one holds.
//
// Operations live in Platform/ML/MIL/Ops/ (kernels they share in Platform/ML/MIL/Kernels/); the
// .cpp files of both folders are compiled into the interpreter's library (the folders have no
// CMakeLists.txt of their own). Self-registering static objects are NOT used: a static library
// drops object files nobody references. Instead Ops/RegisterOperations.cpp defines
// registerAllOperations(), which calls one registering function per operation family
// (registerUnaryOperations(registry), ...), each adding with registry.add(...). The
// interpreter calls it once, from OperationRegistry::shared(), before the first program is
// loaded: inside it use the registry it is given, never registerOperation() or shared()
// (that would re-enter the registry's initialisation). registerOperation() is for tests and
// tools adding operations later. The interpreter itself provides const, read_state,
// write_state and the control flow (cond, while_loop), whose nested blocks it plans and runs.
//
// Where things are: one file per family of operations (Ops/UnaryOperations.cpp holds every
// element-by-element function of one tensor, Ops/GatherOperations.cpp the three gathers, ...),
// one per operation where it is large (Ops/ConvOperation.cpp). Its reference cases, computed by
// tools/mil_ops_reference.py, sit in Tests/Platform/ML/MIL/Ops/Fixtures/ under the same name
// (UnaryOperations.txt); Fixtures/defined_operations.txt lists every operation the public
// opsets define, and a test checks each is registered.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ML/MIL/Tensor.hpp"

namespace ml::mil {

/// One argument of an operation as the executor hands it over: a single value or a tuple of
/// values (concat's `values = (a, b, c)`).
struct Argument {
    std::string name;
    std::vector<Tensor> values;  // one element unless the program gave a tuple
    bool isTuple = false;
};

/// What an operation sees while it runs. Made by the executor for one operation of one
/// prediction; never shared between threads.
class OperationContext {
public:
    /// `opset` is the opset of the function the operation belongs to, as its header writes it
    /// ("ios17"); empty when unknown.
    OperationContext(std::string_view type, std::string_view resultName, std::span<const Argument> inputs,
                     std::span<const Argument> attributes, std::span<const TensorType> outputTypes,
                     std::string_view opset = {});

    /// The operation's type ("conv") and the name of its first result (for messages).
    std::string_view type() const { return type_; }
    std::string_view resultName() const { return resultName_; }

    /// The iOS version of the function's opset: 15 for "ios15" (or "CoreML5"), ... 18 for "ios18";
    /// 0 when unknown. Operations whose rules changed between opsets (reshape's zeros, ...) read
    /// it; unknown counts as the oldest.
    int opsetVersion() const { return opsetVersion_; }

    // ---- inputs ---------------------------------------------------------------------
    // Inputs are looked up first among the operation's inputs `(x = ...)`, then among its
    // attributes `[...]` (the iOS 16/17 constexpr forms pass their operands as attributes).

    /// Whether the input (or attribute) is given.
    bool has(std::string_view name) const;
    /// The input's value; throws std::runtime_error naming it when absent. For a tuple input,
    /// its first element.
    const Tensor& input(std::string_view name) const;
    /// The input's value, or a null tensor when absent.
    const Tensor* find(std::string_view name) const;
    /// The values of a tuple input (a single value gives a list of one). Throws when absent.
    std::span<const Tensor> tuple(std::string_view name) const;

    /// Scalar reads of an input with the default used when it is absent.
    double number(std::string_view name, double fallback) const;
    std::int64_t integer(std::string_view name, std::int64_t fallback) const;
    bool boolean(std::string_view name, bool fallback) const;
    std::string string(std::string_view name, std::string_view fallback) const;
    /// Scalar reads of a required input (throws when absent).
    double number(std::string_view name) const;
    std::int64_t integer(std::string_view name) const;
    bool boolean(std::string_view name) const;
    std::string string(std::string_view name) const;
    /// Every element of an input as integers / floats / booleans, or the fallback when absent.
    std::vector<std::int64_t> integers(std::string_view name, std::vector<std::int64_t> fallback = {}) const;
    std::vector<float> floats(std::string_view name, std::vector<float> fallback = {}) const;
    std::vector<bool> booleans(std::string_view name, std::vector<bool> fallback = {}) const;

    /// The input's value as a tensor the operation may write, when nobody else can see it: the
    /// executor handed over the only handle (no later step reads the value, no other operand
    /// shares it, it is neither a constant nor a state). A null tensor otherwise; the operation
    /// then makes its own result. An operation that updates a large value in place (slice_update
    /// on a cache) saves copying it whole.
    Tensor writableInput(std::string_view name) const;

    /// The operation's attributes only (besides `name`), for operations that must tell them apart.
    const Tensor* attribute(std::string_view name) const;

    // ---- results --------------------------------------------------------------------

    std::size_t outputCount() const { return outputTypes_.size(); }
    /// The declared type of result i (shape may hold unknownDimension).
    const TensorType& outputType(std::size_t index) const;
    /// A new zero-filled tensor with result i's declared element type and this shape.
    Tensor makeOutput(std::size_t index, Shape shape) const;
    /// The same without the zero fill, for an operation whose kernel writes every element:
    /// the memory may still hold an earlier prediction's values.
    Tensor makeUninitializedOutput(std::size_t index, Shape shape) const;
    /// A new tensor with result i's declared element type and its declared shape, which must be
    /// fully known (throws otherwise).
    Tensor makeOutput(std::size_t index) const;
    /// Sets result i. Its element type must store like the declared one (fp16 and fp32 both
    /// store as float; the executor retypes and rounds).
    void setOutput(std::size_t index, Tensor value);
    std::vector<Tensor>& outputs() { return outputs_; }

    /// Throws std::runtime_error with "<type>: <message>".
    [[noreturn]] void fail(const std::string& message) const;

private:
    const Argument* argument(std::string_view name) const;
    std::string_view type_;
    std::string_view resultName_;
    std::span<const Argument> inputs_;
    std::span<const Argument> attributes_;
    std::span<const TensorType> outputTypes_;
    std::vector<Tensor> outputs_;
    int opsetVersion_ = 0;
};

/// The iOS version an opset name stands for ("ios17" -> 17, "CoreML7" -> 17), 0 when unknown.
int opsetVersion(std::string_view opset);

/// What load-time inference sees: the declared types of the inputs, the values of constant
/// inputs (null when computed at run time) and the declared result types.
struct InferenceInput {
    std::string name;
    std::vector<TensorType> types;             // one unless a tuple
    std::vector<const Tensor*> constantValues; // parallel to types; null when not constant
};

struct InferenceContext {
    std::string_view type;
    std::span<const InferenceInput> inputs;
    std::span<const TensorType> declaredOutputs;
    const InferenceInput* find(std::string_view name) const;
};

/// Runs the operation.
using OperationFunction = std::function<void(OperationContext&)>;
/// Optional, called once at load: returns the result types the operation will produce for
/// these inputs (unknownDimension where it cannot tell), or throws std::runtime_error when the
/// operands can never work. The loader checks them against the declared result types, so a
/// program the operation cannot run fails at load naming the operation and line.
using InferenceFunction = std::function<std::vector<TensorType>(const InferenceContext&)>;

struct OperationDefinition {
    std::string name;
    OperationFunction run;
    InferenceFunction infer;  // may be empty
};

class OperationRegistry {
public:
    /// The process-wide registry, filled by registerAllOperations() on first use.
    static OperationRegistry& shared();

    /// Registers (or replaces) an operation under its text name ("conv").
    void add(std::string name, OperationFunction run, InferenceFunction infer = {});
    /// The operation of this name, or null. The pointer stays valid while the process runs
    /// (entries are never removed; replacing keeps the old one alive until exit).
    const OperationDefinition* find(std::string_view name) const;
    bool contains(std::string_view name) const { return find(name) != nullptr; }
    /// Every registered name, sorted.
    std::vector<std::string> names() const;

private:
    mutable std::shared_mutex mutex_;
    std::map<std::string, std::shared_ptr<const OperationDefinition>, std::less<>> entries_;
    std::vector<std::shared_ptr<const OperationDefinition>> replaced_;
};

/// Shorthand for OperationRegistry::shared().add(...).
void registerOperation(std::string name, OperationFunction run, InferenceFunction infer = {});

/// Defined in Ops/RegisterOperations.cpp: registers every operation of Ops/ into the registry.
/// Called exactly once by OperationRegistry::shared(); do not call it elsewhere.
void registerAllOperations(OperationRegistry& registry);

/// Operations the interpreter runs itself (const, read_state, write_state): registered with
/// the others so the missing-operation check knows them; executed by the executor.
void registerBuiltinOperations(OperationRegistry& registry);

}  // namespace ml::mil
