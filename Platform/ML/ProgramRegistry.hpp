#pragma once
// Programs: what runs a model. A bundle's model.json names a program registered here and
// gives it parameters; the program is a C++ function of the inputs. Tests register small
// synthetic programs and write bundles that use them (Tests/Support/ModelBundles.hpp).
//
// A program must be safe to call from several threads at once: one model may serve
// concurrent predictions.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Platform/ML/ModelConfiguration.hpp"
#include "Platform/ML/ModelDescription.hpp"
#include "Platform/ML/PredictionContext.hpp"

namespace ml {

/// What a program factory learns when a model that uses it is loaded.
struct ProgramSetup {
    const std::string& modelName;
    const std::filesystem::path& bundlePath;
    /// The "parameters" object of model.json (an empty object when absent).
    const nlohmann::json& parameters;
    const ModelDescription& description;
    const ModelConfiguration& configuration;
};

/// Runs one prediction: reads inputs from the context and records outputs in it. Throwing
/// ModelError passes through unchanged; any other exception becomes ModelError programFailed.
using ProgramFunction = std::function<void(PredictionContext&)>;
/// Called once per Model::load; returns the function that serves that model's predictions
/// (it may keep per-model data). Throwing makes the load fail with invalidBundle.
using ProgramFactory = std::function<ProgramFunction(const ProgramSetup&)>;

class ProgramRegistry {
public:
    struct Entry {
        ProgramFactory factory;
        /// Used when a bundle's model.json declares no description of its own.
        std::optional<ModelDescription> interface;
    };

    /// The process-wide registry.
    static ProgramRegistry& shared();

    /// Registers (or replaces) a program that needs no per-model setup.
    void registerProgram(std::string name, ProgramFunction function,
                         std::optional<ModelDescription> interface = std::nullopt);
    /// Registers (or replaces) a program made per loaded model.
    void registerProgramFactory(std::string name, ProgramFactory factory,
                                std::optional<ModelDescription> interface = std::nullopt);
    /// Removes a program; models already loaded keep working. Returns whether it was there.
    bool unregisterProgram(std::string_view name);

    bool contains(std::string_view name) const;
    std::optional<Entry> entry(std::string_view name) const;
    /// Registered names, sorted.
    std::vector<std::string> programNames() const;

private:
    mutable std::shared_mutex mutex_;  // guards entries_: tests register while models load
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace ml
