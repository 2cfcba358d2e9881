/*
 * Builds the text of "model.json" and puts it on disk, either as a loadable bundle or as a
 * package. Both writers get their text from modelJsonText and pass it to writeFile, which turns a
 * failed write into a filesystem error.
 */
#include "Platform/ML/ModelBundle.hpp"

#include <cerrno>
#include <fstream>

#include <nlohmann/json.hpp>

#include "Platform/ML/ModelDescriptionJson.hpp"
#include "Platform/ML/ModelError.hpp"

namespace ml {

namespace fs = std::filesystem;

std::string modelJsonText(const ModelBundleContents& contents) {
    auto parsed = parseBundleJson(contents.parametersJson);
    // Text that does not parse becomes a null value, so one test below refuses both broken JSON
    // and valid JSON of another kind, such as a list.
    nlohmann::json parameters = parsed ? std::move(*parsed) : nlohmann::json();
    if (!parameters.is_object()) {
        throw ModelError(ModelError::Code::invalidBundle,
                         "Parameters of program \"" + contents.program + "\" are not a JSON object: " +
                             contents.parametersJson);
    }
    nlohmann::json json = {{"program", contents.program}, {"parameters", parameters}};
    if (contents.description) json["description"] = descriptionToJson(*contents.description);
    return json.dump(2) + "\n";
}

namespace {
void writeFile(const fs::path& path, const std::string& text) {
    errno = 0;  // the stream keeps no reason of its own: the system's (a full disk, say) is in errno
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    // Closing flushes the buffer first, so a write that fails only at the flush is caught here
    // too.
    if (!out) {
        throw fs::filesystem_error("cannot write file", path, std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
    }
}
}  // namespace

fs::path writeModelBundle(const fs::path& bundlePath, const ModelBundleContents& contents) {
    // Built before the folder is created: refused parameters throw with the disk untouched.
    auto json = modelJsonText(contents);
    fs::create_directories(bundlePath);
    writeFile(bundlePath / "coremldata.bin", "sonvale-ml compiled model\n");
    writeFile(bundlePath / "model.json", json);
    return bundlePath;
}

fs::path writeModelPackage(const fs::path& packagePath, const ModelBundleContents& contents) {
    auto json = modelJsonText(contents);
    fs::create_directories(packagePath);
    writeFile(packagePath / "model.json", json);
    return packagePath;
}

}  // namespace ml
