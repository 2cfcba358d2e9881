/*
 * Loads a model bundle from disk and runs predictions on it. Loading picks the program, either the
 * bundle's model.mil or a factory that model.json names in the registry, and stores it beside the
 * model's description in a shared Impl, whose slot tables are then built from that description. A
 * prediction checks the state, resolves the caller's features into slots, checks them against the
 * slot rules, runs the program on a PredictionContext, then checks the outputs and copies them
 * into the caller's backings. Slot numbers tie these steps together: names, rules, resolved values
 * and described outputs are all indexed in the description's order.
 */
#include "Platform/ML/Model.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Platform/ML/MIL/ProgramBundle.hpp"
#include "Platform/ML/ModelDescriptionJson.hpp"
#include "Platform/ML/PredictionContext.hpp"
#include "Platform/ML/ProgramRegistry.hpp"
#include "Platform/ML/StateImpl.hpp"

namespace ml {

namespace fs = std::filesystem;

namespace {

// What a prediction checks of the caller's value for one input.
struct InputRule {
    FeatureType type;
    // Only absence is excused: an optional input that is present must still pass the type and
    // array checks.
    bool optional;
    const MultiArrayConstraint* constraint;  // null: no array to check
    // The declared shape when the constraint allows exactly that shape and no other
    // (dimensions all fixed, nothing enumerated or ranged): compared in place.
    const Shape* onlyShape;
};

}  // namespace

// Holds pointers into itself: once resolveSlots() has run, inputRules and outputFeatures point
// into description. Replacing, copying or moving the description afterwards would leave them
// pointing at the wrong object, so an Impl is built in place behind a shared pointer and filled
// before the Model is handed out.
struct Model::Impl {
    fs::path bundlePath;
    std::string name;
    std::string programName;
    ModelConfiguration configuration;
    ModelDescription description;
    ProgramFunction function;
    // The description's inputs and outputs by slot (its order), resolved once at load so
    // that a prediction never looks a name up in the description again.
    std::vector<std::string> inputNames;
    // Shares its index with outputFeatures: entry i of both describes the same output, and run()
    // expects the context's outputs in this order too.
    std::vector<std::string> outputNames;
    std::vector<const FeatureDescription*> outputFeatures;
    // Per input slot, what a prediction checks of the caller's value, side by side so that
    // the check of every prediction reads one array.
    std::vector<InputRule> inputRules;

    // Call exactly once, after the description has its final value and place. The tables are
    // appended to, so a second call would duplicate every slot, and the pointers taken here refer
    // to the elements of the description itself.
    void resolveSlots() {
        for (const auto& [featureName, feature] : description.inputDescriptionsByName) {
            inputNames.push_back(featureName);
            InputRule rule{feature.type, feature.isOptional, nullptr, nullptr};
            if (feature.type == FeatureType::multiArray && feature.multiArrayConstraint) {
                const MultiArrayConstraint& constraint = *feature.multiArrayConstraint;
                rule.constraint = &constraint;
                // all_of is true for an empty range, so a constraint without a shape is excluded
                // first. A shape of [1, 80] counts as fixed; [1, -1, 80] does not, because -1 is
                // below 1.
                const bool fixed = !constraint.shape.empty() &&
                                   std::all_of(constraint.shape.begin(), constraint.shape.end(),
                                               [](std::int64_t dimension) { return dimension >= 1; });
                if (constraint.shapeConstraint.type == ShapeConstraintType::unspecified && fixed) {
                    // Merely a shortcut for checkInputs(): when it stays null, every shape goes
                    // through the constraint's allows() instead.
                    rule.onlyShape = &constraint.shape;
                }
            }
            inputRules.push_back(rule);
        }
        for (const auto& [featureName, feature] : description.outputDescriptionsByName) {
            outputNames.push_back(featureName);
            outputFeatures.push_back(&feature);
        }
    }
};

namespace {

// Trailing slashes go first, because a path that ends in one has an empty file name and so an
// empty stem. "/models/Encoder.mlmodelc/" gives "Encoder"; only the last extension is dropped, so
// "a.b.mlmodelc" gives "a.b". The size test keeps a lone "/" intact.
std::string bundleName(const fs::path& path) {
    std::string text = path.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return fs::path(text).stem().string();
}

std::string inQuotes(const std::string& text) { return "\"" + text + "\""; }

// A bundle with neither a program text nor a registered program: say what it holds. Another
// kind of network (model.espresso.net) cannot run here, so fetching it again would not help.
ModelError bundleWithoutProgram(const fs::path& bundlePath, const std::string& modelName) {
    std::vector<std::string> entries;
    std::error_code error;
    // Opening and stepping report through the error code, so a folder that cannot be listed ends
    // the loop and the message names whatever was gathered until then.
    for (fs::directory_iterator it(bundlePath, error), end; !error && it != end; it.increment(error)) {
        entries.push_back(it->path().filename().string() + (it->is_directory() ? "/" : ""));
    }
    // Directory order is unspecified; sorting gives the same message for the same bundle on every
    // run.
    std::sort(entries.begin(), entries.end());
    std::string list;
    for (const auto& entry : entries) list += (list.empty() ? "" : ", ") + entry;
    const bool otherKind = std::any_of(entries.begin(), entries.end(), [](const std::string& entry) {
        // rfind with position 0 is a prefix test, so "model.espresso.net" and any other name
        // starting with "model.espresso" match. "model/" matches only a folder, since the slash
        // was appended to folders above.
        return entry.rfind("model.espresso", 0) == 0 || entry == "model.mlmodel" || entry == "model/";
    });
    const std::string message = "Model " + inQuotes(modelName) + ": bundle holds neither model.mil nor model.json (it holds " +
                                list + ")" + (otherKind ? "; this runtime runs ML Program bundles only" : "");
    return ModelError(otherKind ? ModelError::Code::unsupportedModel : ModelError::Code::invalidBundle, message,
                      modelName);
}

}  // namespace

// Checks run from the outside in, so that the error names the first thing wrong: the path exists,
// it is a folder, it holds coremldata.bin, and then a program is found. model.mil is looked for
// first and wins when a bundle also holds model.json. Every failure detected here carries the
// model's name, taken from the path.
Model Model::load(const fs::path& bundlePath, const ModelConfiguration& configuration) {
    const std::string modelName = bundleName(bundlePath);
    std::error_code error;
    auto status = fs::status(bundlePath, error);
    // A status that cannot be determined, for instance for lack of permission, is reported like a
    // missing bundle.
    if (error || !fs::exists(status)) {
        throw ModelError(ModelError::Code::bundleNotFound, "Model bundle not found at " + bundlePath.string(),
                         modelName);
    }
    if (!fs::is_directory(status)) {
        throw ModelError(ModelError::Code::invalidBundle, "Model bundle " + bundlePath.string() + " is not a folder",
                         modelName);
    }
    if (!fs::exists(bundlePath / "coremldata.bin", error)) {
        throw ModelError(ModelError::Code::invalidBundle,
                         "Model bundle " + bundlePath.string() + " holds no coremldata.bin", modelName);
    }
    if (fs::exists(bundlePath / "model.mil", error)) {
        auto program = mil::loadProgramBundle(bundlePath, modelName, configuration);
        auto impl = std::make_shared<Impl>();
        impl->bundlePath = bundlePath;
        impl->name = modelName;
        impl->programName = "model.mil";
        impl->configuration = configuration;
        impl->description = std::move(program.description);
        impl->function = std::move(program.function);
        // Must follow the move of the description into impl: pointers taken into
        // program.description would dangle once this block ends.
        impl->resolveSlots();
        return Model(std::move(impl));
    }
    if (!fs::exists(bundlePath / "model.json", error)) throw bundleWithoutProgram(bundlePath, modelName);
    // Empty both when the file cannot be read and when it exceeds largestBundleText; the message
    // below covers the two cases.
    const auto text = readBundleText(bundlePath / "model.json");
    if (!text) {
        throw ModelError(ModelError::Code::invalidBundle,
                         "Model bundle " + bundlePath.string() + " holds no readable model.json of at most " +
                             std::to_string(largestBundleText) + " bytes",
                         modelName);
    }
    // Receives the parser's reason, which completes the sentence "model.json ..." in the error.
    std::string why;
    auto parsed = parseBundleJson(*text, &why);
    if (!parsed) {
        throw ModelError(ModelError::Code::invalidBundle, "Model " + inQuotes(modelName) + ": model.json " + why,
                         modelName);
    }
    auto& json = *parsed;
    if (!json.is_object()) {
        throw ModelError(ModelError::Code::invalidBundle,
                         "Model " + inQuotes(modelName) + ": model.json is not a JSON object", modelName);
    }
    // contains() has to come first: operator[] on a mutable JSON object inserts a null under a key
    // that is not there.
    if (!json.contains("program") || !json["program"].is_string()) {
        throw ModelError(ModelError::Code::invalidBundle,
                         "Model " + inQuotes(modelName) + ": model.json names no program", modelName);
    }

    auto impl = std::make_shared<Impl>();
    impl->bundlePath = bundlePath;
    impl->name = modelName;
    impl->programName = json["program"].get<std::string>();
    impl->configuration = configuration;

    auto entry = ProgramRegistry::shared().entry(impl->programName);
    if (!entry) {
        throw ModelError(ModelError::Code::unknownProgram,
                         "Model " + inQuotes(modelName) + ": program " + inQuotes(impl->programName) +
                             " is not registered",
                         modelName);
    }
    // The bundle's own description takes precedence over the interface registered with the
    // program. With neither, the description stays empty: there are no slots, so no input is
    // checked and no output is required.
    if (json.contains("description")) {
        impl->description = descriptionFromJson(json["description"], modelName);
    } else if (entry->interface) {
        impl->description = *entry->interface;
    }
    nlohmann::json parameters = json.contains("parameters") ? json["parameters"] : nlohmann::json::object();
    try {
        // The factory is given the description, so the description has to be settled before this
        // point.
        ProgramSetup setup{impl->name, impl->bundlePath, parameters, impl->description, impl->configuration};
        impl->function = entry->factory(setup);
    } catch (const ModelError&) {
        throw;
    } catch (const std::exception& failure) {
        throw ModelError(ModelError::Code::invalidBundle,
                         "Model " + inQuotes(modelName) + ": program " + inQuotes(impl->programName) +
                             " could not be set up: " + failure.what(),
                         modelName);
    }
    // Catches a factory that returned without a callable at load time, rather than at the first
    // prediction.
    if (!impl->function) {
        throw ModelError(ModelError::Code::invalidBundle,
                         "Model " + inQuotes(modelName) + ": program " + inQuotes(impl->programName) +
                             " gave no function to run",
                         modelName);
    }
    impl->resolveSlots();
    return Model(std::move(impl));
}

namespace {

// The caller's inputs by slot: pointers into a provider that holds its values, else copies
// kept for the one prediction. Up to 16 inputs live on the stack.
class ResolvedInputs {
public:
    // Leaves one pointer per name in slots_, null where the provider has no such feature. When the
    // provider holds its values, the pointers lead straight into it, so the provider must outlive
    // this object and stay unchanged; otherwise they lead into copies_.
    ResolvedInputs(const std::vector<std::string>& names, const FeatureProvider& inputs) {
        const std::size_t count = names.size();
        // Sized before the span is taken, since a later resize could move the elements. 16 names
        // use the inline array, 17 use the heap.
        if (count > inlineSlots) heap_.resize(count);
        slots_ = count > inlineSlots ? std::span<const FeatureValue*>(heap_) : std::span(inline_.data(), count);
        if (inputs.holdsValues()) {
            // The names are in name order, as a dictionary keeps its features.
            for (std::size_t slot = 0; slot < count; ++slot) slots_[slot] = inputs.findNear(names[slot], slot);
            return;
        }
        copies_.reserve(count);  // no reallocation: the slots point into it
        for (std::size_t slot = 0; slot < count; ++slot) {
            if (auto value = inputs.featureValue(names[slot])) {
                copies_.push_back(std::move(*value));
                slots_[slot] = &copies_.back();
            } else {
                // The null must be written out: the inline array starts with indeterminate
                // pointers.
                slots_[slot] = nullptr;
            }
        }
    }
    // slots_ may point into this object's own inline_ and its elements into copies_, so a copy
    // would refer to the original's storage.
    ResolvedInputs(const ResolvedInputs&) = delete;
    ResolvedInputs& operator=(const ResolvedInputs&) = delete;

    // Valid only while this object lives.
    std::span<const FeatureValue* const> slots() const { return slots_; }

private:
    static constexpr std::size_t inlineSlots = 16;
    // Left unfilled: the constructor writes every slot it hands out (zeroing all sixteen
    // cost a prediction of a small model more than resolving its inputs).
    std::array<const FeatureValue*, inlineSlots> inline_;
    std::vector<const FeatureValue*> heap_;
    std::vector<FeatureValue> copies_;
    std::span<const FeatureValue*> slots_;
};

bool sameShape(const Shape& a, const Shape& b) {
    // Equal ranks first, so that one index is in range for both shapes below. Two empty shapes are
    // equal.
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (a[k] != b[k]) return false;
    }
    return true;
}

// Walks the slots in order and throws at the first value that fails. The three sequences must
// share the slot order; names and rules come from resolveSlots(), values from ResolvedInputs built
// on the same names.
void checkInputs(const std::string& model, const std::vector<std::string>& names,
                 const std::vector<InputRule>& rules, std::span<const FeatureValue* const> values) {
    for (std::size_t slot = 0; slot < values.size(); ++slot) {
        const InputRule& rule = rules[slot];
        const FeatureValue* value = values[slot];
        // A feature the provider lacks and one it holds without a value are treated alike, as
        // missing.
        const FeatureType type = value ? value->type() : FeatureType::invalid;
        if (type == FeatureType::invalid) {
            if (rule.optional) continue;
            throw ModelError(ModelError::Code::missingInput,
                             "Model " + inQuotes(model) + ": input " + inQuotes(names[slot]) + " is missing", model,
                             names[slot]);
        }
        if (type != rule.type) {
            throw ModelError(ModelError::Code::inputTypeMismatch,
                             "Model " + inQuotes(model) + ": input " + inQuotes(names[slot]) + " is of type " +
                                 ml::name(type) + "; expected " + ml::name(rule.type),
                             model, names[slot]);
        }
        // Null for inputs that are not arrays and for arrays declared without a constraint; for
        // these the type check was enough.
        if (!rule.constraint) continue;
        const std::string& name = names[slot];
        // The dereference relies on two earlier facts: resolveSlots() sets a constraint only for
        // multi-array inputs, and the value's type has just been found equal to the declared one.
        const MultiArray& array = *value->multiArrayPointer();
        if (!array) {
            throw ModelError(ModelError::Code::inputTypeMismatch,
                             "Model " + inQuotes(model) + ": input " + inQuotes(name) + " is a null multi-array", model,
                             name);
        }
        const auto& constraint = *rule.constraint;
        // Nothing is converted for the caller: a float32 array offered to an input declared
        // float16 is refused.
        if (array.dataType() != constraint.dataType) {
            throw ModelError(ModelError::Code::inputTypeMismatch,
                             "Model " + inQuotes(model) + ": input " + inQuotes(name) + " has element type " +
                                 ml::name(array.dataType()) + "; expected " + ml::name(constraint.dataType),
                             model, name);
        }
        // The declared shape itself needs no call; any other is judged by the constraint.
        if (rule.onlyShape && sameShape(array.shape(), *rule.onlyShape)) continue;
        if (!constraint.allows(array.shape())) {
            throw ModelError(ModelError::Code::inputShapeMismatch,
                             "Model " + inQuotes(model) + ": input " + inQuotes(name) + " has shape " +
                                 MultiArray::shapeText(array.shape()) + "; expected " +
                                 constraint.allowedShapesText(),
                             model, name);
        }
    }
}

}  // namespace

DictionaryFeatureProvider Model::prediction(const FeatureProvider& inputs, const PredictionOptions& options) const {
    return run(inputs, nullptr, options);
}

DictionaryFeatureProvider Model::prediction(const FeatureProvider& inputs, const State& state,
                                            const PredictionOptions& options) const {
    return run(inputs, &state, options);
}

// Both public forms end here; a null state means the caller gave none. The state and input checks
// come before the program runs, so a refused call has not started it.
DictionaryFeatureProvider Model::run(const FeatureProvider& inputs, const State* state,
                                     const PredictionOptions& options) const {
    const Impl& model = *impl_;
    const bool stateful = !model.description.stateDescriptionsByName.empty();
    if (state) {
        const auto* inside = StateAccess::impl(*state);
        if (!stateful) {
            throw ModelError(ModelError::Code::invalidState,
                             "Model " + inQuotes(model.name) + " declares no state; predict without one", model.name);
        }
        // Ownership is compared by the address of the Impl, not by name or path: a state made by a
        // second load of the same bundle is refused.
        if (!inside || inside->owner != impl_.get()) {
            throw ModelError(ModelError::Code::invalidState,
                             "Model " + inQuotes(model.name) + ": the state was not made by this model", model.name);
        }
    } else if (stateful) {
        throw ModelError(ModelError::Code::invalidState,
                         "Model " + inQuotes(model.name) + " is stateful; predict with a state from makeState()",
                         model.name);
    }

    // Has to stay in scope until the program returns, because the context is given its slots.
    const ResolvedInputs resolved(model.inputNames, inputs);
    checkInputs(model.name, model.inputNames, model.inputRules, resolved.slots());

    PredictionContext context(model.name, model.description, model.configuration, inputs, model.inputNames,
                              resolved.slots(), model.outputNames, options, state);
    try {
        // Everything the program reads and produces goes through the context. Its exceptions are
        // treated as in load(): a ModelError keeps its code, any other standard exception becomes
        // programFailed.
        model.function(context);
    } catch (const ModelError&) {
        throw;
    } catch (const std::exception& failure) {
        throw ModelError(ModelError::Code::programFailed,
                         "Model " + inQuotes(model.name) + ": program " + inQuotes(model.programName) +
                             " failed: " + failure.what(),
                         model.name);
    }

    // The described outputs stand first, one per slot in the description's order.
    auto& outputs = context.outputs();
    // Searches by name over all entries, including outputs the description does not name. An entry
    // that is present but undefined counts as not produced.
    auto findOutput = [&](std::string_view name) -> FeatureValue* {
        for (auto& entry : outputs) {
            if (entry.first == name) return entry.second.isUndefined() ? nullptr : &entry.second;
        }
        return nullptr;
    };
    // Checks only the described slots: each must hold a value of its declared type, or be optional
    // and undefined. Additional outputs that the program added after them are not checked against
    // anything.
    for (std::size_t slot = 0; slot < model.outputNames.size(); ++slot) {
        const std::string& name = model.outputNames[slot];
        const FeatureDescription& feature = *model.outputFeatures[slot];
        FeatureValue* value = &outputs[slot].second;
        if (value->isUndefined()) {
            if (feature.isOptional) continue;
            throw ModelError(ModelError::Code::missingOutput,
                             "Model " + inQuotes(model.name) + ": program " + inQuotes(model.programName) +
                                 " produced no output " + inQuotes(name),
                             model.name, name);
        }
        if (value->type() != feature.type) {
            throw ModelError(ModelError::Code::programFailed,
                             "Model " + inQuotes(model.name) + ": output " + inQuotes(name) + " is of type " +
                                 ml::name(value->type()) + "; declared " + ml::name(feature.type),
                             model.name, name);
        }
    }

    // Outputs land in the caller's arrays only now, after the program has read all inputs:
    // a backing that is also an input (h_in / h_out) is never overwritten while in use.
    for (const auto& [name, backing] : options.outputBackings) {
        // An optional output that the program left out is not found here either, so asking for a
        // backing for it is an error and not silently ignored.
        FeatureValue* value = findOutput(name);
        if (!value) {
            throw ModelError(ModelError::Code::outputBackingMismatch,
                             "Model " + inQuotes(model.name) + ": output backing " + inQuotes(name) +
                                 " names no output of the model",
                             model.name, name);
        }
        const MultiArray* output = value->multiArrayPointer();
        // The output is tested for being an array before it is dereferenced; the message then
        // tells a null backing from an output that has no array.
        if (!output || !*output || !backing) {
            throw ModelError(ModelError::Code::outputBackingMismatch,
                             "Model " + inQuotes(model.name) + ": output " + inQuotes(name) +
                                 " cannot be written into its backing: " +
                                 (!backing ? "the backing is a null array" : "the output is no multi-array"),
                             model.name, name);
        }
        // The output already is the caller's array, so there is nothing to copy.
        if (output->isSameObject(backing)) continue;
        // Shapes must match exactly, dimension by dimension: [1, 80] does not go into a backing of
        // [80], although both hold 80 elements.
        if (output->shape() != backing.shape()) {
            throw ModelError(ModelError::Code::outputBackingMismatch,
                             "Model " + inQuotes(model.name) + ": output " + inQuotes(name) + " has shape " +
                                 MultiArray::shapeText(output->shape()) + "; its backing has shape " +
                                 MultiArray::shapeText(backing.shape()),
                             model.name, name);
        }
        // After the copy the result's entry is replaced by the backing, so the returned provider
        // hands out the caller's own array instead of the program's.
        backing.copyValues(*output);
        *value = backing;
    }
    // An optional output the program left out is no feature of the result.
    const bool onlyDescribed = outputs.size() == model.outputNames.size();
    // The size comparison above must precede this erasure. With three declared outputs, one of
    // them optional and left out, three entries equal three names; counted after erasing, two
    // would not, and the sorted path would be missed. Erasing keeps the remaining entries in
    // order.
    std::erase_if(outputs, [](const auto& entry) { return entry.second.isUndefined(); });
    // Described outputs are in name order already; only outputs the description does not
    // name need sorting in.
    if (onlyDescribed) return DictionaryFeatureProvider::fromSortedEntries(std::move(outputs));
    return DictionaryFeatureProvider(std::move(outputs));
}

// Runs the elements one after another, so result i belongs to batch element i. The first failure
// throws and no results are returned. It uses the form without a state, so a stateful model fails
// on the first element; an empty batch gives an empty result.
ArrayBatchProvider Model::predictions(const BatchProvider& batch, const PredictionOptions& options) const {
    ArrayBatchProvider results;
    for (std::size_t index = 0; index < batch.count(); ++index) {
        results.append(std::make_shared<DictionaryFeatureProvider>(prediction(batch.features(index), options)));
    }
    return results;
}

// Each call creates new buffers, one per declared state in the description's order, so separate
// conversations with one model can each keep their own state.
State Model::makeState() const {
    const Impl& model = *impl_;
    if (model.description.stateDescriptionsByName.empty()) {
        throw ModelError(ModelError::Code::invalidState, "Model " + inQuotes(model.name) + " declares no state",
                         model.name);
    }
    auto inside = std::make_shared<State::Impl>();
    // The identity that run() compares against its own Impl before accepting the state.
    inside->owner = impl_.get();
    for (const auto& [name, feature] : model.description.stateDescriptionsByName) {
        // The constraint supplies the buffer's shape and element type, so a state declared without
        // one cannot be allocated.
        if (!feature.multiArrayConstraint) {
            throw ModelError(ModelError::Code::invalidState,
                             "Model " + inQuotes(model.name) + ": state " + inQuotes(name) + " has no shape",
                             model.name, name);
        }
        const auto& constraint = *feature.multiArrayConstraint;
        inside->buffers.emplace_back(name, MultiArray(constraint.shape, constraint.dataType));
    }
    return State(std::move(inside));
}

// The references returned by these accessors point into the shared Impl and are valid only as long
// as it lives.
const ModelDescription& Model::modelDescription() const { return impl_->description; }
const ModelConfiguration& Model::configuration() const { return impl_->configuration; }
const std::string& Model::name() const { return impl_->name; }
const fs::path& Model::bundlePath() const { return impl_->bundlePath; }
const std::string& Model::programName() const { return impl_->programName; }
// The same test by which run() demands a state and makeState() agrees to create one.
bool Model::isStateful() const { return !impl_->description.stateDescriptionsByName.empty(); }

}  // namespace ml
