#pragma once
// Writing model bundles and packages: what a model converter would produce. Tests use it
// (through Tests/Support/ModelBundles.hpp) to make synthetic models on disk.
//
// model.json:
//   { "program": "test.joint",                 name registered in ProgramRegistry
//     "parameters": { ... },                    any JSON object, handed to the program factory
//     "description": {                          optional: else the program's registered interface
//       "inputs":  [ { "name": "encoder_step", "type": "multiArray", "dataType": "float32",
//                      "shape": [1, 1024, 1], "optional": false,
//                      "shapeConstraint": { "type": "enumerated", "shapes": [[1, 1024, 1]] } },
//                    { "name": "audio", "shape": [1, 1],
//                      "shapeConstraint": { "type": "range", "ranges": [[1, 1], [1, 240000]] } },
//                    { "name": "count", "type": "int64" } ],     types: multiArray int64 double string
//       "outputs": [ ... ],
//       "states":  [ { "name": "kv", "dataType": "float16", "shape": [28, 1, 512, 128] } ],
//       "metadata": { "key": "text" } } }

#include <filesystem>
#include <optional>
#include <string>

#include "Platform/ML/ModelDescription.hpp"

namespace ml {

struct ModelBundleContents {
    /// Name of a program in ProgramRegistry.
    std::string program;
    /// The model's interface; absent means the program's registered interface.
    std::optional<ModelDescription> description;
    /// JSON object text handed to the program factory as its parameters.
    std::string parametersJson = "{}";
};

/// Creates the folder (and its parents) with "coremldata.bin" and "model.json"; replaces
/// those two files when the folder exists. Returns bundlePath. Throws ModelError
/// (invalidBundle) when the parameters are not a JSON object, std::filesystem errors when
/// writing fails.
std::filesystem::path writeModelBundle(const std::filesystem::path& bundlePath, const ModelBundleContents& contents);

/// Creates a model package (a folder with "model.json" only) for compileModel.
std::filesystem::path writeModelPackage(const std::filesystem::path& packagePath, const ModelBundleContents& contents);

/// The text of "model.json" for these contents.
std::string modelJsonText(const ModelBundleContents& contents);

}  // namespace ml
