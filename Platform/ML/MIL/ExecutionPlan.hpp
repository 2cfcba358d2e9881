#pragma once
// The plan a loaded program runs: every statement that is left to run per prediction as a
// step reading its operands from slots (the prediction's own values), constants (weights and
// everything folded at load) or states. ProgramPlanner builds it; runPlan (PlanExecutor.hpp)
// runs it. A plan is immutable after loading and shared by every prediction.

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Platform/ML/FeatureValue.hpp"
#include "Platform/ML/MIL/Operation.hpp"
#include "Platform/ML/MIL/Program.hpp"
#include "Platform/ML/MIL/Tensor.hpp"
#include "Platform/ML/ModelError.hpp"
#include "Platform/ML/MultiArrayDataType.hpp"

namespace ml::mil {

// Where a value comes from during a prediction.
struct Source {
    enum class Kind { slot, constant, state, absent };
    Kind kind = Kind::absent;
    int index = -1;
    std::string state;
    // The reading operation is the slot's last reader: the executor moves the value into the
    // operation's input instead of copying the handle, so the operation may find it unshared.
    bool handOver = false;
};

struct PlannedArgument {
    std::string name;
    bool isTuple = false;
    std::vector<Source> sources;
};

struct Step;

// A nested block planned on the prediction's slots: its inputs get slots of their own, its
// results come from wherever the block's variables live (its own slots, outer ones, constants).
struct BlockPlan {
    std::vector<int> inputSlots;
    std::vector<TensorType> inputTypes;
    std::vector<Step> steps;
    std::vector<Source> outputs;
};

struct Step {
    enum class Kind { operation, readState, writeState, cond, whileLoop };
    Kind kind = Kind::operation;
    const OperationDefinition* definition = nullptr;
    const Statement* statement = nullptr;  // kept alive by the plan's program
    std::vector<PlannedArgument> inputs;
    std::vector<Argument> attributes;
    std::vector<TensorType> outputTypes;
    std::vector<int> outputSlots;
    std::vector<int> release;  // slots whose last reader is this step
    std::string state;         // read_state / write_state
    bool lendsState = false;   // read_state: the state's own memory, not a copy (planStateUpdatesInPlace)
    int writtenSlot = -1;      // read_state / write_state: the value last written to the state, when exact
    std::vector<BlockPlan> blocks;  // cond: true, false; while_loop: condition, body
};

struct InputBinding {
    std::string name;
    TensorType type;
    int slot = -1;
};

struct OutputBinding {
    std::string name;
    TensorType type;
    Source source;
    // A classifier's label (string, int64) and probabilities (dictionary) are features of
    // their own kind; every other output is a multi-array.
    FeatureType feature = FeatureType::multiArray;
};

// Everything a prediction needs; immutable after loading and shared by every prediction.
struct Plan {
    std::string modelName;
    Program program;
    std::vector<Tensor> constants;
    std::vector<Step> steps;
    std::vector<InputBinding> inputs;
    std::vector<OutputBinding> outputs;
    int slotCount = 0;
    std::string opset;  // of function "main", handed to every operation
};

/// The array type a model input, output or state of this tensor type is described with.
MultiArrayDataType arrayTypeFor(DType type);

/// `"text"`, as messages quote names.
std::string quoted(const std::string& text);

/// "model.mil:12:40".
std::string at(const SourceLocation& location);

/// Throws `code` naming the statement's place, operation and first result.
[[noreturn]] void failStatement(ModelError::Code code, const std::string& modelName, const Statement& statement,
                                const std::string& message);

/// Checks one result of an operation against its declared type and brings it to the declared
/// form: integers of another width converted, fp16 results rounded to fp16. `inputs` and
/// `attributes` are the operation's operands: a result sharing memory with one of them is
/// never rounded in place.
Tensor finishResult(Tensor value, const TensorType& declared, std::span<const Argument> inputs,
                    std::span<const Argument> attributes, const std::string& modelName, const Statement& statement,
                    std::size_t index);

}  // namespace ml::mil
