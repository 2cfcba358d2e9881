#include "Sonvale/ASR/Streaming/StreamingEouAsrManager.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <system_error>
#include <utility>

#include "Sonvale/ASR/AsrModelsError.hpp"
#include "Sonvale/ASR/Core/ASRError.hpp"
#include "Sonvale/ASR/Streaming/FiniteSamples.hpp"
#include "Sonvale/DownloadUtils.hpp"
#include "Sonvale/ModelNames.hpp"
#include "Sonvale/Shared/NumberFormat.hpp"
#include "Sonvale/Shared/UserFolders.hpp"

namespace sonvale {

namespace fs = std::filesystem;

namespace {

constexpr int sampleRate = 16000;
constexpr std::int64_t melBands = 128;

// Shapes of the encoder's carried state, fixed by the exported streaming encoder.
const ml::Shape cacheLastChannelShape{17, 1, 70, 512};
const ml::Shape cacheLastTimeShape{17, 1, 512, 8};

std::optional<ml::MultiArray> presentArray(const ml::DictionaryFeatureProvider& outputs, std::string_view name) {
    auto array = outputs.multiArray(name);
    if (array && *array) return array;
    return std::nullopt;
}

}  // namespace

// --- Turn ---

StreamingEouAsrManager::Turn::Turn(const StreamingEouAsrManager& manager) : manager_(manager) {
    if (manager_.turnOwner_.load() == std::this_thread::get_id()) {
        throw ASRError::processingFailed("StreamingEouAsrManager called from its own callback");
    }
    manager_.turnMutex_.lock();
    manager_.turnOwner_.store(std::this_thread::get_id());
}

StreamingEouAsrManager::Turn::~Turn() {
    manager_.turnOwner_.store(std::thread::id{});
    manager_.turnMutex_.unlock();
}

// --- Construction and model folders ---

StreamingEouAsrManager::StreamingEouAsrManager(ml::ModelConfiguration configuration, StreamingChunkSize chunkSize,
                                               int eouDebounceMs, bool debugFeatures)
    : configuration_(configuration),
      chunkSize_(chunkSize),
      debugFeatures_(debugFeatures),
      eouDebounceMs_(eouDebounceMs) {
    logger_.info("Initialized with chunk size: " + std::to_string(chunkSize_.durationMs()) +
                 "ms, EOU debounce: " + std::to_string(eouDebounceMs) + "ms");
}

fs::path StreamingEouAsrManager::defaultModelsRoot() {
    const fs::path support = UserFolders::applicationSupport();
    if (support.empty()) throw ASRError::invalidConfiguration("models folder: no Application Support folder");
    return support / "Sonvale" / "Models";
}

fs::path StreamingEouAsrManager::modelDirectory(StreamingChunkSize chunkSize, const fs::path& modelsRoot) {
    if (auto repo = chunkSize.repo()) return modelsRoot / fs::path(std::string(repo->folderName()));
    // Beside the published chunk sizes, in the family folder their cache names.
    const fs::path family = fs::path(std::string(Repo(Repo::parakeetEou160).folderName())).parent_path();
    return modelsRoot / family / std::string(chunkSize.modelSubdirectory());
}

fs::path StreamingEouAsrManager::downloadModels(StreamingChunkSize chunkSize, const std::optional<fs::path>& modelsRoot) {
    const auto repo = chunkSize.repo();
    if (!repo) {
        throw ASRError::invalidConfiguration("chunkSize: no model repository publishes the " +
                                             std::string(chunkSize.modelSubdirectory()) + " models");
    }
    const fs::path root = modelsRoot ? *modelsRoot : defaultModelsRoot();
    const fs::path folder = modelDirectory(chunkSize, root);
    const auto missing = [&] {
        for (const auto& name : ModelNames::ParakeetEOU::requiredModels()) {
            std::error_code error;
            if (!fs::exists(folder / name, error)) return std::optional<std::string>(name);
        }
        return std::optional<std::string>();
    };
    if (!missing()) return folder;
    DownloadUtils::downloadRepo(*repo, root);
    if (auto name = missing()) throw AsrModelsError::modelNotFound(*name, folder / *name);
    return folder;
}

// --- Loading ---

void StreamingEouAsrManager::loadModels(const fs::path& modelDir) {
    Turn turn(*this);
    logger_.info("Loading CoreML models from " + modelDir.string() + "...");
    streamingEncoder_ = ml::Model::load(modelDir / std::string(ModelNames::ParakeetEOU::encoderFile), configuration_);
    decoder_ = ml::Model::load(modelDir / std::string(ModelNames::ParakeetEOU::decoderFile), configuration_);
    joint_ = ml::Model::load(modelDir / std::string(ModelNames::ParakeetEOU::jointFile), configuration_);
    tokenizer_ = std::make_unique<Tokenizer>(modelDir / std::string(ModelNames::ParakeetEOU::vocab));
    rnntDecoder_ = std::make_unique<RnntDecoder>(*decoder_, *joint_);
    resetStates();
    // Audio of the stream before the load is gone, also what the resampler still held of it.
    audioBuffer_.clear();
    resampler_.reset();
    logger_.info("Models loaded successfully.");
}

void StreamingEouAsrManager::resetStates() {
    using Type = ml::MultiArrayDataType;
    caches_.preCache = ml::MultiArray({1, melBands, chunkSize_.preCacheSize()}, Type::float32);
    caches_.cacheLastChannel = ml::MultiArray(cacheLastChannelShape, Type::float32);
    caches_.cacheLastTime = ml::MultiArray(cacheLastTimeShape, Type::float32);
    caches_.cacheLastChannelLen = ml::MultiArray({1}, Type::int32);
}

// --- Callbacks ---

void StreamingEouAsrManager::setEouCallback(TextCallback callback) {
    std::lock_guard lock(callbackMutex_);
    eouCallback_ = std::move(callback);
}

void StreamingEouAsrManager::setPartialCallback(TextCallback callback) {
    std::lock_guard lock(callbackMutex_);
    partialCallback_ = std::move(callback);
}

void StreamingEouAsrManager::notify(const TextCallback& slot, std::string_view name) const {
    TextCallback callback;
    {
        std::lock_guard lock(callbackMutex_);
        callback = slot;
    }
    if (!callback) return;
    // A throwing callback must not stop the chunk half committed (its audio would be heard again).
    try {
        callback(transcript());
    } catch (const std::exception& error) {
        logger_.error(std::string(name) + " callback failed: " + error.what());
    } catch (...) {
        logger_.error(std::string(name) + " callback failed");
    }
}

// --- Audio in ---

std::string StreamingEouAsrManager::process(const avf::PCMBuffer& audioBuffer) {
    requireFiniteSamples(audioBuffer);
    Turn turn(*this);
    std::vector<float> samples = resampler_.convert(audioBuffer);  // an error leaves the buffer as it was
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
    processBufferedChunks();
    return "";
}

void StreamingEouAsrManager::appendAudio(const avf::PCMBuffer& audioBuffer) {
    requireFiniteSamples(audioBuffer);
    Turn turn(*this);
    std::vector<float> samples = resampler_.convert(audioBuffer);
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
}

void StreamingEouAsrManager::injectSilence(double seconds) {
    const double count = std::floor(seconds * sampleRate);
    // Beyond 2^53 samples the count is no longer an exact integer, and far beyond any memory.
    if (!std::isfinite(count) || count < 0 || count > 9007199254740992.0) {
        logger_.warning("Ignoring silence of " + shortestString(seconds) + " seconds");
        return;
    }
    Turn turn(*this);
    // The silence follows all the audio before it, also what the resampler still holds.
    std::vector<float> held = resampler_.drain();
    audioBuffer_.insert(audioBuffer_.end(), held.begin(), held.end());
    audioBuffer_.resize(audioBuffer_.size() + static_cast<std::size_t>(count), 0.0f);
}

std::size_t StreamingEouAsrManager::bufferedSampleCount() const {
    // Asked from a callback: chunks consumed in this call are still at the front of the buffer.
    if (turnOwner_.load() == std::this_thread::get_id()) return audioBuffer_.size() - consumedSamples_;
    Turn turn(*this);
    return audioBuffer_.size();
}

// --- Chunks ---

void StreamingEouAsrManager::processBufferedChunks() {
    const auto chunkSamples = static_cast<std::size_t>(chunkSize_.chunkSamples());
    const auto shiftSamples = static_cast<std::size_t>(chunkSize_.shiftSamples());
    // Chunks are read where they lie and what they consumed is removed from the front once, at
    // the end: removing each chunk's shift at once moved all the audio behind it, so a long
    // recording handed over in one piece cost its length squared. A chunk counts as consumed
    // only after it succeeded: a failure keeps it at the front.
    const auto removeConsumed = [this] {
        audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(consumedSamples_));
        consumedSamples_ = 0;
    };
    try {
        while (audioBuffer_.size() - consumedSamples_ >= chunkSamples) {
            processChunkAndDecode(audioBuffer_.data() + consumedSamples_);
            consumedSamples_ += std::min(audioBuffer_.size() - consumedSamples_, shiftSamples);
        }
    } catch (...) {
        removeConsumed();
        throw;
    }
    removeConsumed();
}

void StreamingEouAsrManager::processChunkAndDecode(const float* samples) {
    if (!streamingEncoder_ || !caches_.complete() || !rnntDecoder_) throw ASRError::notInitialized();

    const std::vector<float> chunk(samples, samples + chunkSize_.chunkSamples());
    // Preemphasis restarts at every chunk: the encoder was trained on chunks computed alone.
    NeMoMelSpectrogram::FlatResult mel = melProcessor_.computeFlat(chunk, 0.0f);
    ml::MultiArray audioSignal({1, melBands, mel.numFrames}, ml::MultiArrayDataType::float32);
    std::copy(mel.mel.begin(), mel.mel.end(), audioSignal.data<float>());
    ml::MultiArray audioLength({1}, ml::MultiArrayDataType::int32);
    audioLength.data<std::int32_t>()[0] = mel.melLength;

    const ml::DictionaryFeatureProvider outputs = streamingEncoder_->prediction(ml::DictionaryFeatureProvider{
        {"audio_signal", audioSignal},
        {"audio_length", audioLength},
        {"pre_cache", caches_.preCache},
        {"cache_last_channel", caches_.cacheLastChannel},
        {"cache_last_time", caches_.cacheLastTime},
        {"cache_last_channel_len", caches_.cacheLastChannelLen},
    });

    // The next caches are held aside until the whole chunk succeeded, so that a failure
    // leaves the encoder state of the previous chunk for the same chunk to be tried again.
    EncoderCaches next = caches_;
    if (auto array = presentArray(outputs, "new_pre_cache")) next.preCache = *array;
    if (auto array = presentArray(outputs, "new_cache_last_channel")) next.cacheLastChannel = *array;
    if (auto array = presentArray(outputs, "new_cache_last_time")) next.cacheLastTime = *array;
    if (auto array = presentArray(outputs, "new_cache_last_channel_len")) next.cacheLastChannelLen = *array;

    const auto encoded = presentArray(outputs, "encoded_output");
    if (!encoded) throw ASRError::processingFailed("Missing encoder output");
    // The decoder reads features and frames through the strides: an output that claims both
    // but holds no element (a leading dimension of 0) would have it read outside the array.
    if (const ml::Shape& shape = encoded->shape();
        shape.size() >= 3 && shape[1] > 0 && shape[2] > 0 && encoded->count() == 0) {
        throw ASRError::processingFailed("Encoder output " + ml::MultiArray::shapeText(shape) + " holds no frames");
    }

    const RnntDecoder::State decoderBefore = rnntDecoder_->state();
    RnntDecoder::DecodeResult decoded;
    try {
        decoded = rnntDecoder_->decodeWithEOU(*encoded, {.validOutLen = chunkSize_.validOutputLen()});
    } catch (...) {
        rnntDecoder_->restoreState(decoderBefore);
        throw;
    }

    // From here on nothing fails: the chunk is committed.
    caches_ = std::move(next);
    if (debugFeatures_) debugFeatureBuffer_.insert(debugFeatureBuffer_.end(), mel.mel.begin(), mel.mel.end());
    accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), decoded.tokenIds.begin(), decoded.tokenIds.end());

    if (!decoded.tokenIds.empty() && tokenizer_) notify(partialCallback_, "Partial");

    totalSamplesProcessed_ += chunkSize_.shiftSamples();

    if (!decoded.eouDetected || !decoded.tokenIds.empty()) {
        eouFirstDetectedAt_.reset();
    } else if (!eouFirstDetectedAt_) {
        eouFirstDetectedAt_ = totalSamplesProcessed_;
        logger_.debug("EOU candidate at chunk " + std::to_string(processedChunks_) + ", starting debounce timer");
    }
    if (eouFirstDetectedAt_) {
        const std::int64_t elapsedMs = (totalSamplesProcessed_ - *eouFirstDetectedAt_) * 1000 / sampleRate;
        if (elapsedMs >= eouDebounceMs_.load() && !eouDetected_.load()) confirmEndOfUtterance(elapsedMs);
    }
    ++processedChunks_;
}

void StreamingEouAsrManager::confirmEndOfUtterance(std::int64_t elapsedMs) {
    eouDetected_.store(true);
    logger_.info("EOU confirmed at chunk " + std::to_string(processedChunks_) + " after " +
                 std::to_string(elapsedMs) + "ms silence");
    if (tokenizer_) notify(eouCallback_, "EOU");
}

std::string StreamingEouAsrManager::transcript() const {
    return tokenizer_->decode(std::vector<std::int64_t>(accumulatedTokenIds_.begin(), accumulatedTokenIds_.end()));
}

// --- Finishing and resetting ---

std::string StreamingEouAsrManager::finish() {
    Turn turn(*this);
    std::vector<float> tail = resampler_.drain();
    audioBuffer_.insert(audioBuffer_.end(), tail.begin(), tail.end());
    // Audio left by appendAudio or injectSilence may hold several chunks: all of it is heard.
    processBufferedChunks();
    if (!audioBuffer_.empty()) {
        const auto chunkSamples = static_cast<std::size_t>(chunkSize_.chunkSamples());
        std::vector<float> last(audioBuffer_.begin(), audioBuffer_.end());
        last.resize(chunkSamples, 0.0f);
        processChunkAndDecode(last.data());
        audioBuffer_.clear();
    }
    if (!tokenizer_) return "";
    std::string text = transcript();
    accumulatedTokenIds_.clear();
    return text;
}

void StreamingEouAsrManager::reset() {
    Turn turn(*this);
    audioBuffer_.clear();
    resampler_.reset();
    debugFeatureBuffer_.clear();
    accumulatedTokenIds_.clear();
    eouDetected_.store(false);
    eouFirstDetectedAt_.reset();
    totalSamplesProcessed_ = 0;
    try {
        resetStates();
    } catch (const std::exception& error) {
        logger_.error(std::string("Cannot recreate the encoder caches: ") + error.what());
    }
    if (rnntDecoder_) rnntDecoder_->resetState();
    processedChunks_ = 0;
}

// --- Debug features ---

void StreamingEouAsrManager::saveDebugFeatures(const fs::path& url) const {
    std::string text;
    std::size_t count = 0;
    {
        const bool inCallback = turnOwner_.load() == std::this_thread::get_id();
        std::optional<Turn> turn;
        if (!inCallback) turn.emplace(*this);
        count = debugFeatureBuffer_.size();
        text.reserve(32 + count * 14);
        text += "{\n  \"mel_features\" : [";
        for (std::size_t i = 0; i < count; ++i) {
            // NaN or infinite samples give such features, and JSON has no number for them:
            // refused before anything is written, as a serialiser would.
            if (!std::isfinite(debugFeatureBuffer_[i])) {
                throw ASRError::processingFailed("Debug feature " + std::to_string(i) + " is " +
                                                 shortestString(debugFeatureBuffer_[i]) + ", which JSON cannot hold");
            }
            text += i == 0 ? "\n    " : ",\n    ";
            text += shortestString(debugFeatureBuffer_[i]);
        }
        text += count == 0 ? "]" : "\n  ]";
        text += ",\n  \"count\" : " + std::to_string(count) + "\n}";
    }
    errno = 0;  // the stream keeps no reason of its own: the system's (a full disk, say) is in errno
    std::ofstream out(url, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        throw fs::filesystem_error("Cannot write debug features", url,
                                   std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
    }
    logger_.info("Dumped " + std::to_string(count) + " features to " + url.string());
}

}  // namespace sonvale
