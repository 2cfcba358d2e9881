/*
 * Builds a small, deterministic set of speech recognition models whose results a test can predict.
 * Audio carries integer codes as sample levels; the preprocessor picks one sample per hop, the
 * encoder turns it back into the code, the decoder reports the token it was fed, and the joint
 * program looks up its answer by code and token. The bundle writers put options into a description
 * and JSON parameters, from which the program factories rebuild them at load time. Joint models
 * also share recorded calls with jointCalls through a map keyed by bundle path.
 */
#include "Tests/Support/Asr/AsrSyntheticModels.hpp"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <algorithm>
#include <stdexcept>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "Platform/ML/ModelBundle.hpp"
#include "Platform/ML/PredictionContext.hpp"
#include "Platform/ML/ProgramRegistry.hpp"
#include "Sonvale/ASR/TDT/TdtNetworks.hpp"
#include "Sonvale/Shared/UserFolders.hpp"

namespace testsupport::asr {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using ml::FeatureDescription;
using ml::MultiArrayDataType;

namespace {

using Names = sonvale::TdtNetworks::Names;

// The description functions and the lookup in makeDecoder work with std::string names, while the
// shared constants can be string views.
std::string name(std::string_view feature) { return std::string(feature); }


constexpr std::int64_t modelSamples = 240000;
constexpr std::int64_t hopSize = 160;
constexpr std::int64_t subsampling = 8;
constexpr std::int64_t melFrames = modelSamples / hopSize;                           // 1500
// Rounded up: 1500 hops are 187 groups of 8 and a rest of 4, so the last frame covers half the
// usual hops.
constexpr std::int64_t encoderFrames = (melFrames + subsampling - 1) / subsampling;  // 188
constexpr std::int64_t encoderWidth = 1024;
constexpr std::int64_t decoderWidth = 640;
// 160 * 8 = 1280 samples for one encoder frame.
constexpr std::int64_t samplesPerFrame = hopSize * subsampling;

// Rounds up for a value of zero or more and a positive divisor: 161 hops of 160 give (161 + 159) /
// 160 = 2, and 0 stays 0.
std::int64_t ceilDiv(std::int64_t value, std::int64_t divisor) { return (value + divisor - 1) / divisor; }

// --- Preprocessor --------------------------------------------------------------------

void runPreprocessor(ml::PredictionContext& context) {
    const ml::MultiArray audio = context.inputArray(Names::audioSignal);
    std::int64_t length = static_cast<std::int64_t>(context.inputArray(Names::audioLength).value(0));
    // Keeps a negative or oversized length within the buffer, since the loop below uses it to
    // decide which samples may be read.
    length = std::clamp<std::int64_t>(length, 0, audio.count());
    ml::MultiArray mel = context.outputArray("mel", {1, 1, melFrames}, MultiArrayDataType::float32);
    for (std::int64_t hop = 0; hop < melFrames; ++hop) {
        const std::int64_t sample = hop * hopSize;
        // One sample stands for its whole hop. Hops that start at or after the length become 0,
        // which the encoder reads as code 0.
        mel.setValue(hop, sample < length ? audio.value(sample) : 0.0);
    }
    ml::MultiArray melLength = context.outputArray("mel_length", {1}, MultiArrayDataType::int32);
    // A partly filled hop counts: 161 samples give 2.
    melLength.setValue(0, static_cast<double>(ceilDiv(length, hopSize)));
}

ml::ModelDescription preprocessorDescription() {
    return ml::ModelDescription::make(
        {FeatureDescription::multiArray(name(Names::audioSignal), {1, modelSamples}),
         FeatureDescription::multiArray(name(Names::audioLength), {1}, MultiArrayDataType::int32)},
        {FeatureDescription::multiArray("mel", {1, 1, melFrames}),
         FeatureDescription::multiArray("mel_length", {1}, MultiArrayDataType::int32)});
}

// --- Encoder -------------------------------------------------------------------------

ml::Shape encoderShape(EncoderLayout layout, std::int64_t frames) {
    // The two layouts hold the same values with the last two axes exchanged. Programs,
    // descriptions and encoderOutputForCodes take their shape from here so that they agree.
    return layout == EncoderLayout::hiddenMajor ? ml::Shape{1, encoderWidth, frames} : ml::Shape{1, frames, encoderWidth};
}

// Hides the axis order from callers, which speak of frame and element in both layouts.
void setEncoderValue(const ml::MultiArray& array, EncoderLayout layout, std::int64_t frame, std::int64_t element,
                     double value) {
    if (layout == EncoderLayout::hiddenMajor) {
        array.setValue({0, element, frame}, value);
    } else {
        array.setValue({0, frame, element}, value);
    }
}

// Reads the layout once at load time; the returned function captures just that. A missing layout,
// or text other than "timeMajor", means hiddenMajor.
ml::ProgramFunction makeEncoder(const ml::ProgramSetup& setup) {
    const EncoderLayout layout = setup.parameters.value("layout", std::string("hiddenMajor")) == "timeMajor"
                                     ? EncoderLayout::timeMajor
                                     : EncoderLayout::hiddenMajor;
    return [layout](ml::PredictionContext& context) {
        const ml::MultiArray mel = context.inputArray("mel");
        const auto melLength = static_cast<std::int64_t>(context.inputArray("mel_length").value(0));
        ml::MultiArray encoder =
            context.outputArray(Names::encoder, encoderShape(layout, encoderFrames), MultiArrayDataType::float32);
        // The loop writes two of the 1024 elements of a frame, so the others need a defined value.
        encoder.fill(0);
        for (std::int64_t frame = 0; frame < encoderFrames; ++frame) {
            const std::int64_t hop = frame * subsampling;
            // Samples hold the code divided by codeScale as a float, so multiplying back can land
            // slightly beside the integer; lround restores it where truncation could give one
            // less. The last frame reads hop 187 * 8 = 1496, inside the 1500.
            const double code = hop < mel.count() ? std::lround(mel.value(hop) * codeScale) : 0;
            setEncoderValue(encoder, layout, frame, 0, code);
            // Element 1 carries the frame's own index, which lets the joint program record the
            // frame it was given.
            setEncoderValue(encoder, layout, frame, 1, static_cast<double>(frame));
        }
        ml::MultiArray length = context.outputArray(Names::encoderLength, {1}, MultiArrayDataType::int32);
        // Counts a partly filled frame, so 9 hops give 2 frames, and stays within the 188 of the
        // output. Frames past this length are still written.
        length.setValue(0, static_cast<double>(std::min(encoderFrames, ceilDiv(melLength, subsampling))));
    };
}

ml::ModelDescription encoderDescription(const EncoderOptions& options) {
    std::vector<FeatureDescription> inputs{FeatureDescription::multiArray("mel", {1, 1, melFrames}),
                                           FeatureDescription::multiArray("mel_length", {1}, MultiArrayDataType::int32)};
    // Changes just the declared inputs: makeEncoder works from mel_length and does not read this
    // one.
    if (options.takesAudioLength) {
        inputs.push_back(FeatureDescription::multiArray(name(Names::audioLength), {1}, MultiArrayDataType::int32));
    }
    return ml::ModelDescription::make(
        std::move(inputs), {FeatureDescription::multiArray(name(Names::encoder), encoderShape(options.layout, encoderFrames)),
                            FeatureDescription::multiArray(name(Names::encoderLength), {1}, MultiArrayDataType::int32)});
}

// --- Decoder (prediction network) ------------------------------------------------------

const ml::Shape& stateShape() {
    // Two layers of 640 values with a batch of 1; built once and shared by reference between the
    // descriptions and the program.
    static const ml::Shape shape{2, 1, decoderWidth};
    return shape;
}

// The projection's shape and type are not among the JSON parameters. They are taken from the
// bundle's own description, so the output matches what decoderDescription declared; the initial
// values serve when no projection is declared there.
ml::ProgramFunction makeDecoder(const ml::ProgramSetup& setup) {
    const bool omitProjection = setup.parameters.value("omitProjection", false);
    ml::Shape projectionShape{1, decoderWidth, 1};
    MultiArrayDataType projectionType = MultiArrayDataType::float32;
    if (auto it = setup.description.outputDescriptionsByName.find(name(Names::projection));
        it != setup.description.outputDescriptionsByName.end() && it->second.multiArrayConstraint) {
        projectionShape = it->second.multiArrayConstraint->shape;
        projectionType = it->second.multiArrayConstraint->dataType;
    }
    return [=](ml::PredictionContext& context) {
        const double token = context.inputArray(Names::targets).value(0);
        const ml::MultiArray hidden = context.inputArray(Names::hiddenIn);
        const ml::MultiArray cell = context.inputArray(Names::cellIn);
        // The run count travels in the hidden state the caller carries, not in the program. From a
        // zero state the first run gives 1 and the next 2; feeding the same state again gives the
        // same count again, which shows whether a caller kept or advanced its state.
        const double runs = hidden.value(0) + 1;
        ml::MultiArray hiddenOut = context.outputArray(Names::hiddenOut, stateShape(), MultiArrayDataType::float32);
        ml::MultiArray cellOut = context.outputArray(Names::cellOut, stateShape(), MultiArrayDataType::float32);
        for (std::int64_t index = 0; index < hidden.count(); ++index) {
            hiddenOut.setValue(index, hidden.value(index) + 1);
        }
        (void)cell;
        // The cell state shows the last token fed, whatever came in before.
        cellOut.fill(token);
        // Leaves after both states are written, so the projection is the sole output missing.
        if (omitProjection) return;
        ml::MultiArray projection = context.outputArray(Names::projection, projectionShape, projectionType);
        for (std::int64_t index = 0; index < projection.count(); ++index) {
            // Element 0 is the token and element 1 the run count, the two places the joint program
            // reads. Later elements hold their own index, so a consumer that reorders them changes
            // the checksum recorded there.
            projection.setValue(index, index == 0 ? token : index == 1 ? runs : static_cast<double>(index));
        }
    };
}

ml::ModelDescription decoderDescription(const DecoderOptions& options) {
    std::vector<FeatureDescription> outputs{FeatureDescription::multiArray(name(Names::hiddenOut), stateShape()),
                                            FeatureDescription::multiArray(name(Names::cellOut), stateShape())};
    // Must agree with the omitProjection parameter from writeDecoderBundle, because one decides
    // what is declared and the other what is produced.
    if (!options.omitProjection) {
        outputs.push_back(FeatureDescription::multiArray(name(Names::projection), options.projectionShape, options.projectionType));
    }
    return ml::ModelDescription::make({FeatureDescription::multiArray(name(Names::targets), {1, 1}, MultiArrayDataType::int32),
                                       FeatureDescription::multiArray(name(Names::targetLength), {1}, MultiArrayDataType::int32),
                                       FeatureDescription::multiArray(name(Names::hiddenIn), stateShape()),
                                       FeatureDescription::multiArray(name(Names::cellIn), stateShape())},
                                      std::move(outputs));
}

// --- Joint network -------------------------------------------------------------------

Json probabilityJson(float probability) {
    // JSON has no form for NaN or infinity, and the library would write them as null. They travel
    // as strings that probabilityFromJson turns back.
    if (std::isnan(probability)) return "nan";
    if (std::isinf(probability)) return probability > 0 ? "inf" : "-inf";
    return probability;
}

float probabilityFromJson(const Json& value) {
    if (value.is_string()) {
        const auto text = value.get<std::string>();
        if (text == "nan") return std::numeric_limits<float>::quiet_NaN();
        if (text == "inf") return std::numeric_limits<float>::infinity();
        if (text == "-inf") return -std::numeric_limits<float>::infinity();
        // An unknown text stops the loading of the model instead of passing as some number.
        throw std::invalid_argument("unknown probability " + text);
    }
    return value.get<float>();
}

Json stepJson(const JointStep& step) {
    return Json::array({step.token, probabilityJson(step.probability), step.durationBin});
}

// The positions must match stepJson: token, probability, duration bin. at() throws on an array
// that is too short.
JointStep stepFromJson(const Json& value) {
    return JointStep{value.at(0).get<int>(), probabilityFromJson(value.at(1)), value.at(2).get<int>()};
}

// What a loaded joint model remembers: how far each code's script has been played, and
// the calls it recorded.
struct JointMemory {
    std::mutex mutex;  // guards both members: predictions may come from several threads
    // Counts the script steps already played for a code; a code not seen before starts at 0.
    std::unordered_map<int, std::size_t> nextScriptedStep;
    std::vector<JointCall> calls;
};

std::mutex traceMutex;  // guards traces
// Keyed by the bundle path as text. The map shares ownership of the memory, so recorded calls can
// still be read after the program's function is gone.
std::unordered_map<std::string, std::shared_ptr<JointMemory>> traces;

// Weights each value by its position from 1, so order matters as well as content: 5, 7 gives 5 +
// 14 = 19, while 7, 5 gives 7 + 10 = 17.
double checksum(const ml::MultiArray& array) {
    double sum = 0;
    for (std::int64_t index = 0; index < array.count(); ++index) {
        sum += static_cast<double>(index + 1) * array.value(index);
    }
    return sum;
}

// Decodes the parameters once and returns a function that answers by code: first the steps
// scripted for it, then its planned token, then the fallback.
ml::ProgramFunction makeJoint(const ml::ProgramSetup& setup) {
    const Json& parameters = setup.parameters;
    const int blankId = parameters.value("blankId", 8192);
    std::map<int, std::vector<JointStep>> script;
    if (parameters.contains("script")) {
        for (const auto& [code, steps] : parameters["script"].items()) {
            // JSON object keys are strings, hence the conversion. An empty list still makes an
            // entry, which counts as played out from the start.
            auto& list = script[std::stoi(code)];
            for (const auto& step : steps) list.push_back(stepFromJson(step));
        }
    }
    std::map<int, JointStep> tokens;
    if (parameters.contains("tokens")) {
        for (const auto& [code, step] : parameters["tokens"].items()) tokens[std::stoi(code)] = stepFromJson(step);
    }
    // With no fallback given, the answer is the blank token with probability 1 and duration bin 1.
    const JointStep fallback =
        parameters.contains("fallback") ? stepFromJson(parameters["fallback"]) : JointStep{blankId, 1.0f, 1};
    const bool trace = parameters.value("trace", false);

    auto memory = std::make_shared<JointMemory>();
    {
        std::lock_guard lock(traceMutex);
        // A fresh memory for each load: scripts start again from their first step, and loading the
        // same path again replaces the entry, so jointCalls then sees the newer model's calls.
        traces[setup.bundlePath.string()] = memory;
    }
    // The copies include the shared pointer, so calls of this function work on one memory while
    // script and tokens stay read-only.
    return [=](ml::PredictionContext& context) {
        const ml::MultiArray encoderStep = context.inputArray(Names::encoderStep);
        const ml::MultiArray decoderStep = context.inputArray(Names::decoderStep);
        const int code = static_cast<int>(std::lround(encoderStep.value(0)));
        // The token last fed to the decoder, which its program placed in element 0 of the
        // projection.
        const int fed = static_cast<int>(std::lround(decoderStep.value(0)));
        JointStep step = fallback;
        {
            // Held from the lookup through the recording, so that two threads cannot play the same
            // step and the calls are stored in the order the steps were handed out.
            std::lock_guard lock(memory->mutex);
            auto scripted = script.find(code);
            std::size_t& next = memory->nextScriptedStep[code];
            if (scripted != script.end() && next < scripted->second.size()) {
                // Advances the position of this code alone; scripts of other codes stay where they
                // are.
                step = scripted->second[next++];
            } else if (auto planned = tokens.find(code); planned != tokens.end() && planned->second.token != fed) {
                step = planned->second;
            }
            if (trace) {
                // The arguments are the code, the frame index from encoder element 1, the token
                // fed, the decoder's run count from element 1, and the checksums of both inputs.
                memory->calls.push_back(JointCall{code, static_cast<int>(std::lround(encoderStep.value(1))), fed,
                                                  static_cast<int>(std::lround(decoderStep.value(1))),
                                                  checksum(encoderStep), checksum(decoderStep)});
            }
        }
        // The step is a local copy, so writing the outputs needs no lock.
        context.outputArray(Names::tokenId, {1, 1, 1}, MultiArrayDataType::int32).setValue(0, step.token);
        context.outputArray(Names::tokenProbability, {1, 1, 1}, MultiArrayDataType::float32).setValue(0, step.probability);
        context.outputArray(Names::durationBin, {1, 1, 1}, MultiArrayDataType::int32).setValue(0, step.durationBin);
    };
}

// The inputs are one encoder frame and one projection, 1024 and 640 values, whatever layout the
// encoder's own output has.
ml::ModelDescription jointDescription() {
    return ml::ModelDescription::make({FeatureDescription::multiArray(name(Names::encoderStep), {1, encoderWidth, 1}),
                                       FeatureDescription::multiArray(name(Names::decoderStep), {1, decoderWidth, 1})},
                                      {FeatureDescription::multiArray(name(Names::tokenId), {1, 1, 1}, MultiArrayDataType::int32),
                                       FeatureDescription::multiArray(name(Names::tokenProbability), {1, 1, 1}),
                                       FeatureDescription::multiArray(name(Names::durationBin), {1, 1, 1}, MultiArrayDataType::int32)});
}

fs::path writeBundle(const fs::path& folder, const char* name, const char* program, ml::ModelDescription description,
                     const Json& parameters) {
    // Done here so that a test that writes a bundle through these helpers has the program it names
    // registered before loading it.
    registerAsrPrograms();
    return ml::writeModelBundle(folder / name, ml::ModelBundleContents{program, std::move(description), parameters.dump()});
}

}  // namespace

// Can be called repeatedly and from several threads; the registration runs once. The preprocessor
// has no parameters and is registered as a plain function, the others as factories because their
// behaviour depends on the bundle. The descriptions given here use default options, while each
// written bundle carries its own.
void registerAsrPrograms() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto& registry = ml::ProgramRegistry::shared();
        registry.registerProgram(preprocessorProgram, runPreprocessor, preprocessorDescription());
        registry.registerProgramFactory(encoderProgram, makeEncoder, encoderDescription({}));
        registry.registerProgramFactory(decoderProgram, makeDecoder, decoderDescription({}));
        registry.registerProgramFactory(jointProgram, makeJoint, jointDescription());
    });
}

fs::path writePreprocessorBundle(const fs::path& folder) {
    return writeBundle(folder, "Preprocessor.mlmodelc", preprocessorProgram, preprocessorDescription(), Json::object());
}

fs::path writeEncoderBundle(const fs::path& folder, const EncoderOptions& options) {
    // The layout goes into the parameters and, through encoderDescription, into the declared
    // shape. Both come from the same option because the program shapes its output by the
    // parameter.
    Json parameters{{"layout", options.layout == EncoderLayout::timeMajor ? "timeMajor" : "hiddenMajor"}};
    return writeBundle(folder, "Encoder.mlmodelc", encoderProgram, encoderDescription(options), parameters);
}

fs::path writeDecoderBundle(const fs::path& folder, const DecoderOptions& options) {
    Json parameters{{"omitProjection", options.omitProjection}};
    return writeBundle(folder, "Decoder.mlmodelc", decoderProgram, decoderDescription(options), parameters);
}

// Turns the options into the JSON that makeJoint reads; keys and the form of the steps must change
// in both places together.
fs::path writeJointBundle(const fs::path& folder, const JointOptions& options) {
    Json parameters{{"blankId", options.blankId}, {"trace", options.trace}};
    Json script = Json::object();
    for (const auto& [code, steps] : options.script) {
        Json list = Json::array();
        for (const auto& step : steps) list.push_back(stepJson(step));
        script[std::to_string(code)] = std::move(list);
    }
    parameters["script"] = std::move(script);
    Json tokens = Json::object();
    for (const auto& [code, step] : options.tokens) tokens[std::to_string(code)] = stepJson(step);
    parameters["tokens"] = std::move(tokens);
    // Left out when unset, which makes makeJoint build a blank step from blankId.
    if (options.fallback) parameters["fallback"] = stepJson(*options.fallback);
    return writeBundle(folder, "JointDecision.mlmodelc", jointProgram, jointDescription(), parameters);
}

// Returns a copy of the calls recorded by the latest load of this bundle path. It is empty for a
// path that was not loaded and for a model written without trace.
std::vector<JointCall> jointCalls(const ml::Model& joint) {
    std::shared_ptr<JointMemory> memory;
    {
        std::lock_guard lock(traceMutex);
        auto it = traces.find(joint.bundlePath().string());
        if (it == traces.end()) return {};
        // Takes a share of the memory and lets go of the map's lock before waiting for the model's
        // own, so a running prediction does not hold up the loading of other models.
        memory = it->second;
    }
    std::lock_guard lock(memory->mutex);
    return memory->calls;
}

Vocabulary numberedVocabulary(int count) {
    Vocabulary vocabulary;
    for (int id = 0; id < count; ++id) vocabulary[id] = "\u2581w" + std::to_string(id);
    return vocabulary;
}

fs::path writeVocabulary(const fs::path& folder, const Vocabulary& vocabulary) {
    Json object = Json::object();
    // Ids become decimal strings, as JSON object keys must be strings.
    for (const auto& [id, piece] : vocabulary) object[std::to_string(id)] = piece;
    fs::create_directories(folder);
    const fs::path file = folder / "parakeet_vocab.json";
    std::ofstream out(file, std::ios::binary);
    out << object.dump();
    if (!out) throw std::runtime_error("cannot write " + file.string());
    return file;
}

fs::path writeParakeetModelFolder(const fs::path& folder, const ParakeetFolderOptions& options) {
    JointOptions joint = options.joint;
    // Replaces whatever blank id the caller's joint options hold, so that it fits the chosen model
    // version.
    joint.blankId = sonvale::blankId(options.version);
    writePreprocessorBundle(folder);
    writeEncoderBundle(folder, options.encoder);
    writeDecoderBundle(folder, options.decoder);
    writeJointBundle(folder, joint);
    // Without a vocabulary of its own the folder gets 64 numbered words, ids 0 to 63.
    writeVocabulary(folder, options.vocabulary ? *options.vocabulary : numberedVocabulary(64));
    return folder;
}

// Writes the models into a temporary folder, hands each file to the fake hub under its path in the
// repository, and removes the folder.
void publishParakeetRepository(testsupport::FakeHub& hub, const ParakeetFolderOptions& options) {
    std::string pattern = (sonvale::UserFolders::temporary() / "parakeet-repository-XXXXXX").string();
    // mkdtemp creates just the last folder, so its parent has to exist. It replaces the six X
    // characters in the string itself, which is why the path is taken from pattern afterwards.
    fs::create_directories(sonvale::UserFolders::temporary());
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
    const fs::path staging = pattern;
    writeParakeetModelFolder(staging, options);
    const std::string repository(sonvale::repository(options.version).remotePath());
    for (const auto& entry : fs::recursive_directory_iterator(staging)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The relative path in generic form has forward slashes, so a file inside a bundle keeps
        // its folder as a prefix of its name.
        hub.addFile(repository, fs::relative(entry.path(), staging).generic_string(), std::move(contents));
    }
    fs::remove_all(staging);
}

fs::path defaultParakeetFolder(sonvale::AsrModelVersion version) {
    return sonvale::UserFolders::applicationSupport() / "Sonvale" / "Models" /
           std::string(sonvale::cacheFolderName(version));
}

// Each pair is a code and a number of encoder frames. Runs are whole frames of 1280 samples, so
// the sample that the programs read for a frame lies in its own run: {5, 2}, {7, 1} gives 3840
// samples, and frames 0, 1 and 2 read samples 0, 1280 and 2560 as 5, 5 and 7.
std::vector<float> audioForCodes(const std::vector<std::pair<int, int>>& codeRuns) {
    std::vector<float> samples;
    for (const auto& [code, frames] : codeRuns) {
        samples.insert(samples.end(), static_cast<std::size_t>(frames * samplesPerFrame),
                       static_cast<float>(code / codeScale));
    }
    return samples;
}

ml::MultiArray encoderOutputForCodes(const std::vector<int>& frameCodes, EncoderLayout layout, int totalFrames) {
    // The array covers the codes even when totalFrames is smaller. Three codes with totalFrames 10
    // give ten frames, the last seven with code 0.
    const std::int64_t frames = std::max<std::int64_t>(static_cast<std::int64_t>(frameCodes.size()), totalFrames);
    ml::MultiArray array(encoderShape(layout, frames), MultiArrayDataType::float32);
    for (std::int64_t frame = 0; frame < frames; ++frame) {
        const double code = frame < static_cast<std::int64_t>(frameCodes.size()) ? frameCodes[frame] : 0;
        setEncoderValue(array, layout, frame, 0, code);
        setEncoderValue(array, layout, frame, 1, static_cast<double>(frame));
        for (std::int64_t element = 2; element < encoderWidth; ++element) {
            // Fills the remaining elements with values that depend on frame and element, unlike
            // the zeros of makeEncoder, so a step copied from the wrong place shows in the
            // checksum: frame 2, element 5 holds 0.002005.
            setEncoderValue(array, layout, frame, element,
                            static_cast<double>(frame) * 0.001 + static_cast<double>(element) * 0.000001);
        }
    }
    return array;
}

// Wraps the samples as one channel of 32-bit floats; the rate is recorded in the format and
// nothing is resampled. A refused format or buffer ends in an exception.
avf::PCMBuffer monoBuffer(const std::vector<float>& samples, double sampleRate) {
    const auto format = avf::AudioFormat::make(avf::CommonFormat::pcmFormatFloat32, sampleRate, 1, false);
    if (!format) throw std::runtime_error("no such format");
    auto buffer = avf::PCMBuffer::make(*format, static_cast<uint32_t>(samples.size()));
    if (!buffer) throw std::runtime_error("no buffer");
    std::copy(samples.begin(), samples.end(), buffer->floatChannelData()[0]);
    buffer->setFrameLength(static_cast<uint32_t>(samples.size()));
    // A dereferenced optional is not moved implicitly on return, so the move is spelled out.
    return std::move(*buffer);
}

}  // namespace testsupport::asr
