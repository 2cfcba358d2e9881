#pragma once
// Planning a bundle's program: parse "model.mil", check that every operation is implemented
// (metadata.json's histogram first, then the program), bind the weights, evaluate the
// operations whose inputs are all constants once, and give every other value a slot that is
// released after its last reader.

#include <filesystem>
#include <memory>
#include <string>

#include "Platform/ML/MIL/ExecutionPlan.hpp"
#include "Platform/ML/MIL/ProgramBundle.hpp"

namespace ml::mil {

/// Plans function "main". Fills `loaded`'s description (from the program alone), opset and
/// operation counts. Throws ModelError as loadProgramBundle does.
std::shared_ptr<const Plan> planProgram(const std::filesystem::path& bundlePath, const std::string& modelName,
                                        LoadedProgram& loaded);

}  // namespace ml::mil
