// A model package as the engine compiles it before loading (a bundle that still needs
// compiling, the second recogniser's cached package, the streaming diarizer's bundle):
// model.json of a registered program, compiled with compileModel into a .mlmodelc and that
// loaded, its states made. Anything it cannot use is a ModelError.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "FuzzSupport.hpp"
#include "Platform/ML/CompileModel.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelError.hpp"
#include "Platform/ML/ProgramRegistry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto root = fuzzsupport::scratch() / "compile";
    static const bool registered = [] {
        ml::ProgramRegistry::shared().registerProgram("fuzz.echo", [](ml::PredictionContext&) {});
        return true;
    }();
    (void)registered;
    fuzzsupport::resetFolder(root);
    const auto package = root / "Fuzzed.mlpackage";
    fuzzsupport::writeFile(package / "model.json",
                           std::string(reinterpret_cast<const char*>(data), size));
    try {
        const auto compiled = ml::compileModel(package, root / "tmp");
        fuzzsupport::require(fuzzsupport::isInside(compiled, root / "tmp"), "a compiled model landed outside its folder");
        auto model = ml::Model::load(compiled);
        if (!model.modelDescription().stateDescriptionsByName.empty()) (void)model.makeState();
    } catch (const ml::ModelError&) {
    }
    return 0;
}
