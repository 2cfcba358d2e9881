#pragma once
// Loading an ML Program bundle ("model.mil", "weights/*.bin", "metadata.json") into something
// ml::Model runs: the model's description and the function that serves its predictions.
//
// Loading parses the program, maps the weight files, binds every constant, evaluates the
// operations whose inputs are all constants (the constexpr_* decompression operations, casts
// of weights, ...) once, and plans the rest: each intermediate value gets a slot that is
// released after its last use. A prediction runs the plan on its own slots, so predictions
// may run on several threads at once.

#include <filesystem>
#include <string>
#include <vector>

#include "Platform/ML/ModelConfiguration.hpp"
#include "Platform/ML/ModelDescription.hpp"
#include "Platform/ML/ProgramRegistry.hpp"

namespace ml::mil {

struct LoadedProgram {
    ModelDescription description;
    ProgramFunction function;
    std::string opset;
    /// Operations of the function run, constants included.
    std::size_t operationCount = 0;
    /// Operations left to run per prediction (after evaluating the constant ones).
    std::size_t plannedOperationCount = 0;
};

/// Loads the bundle's function "main". Throws ModelError: unsupportedModel naming every
/// operation the interpreter lacks (from metadata.json's histogram before parsing, else from the
/// program); invalidBundle for malformed text (with line and column), weight files or metadata.
LoadedProgram loadProgramBundle(const std::filesystem::path& bundlePath, const std::string& modelName,
                                const ModelConfiguration& configuration);

}  // namespace ml::mil
