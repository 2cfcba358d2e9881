// model.json of a bundle naming a registered program: read as a description (inputs, outputs,
// states, their types and shape constraints), loaded as a bundle naming the program "fuzz.echo",
// and its states made. A malformed file is a ModelError.

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "FuzzSupport.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelDescriptionJson.hpp"
#include "Platform/ML/ModelError.hpp"
#include "Platform/ML/ProgramRegistry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto bundle = fuzzsupport::scratch() / "Fuzzed.mlmodelc";
    static const bool registered = [] {
        ml::ProgramRegistry::shared().registerProgram("fuzz.echo", [](ml::PredictionContext&) {});
        return true;
    }();
    (void)registered;
    const std::string text(reinterpret_cast<const char*>(data), size);

    if (auto json = ml::parseBundleJson(text)) {
        try {
            auto description = ml::descriptionFromJson(*json, "Fuzzed");
            // What was read must write back as a description that reads again.
            auto again = ml::descriptionFromJson(ml::descriptionToJson(description), "Fuzzed");
            (void)again;
        } catch (const ml::ModelError&) {
        }
    }

    fuzzsupport::writeFile(bundle / "coremldata.bin", "sonvale-ml compiled model\n");
    fuzzsupport::writeFile(bundle / "model.json", text);
    try {
        auto model = ml::Model::load(bundle);
        if (!model.modelDescription().stateDescriptionsByName.empty()) (void)model.makeState();
    } catch (const ml::ModelError&) {
    }
    return 0;
}
