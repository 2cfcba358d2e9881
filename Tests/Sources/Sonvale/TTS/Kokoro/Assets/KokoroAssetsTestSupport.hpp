#pragma once
// Synthetic Kokoro models for the download and cache tests: one registered program that
// records what every prediction received (and fails when its bundle asks it to), bundles of
// it with chosen input declarations, published on the fake hub or written into a cache.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/ML/PredictionContext.hpp"
#include "Sonvale/ModelNames.hpp"
#include "Tests/Support/FakeHub.hpp"
#include "Tests/Support/ModelBundles.hpp"

namespace kokorotest {

namespace fs = std::filesystem;

inline const std::string kokoroRepo = "Veyrant/kokoro-82m-coreml";
inline const char* plannedProgram = "test.kokoro.planned";

/// How a synthetic Kokoro model declares its inputs.
struct Inputs {
    /// "input_ids" and "attention_mask" shape; absent: not declared.
    std::optional<ml::Shape> ids = ml::Shape{1, 124};
    /// "ref_s" shape; absent: not declared.
    std::optional<ml::Shape> ref = ml::Shape{1, 256};
    /// "random_phases" shape; absent: declared without a shape constraint.
    std::optional<ml::Shape> phases = ml::Shape{1, 9};
};

inline ml::ModelDescription describe(const Inputs& inputs) {
    using Type = ml::MultiArrayDataType;
    std::vector<ml::FeatureDescription> features;
    if (inputs.ids) {
        features.push_back(ml::FeatureDescription::multiArray("input_ids", *inputs.ids, Type::int32));
        features.push_back(ml::FeatureDescription::multiArray("attention_mask", *inputs.ids, Type::int32));
    }
    if (inputs.ref) features.push_back(ml::FeatureDescription::multiArray("ref_s", *inputs.ref, Type::float32));
    if (inputs.phases) {
        features.push_back(ml::FeatureDescription::multiArray("random_phases", *inputs.phases, Type::float32));
    } else {
        ml::FeatureDescription phases;
        phases.name = "random_phases";
        phases.type = ml::FeatureType::multiArray;
        features.push_back(phases);
    }
    return ml::ModelDescription::make(features, {ml::FeatureDescription::multiArray("audio", {1, 4})});
}

/// One prediction as the program saw it.
struct Call {
    std::string model;
    ml::Shape ids{}, mask{}, ref{}, phases{};
    bool idsZero = false, maskOnes = false, refZero = false, phasesZero = false;
};

/// Registers the planned program for its lifetime and records its predictions.
class PlannedKokoro {
public:
    PlannedKokoro()
        : program_(plannedProgram, ml::ProgramFactory([this](const ml::ProgramSetup& setup) -> ml::ProgramFunction {
                       const bool fail = setup.parameters.value("fail", false);
                       const std::string name = setup.modelName;
                       return [this, fail, name](ml::PredictionContext& context) {
                           record(name, context);
                           if (fail) throw std::runtime_error("planned failure");
                           context.outputArray("audio", {1, 4}, ml::MultiArrayDataType::float32);
                       };
                   })) {}

    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    static bool all(const ml::MultiArray& array, double value) {
        for (float v : array.toFloatVector()) {
            if (v != value) return false;
        }
        return true;
    }
    void record(const std::string& name, ml::PredictionContext& context) {
        Call call{.model = name};
        auto read = [&](const char* input, ml::Shape& shape, bool& matches, double value) {
            if (!context.hasInput(input)) return;
            const auto& array = context.inputArray(input);
            shape = array.shape();
            matches = all(array, value);
        };
        read("input_ids", call.ids, call.idsZero, 0);
        read("attention_mask", call.mask, call.maskOnes, 1);
        read("ref_s", call.ref, call.refZero, 0);
        read("random_phases", call.phases, call.phasesZero, 0);
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
    }

    mutable std::mutex mutex_;  // guards calls_: predictions may run on several threads
    std::vector<Call> calls_;
    testsupport::ScopedProgram program_;
};

inline std::string parameters(bool failing) { return failing ? R"({"fail": true})" : "{}"; }

/// Writes the variant's bundle into folder.
inline fs::path writeKokoro(const fs::path& folder, sonvale::ModelNames::TTS::Variant variant,
                            const Inputs& inputs = {}, bool failing = false) {
    return testsupport::writeModelBundle(folder, std::string(variant.fileName()), plannedProgram, describe(inputs),
                                         parameters(failing));
}

/// The grapheme-to-phoneme files every Kokoro repository download expects beside the bundles.
inline void writeG2PFiles(const fs::path& folder) {
    for (const auto& name : sonvale::ModelNames::G2P::requiredModels()) {
        const fs::path path = folder / name;
        if (path.extension() == ".mlmodelc") {
            fs::create_directories(path);
            std::ofstream(path / "coremldata.bin") << "g2p";
        } else {
            fs::create_directories(folder);
            std::ofstream(path) << "{}";
        }
    }
}

/// Publishes every file below `folder` on the hub under the Kokoro repository.
inline void publishFolder(testsupport::FakeHub& hub, const fs::path& folder) {
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        hub.addFile(kokoroRepo, fs::relative(entry.path(), folder).generic_string(),
                    std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    }
}

/// Whether any file request of the hub fetched something of this bundle.
inline bool requested(const testsupport::FakeHub& hub, sonvale::ModelNames::TTS::Variant variant) {
    const std::string marker = "/resolve/main/" + std::string(variant.fileName()) + "/";
    for (const auto& request : hub.fileRequests()) {
        if (request.path.find(marker) != std::string::npos) return true;
    }
    return false;
}

}  // namespace kokorotest
