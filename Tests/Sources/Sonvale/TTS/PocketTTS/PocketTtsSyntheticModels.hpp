/*
 * Lets synthesizer tests run against small models whose numbers can be worked out by hand.
 * PocketModels registers one program per model, writes a bundle that names it and loads the
 * bundle; the four programs share one PocketTrace, where a test sets its plan before a run and
 * reads the record afterwards. writeMimiInitialState puts the decoder's starting state on disk,
 * and FakePocketStore hands models, constants, voice and folder to the code under test. The
 * PocketModels object has to outlive a store built on it, because the store keeps a reference.
 */
#pragma once
// Synthetic PocketTTS models in real bundle folders, with a trace of what they were given:
// - cond_step and flowlm_step pass every layer's cache through untouched (the same array) and
//   advance each position by one, refusing a position at or past the cache's end;
// - flowlm_step answers the planned end-of-speech logits in turn (-10 once they run out) and a
//   transformer output whose first value is the layer-0 position it was given;
// - flow_decoder's velocity is transformer_out[0] / 1000 + i / 100 + t for value i;
// - the Mimi decoder's frame is latent[0] + attn0_offset at every sample (an alternating sign
//   when `alternating`), attn0_offset counts frames, every other state passes through.
// A model may be told to leave one output out, so no output is declared: each is set by name.

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Platform/ML/Model.hpp"
#include "Platform/ML/PredictionContext.hpp"
#include "Sonvale/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "Sonvale/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonvale/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Sonvale/TTS/PocketTTS/PocketTtsModelSource.hpp"
#include "SentencePieceFixtures.hpp"
#include "Tests/Support/ModelBundles.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace testsupport {

// Holds both the plan and the record of a run. Nothing here resets itself, so a second run on the
// same trace goes on from the first one's logit cursor and adds to its records. The programs write
// without a lock, so their predictions must not overlap.
struct PocketTrace {
    // With pocketConstants and pocketVoice the values name their source: 1007 is the embedding of
    // token 7, -1 is the first voice row.
    std::vector<float> conditioningFirstValues;     // conditioning[0] per cond_step prediction
    // Grows only when a new buffer turns up: a caller that feeds each output straight back stays
    // at six pointers, one per layer.
    std::set<const void*> cacheInputs;              // cache data pointers cond_step and flowlm_step saw
    std::vector<std::vector<const void*>> cacheInputsByPrediction;  // the six, per prediction
    std::vector<float> flowlmPositions;             // layer-0 position per flowlm_step prediction
    std::vector<std::vector<float>> sequences;      // the sequence of every flowlm_step prediction
    std::vector<float> plannedLogits;               // answered in turn
    // Moves on with every flowlm_step prediction until the plan is used up, even when the logit
    // output is left out.
    std::size_t nextLogit = 0;
    std::vector<std::pair<float, float>> times;     // (s, t) per flow_decoder prediction
    std::vector<std::vector<float>> decodedLatents; // the latent of every Mimi prediction
    std::set<const void*> mimiCacheInputs;          // "attn0_cache" data pointers the Mimi decoder saw
    bool alternating = false;
    // Scales both kinds of frame, but not the values of firstFrameOverrides, which are written
    // afterwards.
    float level = 1.0f;
    std::string leaveOut;                            // an output name no model sets
    // Keys are used as array indexes without a check, so they must lie in 0 to 1919.
    std::map<int, float> firstFrameOverrides;        // sample -> value written over the first Mimi frame
};

inline ml::MultiArray scalarArray(float value) {
    ml::MultiArray array({1}, ml::MultiArrayDataType::float32);
    array.data<float>()[0] = value;
    return array;
}

inline std::vector<ml::FeatureDescription> kvStateInputs() {
    std::vector<ml::FeatureDescription> inputs;
    for (int layer = 0; layer < 6; ++layer) {
        // Each layer's cache has 2 x 512 x 16 x 64 = 1,048,576 values. The names must match the
        // ones passKVState asks for.
        inputs.push_back(ml::FeatureDescription::multiArray("cache" + std::to_string(layer), {2, 1, 512, 16, 64}));
        inputs.push_back(ml::FeatureDescription::multiArray("position" + std::to_string(layer), {1}));
    }
    return inputs;
}

// Both step models take the same input names but answer under names of their own, hence the two
// key lists. The lists must be in layer order, as entry n is paired with cache n and position n.
inline void passKVState(ml::PredictionContext& context, PocketTrace& trace,
                        const std::array<std::string_view, 6>& cacheKeys,
                        const std::array<std::string_view, 6>& positionKeys) {
    // Added before the loop, which appends to the last entry; a prediction refused at layer n
    // leaves an entry with n pointers.
    trace.cacheInputsByPrediction.emplace_back();
    for (std::size_t layer = 0; layer < 6; ++layer) {
        const auto& cache = context.inputArray("cache" + std::to_string(layer));
        const float position = context.inputArray("position" + std::to_string(layer)).floatValue(0);
        // The last usable position is kvCacheMaxLen - 1. That step still answers kvCacheMaxLen,
        // which is refused only if it comes back as an input.
        if (position >= sonvale::PocketTtsConstants::kvCacheMaxLen)
            throw std::runtime_error("write past the key-value cache at position " + std::to_string(position));
        trace.cacheInputs.insert(cache.dataPointer());
        trace.cacheInputsByPrediction.back().push_back(cache.dataPointer());
        if (cacheKeys[layer] != trace.leaveOut) context.setOutput(cacheKeys[layer], cache);
        if (positionKeys[layer] != trace.leaveOut) context.setOutput(positionKeys[layer], scalarArray(position + 1.0f));
    }
}

class PocketModels {
public:
    using Synth = sonvale::PocketTtsSynthesizer;

    // Each program captures its own shared pointer to the trace, so the record stays valid for as
    // long as a program can run. The initialisers follow the declaration order of the members:
    // trace, programs, models.
    explicit PocketModels(const std::filesystem::path& folder)
        : trace(std::make_shared<PocketTrace>()),
          condProgram_("test.pocket.cond_step",
                       [t = trace](ml::PredictionContext& context) {
                           // Recorded before the position check, so a refused prediction is
                           // counted too.
                           t->conditioningFirstValues.push_back(context.inputArray("conditioning").floatValue(0));
                           passKVState(context, *t, Synth::CondStepKeys::cacheKeys, Synth::CondStepKeys::positionKeys);
                       }),
          flowlmProgram_("test.pocket.flowlm_step",
                         [t = trace](ml::PredictionContext& context) {
                             const float position = context.inputArray("position0").floatValue(0);
                             t->flowlmPositions.push_back(position);
                             t->sequences.push_back(context.inputArray("sequence").toFloatVector());
                             const float logit =
                                 t->nextLogit < t->plannedLogits.size() ? t->plannedLogits[t->nextLogit++] : -10.0f;
                             if (t->leaveOut != "input") {
                                 // When the caller passes this output on as transformer_out, the
                                 // flow decoder adds a thousandth of the position to its velocity,
                                 // so a latent shows which step it came from.
                                 auto out = context.outputArray("input", {1, 1, 1024}, ml::MultiArrayDataType::float32);
                                 out.data<float>()[0] = position;
                             }
                             if (t->leaveOut != "var_2582") {
                                 ml::MultiArray eos({1, 1}, ml::MultiArrayDataType::float32);
                                 eos.data<float>()[0] = logit;
                                 context.setOutput("var_2582", eos);
                             }
                             passKVState(context, *t, Synth::FlowLMStepKeys::cacheKeys,
                                         Synth::FlowLMStepKeys::positionKeys);
                         }),
          flowDecoderProgram_("test.pocket.flow_decoder",
                              [t = trace](ml::PredictionContext& context) {
                                  const float s = context.inputArray("s").floatValue(0);
                                  const float time = context.inputArray("t").floatValue(0);
                                  // Noted before the early return, so the pairs are complete even
                                  // when no velocity is answered.
                                  t->times.emplace_back(s, time);
                                  if (t->leaveOut == "velocity") return;
                                  const float first = context.inputArray("transformer_out").floatValue(0);
                                  auto v = context.outputArray("velocity", {1, 32}, ml::MultiArrayDataType::float32);
                                  for (int i = 0; i < 32; ++i) v.data<float>()[i] = velocity(first, i, time);
                              }),
          mimiProgram_("test.pocket.mimi", [t = trace](ml::PredictionContext& context) {
              const auto latent = context.inputArray("latent").toFloatVector();
              t->decodedLatents.push_back(latent);
              t->mimiCacheInputs.insert(context.inputArray("attn0_cache").dataPointer());
              const float offset = context.inputArray("attn0_offset").floatValue(0);
              if (t->leaveOut != "var_821") {
                  // One frame is 1920 samples, which is 80 ms at 24 kHz. With offsets counted from
                  // 0 and level 1, a latent that starts with 0.5 gives 2.5 in every sample of the
                  // third frame.
                  auto audio = context.outputArray("var_821", {1, 1, 1920}, ml::MultiArrayDataType::float32);
                  for (int i = 0; i < 1920; ++i)
                      audio.data<float>()[i] =
                          t->alternating ? (i % 2 ? -t->level : t->level) : (latent[0] + offset) * t->level;
                  // The latent was pushed above, so a size of 1 means the first prediction since
                  // the trace was made.
                  if (t->decodedLatents.size() == 1)
                      for (const auto& [sample, value] : t->firstFrameOverrides) audio.data<float>()[sample] = value;
              }
              // The mapping pairs an input state with the output that carries its next value;
              // leaveOut is compared with the output name.
              for (const auto& [state, output] : Synth::mimiStateMapping) {
                  if (output == t->leaveOut) continue;
                  if (state == "attn0_offset")
                      context.setOutput(output, scalarArray(offset + 1.0f));
                  else
                      context.setOutput(output, context.inputArray(state));
              }
          }),
          condStep(ml::Model::load(writeModelBundle(folder, "cond_step.mlmodelc", condProgram_.name(),
                                                    ml::ModelDescription::make(condInputs(), {})))),
          flowlmStep(ml::Model::load(writeModelBundle(folder, "flowlm_step.mlmodelc", flowlmProgram_.name(),
                                                      ml::ModelDescription::make(flowlmInputs(), {})))),
          flowDecoder(ml::Model::load(writeModelBundle(
              folder, "flow_decoder.mlmodelc", flowDecoderProgram_.name(),
              ml::ModelDescription::make({ml::FeatureDescription::multiArray("transformer_out", {1, 1024}),
                                          ml::FeatureDescription::multiArray("latent", {1, 32}),
                                          ml::FeatureDescription::multiArray("s", {1, 1}),
                                          ml::FeatureDescription::multiArray("t", {1, 1})},
                                         {})))),
          mimiDecoder(ml::Model::load(writeModelBundle(folder, "mimi_decoder_v2.mlmodelc", mimiProgram_.name(),
                                                       ml::ModelDescription::make(mimiInputs(), {})))) {}

    // Public so that tests can compute expected values with the same formula. A first value of 5,
    // index 20 and time 0.5 give 0.005 + 0.2 + 0.5 = 0.705. Neither s nor the latent enters, so
    // the steps can be added up by hand.
    static float velocity(float transformerFirst, int index, float time) {
        return transformerFirst / 1000.0f + static_cast<float>(index) / 100.0f + time;
    }
    // Used for the decoder's declared inputs and for the manifest alike, so the two cannot
    // disagree. Only attn0_cache has more than one value: 2 x 3 = 6.
    static ml::Shape mimiStateShape(std::string_view state) {
        return state == "attn0_cache" ? ml::Shape{2, 3} : ml::Shape{1};
    }

    static std::vector<ml::FeatureDescription> condInputs() {
        auto inputs = kvStateInputs();
        inputs.push_back(ml::FeatureDescription::multiArray("conditioning", {1, 1, 1024}));
        return inputs;
    }
    static std::vector<ml::FeatureDescription> flowlmInputs() {
        auto inputs = kvStateInputs();
        inputs.push_back(ml::FeatureDescription::multiArray("sequence", {1, 1, 32}));
        inputs.push_back(ml::FeatureDescription::multiArray("bos_emb", {32}));
        return inputs;
    }
    static std::vector<ml::FeatureDescription> mimiInputs() {
        std::vector<ml::FeatureDescription> inputs{ml::FeatureDescription::multiArray("latent", {1, 32})};
        for (const auto& [state, output] : Synth::mimiStateMapping)
            inputs.push_back(ml::FeatureDescription::multiArray(std::string(state), mimiStateShape(state)));
        return inputs;
    }

    // Declared first because the programs below copy this pointer while they are constructed;
    // declared after them, it would not be initialised yet.
    std::shared_ptr<PocketTrace> trace;

private:
    // Must come before the models: each bundle is written with its program's name, and on
    // destruction the models go first, while their programs still exist.
    ScopedProgram condProgram_, flowlmProgram_, flowDecoderProgram_, mimiProgram_;

public:
    ml::Model condStep, flowlmStep, flowDecoder, mimiDecoder;
};

/// Writes "constants_bin/manifest.json" naming every Mimi state at the synthetic decoder's shapes,
/// with files whose values are 0.5 (attn0_cache: 0, 1, 2 ...; offsets 0).
inline void writeMimiInitialState(const ScratchFolder& scratch, const std::string& repo) {
    std::string manifest = R"({"other": 1, "mimi_init_state": {)";
    bool first = true;
    for (const auto& [state, output] : sonvale::PocketTtsSynthesizer::mimiStateMapping) {
        const auto shape = PocketModels::mimiStateShape(state);
        // Zero offsets make the first frame equal latent[0] at level 1; the 0.5 elsewhere tells
        // loaded states from zero-filled ones.
        std::vector<float> values(static_cast<std::size_t>(ml::MultiArray::elementCount(shape)),
                                  std::string_view(state).ends_with("offset") ? 0.0f : 0.5f);
        // Six different values show a wrong element order, which a constant fill would hide.
        if (state == "attn0_cache")
            for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
        // Raw floats in memory order, four bytes each: attn0_cache takes 24 bytes, the other
        // states 4.
        std::string bytes(values.size() * 4, '\0');
        std::memcpy(bytes.data(), values.data(), bytes.size());
        scratch.write(repo + "/constants_bin/mimi_init_state/" + std::string(state) + ".bin", bytes);
        manifest += std::string(first ? "" : ",") + "\"" + std::string(state) + "\": {\"shape\": " +
                    ml::MultiArray::shapeText(shape) + ", \"bytes\": " + std::to_string(bytes.size()) + "}";
        first = false;
    }
    scratch.write(repo + "/constants_bin/manifest.json", manifest + "}}");
}

/// Constants whose embedding row t starts with 1000 + t, and a beginning-of-sequence latent
/// of 0.25.
inline std::shared_ptr<const sonvale::PocketTtsConstantsBundle> pocketConstants() {
    // Built once per process and shared, because the table has 4001 x 1024 = 4,097,024 floats,
    // about 16 MB. The result is const so that no test changes it for the others.
    static const auto bundle = [] {
        auto constants = std::make_shared<sonvale::PocketTtsConstantsBundle>(
            sonvale::PocketTtsConstantsBundle{std::vector<float>(32, 0.25f), {}, characterTokenizer()});
        constants->textEmbedTable.assign(4001u * 1024u, 0.0f);
        for (std::size_t row = 0; row < 4001; ++row) constants->textEmbedTable[row * 1024] = 1000.0f + row;
        return std::shared_ptr<const sonvale::PocketTtsConstantsBundle>(constants);
    }();
    return bundle;
}

/// A prompt of `rows` rows whose row r starts with -(r + 1).
inline sonvale::PocketTtsVoiceData pocketVoice(int rows) {
    sonvale::PocketTtsVoiceData voice{std::vector<float>(static_cast<std::size_t>(rows) * 1024, 0.0f), rows};
    // Counting from -1 keeps the first row apart from the zero fill; the sign keeps voice rows
    // apart from text rows, which start at 1000.
    for (int row = 0; row < rows; ++row) voice.audioPrompt[static_cast<std::size_t>(row) * 1024] = -(row + 1.0f);
    return voice;
}

/// A model store of loaded synthetic models; any item can be left unloaded.
class FakePocketStore : public sonvale::PocketTtsModelSource {
public:
    using PocketTTSError = sonvale::PocketTTSError;
    FakePocketStore(const PocketModels& models, std::filesystem::path repo, int promptRows = 3)
        : models_(models), repo_(std::move(repo)), voice_(pocketVoice(promptRows)) {}

    std::shared_ptr<const sonvale::PocketTtsConstantsBundle> constants() const override {
        if (missing.contains("constants")) throw PocketTTSError::modelNotFound("PocketTTS constants not loaded");
        return pocketConstants();
    }
    sonvale::PocketTtsVoiceData voiceData(const std::string& voice) override {
        // Noted before the check, so a refused name is on the list too.
        voicesAsked.push_back(voice);
        if (voice != "alba") throw PocketTTSError::modelNotFound("voice " + voice);
        return voice_;
    }
    ml::Model condStep() const override { return model("cond_step", models_.condStep); }
    ml::Model flowlmStep() const override { return model("flowlm_step", models_.flowlmStep); }
    ml::Model flowDecoder() const override { return model("flow_decoder", models_.flowDecoder); }
    ml::Model mimiDecoder() const override { return model("mimi_decoder", models_.mimiDecoder); }
    std::filesystem::path repoDir() const override {
        if (missing.contains("repository")) throw PocketTTSError::modelNotFound("PocketTTS repository not loaded");
        return repo_;
    }

    // Looked up at every call, so a test may add or remove a name between calls. The names that
    // count are constants, repository, cond_step, flowlm_step, flow_decoder and mimi_decoder;
    // another name has no effect.
    std::set<std::string> missing;
    std::vector<std::string> voicesAsked;

private:
    ml::Model model(const std::string& name, const ml::Model& loaded) const {
        if (missing.contains(name)) throw PocketTTSError::modelNotFound("PocketTTS " + name + " model not loaded");
        return loaded;
    }
    const PocketModels& models_;
    std::filesystem::path repo_;
    sonvale::PocketTtsVoiceData voice_;
};

}  // namespace testsupport
