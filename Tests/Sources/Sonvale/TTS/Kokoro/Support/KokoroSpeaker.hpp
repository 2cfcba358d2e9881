#pragma once
// A synthetic Kokoro model for the synthesis tests: a registered program whose waveform is
// derived from its inputs, so every join, cut and scale can be checked by number. For each
// id that the mask lets through it writes `samplesPerId` samples of id / 1000 + ref_s[0];
// its bundle parameters choose an "audio_length_samples" output, another element type,
// non-finite samples, a missing "audio" output, a failure, or a wait until `gather` predictions run at once (which
// shows they run in parallel).

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/ML/PredictionContext.hpp"
#include "Sonvale/ModelNames.hpp"
#include "Sonvale/TTS/Kokoro/Assets/TtsModels.hpp"
#include "Tests/Support/ModelBundles.hpp"

namespace kokorospeaker {

inline const char* program = "test.kokoro.speaker";

struct Received {
    std::vector<std::int32_t> ids, mask;
    std::vector<float> ref, phases;
};

inline double numberOf(const nlohmann::json& value) {
    if (value.is_string()) {
        auto text = value.get<std::string>();
        if (text == "nan") return std::numeric_limits<double>::quiet_NaN();
        if (text == "inf") return std::numeric_limits<double>::infinity();
        if (text == "-inf") return -std::numeric_limits<double>::infinity();
        if (text == "huge") return 1e30;
    }
    return value.get<double>();
}

class Speaker {
public:
    Speaker()
        : program_(program, ml::ProgramFactory([this](const ml::ProgramSetup& setup) -> ml::ProgramFunction {
                       nlohmann::json parameters = setup.parameters;
                       return [this, parameters](ml::PredictionContext& context) { run(parameters, context); };
                   })) {}

    std::vector<Received> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    int mostAtOnce() const {
        std::lock_guard lock(mutex_);
        return mostAtOnce_;
    }

private:
    void run(const nlohmann::json& parameters, ml::PredictionContext& context) {
        Received received;
        auto ids = context.inputArray("input_ids");
        auto mask = context.inputArray("attention_mask");
        auto ref = context.inputArray("ref_s");
        for (std::int64_t i = 0; i < ids.count(); ++i) received.ids.push_back(ids.int32Value(i));
        for (std::int64_t i = 0; i < mask.count(); ++i) received.mask.push_back(mask.int32Value(i));
        received.ref = ref.toFloatVector();
        received.phases = context.inputArray("random_phases").toFloatVector();
        {
            std::unique_lock lock(mutex_);
            calls_.push_back(received);
            ++running_;
            mostAtOnce_ = std::max(mostAtOnce_, running_);
            changed_.notify_all();
            const int gather = parameters.value("gather", 0);
            // Bounded, so a fault that serialises the predictions fails the check instead of hanging;
            // "gatherWaitMs" shortens the bound where fewer than `gather` may rightly run at once.
            const auto bound = std::chrono::milliseconds(parameters.value("gatherWaitMs", 20000));
            changed_.wait_for(lock, bound, [&] { return running_ >= gather || gathered_; });
            if (gather > 0 && running_ >= gather) gathered_ = true;
        }
        struct Leave {
            Speaker* speaker;
            ~Leave() {
                std::lock_guard lock(speaker->mutex_);
                --speaker->running_;
            }
        } leave{this};
        if (parameters.value("fail", false)) throw std::runtime_error("planned failure");

        const int perId = parameters.value("samplesPerId", 100);
        std::vector<float> samples;
        for (std::size_t i = 0; i < received.ids.size(); ++i) {
            if (received.mask[i] == 0) continue;
            float value = parameters.value("constant", false) ? 0.0f : received.ids[i] / 1000.0f + received.ref[0];
            samples.insert(samples.end(), static_cast<std::size_t>(perId), value);
        }
        // "nonFinite": sample index (decimal) to "nan", "inf" or "-inf", written over the waveform.
        if (const auto poisoned = parameters.find("nonFinite"); poisoned != parameters.end()) {
            for (const auto& [index, value] : poisoned->items())
                samples.at(std::stoul(index)) = static_cast<float>(numberOf(value));
        }
        if (parameters.value("noAudio", false)) {
            auto other = context.outputArray("other", {1}, ml::MultiArrayDataType::float32);
            other.setValue(0, 1);
            return;
        }
        const bool asDouble = parameters.value("audioType", "float32") == std::string("float64");
        auto audio = context.outputArray("audio", {1, static_cast<std::int64_t>(samples.size())},
                                         asDouble ? ml::MultiArrayDataType::float64 : ml::MultiArrayDataType::float32);
        for (std::size_t i = 0; i < samples.size(); ++i) audio.setValue(static_cast<std::int64_t>(i), samples[i]);
        if (parameters.contains("length")) {
            const auto& length = parameters["length"];
            const std::string kind = length.value("kind", "array");
            if (kind == "array") {
                auto array = context.outputArray("audio_length_samples", {1}, ml::MultiArrayDataType::float32);
                array.setValue(0, numberOf(length["value"]));
            } else if (kind == "int64") {
                context.setOutput("audio_length_samples", ml::FeatureValue::makeInt64(length["value"].get<std::int64_t>()));
            } else if (kind == "double") {
                context.setOutput("audio_length_samples", ml::FeatureValue::makeDouble(numberOf(length["value"])));
            } else {
                context.setOutput("audio_length_samples", ml::FeatureValue::makeString("many"));
            }
        }
    }

    mutable std::mutex mutex_;  // guards the fields below: predictions run on several threads
    std::condition_variable changed_;
    std::vector<Received> calls_;
    int running_ = 0;
    int mostAtOnce_ = 0;
    bool gathered_ = false;
    testsupport::ScopedProgram program_;
};

/// The description of a speaker bundle with this token length and reference width.
inline ml::ModelDescription describe(std::int64_t tokens, std::int64_t reference = 256) {
    using Type = ml::MultiArrayDataType;
    ml::FeatureDescription audio;
    audio.name = "audio";
    audio.type = ml::FeatureType::multiArray;
    audio.isOptional = true;
    return ml::ModelDescription::make(
        {ml::FeatureDescription::multiArray("input_ids", {1, tokens}, Type::int32),
         ml::FeatureDescription::multiArray("attention_mask", {1, tokens}, Type::int32),
         ml::FeatureDescription::multiArray("ref_s", {1, reference}, Type::float32),
         ml::FeatureDescription::multiArray("random_phases", {1, 9}, Type::float32)},
        {audio});
}

/// Writes and loads one speaker bundle of the variant.
inline ml::Model load(const std::filesystem::path& folder, sonvale::ModelNames::TTS::Variant variant,
                      std::int64_t tokens, const nlohmann::json& parameters = nlohmann::json::object(),
                      std::int64_t reference = 256) {
    auto bundle = testsupport::writeModelBundle(folder, std::string(variant.fileName()), program,
                                                describe(tokens, reference),
                                                parameters.is_null() ? "{}" : parameters.dump());
    return ml::Model::load(bundle);
}

}  // namespace kokorospeaker
