/*
 * Provides encoder, decoder and joint programs that pass small whole numbers through the tensors,
 * so a test can plan every token and check what each call was given. writeEouModelFolder registers
 * the programs and stores an EouPlan as parameters in three bundles; each factory then parses its
 * own. The encoder stamps frames with chunk and frame numbers, the decoder passes on the fed token
 * and a run count, and the joint program picks its answer from these. Encoder and joint calls are
 * recorded under the model folder's path, where encoderCalls and jointCalls find them.
 */
#include "EouSyntheticModels.hpp"

#include <chrono>
#include <condition_variable>
#include <cmath>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "Platform/ML/ModelBundle.hpp"
#include "Platform/ML/ModelError.hpp"
#include "Platform/ML/PredictionContext.hpp"
#include "Platform/ML/ProgramRegistry.hpp"
#include "Tests/Support/Asr/AsrSyntheticModels.hpp"

namespace eoutest {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using ml::FeatureDescription;
using Type = ml::MultiArrayDataType;

namespace {

constexpr const char* encoderProgram = "test.eou.encoder";
constexpr const char* decoderProgram = "test.eou.decoder";
constexpr const char* jointProgram = "test.eou.joint";

struct EncoderMemory {
    std::mutex mutex;  // guards everything below: predictions may come from several threads
    std::condition_variable secondCall;
    // Calls begun so far, including one still waiting. The value before the increment is the
    // call's index, which the "failing" and "withoutOutput" sets refer to.
    int started = 0;
    std::vector<EncoderCall> calls;
};

struct JointMemory {
    std::mutex mutex;  // guards everything below
    // How often each chunk and frame pair has been asked, which is also the index of its next
    // planned answer.
    std::map<std::pair<int, int>, std::size_t> asked;
    int callCount = 0;
    std::vector<JointCall> calls;
};

std::mutex memoryMutex;  // guards the two maps: keyed by the bundle folder's path
std::unordered_map<std::string, std::shared_ptr<EncoderMemory>> encoders;
std::unordered_map<std::string, std::shared_ptr<JointMemory>> joints;

std::set<int> intSet(const Json& parameters, const char* key) {
    std::set<int> values;
    // The check is needed because operator[] on a const JSON object requires the key to exist; a
    // missing key gives an empty set.
    if (parameters.contains(key)) {
        for (const auto& value : parameters[key]) values.insert(value.get<int>());
    }
    return values;
}

// Each element plus 1 plus `carry` (0, or NaN to pass a non-finite input on).
ml::MultiArray plusOne(const ml::MultiArray& input, ml::PredictionContext& context, const char* output,
                       float carry = 0.0f) {
    ml::MultiArray next = context.outputArray(output, input.shape(), input.dataType());
    const std::int64_t count = input.count();
    // Raw pointers are valid only for contiguous float data. Other arrays, such as the int32 cache
    // length, go element by element through value and setValue.
    if (input.dataType() == Type::float32 && input.isContiguous()) {
        const float* in = input.data<float>();
        float* out = next.data<float>();
        for (std::int64_t i = 0; i < count; ++i) out[i] = in[i] + 1.0f + carry;
    } else {
        for (std::int64_t i = 0; i < count; ++i) next.setValue(i, input.value(i) + 1);
    }
    return next;
}

// The parameters are parsed once here and captured by value; what changes between predictions
// lives in the shared EncoderMemory.
ml::ProgramFunction makeEncoder(const ml::ProgramSetup& setup) {
    const Json& parameters = setup.parameters;
    const int frames = parameters.value("frames", 3);
    const int batch = parameters.value("batch", 1);
    const int waitMs = parameters.value("firstCallWaitMs", 0);
    const std::set<int> failing = intSet(parameters, "failing");
    const std::set<int> withoutOutput = intSet(parameters, "withoutOutput");
    auto memory = std::make_shared<EncoderMemory>();
    {
        std::lock_guard lock(memoryMutex);
        // The key is the folder that holds the bundle, the same one a test passes to encoderCalls.
        // Making the program again for that folder replaces the entry, so the calls seen from then
        // on are those of the newest program; an older one keeps its own memory alive through its
        // capture.
        encoders[setup.bundlePath.parent_path().string()] = memory;
    }
    return [=](ml::PredictionContext& context) {
        const ml::MultiArray& audio = context.inputArray("audio_signal");
        const ml::MultiArray& preCache = context.inputArray("pre_cache");
        const ml::MultiArray& channel = context.inputArray("cache_last_channel");
        const ml::MultiArray& time = context.inputArray("cache_last_time");
        const ml::MultiArray& channelLen = context.inputArray("cache_last_channel_len");
        // The cache length serves as the chunk number: each call returns it plus one, so a caller
        // that starts at 0 and feeds the caches back sees 0, 1, 2. Fresh caches restart it,
        // whereas the call index below keeps counting.
        const int chunk = channelLen.int32Value(0);

        int index = 0;
        {
            std::unique_lock lock(memory->mutex);
            index = memory->started++;
            // Recording comes before the wait and before any planned failure, so the list keeps
            // arrival order and includes failed calls.
            memory->calls.push_back(EncoderCall{chunk, audio.toFloatVector(), audio.shape()[2],
                                                context.inputArray("audio_length").int32Value(0), preCache.shape()[2],
                                                preCache.floatValue(0), channel.floatValue(0), time.floatValue(0)});
            if (index == 0 && waitMs > 0) {
                // Waiting releases the mutex, which lets a second call enter, raise `started` to 2
                // and wake this one. If no second call comes, the first goes on after waitMs. This
                // makes overlapping predictions show up in a test without hanging one that runs
                // them in turn.
                memory->secondCall.wait_for(lock, std::chrono::milliseconds(waitMs),
                                            [&] { return memory->started > 1; });
            } else {
                memory->secondCall.notify_all();
            }
        }
        if (failing.count(index)) throw ml::ModelError(ml::ModelError::Code::programFailed, "planned encoder failure");

        // The real pre-cache holds the chunk's last feature frames: a feature that is not a
        // number reaches it, as 0 x feature does here.
        float audioCarry = 0.0f;
        // Zero times a finite feature adds nothing, while zero times NaN or infinity is NaN, and
        // the sum stays NaN from then on.
        for (float feature : audio.toFloatVector()) audioCarry += 0.0f * feature;
        plusOne(preCache, context, "new_pre_cache", audioCarry);
        plusOne(channel, context, "new_cache_last_channel");
        plusOne(time, context, "new_cache_last_time");
        plusOne(channelLen, context, "new_cache_last_channel_len");
        // The caches are already written at this point, so a call planned without output still
        // moves the chunk number on.
        if (withoutOutput.count(index)) return;
        ml::MultiArray encoded = context.outputArray("encoded_output", {batch, encoderWidth, frames}, Type::float32);
        // For chunk 2 with three frames, channel 0 holds 2, 2, 2 and channel 1 holds 0, 1, 2. The
        // joint program reads its lookup key from these two channels. A batch of 0 has no element
        // to write, so the loop is skipped.
        for (int t = 0; t < frames && batch > 0; ++t) {
            encoded.setValue({0, 0, t}, chunk);
            encoded.setValue({0, 1, t}, t);
        }
    };
}

ml::ProgramFunction makeDecoder(const ml::ProgramSetup& setup) {
    const Json& parameters = setup.parameters;
    const int steps = parameters.value("steps", 1);
    std::set<std::string> omitted;
    if (parameters.contains("omit")) {
        for (const auto& name : parameters["omit"]) omitted.insert(name.get<std::string>());
    }
    return [=](ml::PredictionContext& context) {
        const int fed = context.inputArray("targets").int32Value(0);
        const ml::MultiArray& h = context.inputArray("h_in");
        // The first hidden value counts decoder runs: h_out is h_in plus one, so a state that
        // starts at zero and is fed back reads 0, 1, 2.
        const float runs = h.floatValue(0);
        if (!omitted.count("decoder")) {
            ml::MultiArray out = context.outputArray("decoder", {1, 640, steps}, Type::float32);
            // Every step but the last keeps -7, so a caller that takes the wrong step passes on a
            // value that is easy to recognise.
            out.fill(-7);
            // Channel d gets the value d first, then channels 0 and 1 are overwritten, so the
            // order matters. Token 12 on the fourth run gives 12, 3, 2, 3, 4 and so on up to 639.
            for (int d = 0; d < 640; ++d) out.setValue({0, d, steps - 1}, d);
            out.setValue({0, 0, steps - 1}, fed);
            out.setValue({0, 1, steps - 1}, runs);
        }
        if (!omitted.count("h_out")) plusOne(h, context, "h_out");
        // The cell state depends only on the token just fed, so it shows which token a saved state
        // came from.
        if (!omitted.count("c_out")) context.outputArray("c_out", {1, 1, 640}, Type::float32).fill(fed);
    };
}

// Answers are chosen in a fixed order: the planned list for the chunk and frame, then
// tokenUnlessFed, then chunkDefault, then blank. The three tables must be present in the
// parameters, as at() throws without them; only "failing" may be left out.
ml::ProgramFunction makeJoint(const ml::ProgramSetup& setup) {
    const Json& parameters = setup.parameters;
    std::map<std::pair<int, int>, std::vector<int>> answers;
    for (const auto& entry : parameters.at("answers")) {
        // An entry such as [0, 2, [5, 6]] means that frame 2 of chunk 0 answers 5 when first asked
        // and 6 when asked again.
        answers[{entry.at(0).get<int>(), entry.at(1).get<int>()}] = entry.at(2).get<std::vector<int>>();
    }
    std::map<std::pair<int, int>, int> tokenUnlessFed;
    for (const auto& entry : parameters.at("tokenUnlessFed")) {
        tokenUnlessFed[{entry.at(0).get<int>(), entry.at(1).get<int>()}] = entry.at(2).get<int>();
    }
    std::map<int, int> chunkDefault;
    for (const auto& entry : parameters.at("chunkDefault")) chunkDefault[entry.at(0).get<int>()] = entry.at(1).get<int>();
    const std::set<int> failing = intSet(parameters, "failing");
    auto memory = std::make_shared<JointMemory>();
    {
        std::lock_guard lock(memoryMutex);
        joints[setup.bundlePath.parent_path().string()] = memory;
    }
    return [=](ml::PredictionContext& context) {
        const ml::MultiArray& encoderStep = context.inputArray("encoder_step");
        const ml::MultiArray& decoderStep = context.inputArray("decoder_step");
        // The numbers travel as floating-point values, and rounding keeps one slightly under a
        // whole number from being cut to the number below.
        const int chunk = static_cast<int>(std::lround(encoderStep.value(0)));
        const int frame = static_cast<int>(std::lround(encoderStep.value(1)));
        const int fed = static_cast<int>(std::lround(decoderStep.value(0)));
        int token = blank;
        {
            std::lock_guard lock(memory->mutex);
            const int index = memory->callCount++;
            memory->calls.push_back(JointCall{chunk, frame, fed, static_cast<int>(std::lround(decoderStep.value(1)))});
            // A planned failure is thrown after the call is recorded but before `asked` goes up,
            // so a retry of the same frame still gets the answer that was due.
            if (failing.count(index)) throw ml::ModelError(ml::ModelError::Code::programFailed, "planned joint failure");
            std::size_t& asked = memory->asked[{chunk, frame}];
            auto planned = answers.find({chunk, frame});
            // Once the list is used up, later questions about this frame fall through to the rules
            // below. With the list [5, 6], the third question is the first to do so.
            if (planned != answers.end() && asked < planned->second.size()) {
                token = planned->second[asked];
            } else if (auto once = tokenUnlessFed.find({chunk, frame}); once != tokenUnlessFed.end()) {
                // When the planned token was the one just fed, the answer stays blank and
                // chunkDefault is not consulted, because this branch has already been taken.
                if (once->second != fed) token = once->second;
            } else if (auto fallback = chunkDefault.find(chunk); fallback != chunkDefault.end()) {
                // This applies to every remaining frame of the chunk and does not depend on how
                // often the frame was asked, so it repeats the same token each time.
                token = fallback->second;
            }
            ++asked;
        }
        context.outputArray("token_id", {1, 1, 1}, Type::int32).setValue(0, token);
    };
}

// A -1 dimension takes any size from 1 up.
FeatureDescription array(std::string name, const ml::Shape& shape, Type type = Type::float32) {
    std::vector<ml::SizeRange> ranges;
    for (std::int64_t dimension : shape) {
        ranges.push_back(dimension < 0 ? ml::SizeRange{1, -1} : ml::SizeRange{dimension, dimension});
    }
    return FeatureDescription::rangedMultiArray(std::move(name), ranges, type);
}

FeatureDescription optionalArray(std::string name, const ml::Shape& shape, Type type = Type::float32) {
    FeatureDescription feature = array(std::move(name), shape, type);
    // Optional outputs let a plan leave one out, so a test can see how the caller handles a
    // missing feature.
    feature.isOptional = true;
    return feature;
}

ml::ModelDescription encoderDescription() {
    return ml::ModelDescription::make(
        {array("audio_signal", {1, 128, -1}),
         FeatureDescription::multiArray("audio_length", {1}, Type::int32),
         array("pre_cache", {1, 128, -1}),
         FeatureDescription::multiArray("cache_last_channel", {17, 1, 70, 512}),
         FeatureDescription::multiArray("cache_last_time", {17, 1, 512, 8}),
         FeatureDescription::multiArray("cache_last_channel_len", {1}, Type::int32)},
        {optionalArray("encoded_output", {1, encoderWidth, -1}), optionalArray("new_pre_cache", {1, 128, -1}),
         optionalArray("new_cache_last_channel", {17, 1, 70, 512}), optionalArray("new_cache_last_time", {17, 1, 512, 8}),
         optionalArray("new_cache_last_channel_len", {1}, Type::int32)});
}

// target_length and c_in belong to the interface callers must fill, though makeDecoder reads
// neither.
ml::ModelDescription decoderDescription() {
    return ml::ModelDescription::make({FeatureDescription::multiArray("targets", {1, 1}, Type::int32),
                                       FeatureDescription::multiArray("target_length", {1}, Type::int32),
                                       FeatureDescription::multiArray("h_in", {1, 1, 640}),
                                       FeatureDescription::multiArray("c_in", {1, 1, 640})},
                                      {optionalArray("decoder", {1, 640, -1}), optionalArray("h_out", {1, 1, 640}),
                                       optionalArray("c_out", {1, 1, 640})});
}

// token_id is not optional, since the joint program writes it on every call that does not throw.
ml::ModelDescription jointDescription() {
    return ml::ModelDescription::make({FeatureDescription::multiArray("encoder_step", {1, encoderWidth, 1}),
                                       FeatureDescription::multiArray("decoder_step", {1, 640, 1})},
                                      {FeatureDescription::multiArray("token_id", {1, 1, 1}, Type::int32)});
}

void registerPrograms() {
    // Registration happens once per process, however many folders are written and from whichever
    // threads.
    static std::once_flag once;
    std::call_once(once, [] {
        auto& registry = ml::ProgramRegistry::shared();
        registry.registerProgramFactory(encoderProgram, makeEncoder, encoderDescription());
        registry.registerProgramFactory(decoderProgram, makeDecoder, decoderDescription());
        registry.registerProgramFactory(jointProgram, makeJoint, jointDescription());
    });
}

// Returns a shared pointer copied under memoryMutex, so the memory stays valid even if a new
// program replaces the map entry. The result is null when no program has been made for the folder.
// Callers then lock the memory's own mutex, never both at once.
template <typename Memory>
std::shared_ptr<Memory> memoryOf(const std::unordered_map<std::string, std::shared_ptr<Memory>>& map,
                                 const fs::path& folder) {
    std::lock_guard lock(memoryMutex);
    auto it = map.find(folder.string());
    return it == map.end() ? nullptr : it->second;
}

}  // namespace

fs::path writeEouModelFolder(const fs::path& folder, const EouPlan& plan) {
    registerPrograms();
    // These keys must match the names the factories read. makeEncoder and makeDecoder fall back to
    // defaults for a missing key, so a misspelt one would drop that part of the plan without an
    // error.
    Json encoder{{"frames", plan.encoderFrames},
                 {"batch", plan.encoderBatch},
                 {"firstCallWaitMs", plan.firstCallWaitMs},
                 {"failing", plan.failingEncoderCalls},
                 {"withoutOutput", plan.encoderCallsWithoutOutput}};
    ml::writeModelBundle(folder / "streaming_encoder.mlmodelc", {encoderProgram, encoderDescription(), encoder.dump()});
    Json decoder{{"steps", plan.decoderSteps}, {"omit", plan.omittedDecoderOutputs}};
    ml::writeModelBundle(folder / "decoder.mlmodelc", {decoderProgram, decoderDescription(), decoder.dump()});
    // The plan's keys are number pairs, which JSON object keys cannot be, so each entry becomes an
    // array of chunk, frame and answer.
    Json answers = Json::array();
    for (const auto& [at, tokens] : plan.answers) answers.push_back(Json::array({at.first, at.second, tokens}));
    Json chunkDefault = Json::array();
    for (const auto& [chunk, token] : plan.chunkDefault) chunkDefault.push_back(Json::array({chunk, token}));
    Json unlessFed = Json::array();
    for (const auto& [at, token] : plan.tokenUnlessFed) unlessFed.push_back(Json::array({at.first, at.second, token}));
    Json joint{{"answers", answers},
               {"tokenUnlessFed", unlessFed},
               {"chunkDefault", chunkDefault},
               {"failing", plan.failingJointCalls}};
    ml::writeModelBundle(folder / "joint_decision.mlmodelc", {jointProgram, jointDescription(), joint.dump()});

    Json vocab = Json::object();
    // Ids 0 to 63 become "w0" to "w63", each behind U+2581, the SentencePiece mark for the start
    // of a word. Planned tokens above 63 have no entry here.
    for (int id = 0; id < 64; ++id) vocab[std::to_string(id)] = "\u2581w" + std::to_string(id);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // folder is returned.
    std::ofstream(folder / "vocab.json") << vocab.dump();
    return folder;
}

// Returns a copy made under the lock, so a test may read it while predictions go on. The folder is
// matched as text and must be spelt as it was when the model was loaded.
std::vector<EncoderCall> encoderCalls(const fs::path& folder) {
    auto memory = memoryOf(encoders, folder);
    if (!memory) return {};
    std::lock_guard lock(memory->mutex);
    return memory->calls;
}

std::vector<JointCall> jointCalls(const fs::path& folder) {
    auto memory = memoryOf(joints, folder);
    if (!memory) return {};
    std::lock_guard lock(memory->mutex);
    return memory->calls;
}

avf::PCMBuffer monoBuffer(const std::vector<float>& samples) { return testsupport::asr::monoBuffer(samples); }

std::vector<float> ramp(std::size_t n, std::size_t start) {
    std::vector<float> samples(n);
    // Each value tells its position in the audio: ramp(3, 100) gives 0.001, 0.00101 and 0.00102.
    // Recorded inputs can thus be traced back to the samples they came from.
    for (std::size_t k = 0; k < n; ++k) samples[k] = static_cast<float>(start + k) / 100000.0f;
    return samples;
}

}  // namespace eoutest
