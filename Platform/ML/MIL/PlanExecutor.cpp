/*
 * Executes one prediction of a planned program: runPlan loads the inputs into a table of tensor
 * slots, runs the steps in order and writes the outputs to the context. Steps name values by
 * index, into either the plan's constants or the slots, and an empty slot stands for a value not
 * given or already dropped. runStep collects a step's arguments, then handles control flow, state
 * access or an ordinary operation; control flow runs nested blocks through runSteps on the same
 * slots. The plan's handOver and release marks decide how long a slot keeps its value.
 */
#include "Platform/ML/MIL/PlanExecutor.hpp"

#include <utility>

namespace ml::mil {

namespace {

// Any kind but constant is looked up in the slots, so callers must filter out absent and state
// sources first, as runStep does. The reference points into the table itself: it shows a new value
// once the slot is reassigned and an emptied one once the slot is cleared.
const Tensor& valueOf(const Plan& plan, const std::vector<Tensor>& slots, const Source& source) {
    return source.kind == Source::Kind::constant ? plan.constants[static_cast<std::size_t>(source.index)]
                                                 : slots[static_cast<std::size_t>(source.index)];
}

// Declared ahead because the calls form a cycle: runSteps, runStep, runControlFlow and back to
// runSteps for nested blocks.
void runStep(const Plan& plan, const Step& step, std::vector<Tensor>& slots, PredictionContext& context);

void runSteps(const Plan& plan, const std::vector<Step>& steps, std::vector<Tensor>& slots, PredictionContext& context) {
    for (const auto& step : steps) runStep(plan, step, slots, context);
}

bool truthOf(const Tensor& value) {
    // A tensor with no elements or several counts as false here; runControlFlow rejects both
    // before asking, so that its errors name the statement.
    if (value.count() != 1) return false;
    switch (value.kind()) {
        case StorageKind::float32: return value.floats()[0] != 0.0f;
        case StorageKind::string: return !value.string(0).empty();
        default: return value.integer(0) != 0;
    }
}

// The values a block returns after it ran; those it made and returns once are moved out.
std::vector<Tensor> blockResults(const Plan& plan, const BlockPlan& block, std::vector<Tensor>& slots) {
    std::vector<Tensor> values;
    values.reserve(block.outputs.size());
    for (const auto& source : block.outputs) {
        // A slot listed twice must not be handed over at its first listing, or the second would
        // read a tensor already moved from.
        if (source.handOver) values.push_back(std::move(slots[static_cast<std::size_t>(source.index)]));
        else values.push_back(valueOf(plan, slots, source));
    }
    return values;
}

// cond and while_loop: the blocks run on the prediction's own slots. A loop runs for as long as
// its condition holds, as the program says; each pass rebinds the body's results to the
// condition's and the body's inputs.
void runControlFlow(const Plan& plan, const Step& step, std::span<const Argument> arguments, std::vector<Tensor>& slots,
                    PredictionContext& context) {
    const Statement& statement = *step.statement;
    // The lines after each failHere call rely on it not returning: the predicate, for one, is read
    // through operands right after the null check.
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
        if (predicate.form() != ValueForm::tensor || predicate.count() != 1) failHere("needs a single predicate value, got shape " + MultiArray::shapeText(predicate.shape()));
        // Block 0 is the branch for true and block 1 the one for false; the steps of the other
        // branch do not run, so its slots are not filled.
        const BlockPlan& chosen = step.blocks[truthOf(predicate) ? 0 : 1];
        runSteps(plan, chosen.steps, slots, context);
        results = blockResults(plan, chosen, slots);
    } else {
        const BlockPlan& condition = step.blocks[0];
        const BlockPlan& body = step.blocks[1];
        // These are further handles to the initial values, which runStep's arguments keep holding
        // through the whole loop. The initial values therefore stay shared in the first pass,
        // while values the body makes later can be held by the loop alone.
        std::vector<Tensor> variables = operands ? operands->values : std::vector<Tensor>{};
        if (variables.size() != body.inputSlots.size()) failHere("is missing a loop variable");
        // The condition gets copies of the handles; the body takes the variables themselves, so
        // a value only the loop holds (a list it grows) reaches the body unshared.
        auto bind = [&](const BlockPlan& block, bool handOver) {
            for (std::size_t k = 0; k < variables.size(); ++k) {
                const TensorType& declared = block.inputTypes[k];
                // Checked on every pass, not just the first, since the body may return a value
                // whose type or shape differs from the one it was given.
                if (!declared.admits(variables[k])) {
                    failHere("loop variable " + std::to_string(k) + " is " + variables[k].type().text() +
                             ", which the block's input " + declared.text() + " does not take");
                }
                Tensor& slot = slots[static_cast<std::size_t>(block.inputSlots[k])];
                if (handOver) slot = std::move(variables[k]);
                else slot = variables[k];
            }
        };
        // With one variable starting at 0, a condition i < 2 and a body that adds 1, the condition
        // sees 0, 1 and 2, the body runs twice, and the result is 2. If the condition is false at
        // once, the initial values become the results unchanged.
        while (true) {
            bind(condition, false);
            runSteps(plan, condition.steps, slots, context);
            const Tensor& verdict = valueOf(plan, slots, condition.outputs[0]);
            if (!verdict || verdict.form() != ValueForm::tensor || verdict.count() != 1) {
                failHere("has a condition that gives no single value");
            }
            // The answer is taken before the slots are cleared, because verdict may refer to one
            // of those very slots when the condition returns its input directly.
            const bool going = truthOf(verdict);
            // Drops the condition's handles; left in place, they would keep the variables shared
            // when the body receives them.
            for (int slot : condition.inputSlots) slots[static_cast<std::size_t>(slot)] = Tensor();
            if (!going) break;
            bind(body, true);
            runSteps(plan, body.steps, slots, context);
            variables = blockResults(plan, body, slots);
        }
        results = std::move(variables);
    }
    for (std::size_t k = 0; k < step.outputSlots.size(); ++k) {
        if (!results[k]) failHere("computed no value for result " + std::to_string(k));
        // The value may be an outer variable's: finishResult must not round it in place.
        const Argument alias{"", {results[k]}, false};
        slots[static_cast<std::size_t>(step.outputSlots[k])] = finishResult(
            results[k], step.outputTypes[k], std::span<const Argument>(&alias, 1), {}, plan.modelName, statement, k);
    }
    for (int slot : step.release) slots[static_cast<std::size_t>(slot)] = Tensor();
}

void runStep(const Plan& plan, const Step& step, std::vector<Tensor>& slots, PredictionContext& context) {
    const Statement& statement = *step.statement;
    std::vector<Argument> arguments;
    arguments.reserve(step.inputs.size());
    for (const auto& planned : step.inputs) {
        Argument argument{planned.name, {}, planned.isTuple};
        for (const auto& source : planned.sources) {
            // Such a source has no tensor to fetch: an absent one was not given, and a state is
            // reached through step.state further down.
            if (source.kind == Source::Kind::absent || source.kind == Source::Kind::state) continue;
            const Tensor& value = valueOf(plan, slots, source);
            // Skipped values leave no gap: a tuple of three sources whose second is empty arrives
            // with two values, the third having moved up.
            if (!value) continue;  // an optional model input left out
            if (source.handOver) argument.values.push_back(std::move(slots[static_cast<std::size_t>(source.index)]));
            else argument.values.push_back(value);
        }
        // An ordinary argument without values is dropped, so the operation sees it as not given; a
        // tuple is passed even when empty, because an empty list is a valid value.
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
        // The slot is empty until a write in this prediction fills it, and again after a write the
        // buffer could not hold exactly; the read then goes to the buffer below.
        if (written && storageKind(step.outputTypes[0].dtype) == StorageKind::float32) {
            slots[static_cast<std::size_t>(step.outputSlots[0])] = written.retyped(step.outputTypes[0].dtype);
            for (int slot : step.release) slots[static_cast<std::size_t>(slot)] = Tensor();
            return;
        }
        MultiArray buffer = context.stateArray(step.state);
        // Lending lets the tensor use the state's own memory, so the elements must already be
        // float32, lie without gaps and have the declared shape. Otherwise fromMultiArray builds
        // the tensor from the buffer.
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
        // The shapes must be equal; a write is not broadcast or reshaped to fit the state.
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
        // Storing an empty tensor also wipes what an earlier write left here, so the next read
        // takes the rounded buffer: 0.1 written to a float16 state reads back as about 0.09998,
        // not 0.1.
        slots[static_cast<std::size_t>(step.writtenSlot)] = exact ? *data : Tensor();
        for (std::size_t k = 0; k < step.outputSlots.size(); ++k) {
            slots[static_cast<std::size_t>(step.outputSlots[k])] = *data;
        }
        for (int slot : step.release) slots[static_cast<std::size_t>(slot)] = Tensor();
        return;
    }

    const std::string& first = statement.results.empty() ? statement.operation : statement.results[0].name;
    OperationContext operation(statement.operation, first, arguments, step.attributes, step.outputTypes, plan.opset);
    // Whatever code a ModelError carried, the failure is reported as programFailed for this
    // statement, with the original text kept in the message.
    try {
        step.definition->run(operation);
    } catch (const ModelError& error) {
        failStatement(ModelError::Code::programFailed, plan.modelName, statement, std::string("failed: ") + error.what());
    } catch (const std::exception& error) {
        failStatement(ModelError::Code::programFailed, plan.modelName, statement, std::string("failed: ") + error.what());
    }
    for (std::size_t k = 0; k < step.outputSlots.size(); ++k) {
        // The arguments go along so that finishResult can recognize a result that still shares an
        // input's value, as with the alias in runControlFlow.
        slots[static_cast<std::size_t>(step.outputSlots[k])] =
            finishResult(std::move(operation.outputs()[k]), step.outputTypes[k], arguments, step.attributes,
                         plan.modelName, statement, k);
    }
    // Released last, once the results are stored. A step in a loop body runs again on the same
    // slots, so neither release nor handOver may name a value that a later pass still needs from
    // outside the loop.
    for (int slot : step.release) slots[static_cast<std::size_t>(slot)] = Tensor();
}

// A classifier's label or probabilities as the feature its users read.
FeatureValue featureOf(const Tensor& value) {
    if (value.isDictionary()) {
        const Tensor& keys = value.dictionaryKeys();
        const Tensor& values = value.dictionaryValues();
        if (keys.kind() == StorageKind::string) {
            StringKeyedDictionary entries;
            // Keys and values are paired by position; if a key occurs twice, the later value
            // replaces the earlier.
            for (std::int64_t i = 0; i < keys.count(); ++i) entries[keys.string(i)] = values.number(i);
            return FeatureValue::makeDictionary(std::move(entries));
        }
        Int64KeyedDictionary entries;
        for (std::int64_t i = 0; i < keys.count(); ++i) entries[keys.integer(i)] = values.number(i);
        return FeatureValue::makeDictionary(std::move(entries));
    }
    if (value.kind() == StorageKind::string) return FeatureValue::makeString(value.string(0));
    return FeatureValue::makeInt64(value.integer(0));
}

}  // namespace

void runPlan(const Plan& plan, PredictionContext& context) {
    // The table is new for each call, so no slot value, including one kept from a state write,
    // carries over to the next prediction.
    std::vector<Tensor> slots(static_cast<std::size_t>(plan.slotCount));
    for (const auto& input : plan.inputs) {
        if (!context.hasInput(input.name)) continue;  // optional and absent
        FeatureValue value = context.input(input.name);
        const MultiArray* array = value.multiArrayPointer();
        // A feature without an array is treated like an absent input: its slot stays empty and
        // runStep leaves it out of the arguments.
        if (!array || !*array) continue;
        slots[static_cast<std::size_t>(input.slot)] = Tensor::fromMultiArray(*array, input.type.dtype);
    }
    runSteps(plan, plan.steps, slots, context);
    for (const auto& output : plan.outputs) {
        const Tensor& value = valueOf(plan, slots, output.source);
        // This also catches an output that refers straight to an optional input the caller left
        // out.
        if (!value) {
            throw ModelError(ModelError::Code::missingOutput,
                             "Model " + quoted(plan.modelName) + ": output " + quoted(output.name) + " was not computed",
                             plan.modelName, output.name);
        }
        if (output.feature != FeatureType::multiArray) {
            context.setOutput(output.name, featureOf(value));
            continue;
        }
        const auto dataType = arrayTypeFor(output.type.dtype);
        // The array is requested with the shape the value really has, not the declared one, so
        // outputs whose size depends on the input fit.
        MultiArray target = context.outputArray(output.name, value.shape(), dataType);
        value.writeInto(target);
    }
}

}  // namespace ml::mil
