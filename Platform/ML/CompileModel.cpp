/*
 * Turns a model package folder into a compiled bundle by checking its model.json, copying the
 * whole folder and adding a marker file. The checks all come before anything is written, so a
 * refused package leaves nothing on disk. Once the fresh temporary folder exists, a failed copy or
 * marker write removes it before throwing. On success the folder stays, and the caller owns it.
 */
#include "Platform/ML/CompileModel.hpp"

#include <cstdlib>
#include <fstream>

#include "Platform/ML/ModelDescriptionJson.hpp"
#include "Platform/ML/ModelError.hpp"

namespace ml {

namespace fs = std::filesystem;

fs::path compileModel(const fs::path& packagePath, const std::optional<fs::path>& temporaryDirectory) {
    // Trailing slashes are dropped because a path that ends in one has an empty stem:
    // "/a/Voice.mlpackage/" must give "Voice".
    std::string text = packagePath.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const std::string modelName = fs::path(text).stem().string();
    std::error_code error;
    if (!fs::exists(packagePath, error)) {
        throw ModelError(ModelError::Code::bundleNotFound, "Model package not found at " + packagePath.string(),
                         modelName);
    }
    // Builds the error without throwing it, so that each throw stays visible where the check is
    // made.
    auto fail = [&](const std::string& why) {
        return ModelError(ModelError::Code::compilationFailed,
                          "Cannot compile model package " + packagePath.string() + ": " + why, modelName);
    };
    if (!fs::is_directory(packagePath, error)) throw fail("it is not a folder");
    // The same reader as a compiled bundle's load: a package is refused for what its bundle
    // would be refused for, size and nesting included.
    const auto contents = readBundleText(packagePath / "model.json");
    if (!contents) throw fail("it holds no readable model.json of at most " + std::to_string(largestBundleText) + " bytes");
    std::string why;
    auto parsed = parseBundleJson(*contents, &why);
    if (!parsed) throw fail("model.json " + why);
    auto& json = *parsed;
    if (!json.is_object()) throw fail("model.json is not a JSON object");
    if (!json.contains("program") || !json["program"].is_string()) throw fail("model.json names no program");
    if (json.contains("description")) {
        try {
            // Called only for its checks; the result is dropped, and its error is rethrown as
            // compilationFailed with the package path added.
            descriptionFromJson(json["description"], modelName);
        } catch (const ModelError& invalid) {
            throw fail(invalid.what());
        }
    }

    fs::path base = temporaryDirectory ? *temporaryDirectory : fs::temp_directory_path();
    // The error is not tested here: if the folder is missing, mkdtemp fails next and reports it.
    fs::create_directories(base, error);
    std::string pattern = (base / "mlcompile-XXXXXX").string();
    // mkdtemp replaces the X's in place, so from here on pattern holds the real folder name.
    if (!mkdtemp(pattern.data())) throw fail("no temporary folder could be made in " + base.string());
    fs::path compiled = fs::path(pattern) / (modelName + ".mlmodelc");
    fs::copy(packagePath, compiled, fs::copy_options::recursive, error);
    if (error) {
        fs::remove_all(pattern, error);
        throw fail("copying failed");
    }
    std::ofstream marker(compiled / "coremldata.bin", std::ios::binary | std::ios::trunc);
    marker << "sonvale-ml compiled model\n";
    // Closing flushes the buffered bytes, so a failed write shows in the stream's state before it
    // is tested.
    marker.close();
    if (!marker) {
        fs::remove_all(pattern, error);
        throw fail("writing coremldata.bin failed");
    }
    return compiled;
}

}  // namespace ml
