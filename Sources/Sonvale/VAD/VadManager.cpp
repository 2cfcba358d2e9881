/*
 * Scores audio for voice chunk by chunk with a recurrent model that is either loaded at
 * construction or handed in. The process overloads turn their source into samples and run them
 * through processChunk in order, each result's state feeding the next call. processChunk brings
 * the input to one exact chunk and processUnifiedModel runs the network on it under a lock, using
 * pooled input arrays. The recurrent state travels through arguments and results, so a caller
 * streaming its own chunks must carry it along.
 */
#include "Sonvale/Shared/SecondsSince.hpp"
#include "Sonvale/VAD/VadManager.hpp"

#include <algorithm>
#include <cmath>
#include <chrono>
#include <exception>

#include "Platform/DSP/Vector.hpp"
#include "Platform/ML/DictionaryFeatureProvider.hpp"
#include "Platform/Text/Ascii/AsciiCase.hpp"
#include "Sonvale/ModelNames.hpp"
#include "Sonvale/Repo.hpp"
#include "Sonvale/Shared/NumberFormat.hpp"
#include "Sonvale/Shared/UserFolders.hpp"

namespace sonvale {

namespace {

// The network's contract: inputs, outputs and the pooled arrays that feed it.
constexpr const char* audioInputName = "audio_input";
constexpr const char* hiddenStateName = "hidden_state";
constexpr const char* cellStateName = "cell_state";
constexpr const char* probabilityOutput = "vad_output";
constexpr const char* hiddenStateOutput = "new_hidden_state";
constexpr const char* cellStateOutput = "new_cell_state";
constexpr const char* audioPoolKey = "vad_audio_input";
constexpr const char* hiddenPoolKey = "vad_hidden_state";
constexpr const char* cellPoolKey = "vad_cell_state";
// The audio input is the context followed by the chunk in one row; the copies in
// processUnifiedModel rely on this layout.
constexpr std::int64_t modelInputLength = VadState::contextLength + VadManager::chunkSize;

}  // namespace

VadManager::VadManager(VadConfig config, const ProgressHandler& progressHandler) : config_(config) {
    const auto start = std::chrono::steady_clock::now();
    loadUnifiedModel(std::nullopt, progressHandler);
    logger_.info("VAD system initialized in " + formatString("%.2f", secondsSince(start)) + "s");
}

// The directory is a base to which the loader appends "Models": given /data, it uses /data/Models.
VadManager::VadManager(VadConfig config, const std::filesystem::path& modelDirectory,
                       const ProgressHandler& progressHandler)
    : config_(config) {
    const auto start = std::chrono::steady_clock::now();
    loadUnifiedModel(modelDirectory, progressHandler);
    logger_.info("VAD system initialized in " + formatString("%.2f", secondsSince(start)) + "s");
}

// Nothing is loaded here, so the compute units in the configuration have no effect on a model
// passed in this way.
VadManager::VadManager(VadConfig config, ml::Model vadModel) : config_(config), vadModel_(std::move(vadModel)) {
    logger_.info("VAD initialized with provided model");
}

std::filesystem::path VadManager::getDefaultBaseDirectory() { return UserFolders::applicationSupport() / "Sonvale"; }

// Either sets vadModel_ or throws, so a loading constructor that finishes has a model. Exceptions
// from the download pass through unchanged.
void VadManager::loadUnifiedModel(const std::optional<std::filesystem::path>& baseDirectory,
                                  const ProgressHandler& progressHandler) {
    const auto modelsDirectory = baseDirectory.value_or(getDefaultBaseDirectory()) / "Models";
    const auto& required = ModelNames::VAD::requiredModels();
    const std::vector<std::string> names(required.begin(), required.end());
    auto models = DownloadUtils::loadModels(Repo::vad, names, modelsDirectory, config_.computeUnits, std::nullopt,
                                            progressHandler);
    const auto found = models.find(std::string(ModelNames::VAD::sileroVadFile));
    if (found == models.end()) {
        logger_.error("Failed to load VAD model from downloaded models");
        throw VadError::modelLoadingFailed();
    }
    vadModel_ = found->second;
    logger_.info("VAD model loaded successfully");
}

// Without an input state the chunk is treated as the start of a new stream. The manager stores no
// stream state, so separate streams can share it if each keeps its own outputState.
VadResult VadManager::processChunk(std::span<const float> chunk, const std::optional<VadState>& inputState) {
    if (!vadModel_) throw VadError::notInitialized();
    const auto start = std::chrono::steady_clock::now();
    const VadState state = inputState.value_or(VadState::initial());
    // A NaN or infinite sample makes the recurrent state and the context the chunk hands on
    // NaN, and a caller carrying them on (a stream) would hear no speech for the rest of it:
    // such a chunk is refused and the caller's state stays as it was.
    const auto used = chunk.first(std::min<std::size_t>(chunk.size(), chunkSize));
    // Samples beyond chunkSize are not checked, because they are cut off below and reach neither
    // the model nor the next context.
    if (!dsp::allFinite(used)) {
        const auto error = VadError::modelProcessingFailed("Audio contains non-finite samples (NaN or infinity)");
        logger_.error(error.description());
        throw error;
    }

    // Exactly one chunk: longer input is cut, shorter input repeats its last sample.
    std::vector<float> exact(chunkSize, 0.0f);
    const std::size_t kept = std::min<std::size_t>(chunk.size(), chunkSize);
    std::copy_n(chunk.begin(), kept, exact.begin());
    // With 100 samples, positions 100 up to the end repeat sample 99. An empty chunk has no last
    // sample to repeat and stays all zeros.
    if (kept > 0 && kept < exact.size()) std::fill(exact.begin() + static_cast<std::ptrdiff_t>(kept), exact.end(), chunk[kept - 1]);
    // Taken from the padded chunk, so it has the full context length even after a short input, and
    // may then consist of repeated samples.
    std::vector<float> nextContext(exact.end() - VadState::contextLength, exact.end());

    auto [probability, hidden, cell] = processUnifiedModel(exact, state, *vadModel_);
    VadResult result;
    result.probability = probability;
    // The threshold is inclusive: a probability exactly equal to it counts as voice.
    result.isVoiceActive = probability >= config_.defaultThreshold;
    // Measured from the start of the call, so it includes any wait for another call's run to
    // finish.
    result.processingTime = secondsSince(start);
    result.outputState = VadState{std::move(hidden), std::move(cell), std::move(nextContext)};
    return result;
}

// Returns the probability, the new hidden state and the new cell state, in that order;
// processChunk unpacks them by position.
std::tuple<float, std::vector<float>, std::vector<float>> VadManager::processUnifiedModel(std::span<const float> chunk,
                                                                                          const VadState& state,
                                                                                          const ml::Model& model) {
    try {
        // The arrays are requested under fixed keys, so simultaneous calls could be handed the
        // same buffers. The lock is held from the request until the outputs have been copied into
        // vectors.
        std::lock_guard lock(runLock_);
        auto audio = memoryOptimizer_.getPooledBuffer(audioPoolKey, {1, modelInputLength}, ml::MultiArrayDataType::float32);
        auto hidden = memoryOptimizer_.getPooledBuffer(hiddenPoolKey, {1, VadState::stateSize}, ml::MultiArrayDataType::float32);
        auto cell = memoryOptimizer_.getPooledBuffer(cellPoolKey, {1, VadState::stateSize}, ml::MultiArrayDataType::float32);

        // A short context leaves zeros before the chunk; longer state vectors are cut.
        float* audioData = audio.data<float>();
        // Cleared first because a pooled buffer may still hold values from an earlier run. The
        // chunk goes to a fixed offset, so a short context does not shift it.
        std::fill_n(audioData, modelInputLength, 0.0f);
        std::copy_n(state.context.begin(), std::min<std::size_t>(state.context.size(), VadState::contextLength), audioData);
        std::copy_n(chunk.begin(), std::min<std::size_t>(chunk.size(), chunkSize), audioData + VadState::contextLength);
        // The loop fills copies of hidden and cell, and relies on such copies sharing storage with
        // the arrays passed to the model below.
        for (auto [array, values] : {std::pair{hidden, &state.hiddenState}, std::pair{cell, &state.cellState}}) {
            float* data = array.data<float>();
            std::fill_n(data, VadState::stateSize, 0.0f);
            std::copy_n(values->begin(), std::min<std::size_t>(values->size(), VadState::stateSize), data);
        }

        const ml::DictionaryFeatureProvider inputs{{audioInputName, ml::FeatureValue::makeMultiArray(audio)},
                                                   {hiddenStateName, ml::FeatureValue::makeMultiArray(hidden)},
                                                   {cellStateName, ml::FeatureValue::makeMultiArray(cell)}};
        const auto outputs = model.prediction(inputs);

        const auto probabilityArray = featureValue(outputs, {probabilityOutput});
        // The count is checked as well, since element 0 is read further down.
        if (!probabilityArray || probabilityArray->count() < 1) {
            logger_.error("No vad output found");
            throw VadError::modelProcessingFailed("No VAD output");
        }
        const auto hiddenArray = featureValue(outputs, {hiddenStateOutput});
        if (!hiddenArray) {
            logger_.error("No new hidden state output found");
            throw VadError::modelProcessingFailed("No new hidden state output");
        }
        const auto cellArray = featureValue(outputs, {cellStateOutput});
        if (!cellArray) {
            logger_.error("No new cell state output found");
            throw VadError::modelProcessingFailed("No new cell state output");
        }
        // Copies the values out so that the result does not depend on the output array. A state
        // shorter than stateSize is passed on as it is; the next run fills the remainder with
        // zeros.
        auto firstState = [](const ml::MultiArray& array) {
            auto values = array.toFloatVector();
            if (values.size() > VadState::stateSize) values.resize(VadState::stateSize);
            return values;
        };
        return {probabilityArray->floatValue(0), firstState(*hiddenArray), firstState(*cellArray)};
    } catch (const VadError& error) {
        // Already the detector's own error, prefix included: logged and passed on as it
        // is, so neither the log line nor the description carries the prefix twice.
        logger_.error(error.description());
        throw;
    } catch (const std::exception& error) {
        logger_.error(std::string("Model processing failed: ") + error.what());
        // Passes on the bare text, because modelProcessingFailed adds the prefix itself.
        throw VadError::modelProcessingFailed(error.what());
    }
}

// Looks for the exact names first, in the order given, and then for feature names that contain a
// candidate, ignoring ASCII case: "vad_output" would also find "VAD_Output_1". A feature that
// holds no multi-array is passed over, and the result is empty if no candidate yields one.
std::optional<ml::MultiArray> VadManager::featureValue(const ml::FeatureProvider& provider,
                                                       const std::vector<std::string>& matchingSubstrings) {
    for (const auto& candidate : matchingSubstrings) {
        if (auto value = provider.featureValue(candidate)) {
            if (auto array = value->multiArrayValue()) return array;
        }
    }
    const auto names = provider.featureNames();
    for (const auto& candidate : matchingSubstrings) {
        const auto wanted = text::asciiLowercased(candidate);
        for (const auto& name : names) {
            if (text::asciiLowercased(name).find(wanted) == std::string::npos) continue;
            if (auto value = provider.featureValue(name)) {
                if (auto array = value->multiArrayValue()) return array;
            }
            break;  // the first matching name decides for this candidate
        }
    }
    return std::nullopt;
}

std::vector<VadResult> VadManager::process(std::span<const float> samples) { return processAudioSamples(samples); }

// Converts the whole buffer before the first chunk is scored; the samples live in this function
// until processing ends, as the span passed on requires.
std::vector<VadResult> VadManager::process(const avf::PCMBuffer& buffer) {
    const auto samples = audioConverter_.resampleBuffer(buffer);
    return processAudioSamples(samples);
}

std::vector<VadResult> VadManager::process(const std::filesystem::path& url) {
    const auto samples = audioConverter_.resampleAudioFile(url);
    return processAudioSamples(samples);
}

// Each chunk needs the state left by the one before, so the chunks must run in order. An exception
// from one of them discards the results gathered so far.
std::vector<VadResult> VadManager::processAudioSamples(std::span<const float> samples) {
    std::vector<VadResult> results;
    if (samples.empty()) return results;
    // Rounds up to count a partial last chunk: if chunkSize were 4, 10 samples would give (10 + 3)
    // / 4 = 3.
    results.reserve((samples.size() + chunkSize - 1) / chunkSize);
    std::optional<VadState> state = VadState::initial();
    for (std::size_t start = 0; start < samples.size(); start += chunkSize) {
        // The last piece may be short, such as 2 samples in that example; processChunk pads it.
        const auto length = std::min<std::size_t>(chunkSize, samples.size() - start);
        results.push_back(processChunk(samples.subspan(start, length), state));
        state = results.back().outputState;
    }
    return results;
}

// The cast drops the fraction instead of rounding: at a rate of 1000, 1.9999 seconds would give
// 1999 samples.
std::int64_t VadManager::samplesFromSeconds(double seconds) {
    return static_cast<std::int64_t>(seconds * static_cast<double>(sampleRate));
}

}  // namespace sonvale
