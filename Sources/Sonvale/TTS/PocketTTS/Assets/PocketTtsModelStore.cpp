/*
 * Loads the PocketTTS models and constants once and hands them out to concurrent callers.
 * loadIfNeeded must succeed before the synthesis getters and constants() can be used, and
 * loadMimiEncoderIfNeeded before cloneVoice; until then they throw modelNotFound. Both loads hold
 * loadMutex_ throughout and take mutex_ only briefly to check or publish fields, so getters are
 * not blocked by a download or a model load. Where both locks are needed, loadMutex_ comes first;
 * keep that order, since the reverse could deadlock.
 */
#include "Sonvale/Shared/SecondsSince.hpp"
#include "Sonvale/TTS/PocketTTS/Assets/PocketTtsModelStore.hpp"

#include <chrono>
#include <system_error>

#include "Sonvale/ModelNames.hpp"
#include "Sonvale/Shared/NumberFormat.hpp"
#include "Sonvale/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "Sonvale/TTS/PocketTTS/Assets/PocketTtsResourceDownloader.hpp"
#include "Sonvale/TTS/PocketTTS/Cloning/PocketTtsVoiceCloner.hpp"
#include "Sonvale/TTS/PocketTTS/PocketTTSError.hpp"

namespace sonvale {
namespace {

namespace fs = std::filesystem;
namespace names = ModelNames::PocketTTS;

const char* const repositoryNotLoaded = "PocketTTS repository not loaded";

ml::ModelConfiguration cpuAndGpu() {
    ml::ModelConfiguration configuration;
    configuration.computeUnits = ml::ComputeUnits::cpuAndGPU;
    return configuration;
}

// Takes a reference to a guarded field, so the caller must hold mutex_ during the call. The model
// is returned by value and can be used after the lock is released.
ml::Model loaded(const std::optional<ml::Model>& model, const char* text) {
    if (!model) throw PocketTTSError::modelNotFound(text);
    return *model;
}

}  // namespace

PocketTtsModelStore::PocketTtsModelStore(std::optional<fs::path> directory) : directory_(std::move(directory)) {}

void PocketTtsModelStore::loadIfNeeded() {
    // A second caller waits here for the whole load, then finds the fields set and returns early.
    std::lock_guard load(loadMutex_);
    // Reads the files without mutex_ and locks it just to swap the pointer in. If reading throws,
    // constantsBundle_ keeps what it had.
    auto loadConstants = [this](const fs::path& repo) {
        auto bundle = std::make_shared<const PocketTtsConstantsBundle>(PocketTtsConstantsLoader::load(repo));
        {
            std::lock_guard lock(mutex_);
            constantsBundle_ = std::move(bundle);
        }
        logger_.info("PocketTTS constants loaded");
    };
    std::optional<fs::path> modelsLoadedFrom;
    {
        std::lock_guard lock(mutex_);
        // The first model stands for all four. Constants that failed to load are read again: a
        // later call must neither pass for a complete load nor miss tables mended on disk since.
        if (condStepModel_ && constantsBundle_) return;
        // repoDirectory_ is set before the models are stored, so it has a value whenever
        // condStepModel_ does. The copy lets the tables be read after mutex_ is released.
        if (condStepModel_) modelsLoadedFrom = repoDirectory_;
    }
    if (modelsLoadedFrom) {
        loadConstants(*modelsLoadedFrom);
        return;
    }
    const fs::path repo = PocketTtsResourceDownloader::ensureModels(directory_);
    {
        std::lock_guard lock(mutex_);
        // Recorded before the models load, so repoDir and voiceData work even if a model then
        // fails to load.
        repoDirectory_ = repo;
    }

    logger_.info("Loading PocketTTS CoreML models...");
    const auto configuration = cpuAndGpu();
    const auto start = std::chrono::steady_clock::now();
    auto loadOne = [&](std::string_view name) {
        auto model = ml::Model::load(repo / std::string(name), configuration);
        logger_.info("Loaded " + std::string(name));
        return model;
    };
    // The models stay in locals until all four are loaded. If the third throws, no field has been
    // set and the next call loads all four again.
    auto condStep = loadOne(names::condStepFile);
    auto flowlmStep = loadOne(names::flowlmStepFile);
    auto flowDecoder = loadOne(names::flowDecoderFile);
    auto mimiDecoder = loadOne(names::mimiDecoderFile);
    {
        // One critical section for all four, so no getter sees a partial set and condStepModel_
        // can stand for the rest.
        std::lock_guard lock(mutex_);
        condStepModel_ = std::move(condStep);
        flowlmStepModel_ = std::move(flowlmStep);
        flowDecoderModel_ = std::move(flowDecoder);
        mimiDecoderModel_ = std::move(mimiDecoder);
    }
    logger_.info("All PocketTTS models loaded in " + formatString("%.2f", secondsSince(start)) + "s");

    // Comes last: if it throws, the models stay stored and the next call repeats just this step.
    loadConstants(repo);
}

ml::Model PocketTtsModelStore::condStep() const {
    std::lock_guard lock(mutex_);
    return loaded(condStepModel_, "PocketTTS cond_step model not loaded");
}

ml::Model PocketTtsModelStore::flowlmStep() const {
    std::lock_guard lock(mutex_);
    return loaded(flowlmStepModel_, "PocketTTS flowlm_step model not loaded");
}

ml::Model PocketTtsModelStore::flowDecoder() const {
    std::lock_guard lock(mutex_);
    return loaded(flowDecoderModel_, "PocketTTS flow_decoder model not loaded");
}

ml::Model PocketTtsModelStore::mimiDecoder() const {
    std::lock_guard lock(mutex_);
    return loaded(mimiDecoderModel_, "PocketTTS mimi_decoder model not loaded");
}

ml::Model PocketTtsModelStore::mimiEncoder() const {
    std::lock_guard lock(mutex_);
    return loaded(mimiEncoderModel_, "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.");
}

std::shared_ptr<const PocketTtsConstantsBundle> PocketTtsModelStore::constants() const {
    std::lock_guard lock(mutex_);
    if (!constantsBundle_) throw PocketTTSError::modelNotFound("PocketTTS constants not loaded");
    // The caller's shared_ptr keeps the bundle alive, so the tables can be read without the lock.
    return constantsBundle_;
}

fs::path PocketTtsModelStore::repoDir() const {
    std::lock_guard lock(mutex_);
    if (!repoDirectory_) throw PocketTTSError::modelNotFound(repositoryNotLoaded);
    return *repoDirectory_;
}

PocketTtsVoiceData PocketTtsModelStore::voiceData(const std::string& voice) {
    std::lock_guard lock(mutex_);
    // The key is the name as requested, before the loader strips it: "nova-1" and "nova1" get
    // separate entries though both read the same file. The lock is held through the file read
    // below, so simultaneous requests for one new voice read it once, while the getters wait.
    if (auto cached = voiceCache_.find(voice); cached != voiceCache_.end()) return cached->second;
    if (!repoDirectory_) throw PocketTTSError::modelNotFound(repositoryNotLoaded);
    // Predefined voices arrive with the constant tables; none is downloaded on its own.
    auto data = PocketTtsConstantsLoader::loadVoice(voice, *repoDirectory_);
    voiceCache_.emplace(voice, data);
    return data;
}

void PocketTtsModelStore::loadMimiEncoderIfNeeded() {
    // The same lock as in loadIfNeeded, so the encoder and the synthesis models never load at the
    // same time.
    std::lock_guard load(loadMutex_);
    {
        std::lock_guard lock(mutex_);
        if (mimiEncoderModel_) return;
    }
    const fs::path encoder = PocketTtsResourceDownloader::ensureMimiEncoder(directory_);
    {
        std::lock_guard lock(mutex_);
        // The encoder lies directly in the repository folder, so its parent is that folder.
        // Setting it here lets voiceData work even when loadIfNeeded was never called.
        if (!repoDirectory_) repoDirectory_ = encoder.parent_path();
    }
    logger_.info("Loading Mimi encoder for voice cloning...");
    const auto start = std::chrono::steady_clock::now();
    auto model = ml::Model::load(encoder, cpuAndGpu());
    {
        std::lock_guard lock(mutex_);
        mimiEncoderModel_ = std::move(model);
    }
    logger_.info("Mimi encoder loaded in " + formatString("%.2f", secondsSince(start)) + "s");
}

bool PocketTtsModelStore::isMimiEncoderAvailable() const {
    std::lock_guard lock(mutex_);
    if (!repoDirectory_) return false;
    std::error_code error;
    // A failed query counts as absent instead of throwing. True speaks of the disk alone:
    // cloneVoice still needs the encoder loaded.
    return fs::exists(*repoDirectory_ / std::string(names::mimiEncoderFile), error);
}

PocketTtsVoiceData PocketTtsModelStore::cloneVoice(const fs::path& audioFile) const {
    // Fetched before the audio is read, so a missing encoder is reported without decoding the
    // recording. mutex_ is free again once mimiEncoder returns, and the cloning runs without it.
    const ml::Model encoder = mimiEncoder();
    return PocketTtsVoiceCloner::cloneVoice(PocketTtsVoiceCloner::loadAudio(audioFile), encoder);
}

PocketTtsVoiceData PocketTtsModelStore::cloneVoice(const std::vector<float>& samples) const {
    return PocketTtsVoiceCloner::cloneVoice(samples, mimiEncoder());
}

}  // namespace sonvale
