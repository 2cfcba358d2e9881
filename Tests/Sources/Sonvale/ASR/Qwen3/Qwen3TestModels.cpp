/*
 * Writes a small model set to disk and supplies the two programs it names, an encoder and a
 * stateful decoder whose outputs follow simple arithmetic or a scripted plan. Settings travel from
 * writeModelFolder through each bundle's JSON parameters to the factories in the constructor,
 * which read them at setup and return the function that runs per prediction. Both programs report
 * to one shared recorder under its mutex, and the accessors at the end read or empty it.
 */
#include "Qwen3TestModels.hpp"

#include <algorithm>
#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

#include "Platform/DSP/HalfFloat.hpp"
#include "Platform/ML/ModelBundle.hpp"

namespace qwen3test {

namespace fs = std::filesystem;

namespace {

constexpr const char* kEncoderProgram = "test.qwen3.encoder";
constexpr const char* kDecoderProgram = "test.qwen3.decoder";
// Width of the score row. The decoder writes its chosen token's score by index, so ids in a plan
// must stay below this.
constexpr std::int64_t kLogits = 151936;

ml::ModelDescription encoderDescription(const std::string& output, std::int64_t frames) {
    return ml::ModelDescription::make({ml::FeatureDescription::multiArray("mel_input", {1, 128, 100})},
                                      {ml::FeatureDescription::multiArray(output, {1, frames, kWidth})});
}

ml::ModelDescription decoderDescription(const std::string& output) {
    using ml::FeatureDescription;
    // Sequence length may vary from 1 to 512. The state is just two numbers, the calls and the
    // positions seen so far, which is all the decoder program needs to follow a stream.
    return ml::ModelDescription::make(
        {FeatureDescription::rangedMultiArray("hidden_states", {{1, 1}, {1, 512}, {kWidth, kWidth}}),
         FeatureDescription::rangedMultiArray("position_cos", {{1, 1}, {1, 512}, {128, 128}}),
         FeatureDescription::rangedMultiArray("position_sin", {{1, 1}, {1, 512}, {128, 128}}),
         FeatureDescription::rangedMultiArray("attention_mask", {{1, 1}, {1, 1}, {1, 512}, {1, 512}})},
        {FeatureDescription::multiArray(output, {1, 1, kLogits})}, {FeatureDescription::multiArray("cache", {2})});
}

// In byte-level vocabularies "Ġ" marks a leading space. "Ã" stands for the single byte 0xC3, which
// begins a two-byte UTF-8 character and is incomplete alone.
const char* const defaultVocabulary = R"({"ĠHello": 5, "Ġworld": 17, "language": 30, "ĠEnglish": 31,
    "<asr_text>": 151704, "Ã": 40})";

}  // namespace

// The constant 0.5 and 1 keep the row of token 0 distinct from the all-zero row given for an id
// outside the vocabulary. Token 5 gives {5, -5, 0.5, 1}.
std::vector<float> embeddingRow(std::int64_t tokenId) {
    if (tokenId < 0 || tokenId >= kVocab) return std::vector<float>(kWidth, 0.0f);
    const float r = static_cast<float>(tokenId);
    return {r, -r, 0.5f, 1.0f};
}

std::vector<float> encoderFrame(float melValue) { return {melValue, melValue + 1, melValue + 2, melValue + 3}; }

// Layout: two 32-bit header counts, then the rows as half floats. The header is independent of the
// rows written, so a file can be made to contradict itself; a negative extraBytes cuts the end off
// and a positive one pads it.
void writeEmbeddingFile(const fs::path& file, std::int32_t headerVocab, std::int32_t headerHidden, std::int64_t rows,
                        std::int64_t extraBytes) {
    fs::create_directories(file.parent_path());
    std::string bytes(8, '\0');
    std::memcpy(bytes.data(), &headerVocab, 4);
    std::memcpy(bytes.data() + 4, &headerHidden, 4);
    for (std::int64_t r = 0; r < rows; ++r) {
        for (float value : embeddingRow(r)) {
            // Half floats hold whole numbers exactly only up to 2048; 2049 has no value of its
            // own.
            const std::uint16_t half = dsp::floatToHalf(value);
            bytes.append(reinterpret_cast<const char*>(&half), 2);
        }
    }
    if (extraBytes < 0) bytes.resize(bytes.size() - static_cast<std::size_t>(-extraBytes));
    bytes.append(static_cast<std::size_t>(std::max<std::int64_t>(extraBytes, 0)), '\x7f');
    // The temporary stream closes at the end of the statement, so the file is flushed before the
    // function returns.
    std::ofstream(file, std::ios::binary) << bytes;
}

// The lambdas copy recorder_ while the members are being initialised, so it must be declared ahead
// of encoder_ and decoder_.
Qwen3Programs::Qwen3Programs()
    : encoder_(kEncoderProgram,
               ml::ProgramFactory([recorder = recorder_](const ml::ProgramSetup& setup) -> ml::ProgramFunction {
                   const std::string output = setup.parameters.value("output", "audio_features");
                   const std::int64_t frames = setup.parameters.value("frames", std::int64_t{13});
                   return [recorder, output, frames](ml::PredictionContext& context) {
                       {
                           std::lock_guard lock(recorder->mutex);
                           ++recorder->encoderCalls;
                       }
                       const ml::MultiArray& mel = context.inputArray("mel_input");
                       ml::MultiArray out = context.outputArray(output, {1, frames, kWidth},
                                                                ml::MultiArrayDataType::float32);
                       for (std::int64_t k = 0; k < frames; ++k) {
                           // Each output frame samples every eighth mel frame of the first row.
                           // The default 13 frames read indices 0 to 96; a frame 13 would need
                           // index 104, past the 100 available, and gets -1 instead.
                           const float value = k * 8 < 100 ? mel.floatValue(k * 8) : -1.0f;
                           const auto frame = encoderFrame(value);
                           for (std::int64_t v = 0; v < kWidth; ++v) out.setValue(k * kWidth + v, frame[v]);
                       }
                   };
               })),
      decoder_(kDecoderProgram,
               ml::ProgramFactory([recorder = recorder_](const ml::ProgramSetup& setup) -> ml::ProgramFunction {
                   const auto plan = setup.parameters.value("plan", std::vector<std::int64_t>{});
                   const std::string output = setup.parameters.value("output", "logits");
                   const std::string nan = setup.parameters.value("nan", "");
                   return [recorder, plan, output, nan](ml::PredictionContext& context) {
                       DecoderCall call;
                       const ml::MultiArray& hidden = context.inputArray("hidden_states");
                       call.length = hidden.shape()[1];
                       for (std::int64_t p = 0; p < call.length; ++p) {
                           std::vector<float> row;
                           for (std::int64_t v = 0; v < kWidth; ++v) row.push_back(hidden.floatValue(p * kWidth + v));
                           call.hidden.push_back(std::move(row));
                       }
                       const auto cos = context.inputArray("position_cos").toFloatVector();
                       const auto sin = context.inputArray("position_sin").toFloatVector();
                       // One row from each end is enough to show which position the call started
                       // at and which it ended at.
                       call.cosFirst.assign(cos.begin(), cos.begin() + 128);
                       call.sinLast.assign(sin.end() - 128, sin.end());
                       const ml::MultiArray& mask = context.inputArray("attention_mask");
                       call.maskShape = mask.shape();
                       call.mask = mask.toFloatVector();
                       ml::MultiArray cache = context.stateArray("cache");
                       // Both counts are read before they advance. After a first call of 49
                       // positions, the second call records 1 call and 49 positions before it.
                       call.callsBefore = cache.value(0);
                       call.positionsBefore = cache.value(1);
                       cache.setValue(0, call.callsBefore + 1);
                       cache.setValue(1, call.positionsBefore + static_cast<double>(call.length));
                       // The place in the plan comes from the state, not from the recorder, so a
                       // fresh state starts the plan over and clear() does not move it. It is
                       // taken here because call is moved away below.
                       const auto index = static_cast<std::size_t>(call.callsBefore);
                       {
                           std::lock_guard lock(recorder->mutex);
                           recorder->decoderCalls.push_back(std::move(call));
                       }
                       // With the plan {5, 151704, 17}, calls 0 to 2 choose those ids and every
                       // later call chooses 151645.
                       const std::int64_t chosen = index < plan.size() ? plan[index] : 151645;
                       ml::MultiArray logits = context.outputArray(output, {1, 1, kLogits}, ml::MultiArrayDataType::float32);
                       float* scores = logits.data<float>();
                       if (nan == "all") std::fill_n(scores, kLogits, std::numeric_limits<float>::quiet_NaN());
                       // NaN compares false with everything, so a search for the maximum that
                       // starts at scores[0] could never leave it, although the chosen token still
                       // scores 1.
                       if (nan == "first") scores[0] = std::numeric_limits<float>::quiet_NaN();
                       if (nan != "all") scores[chosen] = 1.0f;
                   };
               })) {}

fs::path Qwen3Programs::writeModelFolder(const fs::path& folder, const ModelSetOptions& options) const {
    const std::string extension = options.packages ? ".mlpackage" : ".mlmodelc";
    const auto write = [&](const std::string& name, const char* program, const ml::ModelDescription& description,
                           const nlohmann::json& parameters) {
        const ml::ModelBundleContents contents{program, description, parameters.dump()};
        if (options.packages) {
            ml::writeModelPackage(folder / (name + extension), contents);
        } else {
            ml::writeModelBundle(folder / (name + extension), contents);
        }
    };
    // A model "without" its output names it differently.
    const std::string features = options.encoderWithoutFeatures ? "features" : "audio_features";
    const std::string logits = options.decoderWithoutLogits ? "scores" : "logits";
    // The same output name goes into the description and the parameters, so a renamed output stays
    // consistent within the model and only a reader expecting the usual name misses it.
    write("qwen3_asr_audio_encoder", kEncoderProgram, encoderDescription(features, options.encoderFrames),
          {{"output", features}, {"frames", options.encoderFrames}});
    write("qwen3_asr_decoder_stateful", kDecoderProgram, decoderDescription(logits),
          {{"plan", options.plan}, {"output", logits}, {"nan", options.nanLogits}});
    // Header and rows agree here. The call also creates the folder if needed, which the stream
    // opened next would not do.
    writeEmbeddingFile(folder / "qwen3_asr_embeddings.bin", kVocab, kWidth, kVocab);
    std::ofstream(folder / "vocab.json") << (options.vocabularyJson.empty() ? defaultVocabulary : options.vocabularyJson);
    return folder;
}

// Returns a copy made under the lock, so later predictions do not change what the caller holds.
std::vector<DecoderCall> Qwen3Programs::decoderCalls() const {
    std::lock_guard lock(recorder_->mutex);
    return recorder_->decoderCalls;
}

int Qwen3Programs::encoderCalls() const {
    std::lock_guard lock(recorder_->mutex);
    return recorder_->encoderCalls;
}

// Empties the record only: counts kept in a decoder's state go on from where they were.
void Qwen3Programs::clear() {
    std::lock_guard lock(recorder_->mutex);
    recorder_->decoderCalls.clear();
    recorder_->encoderCalls = 0;
}

}  // namespace qwen3test
