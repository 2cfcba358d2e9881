/*
 * Gives a running operation its named operands, collects its results, and keeps the process-wide
 * table from which operations are looked up by name. Operand reads go through argument() and
 * mostly on through find(), with typed accessors on top that convert the value or fall back.
 * Results are made with the declared element type and stored by index, and errors leave through
 * fail(), which puts the operation's type in front. The registry fills itself on the first call of
 * shared(), and a shared mutex then lets lookups run side by side while an addition has it alone.
 */
#include "Platform/ML/MIL/Operation.hpp"

#include <algorithm>
#include <mutex>

namespace ml::mil {

// The names, argument spans and result types are kept as views, so the caller's data must outlive
// the context. outputs_ starts with one default Tensor per declared result. The mil:: prefix is
// needed because the member opsetVersion() hides the free function.
OperationContext::OperationContext(std::string_view type, std::string_view resultName,
                                   std::span<const Argument> inputs, std::span<const Argument> attributes,
                                   std::span<const TensorType> outputTypes, std::string_view opset)
    : type_(type),
      resultName_(resultName),
      inputs_(inputs),
      attributes_(attributes),
      outputTypes_(outputTypes),
      outputs_(outputTypes.size()),
      opsetVersion_(mil::opsetVersion(opset)) {}

// Strips a case-sensitive prefix and reads the rest as decimal: "ios17" gives 17, "CoreML7" gives
// 7 + 10 = 17.
int opsetVersion(std::string_view opset) {
    int offset = 0;
    if (opset.rfind("ios", 0) == 0) {
        opset.remove_prefix(3);
    } else if (opset.rfind("CoreML", 0) == 0) {
        opset.remove_prefix(6);
        offset = 10;  // CoreML5 is the opset of iOS 15
    } else {
        return 0;
    }
    int version = 0;
    // At most three digits keeps the number below 1000, so the int cannot overflow. Returning here
    // skips the offset, so a bare "CoreML" gives 0 and not 10.
    if (opset.empty() || opset.size() > 3) return 0;
    for (char c : opset) {
        if (c < '0' || c > '9') return 0;
        version = version * 10 + (c - '0');
    }
    return version + offset;
}

// An input hides an attribute of the same name. The pointer leads into the caller's spans and
// lasts as long as they do.
const Argument* OperationContext::argument(std::string_view name) const {
    for (const auto& argument : inputs_) {
        if (argument.name == name) return &argument;
    }
    for (const auto& argument : attributes_) {
        if (argument.name == name) return &argument;
    }
    return nullptr;
}

bool OperationContext::has(std::string_view name) const { return argument(name) != nullptr; }

// An argument given with no values, such as an empty tuple, reads as absent here although has()
// reports it. A true has() therefore does not promise that input() succeeds.
const Tensor* OperationContext::find(std::string_view name) const {
    const Argument* found = argument(name);
    if (!found || found->values.empty()) return nullptr;
    return &found->values.front();
}

const Tensor& OperationContext::input(std::string_view name) const {
    const Tensor* found = find(name);
    if (!found) fail("input \"" + std::string(name) + "\" is missing");
    return *found;
}

// An empty tuple comes back as an empty span, where input() would throw; the caller has to handle
// zero elements.
std::span<const Tensor> OperationContext::tuple(std::string_view name) const {
    const Argument* found = argument(name);
    if (!found) fail("input \"" + std::string(name) + "\" is missing");
    return found->values;
}

// Attributes are not searched, so an operand passed that way yields a null tensor. Ownership is
// tested on the executor's handle before the return copies it, since the copy is itself one more
// handle.
Tensor OperationContext::writableInput(std::string_view name) const {
    for (const auto& argument : inputs_) {
        // Only the handle of a single-valued input: a tuple's elements belong to a list.
        if (argument.name == name && !argument.isTuple && argument.values.size() == 1 &&
            argument.values.front().isSoleOwner()) {
            return argument.values.front();
        }
    }
    return Tensor();
}

const Tensor* OperationContext::attribute(std::string_view name) const {
    for (const auto& argument : attributes_) {
        if (argument.name == name && !argument.values.empty()) return &argument.values.front();
    }
    return nullptr;
}

// The accessors with a default read element 0 of the first value; the default also stands in for
// an argument that has no values.
double OperationContext::number(std::string_view name, double fallback) const {
    const Tensor* found = find(name);
    return found ? found->number(0) : fallback;
}

std::int64_t OperationContext::integer(std::string_view name, std::int64_t fallback) const {
    const Tensor* found = find(name);
    return found ? found->integer(0) : fallback;
}

bool OperationContext::boolean(std::string_view name, bool fallback) const {
    const Tensor* found = find(name);
    return found ? found->boolean(0) : fallback;
}

std::string OperationContext::string(std::string_view name, std::string_view fallback) const {
    const Tensor* found = find(name);
    return found ? found->string(0) : std::string(fallback);
}

// These go through input(), so a missing operand throws with its name in the message.
double OperationContext::number(std::string_view name) const { return input(name).number(0); }
std::int64_t OperationContext::integer(std::string_view name) const { return input(name).integer(0); }
bool OperationContext::boolean(std::string_view name) const { return input(name).boolean(0); }
std::string OperationContext::string(std::string_view name) const { return input(name).string(0); }

// For a tuple, this reads the elements of its first tensor and ignores the others.
std::vector<std::int64_t> OperationContext::integers(std::string_view name, std::vector<std::int64_t> fallback) const {
    const Tensor* found = find(name);
    return found ? found->toIntegers() : std::move(fallback);
}

std::vector<float> OperationContext::floats(std::string_view name, std::vector<float> fallback) const {
    const Tensor* found = find(name);
    return found ? found->toFloats() : std::move(fallback);
}

std::vector<bool> OperationContext::booleans(std::string_view name, std::vector<bool> fallback) const {
    const Tensor* found = find(name);
    if (!found) return fallback;
    // Filled one element at a time because std::vector<bool> packs its bits and offers no plain
    // array to copy into.
    std::vector<bool> out(static_cast<std::size_t>(found->count()));
    for (std::int64_t i = 0; i < found->count(); ++i) out[static_cast<std::size_t>(i)] = found->boolean(i);
    return out;
}

// The bounds check for result indexes; makeOutput(), makeUninitializedOutput() and setOutput()
// rely on it.
const TensorType& OperationContext::outputType(std::size_t index) const {
    if (index >= outputTypes_.size()) {
        fail("result " + std::to_string(index) + " is not declared (the program declares " +
             std::to_string(outputTypes_.size()) + ")");
    }
    return outputTypes_[index];
}

Tensor OperationContext::makeOutput(std::size_t index, Shape shape) const {
    return Tensor(outputType(index).dtype, std::move(shape));
}

Tensor OperationContext::makeUninitializedOutput(std::size_t index, Shape shape) const {
    return Tensor::uninitialized(outputType(index).dtype, std::move(shape));
}

Tensor OperationContext::makeOutput(std::size_t index) const {
    const TensorType& type = outputType(index);
    // An unknown dimension gives no size to allocate, so such a result needs the overload that
    // takes a shape.
    if (!type.isStatic()) fail("result " + std::to_string(index) + " has no fully known declared shape");
    return Tensor(type.dtype, type.shape);
}

void OperationContext::setOutput(std::size_t index, Tensor value) {
    // Called for its bounds check alone: outputs_ was sized like outputTypes_, and without the
    // check a bad index would write past its end.
    outputType(index);
    outputs_[index] = std::move(value);
}

void OperationContext::fail(const std::string& message) const {
    throw std::runtime_error(std::string(type_) + ": " + message);
}

const InferenceInput* InferenceContext::find(std::string_view name) const {
    for (const auto& input : inputs) {
        if (input.name == name) return &input;
    }
    return nullptr;
}

OperationRegistry& OperationRegistry::shared() {
    // The outer static makes the whole lambda run once, and other threads wait for it, so none
    // gets a registry that is still being filled.
    static OperationRegistry& registry = [] () -> OperationRegistry& {
        static OperationRegistry instance;
        registerBuiltinOperations(instance);
        registerAllOperations(instance);
        return instance;
    }();
    return registry;
}

void OperationRegistry::add(std::string name, OperationFunction run, InferenceFunction infer) {
    // The name is copied into the definition because it is moved into the map key below. Building
    // the definition before locking keeps that work out of the exclusive section.
    auto definition = std::make_shared<OperationDefinition>(OperationDefinition{name, std::move(run), std::move(infer)});
    std::unique_lock lock(mutex_);
    auto found = entries_.find(name);
    if (found != entries_.end()) {
        // find() hands out raw pointers that outlive its lock, so the old definition is parked
        // here; dropping it would leave those pointers dangling.
        replaced_.push_back(found->second);
        found->second = std::move(definition);
    } else {
        entries_.emplace(std::move(name), std::move(definition));
    }
}

const OperationDefinition* OperationRegistry::find(std::string_view name) const {
    std::shared_lock lock(mutex_);
    auto found = entries_.find(name);
    return found == entries_.end() ? nullptr : found->second.get();
}

std::vector<std::string> OperationRegistry::names() const {
    std::shared_lock lock(mutex_);
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& entry : entries_) out.push_back(entry.first);
    return out;
}

void registerBuiltinOperations(OperationRegistry& registry) {
    // The executor runs these itself (constants are bound at load; states need the prediction's
    // State; control flow runs nested blocks of the plan); the entries make them known to the missing-operation check.
    for (const char* name : {"const", "read_state", "write_state", "cond", "while_loop"}) {
        // The name is found like any other, but calling its function throws.
        registry.add(name, [](OperationContext& context) { context.fail("is run by the executor itself"); });
    }
}

void registerOperation(std::string name, OperationFunction run, InferenceFunction infer) {
    // shared() fills the registry before add() runs, so an operation added here replaces a
    // built-in one of the same name and is not overwritten by it.
    OperationRegistry::shared().add(std::move(name), std::move(run), std::move(infer));
}

}  // namespace ml::mil
