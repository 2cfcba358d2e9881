#pragma once
// Compiling a model package ("Name.mlpackage": a folder holding "model.json" and any data
// files) into a compiled bundle "Name.mlmodelc" in a fresh folder under the temporary
// directory. The caller moves or copies the result where it wants it and may delete the
// temporary folder.

#include <filesystem>
#include <optional>

namespace ml {

/// Returns the path of the compiled bundle. The temporary directory defaults to
/// std::filesystem::temp_directory_path(). Throws ModelError: bundleNotFound (no package),
/// compilationFailed (no or invalid "model.json", or the copy failed).
std::filesystem::path compileModel(const std::filesystem::path& packagePath,
                                   const std::optional<std::filesystem::path>& temporaryDirectory = std::nullopt);

}  // namespace ml
