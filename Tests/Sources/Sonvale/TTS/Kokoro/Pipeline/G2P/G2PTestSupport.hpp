#pragma once
// A synthetic grapheme-to-phoneme pair for tests. The encoder hands its input ids on as
// "encoder_hidden_states"; the decoder plays a planned id sequence (one id per run, then the
// end id) or, per step, explicit scores for the last position, and records what each run saw.
// A bundle's parameters choose the plan:
//   {"plan": [4, 5, 6], "eos": 2}          ids for steps 0, 1, 2, then 2
//   {"scores": [[0, 1, 1], []]}            step 0 scores 0, 1, 1 (V = 3); step 1 V = 0
//   {"fail": true}, {"noOutput": true}, {"scalarLogits": true}
//   {"firstPositionOnly": true}                logits for position 0 alone, whatever L is

#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/ML/PredictionContext.hpp"
#include "Sonvale/ModelNames.hpp"
#include "Tests/Support/ModelBundles.hpp"

namespace g2ptest {

namespace fs = std::filesystem;

inline const char* encoderProgram = "test.g2p.encoder";
inline const char* decoderProgram = "test.g2p.decoder";

struct EncoderRun {
    std::vector<int> inputIds;
};

struct DecoderRun {
    std::vector<int> decoderIds;
    std::vector<int> positions;
    /// Whether the mask was [1, L, L] with -10000 exactly above the diagonal and 0 elsewhere.
    bool maskIsCausal = false;
    /// The encoder's output as this run received it.
    std::vector<int> hiddenStates;
};

inline std::vector<int> intsOf(const ml::MultiArray& array) {
    std::vector<int> values;
    for (float v : array.toFloatVector()) values.push_back(static_cast<int>(v));
    return values;
}

/// Registers both programs for its lifetime and records every run.
class PlannedG2P {
public:
    PlannedG2P()
        : encoder_(encoderProgram, ml::ProgramFactory([this](const ml::ProgramSetup& setup) -> ml::ProgramFunction {
                       const bool fail = setup.parameters.value("fail", false);
                       const bool noOutput = setup.parameters.value("noOutput", false);
                       return [this, fail, noOutput](ml::PredictionContext& context) {
                           const auto& ids = context.inputArray("input_ids");
                           {
                               std::lock_guard lock(mutex_);
                               encoderRuns_.push_back({intsOf(ids)});
                           }
                           if (fail) throw std::runtime_error("planned encoder failure");
                           if (noOutput) return;
                           auto hidden = context.outputArray("encoder_hidden_states", ids.shape(),
                                                             ml::MultiArrayDataType::float32);
                           hidden.copyValues(ids);
                       };
                   })),
          decoder_(decoderProgram, ml::ProgramFactory([this](const ml::ProgramSetup& setup) -> ml::ProgramFunction {
                       const nlohmann::json parameters = setup.parameters;
                       return [this, parameters](ml::PredictionContext& context) { decode(parameters, context); };
                   })) {}

    std::vector<EncoderRun> encoderRuns() const {
        std::lock_guard lock(mutex_);
        return encoderRuns_;
    }
    std::vector<DecoderRun> decoderRuns() const {
        std::lock_guard lock(mutex_);
        return decoderRuns_;
    }

private:
    void decode(const nlohmann::json& parameters, ml::PredictionContext& context) {
        const auto& ids = context.inputArray("decoder_input_ids");
        const auto& mask = context.inputArray("causal_mask");
        const std::int64_t length = ids.shape().back();
        DecoderRun run{intsOf(ids), intsOf(context.inputArray("position_ids")), true,
                       intsOf(context.inputArray("encoder_hidden_states"))};
        if (mask.shape() != ml::Shape{1, length, length}) run.maskIsCausal = false;
        for (std::int64_t r = 0; r < length && run.maskIsCausal; ++r) {
            for (std::int64_t c = 0; c < length; ++c) {
                if (mask.value({0, r, c}) != (r < c ? -10000.0 : 0.0)) run.maskIsCausal = false;
            }
        }
        const std::size_t step = static_cast<std::size_t>(length - 1);
        {
            std::lock_guard lock(mutex_);
            decoderRuns_.push_back(run);
        }
        if (parameters.value("fail", false)) throw std::runtime_error("planned decoder failure");
        if (parameters.value("noOutput", false)) return;
        if (parameters.value("scalarLogits", false)) {
            context.outputArray("logits", {}, ml::MultiArrayDataType::float32);
            return;
        }
        std::vector<float> last;
        if (parameters.contains("scores")) {
            const auto& scores = parameters["scores"];
            const auto& row = scores[std::min(step, scores.size() - 1)];
            for (const auto& v : row) last.push_back(v.is_null() ? NAN : v.get<float>());
        } else {
            const auto plan = parameters.value("plan", std::vector<int>{});
            const int eos = parameters.value("eos", 2);
            const int next = step < plan.size() ? plan[step] : eos;
            const int vocabulary = parameters.value("vocabulary", 70);
            last.assign(static_cast<std::size_t>(vocabulary), 0.0f);
            last[static_cast<std::size_t>(next)] = 1.0f;
        }
        const auto v = static_cast<std::int64_t>(last.size());
        if (parameters.value("firstPositionOnly", false)) {
            auto logits = context.outputArray("logits", {1, 1, v}, ml::MultiArrayDataType::float32);
            for (std::int64_t i = 0; i < v; ++i) logits.setValue({0, 0, i}, last[static_cast<std::size_t>(i)]);
            return;
        }
        auto logits = context.outputArray("logits", {1, length, v}, ml::MultiArrayDataType::float32);
        // Earlier positions score a wrong id highest: only the last position may count.
        for (std::int64_t p = 0; p + 1 < length && v > 1; ++p) logits.setValue({0, p, v - 1}, 100.0);
        for (std::int64_t i = 0; i < v; ++i) logits.setValue({0, length - 1, i}, last[static_cast<std::size_t>(i)]);
    }

    mutable std::mutex mutex_;  // guards the runs: a model may be used from several threads
    std::vector<EncoderRun> encoderRuns_;
    std::vector<DecoderRun> decoderRuns_;
    testsupport::ScopedProgram encoder_;
    testsupport::ScopedProgram decoder_;
};

/// Features of any shape, of one element type.
inline ml::FeatureDescription anyShape(const char* name, ml::MultiArrayDataType type) {
    return ml::FeatureDescription::multiArray(name, {}, type);
}

inline ml::ModelDescription encoderDescription() {
    using T = ml::MultiArrayDataType;
    return ml::ModelDescription::make({anyShape("input_ids", T::int32)}, {anyShape("encoder_hidden_states", T::float32)});
}

inline ml::ModelDescription decoderDescription() {
    using T = ml::MultiArrayDataType;
    return ml::ModelDescription::make({anyShape("decoder_input_ids", T::int32), anyShape("encoder_hidden_states", T::float32),
                                       anyShape("position_ids", T::int32), anyShape("causal_mask", T::float32)},
                                      {anyShape("logits", T::float32)});
}

/// Writes the three files into folder: the vocabulary text and both bundles.
inline void writeG2PFiles(const fs::path& folder, const std::string& vocabularyJson,
                          const std::string& decoderParameters, const std::string& encoderParameters = "{}") {
    fs::create_directories(folder);
    std::ofstream(folder / std::string(sonvale::ModelNames::G2P::vocabularyFile)) << vocabularyJson;
    testsupport::writeModelBundle(folder, std::string(sonvale::ModelNames::G2P::encoderFile), encoderProgram,
                                  encoderDescription(), encoderParameters);
    testsupport::writeModelBundle(folder, std::string(sonvale::ModelNames::G2P::decoderFile), decoderProgram,
                                  decoderDescription(), decoderParameters);
}

}  // namespace g2ptest
