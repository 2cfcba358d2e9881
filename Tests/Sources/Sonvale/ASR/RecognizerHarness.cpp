/*
 * Sets up synthetic recognisers for tests: a model folder with a token plan, audio whose frames
 * carry the plan's codes, and program and booster doubles that observe or fail a run. loadModels
 * writes the folder and loads it, while silence and twoWords make matching 16 kHz audio that
 * at48kHz can stretch. A WrappedProgram is used in two steps: construction registers it under its
 * own name, then install points a bundle that is already on disk at that name.
 */
#include "RecognizerHarness.hpp"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "Platform/ML/ModelBundle.hpp"
#include "Platform/ML/ProgramRegistry.hpp"

namespace asrtest {

namespace asr = testsupport::asr;

std::map<int, JointStep> speechPlan() {
    return {{5, {10, 0.9f, 1}}, {6, {11, 0.7f, 1}}, {7, {12, 0.8f, 1}}, {8, {13, 0.6f, 1}}};
}

asr::ParakeetFolderOptions speechFolderOptions() {
    asr::ParakeetFolderOptions options;
    options.joint.tokens = speechPlan();
    return options;
}

sonvale::AsrModels loadModels(const asr::ParakeetFolderOptions& options) {
    const std::filesystem::path folder = asr::defaultParakeetFolder(options.version);
    asr::writeParakeetModelFolder(folder, options);
    return sonvale::AsrModels::load(folder, std::nullopt, options.version);
}

std::vector<float> silence(int frames) { return asr::audioForCodes({{0, frames}}); }

std::vector<float> twoWords(int totalFrames) {
    // The four leading runs take 12 frames, so a total of 20 ends in 8 silent frames; totals below
    // 15 still end in 3.
    return asr::audioForCodes({{0, 3}, {5, 3}, {0, 3}, {6, 3}, {0, std::max(3, totalFrames - 12)}});
}

std::vector<float> at48kHz(const std::vector<float>& samples16k) {
    constexpr std::size_t lead = 16;
    std::vector<float> samples(samples16k.size() * 3);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Output sample 3792 reads 3792 / 3 + 16 = 1280, the first sample of frame 1, 48 output
        // samples before that frame starts at 3840. The minimum repeats the last sample where the
        // lead runs past the end.
        samples[i] = samples16k[std::min(samples16k.size() - 1, i / 3 + lead)];
    }
    return samples;
}

avf::PCMBuffer monoBuffer(const std::vector<float>& samples, double sampleRate) {
    return asr::monoBuffer(samples, sampleRate);
}

StreamSnapshot drain(const sonvale::AsyncStream<double>& stream) {
    StreamSnapshot snapshot;
    while (auto value = stream.tryNext()) snapshot.values.push_back(*value);
    // Only a terminated stream is read with next(), so draining an open one does not wait for more
    // values. The second loop also picks up values that arrived after the first one stopped, and
    // turns an error end into text.
    if (stream.isTerminated()) {
        snapshot.ended = true;
        try {
            while (auto value = stream.next()) snapshot.values.push_back(*value);
        } catch (const std::exception& error) {
            snapshot.error = error.what();
        }
    }
    return snapshot;
}

WrappedProgram::WrappedProgram(std::string name, std::string original, Hook before)
    : name_(std::move(name)), original_(std::move(original)) {
    // The lookup of the original needs the synthetic programs to be registered already.
    asr::registerAsrPrograms();
    auto& registry = ml::ProgramRegistry::shared();
    const std::optional<ml::ProgramRegistry::Entry> entry = registry.entry(original_);
    if (!entry) throw std::runtime_error("no program " + original_);
    registry.registerProgramFactory(
        name_,
        [factory = entry->factory, before](const ml::ProgramSetup& setup) -> ml::ProgramFunction {
            // The inner program is made once per setup, while the hook runs on every prediction. A
            // hook that throws leaves the inner program unrun.
            ml::ProgramFunction inner = factory(setup);
            return [inner, before](ml::PredictionContext& context) {
                before(context);
                inner(context);
            };
        },
        entry->interface);
}

WrappedProgram::~WrappedProgram() { ml::ProgramRegistry::shared().unregisterProgram(name_); }

void WrappedProgram::install(const std::filesystem::path& folder, const std::string& bundleName) const {
    // The bundle keeps its parameters (a joint network's plan, say); only the program changes.
    std::ifstream modelJson(folder / bundleName / "model.json");
    // The parameters are read before writeModelBundle replaces the bundle; a bundle without any
    // gets an empty object.
    const nlohmann::json written = nlohmann::json::parse(modelJson);
    const std::string parameters = written.value("parameters", nlohmann::json::object()).dump();
    const std::optional<ml::ProgramRegistry::Entry> entry = ml::ProgramRegistry::shared().entry(original_);
    ml::writeModelBundle(folder / bundleName, ml::ModelBundleContents{name_, entry->interface, parameters});
}

sonvale::ASRResult RecordingBooster::rescore(const sonvale::ASRResult& result,
                                             std::span<const float> audioSamples) const {
    {
        // The booster interface is const, hence the mutable list; the lock covers only the
        // recording.
        std::lock_guard lock(mutex_);
        calls_.push_back({result.text, audioSamples.size()});
    }
    return result.withRescoring(result.text + " Quillora", std::vector<std::string>{"Quillora"},
                                std::vector<std::string>{"Quillora"});
}

std::vector<RecordingBooster::Call> RecordingBooster::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

sonvale::ASRResult FailingBooster::rescore(const sonvale::ASRResult&, std::span<const float>) const {
    throw std::runtime_error("keyword spotter unavailable");
}

std::vector<float> contents(const sonvale::TdtDecoderState& state) {
    // Hidden values come first, then cell values, so two results compare position by position.
    std::vector<float> values = state.hiddenState.toFloatVector();
    const std::vector<float> cell = state.cellState.toFloatVector();
    values.insert(values.end(), cell.begin(), cell.end());
    return values;
}

}  // namespace asrtest
