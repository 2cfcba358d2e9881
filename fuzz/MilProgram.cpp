// The MIL program text of an ML Program bundle: parsed alone, then loaded as a bundle with a
// metadata file (types inferred, constants bound and folded, the plan made). Anything malformed
// is a ModelError naming where.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.hpp"
#include "Platform/ML/MIL/Program.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelError.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto bundle = fuzzsupport::scratch() / "Fuzzed.mlmodelc";
    auto parts = fuzzsupport::splitParts(data, size, 2);
    const std::string& program = parts[0];
    const std::string& metadata = parts[1];

    try {
        (void)ml::mil::parseProgram(program);
    } catch (const ml::ModelError&) {
    }

    fuzzsupport::resetFolder(bundle);
    fuzzsupport::writeFile(bundle / "coremldata.bin", "sonvale-ml compiled model\n");
    fuzzsupport::writeFile(bundle / "model.mil", program);
    if (!metadata.empty()) fuzzsupport::writeFile(bundle / "metadata.json", metadata);
    try {
        auto model = ml::Model::load(bundle);
        (void)model.modelDescription();
    } catch (const ml::ModelError&) {
    }
    return 0;
}
