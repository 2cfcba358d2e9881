#include "Sonvale/Diarizer/Sortformer/SortformerDiarizer.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>

#include "Platform/DSP/Vector.hpp"
#include "Sonvale/ASR/Streaming/NeMoMelSpectrogram.hpp"
#include "Sonvale/Diarizer/Core/SortformerError.hpp"
#include "Sonvale/Diarizer/Sortformer/SortformerFeatureLoader.hpp"
#include "Sonvale/Shared/NumberFormat.hpp"

namespace sonvale {

namespace {

// A NaN or infinite sample spoils the mel frames around it, and the chunk embeddings made of
// them pass through the FIFO into the speaker cache, which every later inference attends to:
// one bad sample from a capture device would leave the rest of the stream without speakers
// until a reset. Such audio is refused before any of it is buffered.
void requireFiniteSamples(std::span<const float> samples) {
    if (!dsp::allFinite(samples)) throw SortformerError::invalidAudioData();
}

}  // namespace

// Holds the operation lock for one public operation, refusing one started from inside
// another on the same thread (a progress callback) rather than deadlocking on it.
class SortformerDiarizer::OperationScope {
public:
    explicit OperationScope(SortformerDiarizer& diarizer) : diarizer_(diarizer) {
        if (diarizer_.operatingThread_.load() == std::this_thread::get_id()) {
            throw SortformerError::invalidState("another operation was started from within a progress callback");
        }
        diarizer_.operationMutex_.lock();
        diarizer_.operatingThread_.store(std::this_thread::get_id());
    }
    ~OperationScope() {
        diarizer_.operatingThread_.store(std::thread::id{});
        diarizer_.operationMutex_.unlock();
    }
    OperationScope(const OperationScope&) = delete;
    OperationScope& operator=(const OperationScope&) = delete;

private:
    SortformerDiarizer& diarizer_;
};

SortformerDiarizer::SortformerDiarizer(const SortformerConfig& config,
                                       const SortformerPostProcessingConfig& postProcessingConfig)
    : timeline_(std::make_shared<SortformerTimeline>(postProcessingConfig)),
      state_(config),
      config_(config),
      logger_("SortformerDiarizerPipeline"),
      stateUpdater_(config),
      melSpectrogram_(std::make_unique<NeMoMelSpectrogram>()) {}

SortformerDiarizer::~SortformerDiarizer() = default;

std::shared_ptr<SortformerTimeline> SortformerDiarizer::timeline() const {
    std::lock_guard lock(mutex_);
    return timeline_;
}

bool SortformerDiarizer::isAvailable() const {
    std::lock_guard lock(mutex_);
    return models_.has_value();
}

SortformerStreamingState SortformerDiarizer::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::int64_t SortformerDiarizer::numFramesProcessed() const {
    std::lock_guard lock(mutex_);
    return numFramesProcessed_;
}

void SortformerDiarizer::initialize(SortformerModels models) {
    OperationScope scope(*this);
    std::lock_guard lock(mutex_);
    installLocked(std::move(models));
    logger_.info("Sortformer initialized with pre-loaded models");
}

void SortformerDiarizer::initialize(const std::filesystem::path& mainModelPath) {
    logger_.info("Initializing Sortformer diarizer (combined pipeline mode)");
    SortformerModels models = SortformerModels::load(config_, mainModelPath);
    const double duration = models.compilationDuration;
    {
        OperationScope scope(*this);
        std::lock_guard lock(mutex_);
        installLocked(std::move(models));
    }
    logger_.info("Sortformer initialized in " + formatString("%.2f", duration) + "s");
}

void SortformerDiarizer::installLocked(SortformerModels models) {
    models_ = std::move(models);
    state_ = SortformerStreamingState(config_);
    lastAudioSample_ = 0;
    resetBuffersLocked();
}

void SortformerDiarizer::primeWithAudio(std::span<const float> samples) {
    OperationScope scope(*this);
    std::lock_guard lock(mutex_);
    if (!models_) throw SortformerError::notInitialized();
    requireCuttableChunks(config_);  // refused before the stream is touched
    requireFiniteSamples(samples);
    // Priming audio never becomes part of the stream: its results leave the timeline and the
    // frame count also when a chunk fails (processLocked has committed the chunks before it).
    const auto forgetPrimingAudio = [&] {
        numFramesProcessed_ = 0;
        timeline_->reset();
        audioBuffer_.resize(melHistorySamples);  // the converted samples stay as history
        featureBuffer_.clear();
        startFeat_ = 0;
        releaseSpareRoomLocked();
    };
    try {
        audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
        preprocessAudioToFeaturesLocked();
        while (processLocked()) {
        }
    } catch (...) {
        forgetPrimingAudio();
        throw;
    }
    forgetPrimingAudio();
    const auto count = static_cast<double>(samples.size());
    logger_.info("Primed with " + std::to_string(samples.size()) + " samples (" +
                 formatString("%.1f", count / 16000.0) + "s), spkcache=" + std::to_string(state_.spkcacheLength) +
                 ", fifo=" + std::to_string(state_.fifoLength));
}

void SortformerDiarizer::addAudio(std::span<const float> samples) {
    requireFiniteSamples(samples);
    OperationScope scope(*this);
    std::lock_guard lock(mutex_);
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
    preprocessAudioToFeaturesLocked();
}

std::optional<SortformerChunkResult> SortformerDiarizer::process() {
    OperationScope scope(*this);
    std::lock_guard lock(mutex_);
    return processLocked();
}

std::optional<SortformerChunkResult> SortformerDiarizer::processSamples(std::span<const float> samples) {
    requireFiniteSamples(samples);
    OperationScope scope(*this);
    std::lock_guard lock(mutex_);
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
    preprocessAudioToFeaturesLocked();
    return processLocked();
}

std::shared_ptr<SortformerTimeline> SortformerDiarizer::processComplete(std::span<const float> samples,
                                                                        const ProgressCallback& progressCallback) {
    OperationScope scope(*this);
    std::unique_lock lock(mutex_);
    if (!models_) throw SortformerError::notInitialized();
    requireCuttableChunks(config_);  // before anything of the stream is thrown away
    requireFiniteSamples(samples);
    state_ = SortformerStreamingState(config_);
    lastAudioSample_ = 0;
    resetBuffersLocked();

    // A front end of its own: its scratch, as large as the recording, goes with it.
    SortformerFeatureLoader loader(config_, samples);
    const std::int64_t sub = config_.subsamplingFactor;
    const auto total = static_cast<std::int64_t>(samples.size());
    std::vector<float> predictions;
    std::vector<float> tentative;
    while (auto chunk = loader.next()) {
        // The left context rounded to the nearest frame, the right context rounded up.
        const std::int64_t leftContext = (chunk->leftOffset + sub / 2) / sub;
        const std::int64_t rightContext = (chunk->rightOffset + sub - 1) / sub;
        StreamingUpdateResult update = runChunkLocked(chunk->chunkFeatures, chunk->chunkLength, leftContext, rightContext);
        predictions.insert(predictions.end(), update.confirmed.begin(), update.confirmed.end());
        tentative = std::move(update.tentative);
        diarizerChunkIndex_ += 1;
        if (progressCallback) {
            const std::int64_t processed = std::min(total, diarizerChunkIndex_ * config_.coreFrames() * config_.melStride);
            const std::int64_t chunks = diarizerChunkIndex_;
            lock.unlock();
            progressCallback(processed, total, chunks);
            lock.lock();
        }
    }
    // At the end of a recording the look-ahead frames become final.
    predictions.insert(predictions.end(), tentative.begin(), tentative.end());
    numFramesProcessed_ = static_cast<std::int64_t>(predictions.size()) / config_.numSpeakers;

    if (config_.debugMode) {
        std::printf("[DEBUG] Phase 2 complete: diarizerChunks=%lld, totalProbs=%zu, totalFrames=%lld\n",
                    static_cast<long long>(diarizerChunkIndex_), predictions.size(),
                    static_cast<long long>(numFramesProcessed_));
        std::fflush(stdout);
    }
    timeline_ = std::make_shared<SortformerTimeline>(std::span<const float>(predictions), timeline_->config(), true);
    return timeline_;
}

void SortformerDiarizer::reset() {
    OperationScope scope(*this);
    std::lock_guard lock(mutex_);
    state_ = SortformerStreamingState(config_);
    lastAudioSample_ = 0;
    resetBuffersLocked();
    logger_.debug("Sortformer state reset");
}

void SortformerDiarizer::cleanup() {
    OperationScope scope(*this);
    std::lock_guard lock(mutex_);
    models_.reset();
    state_.cleanup();
    resetBuffersLocked();
    logger_.info("Sortformer resources cleaned up");
}

void SortformerDiarizer::resetBuffersLocked() {
    audioBuffer_.assign(melHistorySamples, 0.0f);  // silence before the stream
    featureBuffer_.clear();
    lastAudioSample_ = 0;
    startFeat_ = 0;
    diarizerChunkIndex_ = 0;
    timeline_->reset();
    releaseSpareRoomLocked();
    const std::int64_t frames = config_.chunkMelFrames() + config_.coreFrames();
    if (frames > 0 && frames < (std::int64_t{1} << 20)) {
        featureBuffer_.reserve(static_cast<std::size_t>(frames * config_.melFeatures));
    }
}

void SortformerDiarizer::preprocessAudioToFeaturesLocked() {
    const auto n = static_cast<std::int64_t>(audioBuffer_.size() - melHistorySamples);  // waiting samples
    if (n == 0 || n < config_.melWindow) return;
    const auto bufferedFrames = static_cast<std::int64_t>(featureBuffer_.size()) / config_.melFeatures;
    const std::int64_t needFrames =
        startFeat_ + config_.coreFrames() + config_.subsamplingFactor * config_.chunkRightContext - bufferedFrames;
    if (needFrames < 1) return;  // a full chunk is already buffered
    // A frame's window reaches half a window past its centre, beyond the next hop.
    const std::int64_t halfWindow = config_.melWindow / 2;
    const std::int64_t needSamples = featureBuffer_.empty()
                                         ? config_.melWindow + (needFrames - 1) * config_.melStride
                                         : (needFrames - 1) * config_.melStride + halfWindow;
    if (n < needSamples) return;

    // The frames are those of the whole stream however the audio was cut: each conversion sees
    // the real samples in front of the waiting ones (zeros at the start of the stream) and keeps
    // only frames whose whole window has arrived; the rest waits for the samples after it.
    const std::int64_t historyFrames = static_cast<std::int64_t>(melHistorySamples) / config_.melStride;
    const std::int64_t frames = (n - halfWindow) / config_.melStride + 1;
    auto mel = melSpectrogram_->computeFlatTransposed(audioBuffer_, lastAudioSample_);
    if (mel.melLength < historyFrames + frames) return;
    featureBuffer_.insert(featureBuffer_.end(), mel.mel.begin() + historyFrames * config_.melFeatures,
                          mel.mel.begin() + (historyFrames + frames) * config_.melFeatures);
    // The samples in front of the next frame's centre become the history of the next conversion.
    const auto consumed = static_cast<std::ptrdiff_t>(config_.melStride * frames);
    lastAudioSample_ = audioBuffer_[static_cast<std::size_t>(consumed - 1)];
    audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + consumed);
    releaseSpareRoomLocked();
}

void SortformerDiarizer::releaseSpareRoomLocked() {
    // A buffer keeps the room of the longest piece it ever held: after audio handed over in one
    // long piece (a recording at once) that room is given back rather than kept for good.
    const auto release = [](std::vector<float>& buffer, std::int64_t bound, std::int64_t keep) {
        const std::size_t size = buffer.size();
        if (buffer.capacity() <= static_cast<std::size_t>(bound) || buffer.capacity() / 2 < size) return;
        std::vector<float> smaller;
        smaller.reserve(std::max(size, static_cast<std::size_t>(keep)));
        smaller.assign(buffer.begin(), buffer.end());
        buffer.swap(smaller);
    };
    const std::int64_t usualFrames =
        std::clamp<std::int64_t>(config_.chunkMelFrames() + config_.coreFrames(), 0, longPieceFrames);
    release(audioBuffer_, longPieceFrames * config_.melStride, 0);
    release(featureBuffer_, 2 * longPieceFrames * config_.melFeatures, usualFrames * config_.melFeatures);
}

std::optional<SortformerDiarizer::NextChunk> SortformerDiarizer::getNextChunkFeaturesLocked() {
    const std::int64_t lcMel = config_.subsamplingFactor * config_.chunkLeftContext;
    const std::int64_t rcMel = config_.subsamplingFactor * config_.chunkRightContext;
    const std::int64_t features = config_.melFeatures;
    const auto available = static_cast<std::int64_t>(featureBuffer_.size()) / features;
    const std::int64_t end = std::min(available, startFeat_ + config_.coreFrames());
    if (startFeat_ >= end) return std::nullopt;
    if (available < end + rcMel) return std::nullopt;  // only with its full core and look-ahead

    const std::int64_t left = std::min(startFeat_, lcMel);
    const std::int64_t from = startFeat_ - left;
    NextChunk chunk;
    chunk.features.assign(featureBuffer_.begin() + from * features, featureBuffer_.begin() + (end + rcMel) * features);
    chunk.melFrames = end + rcMel - from;
    chunk.leftMelFrames = left;

    startFeat_ = end;
    return chunk;
}

void SortformerDiarizer::dropUsedFeaturesLocked() {
    // Exactly lcMel frames of left context stay in front of the next core. Dropped once per
    // call, not per chunk: dropping from the front moves every frame behind, and audio handed
    // over in one piece (an hour of it) buffers thousands of chunks.
    const std::int64_t lcMel = config_.subsamplingFactor * config_.chunkLeftContext;
    if (const std::int64_t drop = startFeat_ - lcMel; drop >= 1) {
        featureBuffer_.erase(featureBuffer_.begin(), featureBuffer_.begin() + drop * config_.melFeatures);
        startFeat_ -= drop;
    }
}

StreamingUpdateResult SortformerDiarizer::runChunkLocked(std::span<const float> features, std::int64_t melFrames,
                                                         std::int64_t leftContext, std::int64_t rightContext) {
    auto output = models_->runMainModel(features, melFrames, state_.spkcache, state_.spkcacheLength, state_.fifo,
                                        state_.fifoLength, config_);
    const auto keep = static_cast<std::size_t>(std::clamp<std::int64_t>(
        config_.preEncoderDims * output.chunkLength, 0, static_cast<std::int64_t>(output.chunkEmbeddings.size())));
    return stateUpdater_.streamingUpdate(state_, std::span<const float>(output.chunkEmbeddings.data(), keep),
                                         output.predictions, leftContext, rightContext);
}

std::optional<SortformerChunkResult> SortformerDiarizer::processLocked() {
    if (!models_) throw SortformerError::notInitialized();
    requireCuttableChunks(config_);
    std::vector<float> confirmed;
    std::int64_t confirmedFrames = 0;
    std::vector<float> tentative;
    std::int64_t tentativeFrames = 0;

    // Hands out what the processed chunks produced; they already advanced the state, so
    // their predictions must reach the timeline even when a later chunk fails.
    auto commit = [&]() -> std::optional<SortformerChunkResult> {
        if (confirmed.empty()) return std::nullopt;
        SortformerChunkResult result(numFramesProcessed_, std::move(confirmed), confirmedFrames, std::move(tentative),
                                     tentativeFrames);
        numFramesProcessed_ += confirmedFrames;
        timeline_->addChunk(result);
        return result;
    };

    try {
        while (auto chunk = getNextChunkFeaturesLocked()) {
            // The left context the chunk really has: none for the first chunk of a stream,
            // primed or not.
            const std::int64_t sub = config_.subsamplingFactor;
            const std::int64_t leftContext = (chunk->leftMelFrames + sub / 2) / sub;
            StreamingUpdateResult update =
                runChunkLocked(chunk->features, chunk->melFrames, leftContext, config_.chunkRightContext);
            confirmed.insert(confirmed.end(), update.confirmed.begin(), update.confirmed.end());
            confirmedFrames += update.confirmedFrameCount();
            tentativeFrames = update.tentativeFrameCount();
            tentative = std::move(update.tentative);
            diarizerChunkIndex_ += 1;
        }
    } catch (...) {
        dropUsedFeaturesLocked();
        releaseSpareRoomLocked();
        commit();
        throw;
    }
    dropUsedFeaturesLocked();
    releaseSpareRoomLocked();
    return commit();
}

}  // namespace sonvale
