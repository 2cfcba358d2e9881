/*
 * Turns a bundle's model.mil into a Plan: a flat list of steps, a table of constants, and numbered
 * slots for the values that change per prediction. Statements are planned in program order, and
 * each name is recorded with where its value comes from (constant, slot or state), so later
 * statements find their operands there. Statements with constant operands are run during planning
 * where that is possible, and the rest become steps. Passes over the finished list then decide
 * when slots are released, which state reads may lend their memory, and which constants can go.
 * Those passes depend on each other's marks, so their order matters.
 */
#include "Platform/ML/MIL/ProgramPlanner.hpp"

#include <map>
#include <set>
#include <string_view>

#include "Platform/ML/MIL/BlobFile.hpp"
#include "Platform/ML/MIL/BundleMetadata.hpp"
#include "Platform/ML/ModelDescriptionJson.hpp"

namespace ml::mil {

namespace fs = std::filesystem;

namespace {

// Holds everything that is needed only while planning: names in scope, the types of slots, open
// weight files. One object plans one bundle, because names, slots and descriptions pile up in the
// members and are not reset between calls of plan().
class ProgramPlanner {
public:
    ProgramPlanner(const fs::path& bundlePath, const std::string& modelName) : bundlePath_(bundlePath), modelName_(modelName) {}

    // Fills the plan and, at the very end, the opset and counts of `loaded`, so an error thrown
    // while planning leaves `loaded` as it was. The checks for missing operations come before any
    // statement is planned, since planning looks up each operation's definition and may run it.
    std::shared_ptr<Plan> plan(LoadedProgram& loaded) {
        // Comes first so that a bundle with operations the registry lacks is refused before its
        // program text is read or parsed.
        checkHistogram();
        auto text = readBundleText(bundlePath_ / "model.mil");
        if (!text) invalid("model.mil cannot be read or holds more than " + std::to_string(largestBundleText) + " bytes");
        plan_ = std::make_shared<Plan>();
        plan_->modelName = modelName_;
        // The parser's error is thrown again through invalid(), which puts the model's name in
        // front of its message.
        try {
            plan_->program = parseProgram(*text);
        } catch (const ModelError& error) {
            invalid(error.what());
        }
        const Function* function = plan_->program.function("main");
        if (!function) {
            std::string names;
            for (const auto& candidate : plan_->program.functions) names += (names.empty() ? "" : ", ") + quoted(candidate.name);
            invalid("model.mil has no function \"main\"" + (names.empty() ? std::string() : " (it has " + names + ")"));
        }
        // Looks into nested blocks too, so a missing operation in a loop body is reported here
        // together with the others and not one at a time during planning.
        checkOperations(*function);
        plan_->opset = function->opset;
        bindParameters(*function);
        // planStatement appends to whatever list this points to. planControlFlow points it at a
        // block's list for a while and then puts it back.
        steps_ = &plan_->steps;
        for (const auto& statement : function->statements) planStatement(statement);
        bindOutputs(*function);
        // Slots that hold the function's outputs are read after the last step, so no step may
        // release them. Outputs that are constants need no such care.
        std::set<int> keep;
        for (const auto& output : plan_->outputs) {
            if (output.source.kind == Source::Kind::slot) keep.insert(output.source.index);
        }
        planReleases(plan_->steps, nullptr, keep);
        // Has to follow planReleases: it looks for the handOver marks that planReleases sets on
        // operands, and without them it would find nothing to update in place.
        planStateUpdatesInPlace(plan_->steps, keep);
        // Runs after all planning because infer and evaluateNow still read constants that no
        // finished step refers to.
        releaseUnreadConstants();
        for (const auto& blob : blobs_) blob.second->releasePages();
        loaded.opset = function->opset;
        // Both counts take the function's own list only. A while_loop counts as one operation
        // however many statements its blocks hold.
        loaded.operationCount = function->statements.size();
        loaded.plannedOperationCount = plan_->steps.size();
        return plan_;
    }

    // Handed out as a mutable reference so that planProgram can move the finished description out.
    ModelDescription& description() { return description_; }

private:
    // Being noreturn, it lets callers go on as if the failed condition cannot hold, for example
    // using `function` after the null check in plan().
    [[noreturn]] void invalid(const std::string& message) const {
        throw ModelError(ModelError::Code::invalidBundle, "Model " + quoted(modelName_) + ": " + message, modelName_);
    }

    // `where` tells the reader which source named the operations, the metadata or the program.
    // With two missing names the text says "uses 2 operations" and lists them separated by commas.
    [[noreturn]] void unsupported(const std::vector<std::string>& missing, const char* where) const {
        std::string list;
        for (const auto& name : missing) list += (list.empty() ? "" : ", ") + name;
        throw ModelError(ModelError::Code::unsupportedModel,
                         "Model " + quoted(modelName_) + " uses " + std::to_string(missing.size()) + " operation" +
                             (missing.size() == 1 ? "" : "s") + " this runtime does not implement (" + where + "): " + list,
                         modelName_);
    }

    // Gathers every unknown name before throwing, so the error shows the whole gap at once.
    void checkHistogram() const {
        std::vector<std::string> missing;
        const auto& registry = OperationRegistry::shared();
        for (const auto& name : operationsInHistogram(bundlePath_)) {
            if (!registry.contains(name)) missing.push_back(name);
        }
        if (!missing.empty()) unsupported(missing, "listed by metadata.json");
    }

    // The set drops repeats and sorts the names, so an operation used a hundred times is listed
    // once and the message does not depend on program order.
    void checkOperations(const Function& function) const {
        std::set<std::string> missing;
        collectMissing(function.statements, missing);
        if (!missing.empty()) unsupported({missing.begin(), missing.end()}, "found in model.mil");
    }

    // Operations the planner treats itself, such as const, cond and read_state, are looked up like
    // the others, so they must be registered as well.
    static void collectMissing(const std::vector<Statement>& statements, std::set<std::string>& missing) {
        const auto& registry = OperationRegistry::shared();
        for (const auto& statement : statements) {
            if (!registry.contains(statement.operation)) missing.insert(statement.operation);
            for (const auto& block : statement.blocks) collectMissing(block.statements, missing);
        }
    }

    // Opens each weight file once per written path and keeps it in blobs_. The returned reference
    // stays good while the planner lives, because the map owns the file through a pointer and
    // entries are not removed. A path such as "@model_path/weights/a.bin" opens weights/a.bin
    // below the bundle folder.
    const BlobFile& blobFile(const std::string& writtenPath, const SourceLocation& location) {
        auto found = blobs_.find(writtenPath);
        if (found != blobs_.end()) return *found->second;
        static constexpr std::string_view prefix = "@model_path/";
        // Searching backwards from position 0 can only match at the very start, so this is a
        // starts-with test.
        if (writtenPath.rfind(prefix, 0) != 0) {
            invalid(at(location) + ": weight file " + quoted(writtenPath) + " does not lie in the bundle (@model_path/...)");
        }
        // The path comes from a downloaded file: it must stay inside the bundle folder.
        fs::path relative = fs::path(writtenPath.substr(prefix.size())).lexically_normal();
        // Normalising first moves any surplus ".." to the front: "weights/../../a.bin" becomes
        // "../a.bin", so looking at the first component is enough. The empty test has to come
        // first, since an empty path has no first component to look at.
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

    // Gives the tensor behind a written value. Values written inline come back as the parser left
    // them, and values in a weight file are read through blobFile and cached by path and offset.
    // Read errors gain the location in model.mil where the value was written.
    Tensor resolve(const Value& value) {
        if (value.blob) {
            const BlobFile& file = blobFile(value.blob->path, value.location);
            auto key = std::make_pair(value.blob->path, value.blob->offset);
            // Identical constants share one record: read (and widen) it once.
            auto cached = blobTensors_.find(key);
            // The same record may be declared with different types. The cached tensor serves only
            // when dtype and shape both agree; otherwise the record is read again and the new
            // tensor takes over the cache entry.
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

    // Returns the index that a constant Source carries. Constants are only appended while
    // planning, so an index stays right, but growing the vector can move its elements: do not hold
    // a reference or pointer to one across this call.
    int newConstant(Tensor tensor) {
        plan_->constants.push_back(std::move(tensor));
        return static_cast<int>(plan_->constants.size() - 1);
    }

    // Records a name and where its value comes from. A name may be defined once among those in
    // scope, and a block sees the outer names, so it cannot reuse one of them. Two sibling blocks
    // can use the same name, because planControlFlow drops a block's names when it ends.
    void define(const std::string& name, Source source, const TensorType& type, const SourceLocation& location) {
        if (variables_.count(name)) invalid(at(location) + ": " + quoted(name) + " is defined twice");
        if (source.kind == Source::Kind::slot) {
            const auto slot = static_cast<std::size_t>(source.index);
            // The index can jump by more than one, because planState takes slots from the same
            // counter without defining a name for them. With 3 types stored, a written slot 3 and
            // a result in slot 4, the table grows to 5 and entry 3 keeps a default type.
            if (slotTypes_.size() <= slot) slotTypes_.resize(slot + 1);
            slotTypes_[slot] = type;
        }
        variables_[name] = {std::move(source), type};
    }

    // Turns the function's parameters into sources and feature descriptions. Inputs get slots in
    // the order they are declared and may have open dimensions. States get no slot, are found by
    // name, and need a fixed shape because their memory does not follow any input.
    void bindParameters(const Function& function) {
        for (const auto& parameter : function.parameters) {
            if (parameter.isState) {
                if (!parameter.type.isStatic()) {
                    invalid(at(parameter.location) + ": state " + quoted(parameter.name) + " has no fixed shape");
                }
                auto count = checkedElementCount(parameter.type.shape);
                // The state is refused when its element count, or eight times that count, cannot
                // be computed. The first test also guards the dereference in the second.
                if (!count || !checkedProduct(*count, 8)) {
                    invalid(at(parameter.location) + ": state " + quoted(parameter.name) + " is too large to hold");
                }
                FeatureDescription feature = FeatureDescription::multiArray(parameter.name, parameter.type.shape,
                                                                            arrayTypeFor(parameter.type.dtype));
                description_.stateDescriptionsByName[parameter.name] = feature;
                // A state is addressed by its name, so the index is only a filler and must not be
                // used to look up a slot or constant.
                Source source{Source::Kind::state, -1, parameter.name};
                define(parameter.name, source, parameter.type, parameter.location);
                continue;
            }
            if (parameter.type.dtype == DType::string) {
                invalid(at(parameter.location) + ": input " + quoted(parameter.name) + " is a string tensor, which a model input cannot be");
            }
            int slot = plan_->slotCount++;
            plan_->inputs.push_back({parameter.name, parameter.type, slot});
            description_.inputDescriptionsByName[parameter.name] =
                FeatureDescription::multiArray(parameter.name, parameter.type.shape, arrayTypeFor(parameter.type.dtype));
            define(parameter.name, Source{Source::Kind::slot, slot, {}}, parameter.type, parameter.location);
        }
    }

    // Finds the source of a single operand. The caller must have taken tuples apart already, since
    // anything that is not a written value is looked up as a variable here. A written value
    // becomes a new entry in the constants each time it is met, while a variable gives back the
    // source that define() stored for it.
    Source sourceOf(const Binding& binding, const Statement& statement, TensorType* type) {
        if (binding.kind == Binding::Kind::value) {
            if (binding.value.isOpaque) return Source{};
            Tensor tensor = resolve(binding.value);
            if (type) *type = tensor.type();
            return Source{Source::Kind::constant, newConstant(std::move(tensor)), {}};
        }
        auto found = variables_.find(binding.variable);
        if (found == variables_.end()) {
            // laterNames_ holds results whose statements have not been reached yet, which tells a
            // wrong order in the program apart from a name that exists nowhere.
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

    // Plans one statement, in one of four ways: a const becomes an entry in the constants and no
    // step, state operations and control flow go to their own planners, an operation on constants
    // is run at once, and what remains is checked against its declared types and appended as a
    // step.
    void planStatement(const Statement& statement) {
        if (laterNames_.empty() && !namesCollected_) collectNames();
        // Happens before the operands are looked up, so a statement that reads its own result is
        // reported as using an unknown variable.
        for (const auto& result : statement.results) laterNames_.erase(result.name);

        if (statement.operation == "const") {
            const NamedValue* val = statement.attribute("val");
            if (!val) failStatement(ModelError::Code::invalidBundle, modelName_, statement, "has no value (val)");
            if (statement.results.size() != 1) failStatement(ModelError::Code::invalidBundle, modelName_, statement, "must have one result");
            if (val->value.isOpaque) failStatement(ModelError::Code::unsupportedModel, modelName_, statement, "holds a value that is not a tensor");
            Tensor tensor = resolve(val->value);
            const Result& result = statement.results[0];
            if (!result.type.admits(tensor)) {
                failStatement(ModelError::Code::invalidBundle, modelName_, statement,
                              "declares " + result.type.text() + " but its value is " + tensor.type().text());
            }
            // The declared type may admit a tensor of another dtype. Retyping it here makes the
            // stored constant agree with the type that define() records for the name.
            if (tensor.form() == ValueForm::tensor && tensor.dtype() != result.type.dtype) tensor = tensor.retyped(result.type.dtype);
            define(result.name, Source{Source::Kind::constant, newConstant(std::move(tensor)), {}}, result.type,
                   statement.location);
            return;
        }

        Step step;
        // Points into plan_->program, which the plan keeps. The parsed statements must therefore
        // not be moved or changed once steps refer to them.
        step.statement = &statement;
        step.definition = OperationRegistry::shared().find(statement.operation);
        for (const auto& result : statement.results) step.outputTypes.push_back(result.type);
        // Stays true for an operation without inputs, so such an operation is evaluated at load as
        // well.
        bool allConstant = true;
        for (const auto& input : statement.inputs) {
            PlannedArgument argument;
            argument.name = input.name;
            // A tuple becomes one argument with several sources: values=(a, b) gives the argument
            // "values" with two. Only one level is taken apart, because an argument has nowhere to
            // keep a tuple inside a tuple.
            if (input.binding.kind == Binding::Kind::tuple) {
                argument.isTuple = true;
                for (const auto& element : input.binding.elements) {
                    if (element.kind == Binding::Kind::tuple) {
                        failStatement(ModelError::Code::unsupportedModel, modelName_, statement, "has a nested tuple input " + quoted(input.name));
                    }
                    argument.sources.push_back(sourceOf(element, statement, nullptr));
                }
            } else {
                argument.sources.push_back(sourceOf(input.binding, statement, nullptr));
            }
            for (const auto& source : argument.sources) {
                // An absent operand does not stand in the way of evaluating at load. One slot or
                // state among the operands is enough to prevent it.
                if (source.kind != Source::Kind::constant && source.kind != Source::Kind::absent) allConstant = false;
            }
            step.inputs.push_back(std::move(argument));
        }
        for (const auto& attribute : statement.attributes) {
            // The "name" attribute and opaque values are left out of the step. The others are
            // resolved now, since attributes cannot change between predictions.
            if (attribute.name == "name" || attribute.value.isOpaque) continue;
            step.attributes.push_back({attribute.name, {resolve(attribute.value)}, false});
        }

        // State operations and control flow leave before the test for constant operands, so a cond
        // with a constant predicate still becomes a step and is not folded.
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
        // Lists may enter only as the input "ls" of an operation whose name begins with "list_",
        // or as "classes" of classify. A list given to a list operation under any other input name
        // is refused, and a dictionary is refused everywhere.
        const bool listOperation = statement.operation.rfind("list_", 0) == 0;
        for (const auto& argument : step.inputs) {
            const bool takesLists = (listOperation && argument.name == "ls") ||
                                    (statement.operation == "classify" && argument.name == "classes");
            for (const auto& source : argument.sources) {
                // Needs its own test: formOfSource reports a state as an ordinary tensor, so the
                // check of forms below would let it through.
                if (source.kind == Source::Kind::state) {
                    failStatement(ModelError::Code::invalidBundle, modelName_, statement,
                                  "takes the state " + quoted(source.state) + " as input " + quoted(argument.name) +
                                      "; a state is read with read_state");
                }
                const ValueForm form = formOfSource(source);
                if ((form == ValueForm::list && !takesLists) || form == ValueForm::dictionary) {
                    failStatement(ModelError::Code::invalidBundle, modelName_, statement,
                                  std::string("takes a ") + (form == ValueForm::list ? "list" : "dictionary") +
                                      " as input " + quoted(argument.name) + ", which it cannot read");
                }
            }
        }
        if (statement.operation == "classify") {
            // Noted before the operation may be evaluated at load, because bindOutputs needs the
            // names even when the classifier's results turn out to be constants.
            for (const auto& result : statement.results) classifierResults_.insert(result.name);
        }
        // Random operations without a seed draw afresh on every prediction: never folded.
        const bool drawsAfresh = statement.operation.rfind("random_", 0) == 0 && step.definition &&
                                 [&] {
                                     for (const auto& argument : step.inputs) {
                                         if (argument.name == "seed" && argument.sources.size() == 1 &&
                                             argument.sources[0].kind == Source::Kind::constant) {
                                             const Tensor& seed = plan_->constants[static_cast<std::size_t>(argument.sources[0].index)];
                                             // A seed of -1 counts as no seed. With a seed of 7
                                             // and constant inputs this gives false, so the
                                             // operation runs once at load and every prediction
                                             // sees the same numbers. A missing seed reaches the
                                             // return below and counts as drawing afresh.
                                             return seed.count() == 1 && seed.integer(0) == -1;
                                         }
                                     }
                                     return true;
                                 }();
        if (allConstant && !drawsAfresh) {
            evaluateNow(step, statement);
            return;
        }
        // From here on the results live in slots, so later statements that read them cannot be
        // folded either.
        defineResultSlots(step, statement);
        infer(step, statement);
        // Comes last because the move empties `step`, which infer still needs whole.
        steps_->push_back(std::move(step));
    }

    // cond(pred) { true block; false block } and while_loop(loop_vars) { condition; body }. Each
    // block's steps go into its own list; names it defines are dropped when it ends.
    void planControlFlow(Step& step, const Statement& statement) {
        const bool isCond = statement.operation == "cond";
        auto invalidHere = [&](const std::string& message) {
            failStatement(ModelError::Code::invalidBundle, modelName_, statement, message);
        };
        // The blocks are told apart by position alone: for cond the true branch and then the false
        // one, for while_loop the condition and then the body.
        if (statement.blocks.size() != 2) {
            invalidHere(std::string("needs two blocks (") + (isCond ? "the true and the false branch" : "the condition and the body") +
                        "), found " + std::to_string(statement.blocks.size()));
        }
        const PlannedArgument* operands = nullptr;
        for (const auto& argument : step.inputs) {
            if (argument.name == (isCond ? "pred" : "loop_vars")) operands = &argument;
        }
        if (!operands) invalidHere(isCond ? "has no predicate (pred)" : "has no loop variables (loop_vars)");
        // The number of loop variables, which is also the number of results. A cond has none,
        // since its blocks take no inputs and read outer values by name.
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
            // For a loop over 3 variables, the condition takes 3 values and returns 1, and the
            // body takes 3 and returns 3. For a cond with 2 results, each branch takes none and
            // returns 2.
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
            // A copy of the names in scope, put back after the block. The block starts with all of
            // them visible, so its statements can read outer values directly.
            const auto outerNames = variables_;
            for (const auto& input : block.inputs) {
                // Blocks draw on the same counter as the function, so a slot number means one
                // value across the whole plan and block slots cannot clash with outer ones.
                int slot = plan_->slotCount++;
                planned.inputSlots.push_back(slot);
                planned.inputTypes.push_back(input.type);
                define(input.name, Source{Source::Kind::slot, slot, {}}, input.type, input.location);
            }
            // Remembered in a local variable so that control flow nested in control flow returns
            // to the right list. It is put back before `planned` is moved into the step.
            std::vector<Step>* outer = steps_;
            steps_ = &planned.steps;
            for (const auto& inner : block.statements) planStatement(inner);
            steps_ = outer;
            // A returned name may come from the block itself or from outside it, and it may be a
            // constant. Only a state is refused, since it is not a value in a slot or in the
            // constants.
            for (const auto& name : block.outputs) {
                auto found = variables_.find(name);
                if (found == variables_.end()) invalidHere("has a " + which + " returning " + quoted(name) + ", which it never defines");
                if (found->second.first.kind == Source::Kind::state) invalidHere("has a " + which + " returning the state " + quoted(name));
                planned.outputs.push_back(found->second.first);
            }
            // What the body returns becomes the loop variables of the next pass, so storage kind
            // and form must agree with the block's inputs. Shapes are not compared. The check has
            // to run while the block's names are still in scope.
            if (!isCond && b == 1) {
                for (std::size_t k = 0; k < variables; ++k) {
                    const TensorType& produced = variables_.at(block.outputs[k]).second;
                    if (storageKind(produced.dtype) != storageKind(block.inputs[k].type.dtype) ||
                        produced.form != block.inputs[k].type.form) {
                        invalidHere("has a body returning " + produced.text() + " for loop variable " + std::to_string(k) +
                                    " declared " + block.inputs[k].type.text());
                    }
                }
            }
            // The block's own names end with it.
            variables_ = outerNames;
            std::set<int> keep;
            for (const auto& source : planned.outputs) {
                if (source.kind == Source::Kind::slot) keep.insert(source.index);
            }
            // The slots this block may release: its inputs and whatever its steps define, nested
            // blocks included. An outer slot read here is missing from the set and is left to the
            // enclosing list.
            std::set<int> own(planned.inputSlots.begin(), planned.inputSlots.end());
            collectDefinedSlots(planned.steps, own);
            planReleases(planned.steps, &own, keep);
            // A value the block made and returns once is handed on, not copied: nothing reads
            // the block's slots after it ran, and a list grown in a loop then stays unshared,
            // so the next pass writes it in place.
            std::map<int, int> returned;
            for (const auto& source : planned.outputs) {
                if (source.kind == Source::Kind::slot) ++returned[source.index];
            }
            for (auto& source : planned.outputs) {
                // If the outputs are slots 5, 5 and 6, all made here, only 6 is handed over:
                // giving 5 away for the first output would leave nothing for the second. A slot
                // from outside the block is not handed over, since the enclosing scope may read it
                // again.
                if (source.kind == Source::Kind::slot && own.count(source.index) && returned[source.index] == 1) source.handOver = true;
            }
            step.blocks.push_back(std::move(planned));
        }
        // The results are defined after both blocks are planned, so neither block can read the
        // result of its own cond or loop.
        defineResultSlots(step, statement);
        steps_->push_back(std::move(step));
    }

    // Gives each result of a planned step a slot and defines its name.
    void defineResultSlots(Step& step, const Statement& statement) {
        for (std::size_t k = 0; k < statement.results.size(); ++k) {
            // Each result gets a new number, and numbers are not reused after a release. The order
            // of outputSlots follows the order of the declared results.
            int slot = plan_->slotCount++;
            step.outputSlots.push_back(slot);
            define(statement.results[k].name, Source{Source::Kind::slot, slot, {}}, statement.results[k].type,
                   statement.location);
        }
    }

    // Goes down into nested blocks, because collectReads reports their slots too and planReleases
    // would otherwise take them for outer ones.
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
            // A branch may return an outer value that none of its steps reads. Without counting
            // this as a read, that value could be released before the cond runs.
            for (const auto& source : block.outputs) {
                if (source.kind == Source::Kind::slot) slots.insert(source.index);
            }
        }
    }

    // Plans read_state and write_state. Both must name a state directly as "input"; a value that
    // was read from a state does not count. The step keeps the state's name and the slot that all
    // operations on this state share.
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
        // The first operation on a state takes the next slot, and later ones find the same entry.
        // With the counter at 7, the first read_state gets written slot 7 and its result slot 8,
        // and a later write_state of that state gets 7 again. planReleases does not see this slot,
        // because it is neither a source nor an output slot.
        auto [written, isNew] = writtenSlots_.try_emplace(step.state, plan_->slotCount);
        if (isNew) ++plan_->slotCount;
        step.writtenSlot = written->second;
        if (statement.operation == "read_state") {
            step.kind = Step::Kind::readState;
            // A read may declare another dtype than the state has, but not another shape.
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

    // Builds the arguments for running a step at load. Every source must be constant or absent,
    // since the index is used on the constants without looking at the kind. The arguments hold
    // their own Tensor objects, so evaluateNow can append constants while it still uses them.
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
            // An argument whose only source is absent is dropped, as if it had not been written. A
            // tuple with some absent elements keeps the others, and an empty tuple stays as an
            // argument without values.
            if (absent && argument.values.empty()) continue;
            arguments.push_back(std::move(argument));
        }
        return arguments;
    }

    // Operations of constants only (the constexpr_* forms, casts of weights) run once now.
    void evaluateNow(Step& step, const Statement& statement) {
        // Runs the operation with the same kind of context a step would need, then stores its
        // results as constants. Whatever fails in the run is reported as an invalid bundle, since
        // no prediction input is involved.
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
                // Keeps the message of finishResult but changes the code, so that a result that
                // does not fit counts as a fault of the bundle.
                throw ModelError(ModelError::Code::invalidBundle, error.what(), modelName_);
            }
            // Because the result is recorded as a constant, the next statement that reads it can
            // be evaluated at load too: a chain of decompress, cast and transpose folds link by
            // link.
            define(statement.results[k].name, Source{Source::Kind::constant, newConstant(std::move(value)), {}},
                   statement.results[k].type, statement.location);
        }
    }

    // Checks a step's declared results against what the operation would compute, before any
    // prediction runs. Operations without an infer function are passed over.
    void infer(const Step& step, const Statement& statement) const {
        if (!step.definition || !step.definition->infer) return;
        std::vector<InferenceInput> inputs;
        for (const auto& planned : step.inputs) {
            InferenceInput input;
            input.name = planned.name;
            for (const auto& source : planned.sources) {
                if (source.kind == Source::Kind::absent) continue;
                if (source.kind == Source::Kind::constant) {
                    const Tensor& constant = plan_->constants[static_cast<std::size_t>(source.index)];
                    input.types.push_back(constant.type());
                    // Points into plan_->constants, which is fine only because nothing appends to
                    // it before the inference is done. types and constantValues grow together, and
                    // a null pointer marks an operand known by type only.
                    input.constantValues.push_back(&constant);
                } else {
                    input.types.push_back(typeOfSource(source));
                    input.constantValues.push_back(nullptr);
                }
            }
            inputs.push_back(std::move(input));
        }
        for (const auto& attribute : step.attributes) {
            // Attributes are added as further inputs with known values, so an infer function finds
            // both in one list by name.
            inputs.push_back({attribute.name, {attribute.values[0].type()}, {&attribute.values[0]}});
        }
        InferenceContext context{statement.operation, inputs, step.outputTypes};
        std::vector<TensorType> inferred;
        try {
            inferred = step.definition->infer(context);
        } catch (const std::exception& error) {
            failStatement(ModelError::Code::invalidBundle, modelName_, statement, std::string("cannot run: ") + error.what());
        }
        for (std::size_t k = 0; k < inferred.size() && k < step.outputTypes.size(); ++k) {
            const auto& declared = step.outputTypes[k];
            const auto& actual = inferred[k];
            // The storage kind is compared and not the exact dtype. The ranks must be equal, which
            // also keeps the loop below within both shapes.
            bool fits = storageKind(actual.dtype) == storageKind(declared.dtype) && actual.form == declared.form &&
                        actual.shape.size() == declared.shape.size();
            for (std::size_t d = 0; fits && d < actual.shape.size(); ++d) {
                // A negative dimension on either side is open and fits anything. Declared [1, -1,
                // 512] accepts [1, 77, 512] but not [1, 77, 256], where 256 and 512 are both fixed
                // and differ.
                if (actual.shape[d] >= 0 && declared.shape[d] >= 0 && actual.shape[d] != declared.shape[d]) fits = false;
            }
            if (!fits) {
                failStatement(ModelError::Code::invalidBundle, modelName_, statement,
                              "declares result " + std::to_string(k) + " as " + declared.text() + " but computes " +
                                  actual.text());
            }
        }
    }

    // A constant is asked for its actual form, a slot for its declared one. States and absent
    // operands count as tensors.
    ValueForm formOfSource(const Source& source) const {
        if (source.kind == Source::Kind::constant) return plan_->constants[static_cast<std::size_t>(source.index)].form();
        if (source.kind == Source::Kind::slot) return typeOfSource(source).form;
        return ValueForm::tensor;
    }

    // The declared type of a slot's or a state's value: a table lookup, so planning stays
    // linear in the program's length.
    TensorType typeOfSource(const Source& source) const {
        if (source.kind == Source::Kind::slot) {
            const auto slot = static_cast<std::size_t>(source.index);
            // A slot without an entry gives a default type.
            return slot < slotTypes_.size() ? slotTypes_[slot] : TensorType{};
        }
        if (source.kind == Source::Kind::state) {
            auto found = variables_.find(source.state);
            if (found != variables_.end()) return found->second.second;
        }
        return {};
    }

    // Ties the function's returned names to their sources and describes them as features. It runs
    // after all statements, when block names are gone, so only values of the function itself can
    // be returned.
    void bindOutputs(const Function& function) {
        if (function.outputs.empty()) invalid("function \"main\" returns nothing");
        for (const auto& name : function.outputs) {
            auto found = variables_.find(name);
            if (found == variables_.end()) invalid("function \"main\" returns " + quoted(name) + ", which it never defines");
            if (found->second.first.kind == Source::Kind::state) invalid("function \"main\" returns the state " + quoted(name));
            const TensorType& type = found->second.second;
            // A classifier's results are what its users get: the class label (a string or an
            // integer) and the probability of each class as a dictionary.
            if (classifierResults_.count(name) && type.form == ValueForm::dictionary) {
                plan_->outputs.push_back({name, type, found->second.first, FeatureType::dictionary});
                // A key type other than string is described as int64.
                description_.outputDescriptionsByName[name] =
                    FeatureDescription::dictionary(name, type.keyType == DType::string ? FeatureType::string : FeatureType::int64);
                continue;
            }
            // Only a result of classify may leave as a single string or integer. The same scalar
            // from another operation goes on to the checks below, where an int64 becomes a
            // multi-array and a string is refused.
            if (classifierResults_.count(name) && type.isScalar() && (type.dtype == DType::string || type.dtype == DType::int64)) {
                const FeatureType feature = type.dtype == DType::string ? FeatureType::string : FeatureType::int64;
                plan_->outputs.push_back({name, type, found->second.first, feature});
                description_.outputDescriptionsByName[name] =
                    feature == FeatureType::string ? FeatureDescription::string(name) : FeatureDescription::int64(name);
                continue;
            }
            if (type.form != ValueForm::tensor) {
                invalid("output " + quoted(name) + " is a " + (type.isList() ? "list" : "dictionary") +
                        ", which a model output cannot be");
            }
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
        // Maps each slot to the index of the last step that reads it. If step 0 makes slot 3 and
        // steps 2 and 5 read it, step 5 releases it. Cond and loop steps count as readers of
        // whatever their blocks read, so an outer value lives until the whole loop has ended. An
        // input that no step reads gets no entry and no release.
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
            // When one operation reads the slot twice, as in add(x=v, y=v), only the later operand
            // is marked. Marking the first would take the value away before the second is read.
            Source* last = nullptr;
            for (auto& argument : step.inputs) {
                for (auto& source : argument.sources) {
                    if (source.kind == Source::Kind::slot && source.index == slot) last = &source;
                }
            }
            if (last) last->handOver = true;
        }
    }

    // Marks the constants that steps, nested steps and block outputs refer to. Attributes need no
    // mark, because a step holds their tensors itself. `read` must be as long as the table of
    // constants.
    static void markReadConstants(const std::vector<Step>& steps, std::vector<bool>& read) {
        auto mark = [&](const Source& source) {
            if (source.kind == Source::Kind::constant) read[static_cast<std::size_t>(source.index)] = true;
        };
        for (const auto& step : steps) {
            for (const auto& argument : step.inputs) {
                for (const auto& source : argument.sources) mark(source);
            }
            for (const auto& block : step.blocks) {
                markReadConstants(block.steps, read);
                for (const auto& source : block.outputs) mark(source);
            }
        }
    }

    // A weight folded at load (cast from fp16, transposed, decompressed) is replaced by its
    // result: once planning is done, a constant that no step and no output reads is freed, so
    // the model does not hold both forms. Indices stay as they are; the freed ones are empty.
    void releaseUnreadConstants() {
        std::vector<bool> read(plan_->constants.size(), false);
        markReadConstants(plan_->steps, read);
        for (const auto& output : plan_->outputs) {
            if (output.source.kind == Source::Kind::constant) read[static_cast<std::size_t>(output.source.index)] = true;
        }
        for (std::size_t k = 0; k < read.size(); ++k) {
            if (!read[k]) plan_->constants[k] = Tensor();
        }
        // The cache holds tensors as well and would keep the unread ones in memory until the
        // planner ends.
        blobTensors_.clear();
    }

    // Counts where a state is used in the program, not how often it runs: a write inside a loop
    // counts once. The pair holds reads first and writes second.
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
        // Looks for the pattern in the given list only, but counts uses in blocks too. A state
        // that is also read or written inside a cond or loop therefore has more than one use and
        // is left out.
        std::map<std::string, std::pair<int, int>> uses;  // reads, writes (nested blocks included)
        countStateUses(steps, uses);
        for (std::size_t r = 0; r < steps.size(); ++r) {
            Step& read = steps[r];
            if (read.kind != Step::Kind::readState || uses[read.state] != std::pair{1, 1}) continue;
            const TensorType& stateType = variables_.at(read.state).second;
            const int value = read.outputSlots[0];
            // The value is passed over when the function returns it, as the caller would then see
            // the updated memory. Both sides must be fp32, so the value read has the element type
            // the state has.
            if (stateType.dtype != DType::fp32 || read.outputTypes[0].dtype != DType::fp32 || keep.count(value)) continue;
            std::size_t readers = 0, u = 0;
            for (std::size_t s = r + 1; s < steps.size(); ++s) {
                std::set<int> reads;
                collectReads(steps[s], reads);
                // Blocks count through collectReads, so a cond that reads the value is a reader
                // too. `u` ends as the index of the last reader, which is the only one if the
                // count is 1.
                if (reads.count(value)) ++readers, u = s;
            }
            if (readers != 1 || u + 1 >= steps.size()) continue;
            const Step& update = steps[u];
            // The result must have exactly the state's type, since it is to occupy the state's
            // memory.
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
                    // Holds the answer for the last operand seen, which is enough because more
                    // than one operand is refused below. In slice_update(x=v, update=v) the value
                    // would be both target and source, so that case is left out.
                    handedAsX = argument.name == "x" && source.handOver;
                }
            }
            // Only the step directly after the update is looked at, so no step can run between
            // changing the memory and the write_state that makes the change official. Steps
            // between the read and the update do no harm, as they cannot use the state: its one
            // read and one write are accounted for.
            const Step& write = steps[u + 1];
            if (operands != 1 || !handedAsX || write.kind != Step::Kind::writeState || write.state != read.state) continue;
            for (const auto& argument : write.inputs) {
                if (argument.name == "data" && argument.sources.size() == 1 && argument.sources[0].kind == Source::Kind::slot &&
                    argument.sources[0].index == update.outputSlots[0]) {
                    // The mark on the read is all that changes. The update and the write stay in
                    // the plan as ordinary steps.
                    read.lendsState = true;
                }
            }
        }
    }

    // Runs once, at the first statement. laterNames_ empties again as statements are planned, so
    // the flag and not the empty set tells that the names were gathered.
    void collectNames() {
        namesCollected_ = true;
        if (const Function* function = plan_->program.function("main")) collectNames(function->statements);
    }

    // Takes results from nested blocks too, but not the blocks' inputs, which no statement
    // produces.
    void collectNames(const std::vector<Statement>& statements) {
        for (const auto& statement : statements) {
            for (const auto& result : statement.results) laterNames_.insert(result.name);
            for (const auto& block : statement.blocks) collectNames(block.statements);
        }
    }

    fs::path bundlePath_;
    std::string modelName_;
    // Shared because it outlives the planner: the caller keeps the plan, and with it the parsed
    // program that the steps point into.
    std::shared_ptr<Plan> plan_;
    std::vector<Step>* steps_ = nullptr;  // where plan() puts steps: the function's or a block's
    ModelDescription description_;
    // The names in scope at the statement being planned, each with its source and declared type.
    // Block names are present only while their block is planned.
    std::map<std::string, std::pair<Source, TensorType>> variables_;
    std::vector<TensorType> slotTypes_;  // the declared type of each slot's value, by slot
    std::set<std::string> laterNames_;
    bool namesCollected_ = false;
    std::map<std::string, std::shared_ptr<const BlobFile>> blobs_;
    // Keyed by written path and offset. It is emptied by releaseUnreadConstants, so it serves only
    // while statements are planned.
    std::map<std::pair<std::string, std::uint64_t>, Tensor> blobTensors_;
    std::map<std::string, int> writtenSlots_;  // per state
    std::set<std::string> classifierResults_;  // the results of classify, described as a classifier's outputs
};

}  // namespace

// Runs a planner for one bundle and hands back the plan as const. `loaded` receives its
// description, opset and counts here, while its function is left alone for the caller to set.
std::shared_ptr<const Plan> planProgram(const fs::path& bundlePath, const std::string& modelName, LoadedProgram& loaded) {
    ProgramPlanner planner(bundlePath, modelName);
    std::shared_ptr<const Plan> plan = planner.plan(loaded);
    // Taken only after plan() has returned, because inputs and states are described at its start
    // and outputs near its end.
    loaded.description = std::move(planner.description());
    return plan;
}

}  // namespace ml::mil
