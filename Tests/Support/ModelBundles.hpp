#pragma once
// Synthetic models for tests: register a small C++ program, write a real bundle folder that
// names it, load it through the model runtime.
//
//   testsupport::ScratchFolder scratch;
//   testsupport::ScopedProgram echo("test.echo", [](ml::PredictionContext& context) {
//       context.setOutput("y", context.inputArray("x"));
//   });
//   auto bundle = testsupport::writeModelBundle(scratch.path(), "Echo.mlmodelc", "test.echo",
//       ml::ModelDescription::make({ml::FeatureDescription::multiArray("x", {1, 4})},
//                                  {ml::FeatureDescription::multiArray("y", {1, 4})}));
//   auto model = ml::Model::load(bundle);

#include <filesystem>
#include <optional>
#include <string>

#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelBundle.hpp"
#include "Platform/ML/ProgramRegistry.hpp"

namespace testsupport {

/// Writes folder / bundleName (a ".mlmodelc" folder with "coremldata.bin" and "model.json").
std::filesystem::path writeModelBundle(const std::filesystem::path& folder, const std::string& bundleName,
                                       const ml::ModelBundleContents& contents);
/// The same with the parts spelled out; parametersJson is a JSON object's text.
std::filesystem::path writeModelBundle(const std::filesystem::path& folder, const std::string& bundleName,
                                       std::string program, std::optional<ml::ModelDescription> description,
                                       std::string parametersJson = "{}");

/// Registers a program in the shared registry for the lifetime of the object.
class ScopedProgram {
public:
    ScopedProgram(std::string name, ml::ProgramFunction function,
                  std::optional<ml::ModelDescription> interface = std::nullopt);
    ScopedProgram(std::string name, ml::ProgramFactory factory,
                  std::optional<ml::ModelDescription> interface = std::nullopt);
    ~ScopedProgram();
    ScopedProgram(const ScopedProgram&) = delete;
    ScopedProgram& operator=(const ScopedProgram&) = delete;

    const std::string& name() const { return name_; }

private:
    std::string name_;
};

}  // namespace testsupport
