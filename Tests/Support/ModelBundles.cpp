/*
 * Writes model bundle folders for tests and ties a program's registration to the lifetime of an
 * object. Both writeModelBundle overloads end in the model runtime's own writer, and the two
 * ScopedProgram constructors differ only in whether they register a function or a factory.
 */
#include "Tests/Support/ModelBundles.hpp"

namespace testsupport {

std::filesystem::path writeModelBundle(const std::filesystem::path& folder, const std::string& bundleName,
                                       const ml::ModelBundleContents& contents) {
    return ml::writeModelBundle(folder / bundleName, contents);
}

std::filesystem::path writeModelBundle(const std::filesystem::path& folder, const std::string& bundleName,
                                       std::string program, std::optional<ml::ModelDescription> description,
                                       std::string parametersJson) {
    // Packs the parts into a ModelBundleContents, so the call resolves to the overload above and
    // the folder join stays in one place.
    return writeModelBundle(folder, bundleName,
                            ml::ModelBundleContents{std::move(program), std::move(description), std::move(parametersJson)});
}

ScopedProgram::ScopedProgram(std::string name, ml::ProgramFunction function,
                             std::optional<ml::ModelDescription> interface)
    : name_(std::move(name)) {
    // Passes the member, because the parameter `name` has already been moved from.
    ml::ProgramRegistry::shared().registerProgram(name_, std::move(function), std::move(interface));
}

ScopedProgram::ScopedProgram(std::string name, ml::ProgramFactory factory,
                             std::optional<ml::ModelDescription> interface)
    : name_(std::move(name)) {
    ml::ProgramRegistry::shared().registerProgramFactory(name_, std::move(factory), std::move(interface));
}

// The name is enough to undo either constructor's registration.
ScopedProgram::~ScopedProgram() { ml::ProgramRegistry::shared().unregisterProgram(name_); }

}  // namespace testsupport
