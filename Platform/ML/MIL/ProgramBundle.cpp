/*
 * Turns a model bundle into a prediction function. Loading reads the metadata, parses the program
 * text and walks the statements of "main" in order: constants and operations on constants are
 * settled at once, the rest become steps whose operands name numbered slots, constants or states.
 * Further passes over the finished list mark where each slot is freed and where a state may be
 * updated in its own memory. A prediction then makes its own slot vector, fills the inputs, runs
 * the steps and writes the outputs. The plan stays constant after loading, so whatever changes
 * during a prediction must live in the slots or the context.
 */
#include "Platform/ML/MIL/ProgramBundle.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <unordered_map>

#include "Platform/Log/OsLog.hpp"
#include "Platform/ML/MIL/BlobFile.hpp"
#include "Platform/ML/MIL/Operation.hpp"
#include "Platform/ML/MIL/OperationNames.hpp"
#include "Platform/ML/MIL/Program.hpp"
#include "Platform/ML/ModelDescriptionJson.hpp"
#include "Platform/ML/ModelError.hpp"
#include "Platform/ML/PredictionContext.hpp"

namespace ml::mil {

namespace fs = std::filesystem;

namespace {

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Uses the same file:line:column form as the parser's own messages, so errors found while parsing,
// planning and running all point into the text alike.
std::string at(const SourceLocation& location) {
    return "model.mil:" + std::to_string(location.line) + ":" + std::to_string(location.column);
}

// Gives nullopt when the file cannot be opened or the read breaks. An empty file is not a failure:
// inserting an empty buffer marks the string stream as failed, not the file, so the caller gets an
// empty string and has to judge it itself.
std::optional<std::string> readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::stringstream text;
    text << file.rdbuf();
    if (file.bad()) return std::nullopt;
    return text.str();
}

// Chooses the array element type a caller sees for a program type. Types without an array
// counterpart widen: int4 travels as int8 and bf16 as float32. Types not listed land on int32;
// string tensors are refused as model inputs and outputs before this is asked.
MultiArrayDataType arrayTypeFor(DType type) {
    switch (type) {
        case DType::fp16: return MultiArrayDataType::float16;
        case DType::fp64: return MultiArrayDataType::float64;
        case DType::int8:
        case DType::int4: return MultiArrayDataType::int8;
        case DType::fp32:
        case DType::bf16: return MultiArrayDataType::float32;
        default: return MultiArrayDataType::int32;
    }
}

// Where a value comes from during a prediction.
struct Source {
    enum class Kind { slot, constant, state, absent };
    Kind kind = Kind::absent;
    // Position in the prediction's slots or in the plan's constants, depending on `kind`. It stays
    // -1 for states, which are found by name, and for absent values, so neither may be used to
    // index.
    int index = -1;
    std::string state;
    // The reading operation is the slot's last reader: the executor moves the value into the
    // operation's input instead of copying the handle, so the operation may find it unshared.
    bool handOver = false;
};

// An operand list resolved from names to sources. `isTuple` is kept because a tuple of one element
// and a plain value both have one source, and because a tuple without values is still passed on at
// run time while a plain argument without a value is dropped.
struct PlannedArgument {
    std::string name;
    bool isTuple = false;
    std::vector<Source> sources;
};

// Declared ahead because steps hold blocks and blocks hold steps. A std::vector member may name an
// incomplete type as long as the type is complete before the vector's members are used.
struct Step;

// A nested block planned on the prediction's slots: its inputs get slots of their own, its
// results come from wherever the block's variables live (its own slots, outer ones, constants).
struct BlockPlan {
    // Runs parallel to `inputTypes`: entry k of both describes loop variable k. For the branches
    // of a cond both lists are empty, since a branch takes no inputs and reads outer slots
    // directly.
    std::vector<int> inputSlots;
    std::vector<TensorType> inputTypes;
    std::vector<Step> steps;
    std::vector<Source> outputs;
};

// One unit of work in a prediction. Which fields matter depends on `kind`: `definition` is run for
// plain operations, `state` and `writtenSlot` serve the two state kinds, and `blocks` holds
// exactly two entries for control flow. `outputTypes` and `outputSlots` are parallel, one entry
// per result of the statement.
struct Step {
    enum class Kind { operation, readState, writeState, cond, whileLoop };
    Kind kind = Kind::operation;
    const OperationDefinition* definition = nullptr;
    // Points into Plan::program, so the program's statement vectors must not be changed, moved or
    // copied over once planning has begun.
    const Statement* statement = nullptr;  // kept alive by the plan's program
    std::vector<PlannedArgument> inputs;
    // Resolved once at load and reused by every prediction. Each attribute holds exactly one
    // value, which infer() relies on when it reads values[0].
    std::vector<Argument> attributes;
    std::vector<TensorType> outputTypes;
    std::vector<int> outputSlots;
    std::vector<int> release;  // slots whose last reader is this step
    std::string state;         // read_state / write_state
    bool lendsState = false;   // read_state: the state's own memory, not a copy (planStateUpdatesInPlace)
    // One slot per state, shared by every step that touches the state, nested blocks included. It
    // appears in no step's inputs or output slots, so planReleases never frees it and it lasts for
    // the whole prediction.
    int writtenSlot = -1;      // read_state / write_state: the value last written to the state, when exact
    std::vector<BlockPlan> blocks;  // cond: true, false; while_loop: condition, body
};

// Ties a model input to the slot runPlan fills before the first step. An input the caller leaves
// out simply leaves its slot empty.
struct InputBinding {
    std::string name;
    TensorType type;
    int slot = -1;
};

// A model output. Its source need not be a computed slot: the program may return an input or a
// constant directly, and runPlan reads all of these through valueOf.
struct OutputBinding {
    std::string name;
    TensorType type;
    Source source;
};

// Everything a prediction needs; immutable after loading and shared by every prediction.
struct Plan {
    std::string modelName;
    Program program;
    // Filled while planning and addressed by index rather than by pointer, since the vector
    // reallocates as it grows.
    std::vector<Tensor> constants;
    std::vector<Step> steps;
    std::vector<InputBinding> inputs;
    std::vector<OutputBinding> outputs;
    // Size of the slot vector each prediction allocates. Slots are numbered upwards and never
    // reused for another variable, so a slot index identifies one variable for the whole plan.
    int slotCount = 0;
    std::string opset;  // of function "main", handed to every operation
};

// Shared by loading and running; the caller picks the code, so the same message form serves a
// bundle that is wrong as written and a prediction that failed. The first result's name is
// included because many statements can use the same operation.
[[noreturn]] void failStatement(ModelError::Code code, const std::string& modelName, const Statement& statement,
                                const std::string& message) {
    throw ModelError(code,
                     "Model " + quoted(modelName) + ": " + at(statement.location) + ": operation " +
                         quoted(statement.operation) +
                         (statement.results.empty() ? std::string() : " (result " + quoted(statement.results[0].name) + ")") +
                         " " + message,
                     modelName);
}

// Checks one result of an operation against its declared type and brings it to the declared
// form: integers of another width converted, fp16 results rounded to fp16.
Tensor finishResult(Tensor value, const TensorType& declared, std::span<const Argument> inputs,
                    std::span<const Argument> attributes, const std::string& modelName, const Statement& statement,
                    std::size_t index) {
    // Reached when an operation returned without setting this output. Failing here names the
    // guilty operation, instead of leaving an empty slot that a later step would take for an
    // optional input left out.
    if (!value) failStatement(ModelError::Code::programFailed, modelName, statement, "produced no result " + std::to_string(index));
    // Differing storage kinds are bridged by a cast only when neither side is float32 or string. A
    // float result for an integer declaration is an error rather than a silent truncation, and so
    // is the reverse.
    if (storageKind(value.dtype()) != storageKind(declared.dtype)) {
        const bool numeric = value.kind() != StorageKind::string && storageKind(declared.dtype) != StorageKind::string;
        if (numeric && value.kind() != StorageKind::float32 && storageKind(declared.dtype) != StorageKind::float32) {
            value = value.cast(declared.dtype);
        } else {
            failStatement(ModelError::Code::programFailed, modelName, statement,
                          "produced " + value.type().text() + " for result " + std::to_string(index) + " declared " +
                              declared.text());
        }
    }
    if (!declared.accepts(value.dtype(), value.shape())) {
        failStatement(ModelError::Code::programFailed, modelName, statement,
                      "produced shape " + MultiArray::shapeText(value.shape()) + " for result " + std::to_string(index) +
                          " declared " + declared.text());
    }
    // fp16 values are held in float32 storage, so the precision has to be imposed here. What
    // decides between rounding in place and rounding a copy is whether the result shares memory
    // with an operand, as it may when an operation hands its input back reshaped.
    if (declared.dtype == DType::fp16 && value.kind() == StorageKind::float32) {
        bool alreadyHalf = value.dtype() == DType::fp16;
        bool shared = false;
        // Attributes are searched as well as inputs: they belong to the plan and are shared by all
        // predictions, so rounding one in place would change it for every later prediction and for
        // those running now.
        for (auto arguments : {inputs, attributes}) {
            for (const auto& argument : arguments) {
                for (const auto& input : argument.values) {
                    if (input.sharesStorageWith(value)) shared = true;
                }
            }
        }
        if (shared && !alreadyHalf) {
            value = value.cast(DType::fp16);  // a new tensor: never round an input's memory
        } else if (!shared) {
            // No operand shares this memory, so it can be rounded without a copy. Rounding values
            // that already are half precision leaves them as they were.
            roundToHalf(std::span<float>(value.floats(), static_cast<std::size_t>(value.count())));
        }
    }
    // Both dtypes have the same storage kind by now, or the checks above would have converted or
    // failed, which is why retyped is enough and no cast is made.
    if (value.dtype() != declared.dtype) value = value.retyped(declared.dtype);
    return value;
}

// Builds one plan and the model's interface description. A loader is meant for a single load():
// names, blob caches and state slots gather in its members as statements are planned and are not
// reset. The plan outlives it through a shared pointer.
class Loader {
public:
    Loader(const fs::path& bundlePath, const std::string& modelName) : bundlePath_(bundlePath), modelName_(modelName) {}

    // The order matters. Operation names are checked before anything is planned, so planning can
    // count on a definition for each statement. Parameters are defined before the statements that
    // read them, outputs are bound once all names exist, and the two passes over the steps need
    // the complete list.
    std::shared_ptr<Plan> load(LoadedProgram& loaded) {
        // Done before the program text is even read, so a model that needs operations the runtime
        // lacks is turned away without parsing a possibly long program.
        checkHistogram();
        auto text = readFile(bundlePath_ / "model.mil");
        if (!text) invalid("model.mil cannot be read");
        plan_ = std::make_shared<Plan>();
        plan_->modelName = modelName_;
        try {
            plan_->program = parseProgram(*text);
        } catch (const ModelError& error) {
            // The parser's message already carries line and column but not the model; wrapping it
            // adds the model's name and keeps the invalidBundle code.
            invalid(error.what());
        }
        const Function* function = plan_->program.function("main");
        if (!function) {
            std::string names;
            for (const auto& candidate : plan_->program.functions) names += (names.empty() ? "" : ", ") + quoted(candidate.name);
            invalid("model.mil has no function \"main\"" + (names.empty() ? std::string() : " (it has " + names + ")"));
        }
        checkOperations(*function);
        plan_->opset = function->opset;
        bindParameters(*function);
        steps_ = &plan_->steps;
        for (const auto& statement : function->statements) plan(statement);
        bindOutputs(*function);
        // Slots the function returns are read by runPlan after the last step, so no step may free
        // them or hand their value over.
        std::set<int> keep;
        for (const auto& output : plan_->outputs) {
            if (output.source.kind == Source::Kind::slot) keep.insert(output.source.index);
        }
        // Must come before planStateUpdatesInPlace, which reads the handOver marks set here. A
        // null `own` means that every slot counts as the function's own.
        planReleases(plan_->steps, nullptr, keep);
        planStateUpdatesInPlace(plan_->steps, keep);
        // Comes after planning because planning is what reads the weights; from here on the loader
        // asks the blob files for nothing more.
        for (const auto& blob : blobs_) blob.second->releasePages();
        loaded.opset = function->opset;
        // Counts the statements of the function itself, not those inside blocks. The planned count
        // below is usually smaller, since const statements and operations folded at load leave no
        // step: ten statements, six of them const, give at most four steps.
        loaded.operationCount = function->statements.size();
        loaded.plannedOperationCount = plan_->steps.size();
        return plan_;
    }

    ModelDescription& description() { return description_; }

private:
    [[noreturn]] void invalid(const std::string& message) const {
        throw ModelError(ModelError::Code::invalidBundle, "Model " + quoted(modelName_) + ": " + message, modelName_);
    }

    // Lists every missing operation in one message, so one attempt at loading shows the whole gap.
    // The code differs from invalidBundle because the bundle may be well formed and merely beyond
    // this runtime.
    [[noreturn]] void unsupported(const std::vector<std::string>& missing, const char* where) const {
        std::string list;
        for (const auto& name : missing) list += (list.empty() ? "" : ", ") + name;
        throw ModelError(ModelError::Code::unsupportedModel,
                         "Model " + quoted(modelName_) + " uses " + std::to_string(missing.size()) + " operation" +
                             (missing.size() == 1 ? "" : "s") + " this runtime does not implement (" + where + "): " + list,
                         modelName_);
    }

    // A bundle without metadata, or without a histogram, yields no names and passes;
    // checkOperations then makes the decisive check on the program itself.
    void checkHistogram() const {
        std::vector<std::string> missing;
        const auto& registry = OperationRegistry::shared();
        for (const auto& name : operationsInHistogram(bundlePath_)) {
            if (!registry.contains(name)) missing.push_back(name);
        }
        if (!missing.empty()) unsupported(missing, "listed by metadata.json");
    }

    // The set removes repeats and sorts the names, so an unknown operation used forty times is
    // reported once.
    void checkOperations(const Function& function) const {
        std::set<std::string> missing;
        collectMissing(function.statements, missing);
        if (!missing.empty()) unsupported({missing.begin(), missing.end()}, "found in model.mil");
    }

    // Descends into nested blocks, so an unknown operation in a branch that rarely runs is still
    // found at load. Every statement goes through the lookup, const, state and control-flow ones
    // included, so the registry has to know those names too.
    static void collectMissing(const std::vector<Statement>& statements, std::set<std::string>& missing) {
        const auto& registry = OperationRegistry::shared();
        for (const auto& statement : statements) {
            if (!registry.contains(statement.operation)) missing.insert(statement.operation);
            for (const auto& block : statement.blocks) collectMissing(block.statements, missing);
        }
    }

    // Opens each weight file once and keeps it under the path as written. Only paths that passed
    // the checks and opened successfully are stored, so a hit in the cache needs no second check.
    // The returned reference stays valid while the loader lives, since map entries do not move.
    const BlobFile& blobFile(const std::string& writtenPath, const SourceLocation& location) {
        auto found = blobs_.find(writtenPath);
        if (found != blobs_.end()) return *found->second;
        static constexpr std::string_view prefix = "@model_path/";
        if (writtenPath.rfind(prefix, 0) != 0) {
            invalid(at(location) + ": weight file " + quoted(writtenPath) + " does not lie in the bundle (@model_path/...)");
        }
        // The path comes from a downloaded file: it must stay inside the bundle folder.
        fs::path relative = fs::path(writtenPath.substr(prefix.size())).lexically_normal();
        // The path is normalized first so that a climb hidden in the middle shows at the front:
        // "weights/../../x" becomes "../x" and is refused, while "a/../weights/w.bin" becomes
        // "weights/w.bin" and passes. The empty test has to come first, because begin() of an
        // empty path cannot be dereferenced.
        if (relative.empty() || relative.is_absolute() || *relative.begin() == "..") {
            invalid(at(location) + ": weight file " + quoted(writtenPath) + " points outside the bundle");
        }
        std::shared_ptr<const BlobFile> file;
        try {
            file = BlobFile::open(bundlePath_ / relative);
        } catch (const ModelError& error) {
            invalid(at(location) + ": " + error.what());
        }
        return *blobs_.emplace(writtenPath, std::move(file)).first->second;
    }

    // Turns a literal into a tensor, reading the weight file when the text only points there.
    // Inline values come back as parsed. Opaque values hold no usable tensor, so callers test
    // isOpaque before they come here.
    Tensor resolve(const Value& value) {
        if (value.blob) {
            const BlobFile& file = blobFile(value.blob->path, value.location);
            auto key = std::make_pair(value.blob->path, value.blob->offset);
            // Identical constants share one record: read (and widen) it once.
            auto cached = blobTensors_.find(key);
            // Path and offset alone do not settle a match: two statements may name the same record
            // with different declared types. On a mismatch the record is read again for the new
            // type, and that reading replaces the cached one.
            if (cached != blobTensors_.end() && cached->second.dtype() == value.type.dtype &&
                cached->second.shape() == value.type.shape) {
                return cached->second;
            }
            try {
                Tensor tensor = file.read(value.blob->offset, value.type);
                blobTensors_[key] = tensor;
                return tensor;
            } catch (const ModelError& error) {
                invalid(at(value.location) + ": " + error.what());
            }
        }
        return value.tensor;
    }

    // Returns the index a Source stores. The push may reallocate the vector, so a reference or
    // pointer to an element must not be held across a call.
    int newConstant(Tensor tensor) {
        plan_->constants.push_back(std::move(tensor));
        return static_cast<int>(plan_->constants.size() - 1);
    }

    // Outer names are still in the table while a block is planned, so a block cannot shadow them:
    // that counts as a second definition. Two sibling blocks may use the same name, because
    // planControlFlow restores the table between them.
    void define(const std::string& name, Source source, const TensorType& type, const SourceLocation& location) {
        if (variables_.count(name)) invalid(at(location) + ": " + quoted(name) + " is defined twice");
        variables_[name] = {std::move(source), type};
    }

    // States and ordinary inputs take different paths. An input gets a slot that runPlan fills; a
    // state gets none here, only its name as source, because its memory belongs to the context and
    // is reached through read_state and write_state.
    void bindParameters(const Function& function) {
        for (const auto& parameter : function.parameters) {
            if (parameter.isState) {
                // A state's buffer has to exist before the first prediction and keep its size
                // between predictions, so no dimension may be left open.
                if (!parameter.type.isStatic()) {
                    invalid(at(parameter.location) + ": state " + quoted(parameter.name) + " has no fixed shape");
                }
                // Guards against overflow in the element count and then in the size in bytes. The
                // factor 8 is the width of the widest array element, float64.
                auto count = checkedElementCount(parameter.type.shape);
                if (!count || !checkedProduct(*count, 8)) {
                    invalid(at(parameter.location) + ": state " + quoted(parameter.name) + " is too large to hold");
                }
                FeatureDescription feature = FeatureDescription::multiArray(parameter.name, parameter.type.shape,
                                                                            arrayTypeFor(parameter.type.dtype));
                description_.stateDescriptionsByName[parameter.name] = feature;
                Source source{Source::Kind::state, -1, parameter.name};
                define(parameter.name, source, parameter.type, parameter.location);
                continue;
            }
            if (parameter.type.dtype == DType::string) {
                invalid(at(parameter.location) + ": input " + quoted(parameter.name) + " is a string tensor, which a model input cannot be");
            }
            int slot = plan_->slotCount++;
            plan_->inputs.push_back({parameter.name, parameter.type, slot});
            // The shape is copied as declared and may contain negative entries for open
            // dimensions; applySchema can replace those later with sizes from the metadata.
            description_.inputDescriptionsByName[parameter.name] =
                FeatureDescription::multiArray(parameter.name, parameter.type.shape, arrayTypeFor(parameter.type.dtype));
            define(parameter.name, Source{Source::Kind::slot, slot, {}}, parameter.type, parameter.location);
        }
    }

    // Resolves one operand at the current point of the walk. An inline literal becomes a new plan
    // constant, a variable gives the source recorded by define, and an opaque literal gives an
    // absent source that is later passed over. Nothing is marked as read here; planReleases works
    // that out afterwards.
    Source sourceOf(const Binding& binding, const Statement& statement, TensorType* type) {
        if (binding.kind == Binding::Kind::value) {
            if (binding.value.isOpaque) return Source{};
            Tensor tensor = resolve(binding.value);
            if (type) *type = tensor.type();
            return Source{Source::Kind::constant, newConstant(std::move(tensor)), {}};
        }
        auto found = variables_.find(binding.variable);
        if (found == variables_.end()) {
            // Separates a statement that comes too early from a misspelt name: a name still
            // waiting in `laterNames_` is defined further down, any other is unknown.
            if (laterNames_.count(binding.variable)) {
                invalid(at(binding.location) + ": " + quoted(binding.variable) + " is used by " +
                        quoted(statement.operation) + " before it is defined");
            }
            invalid(at(binding.location) + ": unknown variable " + quoted(binding.variable) + " (input of " +
                    quoted(statement.operation) + ")");
        }
        if (type) *type = found->second.second;
        return found->second.first;
    }

    // Plans one statement into the list `steps_` points to, or into constants alone when nothing
    // depends on the prediction. Inputs are resolved before the results are defined, so a
    // statement cannot read its own result. Nested blocks come back here through planControlFlow.
    void plan(const Statement& statement) {
        if (laterNames_.empty() && !namesCollected_) collectNames();
        // Erased before the inputs are resolved: from here on the name is no longer one that comes
        // later, and `laterNames_` holds only results the walk has not reached.
        for (const auto& result : statement.results) laterNames_.erase(result.name);

        if (statement.operation == "const") {
            const NamedValue* val = statement.attribute("val");
            if (!val) failStatement(ModelError::Code::invalidBundle, modelName_, statement, "has no value (val)");
            if (statement.results.size() != 1) failStatement(ModelError::Code::invalidBundle, modelName_, statement, "must have one result");
            if (val->value.isOpaque) failStatement(ModelError::Code::unsupportedModel, modelName_, statement, "holds a value that is not a tensor");
            Tensor tensor = resolve(val->value);
            const Result& result = statement.results[0];
            // The value must fit the declaration in storage kind and shape. Without this check,
            // later steps would be planned against a type the constant does not have.
            if (storageKind(tensor.dtype()) != storageKind(result.type.dtype) ||
                !result.type.accepts(tensor.dtype(), tensor.shape())) {
                failStatement(ModelError::Code::invalidBundle, modelName_, statement,
                              "declares " + result.type.text() + " but its value is " + tensor.type().text());
            }
            if (tensor.dtype() != result.type.dtype) tensor = tensor.retyped(result.type.dtype);
            define(result.name, Source{Source::Kind::constant, newConstant(std::move(tensor)), {}}, result.type,
                   statement.location);
            return;
        }

        Step step;
        step.statement = &statement;
        step.definition = OperationRegistry::shared().find(statement.operation);
        for (const auto& result : statement.results) step.outputTypes.push_back(result.type);
        // Absent operands count as constant, since they cannot differ between predictions. An
        // operation without any inputs therefore also counts as constant and is evaluated at load.
        bool allConstant = true;
        for (const auto& input : statement.inputs) {
            PlannedArgument argument;
            argument.name = input.name;
            if (input.binding.kind == Binding::Kind::tuple) {
                argument.isTuple = true;
                for (const auto& element : input.binding.elements) {
                    // PlannedArgument holds one flat list of sources, so a tuple within a tuple
                    // has no representation here and is refused rather than flattened.
                    if (element.kind == Binding::Kind::tuple) {
                        failStatement(ModelError::Code::unsupportedModel, modelName_, statement, "has a nested tuple input " + quoted(input.name));
                    }
                    argument.sources.push_back(sourceOf(element, statement, nullptr));
                }
            } else {
                argument.sources.push_back(sourceOf(input.binding, statement, nullptr));
            }
            for (const auto& source : argument.sources) {
                if (source.kind != Source::Kind::constant && source.kind != Source::Kind::absent) allConstant = false;
            }
            step.inputs.push_back(std::move(argument));
        }
        for (const auto& attribute : statement.attributes) {
            // The "name" attribute is a label and no operand, and opaque values have no tensor to
            // pass. The rest are resolved now, so predictions never touch the weight files.
            if (attribute.name == "name" || attribute.value.isOpaque) continue;
            step.attributes.push_back({attribute.name, {resolve(attribute.value)}, false});
        }

        // State access and control flow branch off before the folding below. A cond with a
        // constant predicate thus still becomes a step, and its blocks are planned and checked
        // like any others.
        if (statement.operation == "read_state" || statement.operation == "write_state") {
            planState(step, statement);
            return;
        }
        if (statement.operation == "cond" || statement.operation == "while_loop") {
            planControlFlow(step, statement);
            return;
        }
        if (!statement.blocks.empty()) {
            failStatement(ModelError::Code::invalidBundle, modelName_, statement, "carries blocks, which only cond and while_loop take");
        }
        // A state source carries no slot or constant to read, and runStep passes over it. Without
        // this check the operation would run as if the input had been left out.
        for (const auto& argument : step.inputs) {
            for (const auto& source : argument.sources) {
                if (source.kind == Source::Kind::state) {
                    failStatement(ModelError::Code::invalidBundle, modelName_, statement,
                                  "takes the state " + quoted(source.state) + " as input " + quoted(argument.name) +
                                      "; a state is read with read_state");
                }
            }
        }
        // Random operations without a seed draw afresh on every prediction: never folded.
        const bool drawsAfresh = statement.operation.rfind("random_", 0) == 0 && step.definition &&
                                 [&] {
                                     for (const auto& argument : step.inputs) {
                                         if (argument.name == "seed" && argument.sources.size() == 1 &&
                                             argument.sources[0].kind == Source::Kind::constant) {
                                             const Tensor& seed = plan_->constants[static_cast<std::size_t>(argument.sources[0].index)];
                                             // A seed of -1 means no fixed seed. With a constant
                                             // seed such as 42 and constant operands, the result
                                             // is the same each time, so the operation is folded
                                             // like any other.
                                             return seed.count() == 1 && seed.integer(0) == -1;
                                         }
                                     }
                                     return true;
                                 }();
        if (allConstant && !drawsAfresh) {
            evaluateNow(step, statement);
            return;
        }
        // infer() looks operand types up in `variables_`, and defining the results first does not
        // disturb that, because each result has a fresh slot number of its own.
        defineResultSlots(step, statement);
        infer(step, statement);
        steps_->push_back(std::move(step));
    }

    // cond(pred) { true block; false block } and while_loop(loop_vars) { condition; body }. Each
    // block's steps go into its own list; names it defines are dropped when it ends.
    void planControlFlow(Step& step, const Statement& statement) {
        const bool isCond = statement.operation == "cond";
        auto invalidHere = [&](const std::string& message) {
            failStatement(ModelError::Code::invalidBundle, modelName_, statement, message);
        };
        if (statement.blocks.size() != 2) {
            invalidHere(std::string("needs two blocks (") + (isCond ? "the true and the false branch" : "the condition and the body") +
                        "), found " + std::to_string(statement.blocks.size()));
        }
        // Points into step.inputs and must not be used after the step is moved into the list at
        // the end.
        const PlannedArgument* operands = nullptr;
        for (const auto& argument : step.inputs) {
            if (argument.name == (isCond ? "pred" : "loop_vars")) operands = &argument;
        }
        if (!operands) invalidHere(isCond ? "has no predicate (pred)" : "has no loop variables (loop_vars)");
        const std::size_t variables = isCond ? 0 : operands->sources.size();
        if (isCond && operands->sources.size() != 1) invalidHere("takes one predicate");
        if (!isCond && statement.results.size() != variables) {
            invalidHere("declares " + std::to_string(statement.results.size()) + " results for " + std::to_string(variables) +
                        " loop variables");
        }
        step.kind = isCond ? Step::Kind::cond : Step::Kind::whileLoop;
        for (std::size_t b = 0; b < 2; ++b) {
            const Block& block = statement.blocks[b];
            const std::size_t expectedInputs = isCond ? 0 : variables;
            // Each cond branch returns one value per result of the statement. A loop's condition
            // returns a single verdict, and its body returns one new value per loop variable,
            // ready for the next pass. A loop with three variables thus needs a condition of 3
            // inputs and 1 output and a body of 3 and 3.
            const std::size_t expectedOutputs = isCond ? statement.results.size() : (b == 0 ? 1 : variables);
            const std::string which = isCond ? (b == 0 ? "true branch" : "false branch") : (b == 0 ? "condition" : "body");
            if (block.inputs.size() != expectedInputs) {
                invalidHere("has a " + which + " taking " + std::to_string(block.inputs.size()) + " inputs, not " +
                            std::to_string(expectedInputs));
            }
            if (block.outputs.size() != expectedOutputs) {
                invalidHere("has a " + which + " returning " + std::to_string(block.outputs.size()) + " values, not " +
                            std::to_string(expectedOutputs));
            }
            BlockPlan planned;
            std::vector<std::string> scope;
            // A full copy of the visible names, put back after the block. It is taken before the
            // block's inputs are defined, so those vanish along with the block's results.
            const auto outerNames = variables_;
            for (const auto& input : block.inputs) {
                // Condition and body get separate slots for the same loop variable, so the loop
                // has to bind its variables twice in each pass.
                int slot = plan_->slotCount++;
                planned.inputSlots.push_back(slot);
                planned.inputTypes.push_back(input.type);
                define(input.name, Source{Source::Kind::slot, slot, {}}, input.type, input.location);
            }
            // Redirects plan() into the block's list. The previous target is kept in a local, so
            // blocks nested to any depth return to the right list.
            std::vector<Step>* outer = steps_;
            steps_ = &planned.steps;
            for (const auto& inner : block.statements) plan(inner);
            steps_ = outer;
            // Outputs must be looked up while the block's names are still in the table. A block
            // may also return an outer variable or a constant unchanged, and then the source
            // simply refers to it.
            for (const auto& name : block.outputs) {
                auto found = variables_.find(name);
                if (found == variables_.end()) invalidHere("has a " + which + " returning " + quoted(name) + ", which it never defines");
                if (found->second.first.kind == Source::Kind::state) invalidHere("has a " + which + " returning the state " + quoted(name));
                planned.outputs.push_back(found->second.first);
            }
            // A body result becomes the input of the next pass, so its storage kind must match
            // what the block inputs expect. Shapes may vary from pass to pass and are checked when
            // the loop binds them.
            if (!isCond && b == 1) {
                for (std::size_t k = 0; k < variables; ++k) {
                    const TensorType& produced = variables_.at(block.outputs[k]).second;
                    if (storageKind(produced.dtype) != storageKind(block.inputs[k].type.dtype)) {
                        invalidHere("has a body returning " + produced.text() + " for loop variable " + std::to_string(k) +
                                    " declared " + block.inputs[k].type.text());
                    }
                }
            }
            // The block's own names end with it.
            variables_ = outerNames;
            // runControlFlow reads the returned slots after the last inner step, so they must
            // survive the block. The enclosing control-flow step frees them, because collectReads
            // counts block outputs among its reads.
            std::set<int> keep;
            for (const auto& source : planned.outputs) {
                if (source.kind == Source::Kind::slot) keep.insert(source.index);
            }
            // Slots that exist only inside this block, its inputs included. An outer slot read in
            // a loop body is not among them: freeing it in the first pass would leave the second
            // pass with an empty value.
            std::set<int> own(planned.inputSlots.begin(), planned.inputSlots.end());
            collectDefinedSlots(planned.steps, own);
            planReleases(planned.steps, &own, keep);
            step.blocks.push_back(std::move(planned));
        }
        defineResultSlots(step, statement);
        steps_->push_back(std::move(step));
    }

    // Gives each result of a planned step a slot and defines its name.
    void defineResultSlots(Step& step, const Statement& statement) {
        for (std::size_t k = 0; k < statement.results.size(); ++k) {
            int slot = plan_->slotCount++;
            step.outputSlots.push_back(slot);
            define(statement.results[k].name, Source{Source::Kind::slot, slot, {}}, statement.results[k].type,
                   statement.location);
        }
    }

    // Goes down through all nested blocks, so slots of an inner cond or loop count as owned by the
    // surrounding block and can be freed by it, for instance the results an inner block had to
    // keep.
    static void collectDefinedSlots(const std::vector<Step>& steps, std::set<int>& slots) {
        for (const auto& step : steps) {
            slots.insert(step.outputSlots.begin(), step.outputSlots.end());
            for (const auto& block : step.blocks) {
                slots.insert(block.inputSlots.begin(), block.inputSlots.end());
                collectDefinedSlots(block.steps, slots);
            }
        }
    }

    // Every slot a step reads, those its blocks read included.
    static void collectReads(const Step& step, std::set<int>& slots) {
        for (const auto& argument : step.inputs) {
            for (const auto& source : argument.sources) {
                if (source.kind == Source::Kind::slot) slots.insert(source.index);
            }
        }
        for (const auto& block : step.blocks) {
            for (const auto& inner : block.steps) collectReads(inner, slots);
            for (const auto& source : block.outputs) {
                if (source.kind == Source::Kind::slot) slots.insert(source.index);
            }
        }
    }

    // Plans read_state and write_state. The state must be named directly as "input"; its name goes
    // into the step, because the buffer is fetched from the context at run time.
    void planState(Step& step, const Statement& statement) {
        const PlannedArgument* input = nullptr;
        for (const auto& argument : step.inputs) {
            if (argument.name == "input") input = &argument;
        }
        if (!input || input->sources.size() != 1 || input->sources[0].kind != Source::Kind::state) {
            failStatement(ModelError::Code::invalidBundle, modelName_, statement, "needs a state as its input");
        }
        step.state = input->sources[0].state;
        const auto& stateType = variables_.at(step.state).second;
        // try_emplace proposes the next free slot but stores it only for a state not seen before,
        // and only then is the number used up. With slotCount 7, the first access takes slot 7 and
        // the count becomes 8; a second access to the same state gets 7 again and the count stays
        // 8.
        auto [written, isNew] = writtenSlots_.try_emplace(step.state, plan_->slotCount);
        if (isNew) ++plan_->slotCount;
        step.writtenSlot = written->second;
        if (statement.operation == "read_state") {
            step.kind = Step::Kind::readState;
            // Only the shape is compared here. The element type may differ, because reading
            // converts the buffer to the type the result declares.
            if (statement.results.size() != 1 || statement.results[0].type.shape != stateType.shape) {
                failStatement(ModelError::Code::invalidBundle, modelName_, statement,
                              "must have one result of the state's type " + stateType.text());
            }
        } else {
            step.kind = Step::Kind::writeState;
            bool hasData = false;
            for (const auto& argument : step.inputs) hasData = hasData || argument.name == "data";
            if (!hasData) failStatement(ModelError::Code::invalidBundle, modelName_, statement, "has no data to write");
        }
        defineResultSlots(step, statement);
        steps_->push_back(std::move(step));
    }

    // Used only for steps whose sources are all constant or absent, so indexing the constants
    // needs no further test. An argument left with nothing but absent values is dropped and looks
    // omitted to the operation; a tuple written empty is kept.
    std::vector<Argument> constantArguments(const Step& step) const {
        std::vector<Argument> arguments;
        for (const auto& planned : step.inputs) {
            Argument argument{planned.name, {}, planned.isTuple};
            bool absent = false;
            for (const auto& source : planned.sources) {
                if (source.kind == Source::Kind::absent) {
                    absent = true;
                    continue;
                }
                argument.values.push_back(plan_->constants[static_cast<std::size_t>(source.index)]);
            }
            if (absent && argument.values.empty()) continue;
            arguments.push_back(std::move(argument));
        }
        return arguments;
    }

    // Operations of constants only (the constexpr_* forms, casts of weights) run once now.
    void evaluateNow(Step& step, const Statement& statement) {
        auto arguments = constantArguments(step);
        std::string first = statement.results.empty() ? std::string() : statement.results[0].name;
        OperationContext context(statement.operation, first, arguments, step.attributes, step.outputTypes,
                                 plan_->opset);
        try {
            step.definition->run(context);
        } catch (const ModelError& error) {
            failStatement(ModelError::Code::invalidBundle, modelName_, statement, std::string("failed at load: ") + error.what());
        } catch (const std::exception& error) {
            failStatement(ModelError::Code::invalidBundle, modelName_, statement, std::string("failed at load: ") + error.what());
        }
        for (std::size_t k = 0; k < statement.results.size(); ++k) {
            Tensor value;
            try {
                value = finishResult(std::move(context.outputs()[k]), statement.results[k].type, arguments,
                                     step.attributes, modelName_, statement, k);
            } catch (const ModelError& error) {
                // finishResult reports programFailed, the code for a failing prediction. Here
                // nothing is being predicted yet, so the same message is thrown again as
                // invalidBundle.
                throw ModelError(ModelError::Code::invalidBundle, error.what(), modelName_);
            }
            define(statement.results[k].name, Source{Source::Kind::constant, newConstant(std::move(value)), {}},
                   statement.results[k].type, statement.location);
        }
    }

    // Asks the operation, where it can tell, which result types follow from its operand types, and
    // compares them with the declared ones. Mismatches then surface at load with a source position
    // instead of in the middle of a prediction. Operations without an infer function are checked
    // only by finishResult at run time.
    void infer(const Step& step, const Statement& statement) const {
        if (!step.definition || !step.definition->infer) return;
        std::vector<InferenceInput> inputs;
        for (const auto& planned : step.inputs) {
            InferenceInput input;
            input.name = planned.name;
            for (const auto& source : planned.sources) {
                if (source.kind == Source::Kind::absent) continue;
                if (source.kind == Source::Kind::constant) {
                    // The addresses of constants go into the inference input. They stay valid
                    // because nothing adds a constant before infer() returns.
                    const Tensor& constant = plan_->constants[static_cast<std::size_t>(source.index)];
                    input.types.push_back(constant.type());
                    input.constantValues.push_back(&constant);
                } else {
                    input.types.push_back(typeOfSource(source));
                    input.constantValues.push_back(nullptr);
                }
            }
            inputs.push_back(std::move(input));
        }
        for (const auto& attribute : step.attributes) {
            // Attributes are handed over in the same form as inputs, always with their value, so
            // an inference function can look up a parameter without caring which way the program
            // supplied it.
            inputs.push_back({attribute.name, {attribute.values[0].type()}, {&attribute.values[0]}});
        }
        InferenceContext context{statement.operation, inputs, step.outputTypes};
        std::vector<TensorType> inferred;
        try {
            inferred = step.definition->infer(context);
        } catch (const std::exception& error) {
            failStatement(ModelError::Code::invalidBundle, modelName_, statement, std::string("cannot run: ") + error.what());
        }
        // Compares as many results as both lists have, so an inference function may answer for the
        // first few only.
        for (std::size_t k = 0; k < inferred.size() && k < step.outputTypes.size(); ++k) {
            const auto& declared = step.outputTypes[k];
            const auto& actual = inferred[k];
            bool fits = storageKind(actual.dtype) == storageKind(declared.dtype) && actual.shape.size() == declared.shape.size();
            for (std::size_t d = 0; fits && d < actual.shape.size(); ++d) {
                // A negative size means unknown and matches anything. Inferred [1, -1, 64] fits
                // declared [1, 128, 64], whereas inferred [1, 80] against declared [1, 81] is
                // rejected.
                if (actual.shape[d] >= 0 && declared.shape[d] >= 0 && actual.shape[d] != declared.shape[d]) fits = false;
            }
            if (!fits) {
                failStatement(ModelError::Code::invalidBundle, modelName_, statement,
                              "declares result " + std::to_string(k) + " as " + declared.text() + " but computes " +
                                  actual.text());
            }
        }
    }

    // Searches the visible variables for the one stored in this slot. Since every slot belongs to
    // one name, the first match is the right one. With no match the result is a default type.
    TensorType typeOfSource(const Source& source) const {
        for (const auto& [name, entry] : variables_) {
            if (entry.first.kind == source.kind && entry.first.index == source.index) return entry.second;
        }
        return {};
    }

    // Fixes the order and source of the outputs and describes them for the caller. It must run
    // after all statements are planned, since a returned name may come from the last one.
    void bindOutputs(const Function& function) {
        if (function.outputs.empty()) invalid("function \"main\" returns nothing");
        for (const auto& name : function.outputs) {
            auto found = variables_.find(name);
            if (found == variables_.end()) invalid("function \"main\" returns " + quoted(name) + ", which it never defines");
            if (found->second.first.kind == Source::Kind::state) invalid("function \"main\" returns the state " + quoted(name));
            const TensorType& type = found->second.second;
            if (type.dtype == DType::string) invalid("output " + quoted(name) + " is a string tensor, which a model output cannot be");
            plan_->outputs.push_back({name, type, found->second.first});
            description_.outputDescriptionsByName[name] =
                FeatureDescription::multiArray(name, type.shape, arrayTypeFor(type.dtype));
        }
    }

    // Each slot is released after the last step of this list that reads it. Within a block
    // only the block's own slots are released (`own`), never those it returns (`keep`): the
    // enclosing scope still reads them, and a loop runs the block again.
    static void planReleases(std::vector<Step>& steps, const std::set<int>* own, const std::set<int>& keep) {
        // Maps each slot to the index of the last step that reads it, as later steps overwrite
        // earlier entries. A slot made by step 2 and read by steps 3 and 6 ends at 6: step 6
        // releases it and, if it is a plain operation, also receives the value itself.
        std::map<int, int> lastReader;
        for (std::size_t s = 0; s < steps.size(); ++s) {
            std::set<int> reads;
            collectReads(steps[s], reads);
            for (int slot : reads) lastReader[slot] = static_cast<int>(s);
            // A result nobody reads is released right after the step that made it.
            for (int slot : steps[s].outputSlots) {
                auto found = lastReader.find(slot);
                if (found == lastReader.end() || found->second < static_cast<int>(s)) lastReader[slot] = static_cast<int>(s);
            }
        }
        for (const auto& [slot, reader] : lastReader) {
            if (keep.count(slot) || (own && !own->count(slot))) continue;
            Step& step = steps[static_cast<std::size_t>(reader)];
            step.release.push_back(slot);
            // Its last use among the operation's operands takes the value itself. Not for
            // control flow, whose blocks read the slot after the step's operands are taken.
            if (step.kind != Step::Kind::operation) continue;
            // Finds the last mention, in the order runStep gathers operands. For an operation
            // taking slot 5 as both x and y, only y is moved; moving x first would leave the slot
            // empty when y is read.
            Source* last = nullptr;
            for (auto& argument : step.inputs) {
                for (auto& source : argument.sources) {
                    if (source.kind == Source::Kind::slot && source.index == slot) last = &source;
                }
            }
            if (last) last->handOver = true;
        }
    }

    // Counts accesses as (reads, writes) per state over the whole tree. An access inside a loop
    // body counts once although it may run many times, but it still spoils the one read and one
    // write of a top-level pair.
    static void countStateUses(const std::vector<Step>& steps, std::map<std::string, std::pair<int, int>>& uses) {
        for (const auto& step : steps) {
            if (step.kind == Step::Kind::readState) ++uses[step.state].first;
            if (step.kind == Step::Kind::writeState) ++uses[step.state].second;
            for (const auto& block : step.blocks) countStateUses(block.steps, uses);
        }
    }

    // A state read once and written once, as a decoder's cache is: read_state, slice_update of
    // the value read (its only reader), and at once write_state of the result. The read may
    // then lend the state's own memory and the update write its rows there (the write_state
    // has nothing left to copy): nobody else ever sees the value read, a failing update
    // fails before it writes, and nothing writes the state afterwards, so every later reader
    // of the result sees what the state holds.
    void planStateUpdatesInPlace(std::vector<Step>& steps, const std::set<int>& keep) const {
        std::map<std::string, std::pair<int, int>> uses;  // reads, writes (nested blocks included)
        countStateUses(steps, uses);
        for (std::size_t r = 0; r < steps.size(); ++r) {
            Step& read = steps[r];
            if (read.kind != Step::Kind::readState || uses[read.state] != std::pair{1, 1}) continue;
            const TensorType& stateType = variables_.at(read.state).second;
            const int value = read.outputSlots[0];
            // Lending passes the raw buffer off as the tensor, so no conversion or rounding may
            // lie between state and result: both must be fp32. A value the function also returns
            // is excluded, because the caller would receive it after the update had overwritten
            // it.
            if (stateType.dtype != DType::fp32 || read.outputTypes[0].dtype != DType::fp32 || keep.count(value)) continue;
            std::size_t readers = 0, u = 0;
            for (std::size_t s = r + 1; s < steps.size(); ++s) {
                std::set<int> reads;
                collectReads(steps[s], reads);
                // A reader inside a block shows up as its enclosing control-flow step, which then
                // fails the test for a plain slice_update below.
                if (reads.count(value)) ++readers, u = s;
            }
            // There must be exactly one reader, and a step after it that can be the write. Steps
            // between the read and the update are allowed, since they touch neither the value nor
            // the state.
            if (readers != 1 || u + 1 >= steps.size()) continue;
            const Step& update = steps[u];
            if (update.kind != Step::Kind::operation || update.statement->operation != "slice_update" ||
                update.outputTypes[0] != stateType) {
                continue;
            }
            int operands = 0;
            bool handedAsX = false;
            for (const auto& argument : update.inputs) {
                for (const auto& source : argument.sources) {
                    if (source.kind != Source::Kind::slot || source.index != value) continue;
                    ++operands;
                    // The value must be the tensor being updated, not the rows or an index, and it
                    // must be handed over. Otherwise the slot would still hold a handle and the
                    // operation would not find the memory unshared.
                    handedAsX = argument.name == "x" && source.handOver;
                }
            }
            // The write has to follow at once, so no other step runs while the state's memory is
            // already updated but its write_state has not. For example: step 0 reads the state
            // into slot 3, step 1 updates x = slot 3 into slot 4, step 2 writes data = slot 4, and
            // step 0 gets the mark.
            const Step& write = steps[u + 1];
            if (operands != 1 || !handedAsX || write.kind != Step::Kind::writeState || write.state != read.state) continue;
            for (const auto& argument : write.inputs) {
                if (argument.name == "data" && argument.sources.size() == 1 && argument.sources[0].kind == Source::Kind::slot &&
                    argument.sources[0].index == update.outputSlots[0]) {
                    read.lendsState = true;
                }
            }
        }
    }

    void collectNames() {
        namesCollected_ = true;
        if (const Function* function = plan_->program.function("main")) collectNames(function->statements);
    }

    // Gathers result names at every depth before planning starts. They serve error messages alone;
    // whether a name may be used is decided by `variables_`.
    void collectNames(const std::vector<Statement>& statements) {
        for (const auto& statement : statements) {
            for (const auto& result : statement.results) laterNames_.insert(result.name);
            for (const auto& block : statement.blocks) collectNames(block.statements);
        }
    }

    fs::path bundlePath_;
    std::string modelName_;
    std::shared_ptr<Plan> plan_;
    std::vector<Step>* steps_ = nullptr;  // where plan() puts steps: the function's or a block's
    ModelDescription description_;
    // Names visible at the current point of the walk, with their source and declared type. Entries
    // are added by define and taken away only when a block ends.
    std::map<std::string, std::pair<Source, TensorType>> variables_;
    std::set<std::string> laterNames_;
    bool namesCollected_ = false;
    std::map<std::string, std::shared_ptr<const BlobFile>> blobs_;
    std::map<std::pair<std::string, std::uint64_t>, Tensor> blobTensors_;
    std::map<std::string, int> writtenSlots_;  // per state
};

// ---- running a prediction ------------------------------------------------------------------

const Tensor& valueOf(const Plan& plan, const std::vector<Tensor>& slots, const Source& source) {
    return source.kind == Source::Kind::constant ? plan.constants[static_cast<std::size_t>(source.index)]
                                                 : slots[static_cast<std::size_t>(source.index)];
}

// Declared ahead because a step with blocks runs further steps: runStep calls runControlFlow,
// which calls runSteps, which comes back here.
void runStep(const Plan& plan, const Step& step, std::vector<Tensor>& slots, PredictionContext& context);

void runSteps(const Plan& plan, const std::vector<Step>& steps, std::vector<Tensor>& slots, PredictionContext& context) {
    for (const auto& step : steps) runStep(plan, step, slots, context);
}

// Reads a single value as a condition: nonzero numbers and nonempty strings are true. Both callers
// make sure that there is exactly one element before asking, so the false for other counts decides
// no branch.
bool truthOf(const Tensor& value) {
    if (value.count() != 1) return false;
    switch (value.kind()) {
        case StorageKind::float32: return value.floats()[0] != 0.0f;
        case StorageKind::string: return !value.string(0).empty();
        default: return value.integer(0) != 0;
    }
}

// The values a block returns after it ran.
std::vector<Tensor> blockResults(const Plan& plan, const BlockPlan& block, const std::vector<Tensor>& slots) {
    std::vector<Tensor> values;
    values.reserve(block.outputs.size());
    for (const auto& source : block.outputs) values.push_back(valueOf(plan, slots, source));
    return values;
}

// cond and while_loop: the blocks run on the prediction's own slots. A loop runs for as long as
// its condition holds, as the program says; each pass rebinds the body's results to the
// condition's and the body's inputs.
void runControlFlow(const Plan& plan, const Step& step, std::span<const Argument> arguments, std::vector<Tensor>& slots,
                    PredictionContext& context) {
    const Statement& statement = *step.statement;
    auto failHere = [&](const std::string& message) {
        failStatement(ModelError::Code::programFailed, plan.modelName, statement, message);
    };
    const Argument* operands = nullptr;
    for (const auto& argument : arguments) {
        if (argument.name == (step.kind == Step::Kind::cond ? "pred" : "loop_vars")) operands = &argument;
    }
    std::vector<Tensor> results;
    if (step.kind == Step::Kind::cond) {
        if (!operands || operands->values.size() != 1) failHere("has no predicate value");
        const Tensor& predicate = operands->values[0];
        if (predicate.count() != 1) failHere("needs a single predicate value, got shape " + MultiArray::shapeText(predicate.shape()));
        // Only the chosen branch runs. Slots belonging to the other one stay as they are, which is
        // harmless because nothing outside a branch reads them except through that branch's own
        // outputs.
        const BlockPlan& chosen = step.blocks[truthOf(predicate) ? 0 : 1];
        runSteps(plan, chosen.steps, slots, context);
        results = blockResults(plan, chosen, slots);
    } else {
        const BlockPlan& condition = step.blocks[0];
        const BlockPlan& body = step.blocks[1];
        std::vector<Tensor> variables = operands ? operands->values : std::vector<Tensor>{};
        // runStep passes over empty values, so a loop variable fed by an omitted optional input
        // makes this list shorter. The count check stops the remaining variables from sliding into
        // the wrong slots.
        if (variables.size() != body.inputSlots.size()) failHere("is missing a loop variable");
        auto bind = [&](const BlockPlan& block) {
            for (std::size_t k = 0; k < variables.size(); ++k) {
                const TensorType& declared = block.inputTypes[k];
                // Needed in every pass, since a body may return a different shape each time. An
                // open dimension in the declaration lets a growing sequence through, while a fixed
                // one stops the loop with an error.
                if (storageKind(variables[k].dtype()) != storageKind(declared.dtype) ||
                    !declared.accepts(declared.dtype, variables[k].shape())) {
                    failHere("loop variable " + std::to_string(k) + " has shape " + MultiArray::shapeText(variables[k].shape()) +
                             ", which the block's input " + declared.text() + " does not take");
                }
                // Assigned without moving, because the same variables are bound again to the body
                // after the condition has run. The condition's steps may free their input slots,
                // and the values live on in `variables`.
                slots[static_cast<std::size_t>(block.inputSlots[k])] = variables[k];
            }
        };
        while (true) {
            bind(condition);
            runSteps(plan, condition.steps, slots, context);
            const Tensor& verdict = valueOf(plan, slots, condition.outputs[0]);
            if (!verdict || verdict.count() != 1) failHere("has a condition that gives no single value");
            // Leaves `variables` as the last pass made them. If the condition fails on the first
            // test, the body never runs and the loop's results are its initial values.
            if (!truthOf(verdict)) break;
            bind(body);
            runSteps(plan, body.steps, slots, context);
            variables = blockResults(plan, body, slots);
        }
        results = std::move(variables);
    }
    // Planning has checked that each branch, or the loop's variables, supplies one value per
    // result, so `results` has an entry for every output slot.
    for (std::size_t k = 0; k < step.outputSlots.size(); ++k) {
        if (!results[k]) failHere("computed no value for result " + std::to_string(k));
        // The value may be an outer variable's: finishResult must not round it in place.
        const Argument alias{"", {results[k]}, false};
        slots[static_cast<std::size_t>(step.outputSlots[k])] = finishResult(
            results[k], step.outputTypes[k], std::span<const Argument>(&alias, 1), {}, plan.modelName, statement, k);
    }
    // Freed only now, because the blocks and the results gathered from them may read these slots
    // up to this point.
    for (int slot : step.release) slots[static_cast<std::size_t>(slot)] = Tensor();
}

// Runs one step on the prediction's slots: it gathers the operands, dispatches on the kind, stores
// the results and frees the slots this step reads last. The slots are emptied after the results
// are stored, and each kind does this itself before it returns.
void runStep(const Plan& plan, const Step& step, std::vector<Tensor>& slots, PredictionContext& context) {
    const Statement& statement = *step.statement;
    std::vector<Argument> arguments;
    arguments.reserve(step.inputs.size());
    for (const auto& planned : step.inputs) {
        Argument argument{planned.name, {}, planned.isTuple};
        for (const auto& source : planned.sources) {
            if (source.kind == Source::Kind::absent || source.kind == Source::Kind::state) continue;
            const Tensor& value = valueOf(plan, slots, source);
            if (!value) continue;  // an optional model input left out
            // Moving empties the slot and leaves the argument with the handle, so an operation
            // that can work in place may find its operand unshared. `value` refers to that same
            // slot and must not be used after the move.
            if (source.handOver) argument.values.push_back(std::move(slots[static_cast<std::size_t>(source.index)]));
            else argument.values.push_back(value);
        }
        // An argument whose value is missing is left out entirely, so the operation sees an
        // optional input that was not given. A tuple is kept even when empty, since an empty list
        // is a valid operand.
        if (argument.values.empty() && !planned.isTuple) continue;
        arguments.push_back(std::move(argument));
    }

    if (step.kind == Step::Kind::cond || step.kind == Step::Kind::whileLoop) {
        runControlFlow(plan, step, arguments, slots, context);
        return;
    }
    if (step.kind == Step::Kind::readState) {
        // A state read after this prediction wrote it holds what was written: that value
        // itself, without copying the buffer back. The slot keeps a handle to it, so no
        // operation ever finds it unshared and writes it.
        const Tensor& written = slots[static_cast<std::size_t>(step.writtenSlot)];
        if (written && storageKind(step.outputTypes[0].dtype) == StorageKind::float32) {
            slots[static_cast<std::size_t>(step.outputSlots[0])] = written.retyped(step.outputTypes[0].dtype);
            for (int slot : step.release) slots[static_cast<std::size_t>(slot)] = Tensor();
            return;
        }
        MultiArray buffer = context.stateArray(step.state);
        // The plan allows lending, but the buffer comes from the context, so its layout has to be
        // checked for each prediction. If it is not contiguous float32 of the expected shape, the
        // read makes a tensor with fromMultiArray, and the later write_state copies the result
        // back because its memory is not the buffer's.
        const bool lend = step.lendsState && buffer.dataType() == MultiArrayDataType::float32 && buffer.isContiguous() &&
                          buffer.shape() == step.outputTypes[0].shape;
        slots[static_cast<std::size_t>(step.outputSlots[0])] =
            lend ? Tensor::lent(step.outputTypes[0].dtype, buffer.shape(), buffer.dataPointer(), std::make_shared<MultiArray>(buffer))
                 : Tensor::fromMultiArray(buffer, step.outputTypes[0].dtype);
        for (int slot : step.release) slots[static_cast<std::size_t>(slot)] = Tensor();
        return;
    }
    if (step.kind == Step::Kind::writeState) {
        MultiArray buffer = context.stateArray(step.state);
        const Tensor* data = nullptr;
        for (const auto& argument : arguments) {
            if (argument.name == "data" && !argument.values.empty()) data = &argument.values[0];
        }
        // The shapes must match exactly; a state is neither resized nor filled by broadcasting. A
        // missing value, as from an omitted optional input, ends here too, with "nothing" in the
        // message.
        if (!data || data->shape() != buffer.shape()) {
            failStatement(ModelError::Code::programFailed, plan.modelName, statement,
                          "writes " + (data ? MultiArray::shapeText(data->shape()) : std::string("nothing")) +
                              " into state " + quoted(step.state) + " of shape " + MultiArray::shapeText(buffer.shape()));
        }
        // Nothing to copy when the update was made in the state's own memory.
        if (data->rawData() != buffer.dataPointer()) data->writeInto(buffer);
        // Kept for later reads when the buffer holds exactly these values (a float32 buffer;
        // a float16 one rounds them).
        const bool exact = data->kind() == StorageKind::float32 && buffer.dataType() == MultiArrayDataType::float32;
        // When the value was not kept exactly, the slot is cleared rather than left alone.
        // Otherwise a later read would return what an earlier write had stored, not what the
        // buffer holds now.
        slots[static_cast<std::size_t>(step.writtenSlot)] = exact ? *data : Tensor();
        for (std::size_t k = 0; k < step.outputSlots.size(); ++k) {
            slots[static_cast<std::size_t>(step.outputSlots[k])] = *data;
        }
        for (int slot : step.release) slots[static_cast<std::size_t>(slot)] = Tensor();
        return;
    }

    // The name handed to the operation to identify itself; a statement without results has only
    // its operation name to offer.
    const std::string& first = statement.results.empty() ? statement.operation : statement.results[0].name;
    OperationContext operation(statement.operation, first, arguments, step.attributes, step.outputTypes, plan.opset);
    // Exceptions other than ModelError, such as a failed allocation, are turned into programFailed
    // as well, so the caller always learns which statement was running.
    try {
        step.definition->run(operation);
    } catch (const ModelError& error) {
        failStatement(ModelError::Code::programFailed, plan.modelName, statement, std::string("failed: ") + error.what());
    } catch (const std::exception& error) {
        failStatement(ModelError::Code::programFailed, plan.modelName, statement, std::string("failed: ") + error.what());
    }
    // `arguments` must still be alive here: finishResult compares the results with them to tell
    // whether rounding in place would change an operand.
    for (std::size_t k = 0; k < step.outputSlots.size(); ++k) {
        slots[static_cast<std::size_t>(step.outputSlots[k])] =
            finishResult(std::move(operation.outputs()[k]), step.outputTypes[k], arguments, step.attributes,
                         plan.modelName, statement, k);
    }
    for (int slot : step.release) slots[static_cast<std::size_t>(slot)] = Tensor();
}

// Carries out one prediction. Everything that changes lives in the local slot vector or in the
// context, and the plan is only read.
void runPlan(const Plan& plan, PredictionContext& context) {
    std::vector<Tensor> slots(static_cast<std::size_t>(plan.slotCount));
    for (const auto& input : plan.inputs) {
        if (!context.hasInput(input.name)) continue;  // optional and absent
        FeatureValue value = context.input(input.name);
        const MultiArray* array = value.multiArrayPointer();
        // Treated like an input that was not given: the slot stays empty and the steps reading it
        // leave the argument out.
        if (!array || !*array) continue;
        // Converts to the type the program declares, so the caller's array need not use the same
        // element type.
        slots[static_cast<std::size_t>(input.slot)] = Tensor::fromMultiArray(*array, input.type.dtype);
    }
    runSteps(plan, plan.steps, slots, context);
    for (const auto& output : plan.outputs) {
        const Tensor& value = valueOf(plan, slots, output.source);
        // Can happen when the function returns an optional input the caller left out: no step ran
        // to notice the empty slot.
        if (!value) {
            throw ModelError(ModelError::Code::missingOutput,
                             "Model " + quoted(plan.modelName) + ": output " + quoted(output.name) + " was not computed",
                             plan.modelName, output.name);
        }
        const auto dataType = arrayTypeFor(output.type.dtype);
        // The shape is the computed one, since the declared shape may have open dimensions. The
        // element type follows the declaration, so an fp16 output is written to a float16 array
        // although it was held as float32.
        MultiArray target = context.outputArray(output.name, value.shape(), dataType);
        value.writeInto(target);
    }
}

// metadata.json ------------------------------------------------------------------------------

std::optional<nlohmann::json> readMetadata(const fs::path& bundlePath, const std::string& modelName) {
    const fs::path path = bundlePath / "metadata.json";
    std::error_code error;
    if (!fs::exists(path, error)) return std::nullopt;
    auto text = readFile(path);
    if (!text) {
        throw ModelError(ModelError::Code::invalidBundle, "Model " + quoted(modelName) + ": metadata.json cannot be read", modelName);
    }
    std::string why;
    auto json = parseBundleJson(*text, &why);
    if (!json) throw ModelError(ModelError::Code::invalidBundle, "Model " + quoted(modelName) + ": metadata.json " + why, modelName);
    if (json->is_array()) {
        if (json->empty()) return std::nullopt;
        return (*json)[0];
    }
    return json;
}

// Evens out the ways the metadata may spell a scalar: true, 1 and "1" all become "1", so callers
// compare one text. Lists, objects and null give an empty string.
std::string textOf(const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
    if (value.is_number()) return value.dump();
    return {};
}

// "[1, 80, 15]" or "1 × 80 × 15" -> dims; "a...b" -> a range.
std::optional<std::vector<SizeRange>> parseShapeText(std::string text) {
    for (const char* separator : {"\xC3\x97", "x", ","}) {
        std::size_t at = 0;
        while ((at = text.find(separator, at)) != std::string::npos) text.replace(at, std::strlen(separator), " ");
    }
    for (char& c : text) {
        if (c == '[' || c == ']' || c == '(' || c == ')') c = ' ';
    }
    std::istringstream words(text);
    std::vector<SizeRange> ranges;
    std::string word;
    while (words >> word) {
        auto dots = word.find("...");
        try {
            if (dots == std::string::npos) {
                std::int64_t size = std::stoll(word);
                ranges.push_back({size, size});
            } else {
                std::string low = word.substr(0, dots);
                std::string high = word.substr(dots + 3);
                // An open lower end starts at 1 and an open upper end is written as -1: "1...512"
                // gives {1, 512}, "...512" the same, and "1...inf" gives {1, -1}. Code that reads
                // these ranges must not take -1 for a size.
                std::int64_t lower = low.empty() ? 1 : std::stoll(low);
                std::int64_t upper = high.empty() || high == "inf" ? -1 : std::stoll(high);
                ranges.push_back({lower, upper});
            }
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    if (ranges.empty()) return std::nullopt;
    return ranges;
}

// Refines descriptions the program has already supplied: whether a feature is optional and which
// shapes it may take. Entries for names the program does not declare are skipped, so the metadata
// cannot add inputs or outputs.
void applySchema(const nlohmann::json& schema, std::map<std::string, FeatureDescription, std::less<>>& features) {
    if (!schema.is_array()) return;
    for (const auto& entry : schema) {
        if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string()) continue;
        auto found = features.find(entry["name"].get<std::string>());
        if (found == features.end()) continue;
        FeatureDescription& feature = found->second;
        if (entry.contains("isOptional")) feature.isOptional = textOf(entry["isOptional"]) == "1" || textOf(entry["isOptional"]) == "true";
        if (!feature.multiArrayConstraint) continue;
        auto& constraint = *feature.multiArrayConstraint;
        const std::string flexible = entry.contains("hasShapeFlexibility") ? textOf(entry["hasShapeFlexibility"]) : "0";
        if (flexible != "1" && flexible != "true") continue;
        std::string flexibility = entry.contains("shapeFlexibility") ? textOf(entry["shapeFlexibility"]) : std::string();
        std::vector<std::vector<SizeRange>> alternatives;
        std::size_t start = 0;
        // Splits alternatives at '|': "1 × 80|1 × 160" gives two shapes. A trailing bar leads to
        // one more, empty part, which parseShapeText refuses and which is therefore not added.
        while (start <= flexibility.size() && !flexibility.empty()) {
            std::size_t bar = flexibility.find('|', start);
            std::string part = flexibility.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
            if (auto ranges = parseShapeText(part)) alternatives.push_back(*ranges);
            if (bar == std::string::npos) break;
            start = bar + 1;
        }
        if (alternatives.empty()) continue;
        bool anyRange = false;
        for (const auto& alternative : alternatives) {
            if (alternative.size() != constraint.shape.size()) return;  // disagrees with the program: keep its shape
            // Bounds that differ mark a range; {1, -1}, the form without an upper end, counts as
            // one too.
            for (const auto& range : alternative) anyRange = anyRange || range.lowerBound != range.upperBound;
        }
        // A single alternative with a range describes a range per dimension; several alternatives,
        // all of fixed sizes, are an enumeration. Several alternatives of which some contain
        // ranges fit neither form, and the constraint stays as the program declared it.
        if (alternatives.size() == 1 && anyRange) {
            constraint.shapeConstraint.type = ShapeConstraintType::range;
            constraint.shapeConstraint.sizeRangeForDimension = alternatives[0];
            for (std::size_t d = 0; d < constraint.shape.size(); ++d) {
                // Gives the default shape a concrete size where the program left it open. For
                // shape [1, -1] and "1 × 1...512" the result is [1, 1], with the range 1 to 512
                // kept beside it.
                if (constraint.shape[d] < 0) constraint.shape[d] = alternatives[0][d].lowerBound;
            }
        } else if (!anyRange) {
            constraint.shapeConstraint.type = ShapeConstraintType::enumerated;
            constraint.shapeConstraint.enumeratedShapes.clear();
            for (const auto& alternative : alternatives) {
                Shape shape;
                for (const auto& range : alternative) shape.push_back(range.lowerBound);
                constraint.shapeConstraint.enumeratedShapes.push_back(shape);
            }
            // A shape with open dimensions takes the first listed alternative as its default: [1,
            // -1] with "1 × 80|1 × 160" becomes [1, 80]. A shape that is already concrete is kept.
            if (std::any_of(constraint.shape.begin(), constraint.shape.end(), [](std::int64_t d) { return d < 0; })) {
                constraint.shape = constraint.shapeConstraint.enumeratedShapes[0];
            }
        }
    }
}

}  // namespace

// Keeps what follows the last dot and turns camel case into snake case, also setting an underscore
// between a letter and a digit after it. "Ios17.sliceUpdate" becomes "slice_update", and "fooBar2"
// becomes "foo_bar_2".
std::string operationNameFromHistogramKey(std::string_view key) {
    auto dot = key.rfind('.');
    if (dot != std::string_view::npos) key = key.substr(dot + 1);
    std::string out;
    for (std::size_t i = 0; i < key.size(); ++i) {
        const char c = key[i];
        const bool upper = std::isupper(static_cast<unsigned char>(c));
        const bool digitAfterLetter = std::isdigit(static_cast<unsigned char>(c)) && i > 0 &&
                                      std::isalpha(static_cast<unsigned char>(key[i - 1]));
        // The test for i > 0 also protects out.back(): each earlier character has added something,
        // so `out` is not empty. An underscore already in the key is not doubled.
        if (i > 0 && (upper || digitAfterLetter) && out.back() != '_') out += '_';
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// Lists the operations the metadata names, without repeats and in sorted order. It gives an empty
// list when there is no usable histogram, so an empty answer does not mean that the program has no
// operations.
std::vector<std::string> operationsInHistogram(const fs::path& bundlePath) {
    std::vector<std::string> names;
    std::optional<nlohmann::json> metadata;
    try {
        metadata = readMetadata(bundlePath, bundlePath.stem().string());
    } catch (const ModelError&) {
        return names;  // reported when the loader reads it for the interface
    }
    if (!metadata || !metadata->is_object() || !metadata->contains("mlProgramOperationTypeHistogram")) return names;
    const auto& histogram = (*metadata)["mlProgramOperationTypeHistogram"];
    if (!histogram.is_object()) return names;
    std::set<std::string> unique;
    for (const auto& entry : histogram.items()) unique.insert(operationNameOfHistogramKey(entry.key()));
    return {unique.begin(), unique.end()};
}

LoadedProgram loadProgramBundle(const fs::path& bundlePath, const std::string& modelName,
                                const ModelConfiguration& configuration) {
    (void)configuration;
    LoadedProgram loaded;
    // Read before the loader runs, so broken metadata stops the load before the program is parsed.
    // Its contents are applied afterwards, once the program has declared the features they refine.
    auto metadata = readMetadata(bundlePath, modelName);
    Loader loader(bundlePath, modelName);
    std::shared_ptr<const Plan> plan = loader.load(loaded);
    ModelDescription& description = loader.description();
    if (metadata && metadata->is_object()) {
        if (metadata->contains("inputSchema")) applySchema((*metadata)["inputSchema"], description.inputDescriptionsByName);
        if (metadata->contains("outputSchema")) applySchema((*metadata)["outputSchema"], description.outputDescriptionsByName);
        if (metadata->contains("userDefinedMetadata") && (*metadata)["userDefinedMetadata"].is_object()) {
            // Values that are not scalars end up as empty strings, but their keys are kept.
            for (const auto& [key, value] : (*metadata)["userDefinedMetadata"].items()) description.metadata[key] = textOf(value);
        }
    }
    // Copied, because the description belongs to the loader, which ends with this function.
    loaded.description = description;
    // The closure holds a share of the plan, which keeps the constants and the statements its
    // steps point to alive for as long as the function exists. Each call only reads the plan and
    // works on slots of its own.
    loaded.function = [plan](PredictionContext& context) { runPlan(*plan, context); };
    oslog::Logger("com.veyrant.ml", "MILProgram")
        .log(oslog::LogType::info, "Loaded ML Program \"" + modelName + "\": opset " + loaded.opset + ", " +
                                       std::to_string(loaded.operationCount) + " operations (" +
                                       std::to_string(loaded.plannedOperationCount) + " per prediction)");
    return loaded;
}

}  // namespace ml::mil
