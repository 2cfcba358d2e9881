/*
 * Writes small model bundles and loads them through ml::Model, so that detector code can run on
 * predictable outputs. writeBundle registers the programs and stores the plan and output names as
 * JSON parameters, which the program factories read back from their setup. The resulting functions
 * keep nothing between predictions: progress lives in the hidden and cell arrays, which the caller
 * has to feed back in.
 */
#include "PlannedVadModel.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "Platform/ML/ModelBundle.hpp"
#include "Platform/ML/ProgramRegistry.hpp"

namespace vadtest {

namespace {

// Only the output names vary. The shapes must agree with what the programs write through setArray:
// one value for the probability and 128 for either state. The audio length of 4160 is 64 context
// samples plus a chunk of 4096.
ml::ModelDescription description(const OutputNames& names) {
    using ml::FeatureDescription;
    return ml::ModelDescription::make({FeatureDescription::multiArray("audio_input", {1, 4160}),
                                       FeatureDescription::multiArray("hidden_state", {1, 128}),
                                       FeatureDescription::multiArray("cell_state", {1, 128})},
                                      {FeatureDescription::multiArray(names.probability, {1, 1}),
                                       FeatureDescription::multiArray(names.hidden, {1, 128}),
                                       FeatureDescription::multiArray(names.cell, {1, 128})});
}

// The names are read by position: probability, hidden, cell, the order in which writeBundle stores
// them. Without an "outputs" entry the defaults of OutputNames stay.
OutputNames namesFrom(const nlohmann::json& parameters) {
    OutputNames names;
    if (parameters.contains("outputs")) {
        names.probability = parameters["outputs"][0].get<std::string>();
        names.hidden = parameters["outputs"][1].get<std::string>();
        names.cell = parameters["outputs"][2].get<std::string>();
    }
    return names;
}

// The array has one row as long as the values. It is requested as float32 because the copy writes
// through a float pointer.
void setArray(ml::PredictionContext& context, const std::string& name, const std::vector<float>& values) {
    auto array = context.outputArray(name, {1, static_cast<std::int64_t>(values.size())}, ml::MultiArrayDataType::float32);
    std::copy(values.begin(), values.end(), array.data<float>());
}

}  // namespace

void registerPrograms() {
    // writeBundle calls this for every bundle, so the flag turns later calls into no-ops, also
    // when threads race to be first.
    static std::once_flag once;
    std::call_once(once, [] {
        auto& registry = ml::ProgramRegistry::shared();
        registry.registerProgramFactory("test.vad.planned", [](const ml::ProgramSetup& setup) -> ml::ProgramFunction {
            std::vector<float> plan;
            // at() throws when the plan is missing, so a bundle for this program must carry one.
            for (const auto& value : setup.parameters.at("plan")) {
                // JSON has no NaN: null stands for it.
                plan.push_back(value.is_null() ? std::numeric_limits<float>::quiet_NaN() : value.get<float>());
            }
            const auto names = namesFrom(setup.parameters);
            // Plan and names are captured by value, because the function is used after the locals
            // of this factory are gone.
            return [plan, names](ml::PredictionContext& context) {
                const auto hidden = context.inputArray("hidden_state").toFloatVector();
                auto cell = context.inputArray("cell_state").toFloatVector();
                // An all-zero hidden state therefore means chunk 0, the start of the plan.
                const auto chunk = static_cast<std::size_t>(hidden[0]);
                std::vector<float> nextHidden(128, 0.0f);
                nextHidden[0] = static_cast<float>(chunk + 1);
                // Every cell entry rises by one per prediction: starting from zeros, three chunks
                // that carry the state leave 3 everywhere.
                for (auto& value : cell) value += 1.0f;
                // The index stops at the last entry: with two entries, chunk 5 gives min(5, 1) =
                // 1. An empty plan would make size() - 1 wrap around, which is why writeBundle
                // puts in a single zero.
                setArray(context, names.probability, {plan[std::min(chunk, plan.size() - 1)]});
                setArray(context, names.hidden, nextHidden);
                setArray(context, names.cell, cell);
            };
        });
        registry.registerProgramFactory("test.vad.echo", [](const ml::ProgramSetup& setup) -> ml::ProgramFunction {
            const auto names = namesFrom(setup.parameters);
            return [names](ml::PredictionContext& context) {
                const auto audio = context.inputArray("audio_input").toFloatVector();
                setArray(context, names.probability, {audio[64]});
                setArray(context, names.hidden, std::vector<float>(audio.begin(), audio.begin() + 128));
                setArray(context, names.cell, std::vector<float>(audio.end() - 128, audio.end()));
            };
        });
    });
}

std::filesystem::path writeBundle(const std::filesystem::path& folder, const std::string& bundleName,
                                  const std::string& program, const std::vector<float>& plan, const OutputNames& names) {
    // Done before anything is written, so callers can load the bundle without registering the
    // programs themselves.
    registerPrograms();
    // The adjusted copy feeds both the description and the parameters, so the outputs the model
    // declares are the ones its program produces.
    OutputNames declared = names;
    // A left-out output is produced under a name no lookup matches.
    if (declared.probability.empty()) declared.probability = "unrelated_a";
    if (declared.hidden.empty()) declared.hidden = "unrelated_b";
    if (declared.cell.empty()) declared.cell = "unrelated_c";
    // A NaN in the plan becomes null when dump() writes the JSON, and the planned program's
    // factory turns it back.
    nlohmann::json parameters = {{"plan", plan.empty() ? std::vector<float>{0.0f} : plan},
                                 {"outputs", {declared.probability, declared.hidden, declared.cell}}};
    return ml::writeModelBundle(folder / bundleName,
                                ml::ModelBundleContents{program, description(declared), parameters.dump()});
}

// The bundle name is fixed, so two calls with the same folder write to the same path.
ml::Model plannedModel(const std::filesystem::path& folder, const std::vector<float>& plan, const OutputNames& names) {
    return ml::Model::load(writeBundle(folder, "Planned.mlmodelc", "test.vad.planned", plan, names));
}

// The plan is left at its default because the echo program does not read it.
ml::Model echoModel(const std::filesystem::path& folder) {
    return ml::Model::load(writeBundle(folder, "Echo.mlmodelc", "test.vad.echo"));
}

}  // namespace vadtest
