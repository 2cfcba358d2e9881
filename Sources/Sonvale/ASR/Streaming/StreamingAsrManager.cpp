#include "Sonvale/ASR/Streaming/StreamingAsrManager.hpp"

#include <chrono>

#include "Platform/Text/Graphemes.hpp"
#include "Sonvale/ASR/ASRResult.hpp"
#include "Sonvale/ASR/Streaming/BatchChunkRecognizer.hpp"
#include "Sonvale/ASR/Streaming/FiniteSamples.hpp"
#include "Sonvale/Shared/NumberFormat.hpp"

namespace sonvale {

namespace {

constexpr std::int64_t samplesPerEncoderFrame = 1280;  // 80 ms at 16 kHz

double bufferSeconds(const avf::PCMBuffer& buffer) {
    const double rate = buffer.format().sampleRate();
    return rate > 0 ? double(buffer.frameLength()) / rate : 0.0;
}

}  // namespace

StreamingAsrManager::StreamingAsrManager(StreamingAsrConfig config, double inputCapacitySeconds)
    : config_(config),
      inputCapacitySeconds_(inputCapacitySeconds),
      planner_(config.chunkSamples(), config.leftContextSamples(), config.rightContextSamples()) {
    logger_.info("Initialized StreamingAsrManager with config: chunk=" + shortestString(config.chunkSeconds) +
                 "s left=" + shortestString(config.leftContextSeconds) +
                 "s right=" + shortestString(config.rightContextSeconds) + "s");
}

StreamingAsrManager::~StreamingAsrManager() {
    finishInput();
    if (thread_.joinable()) thread_.join();
    // No update can come any more: a reader still waiting on the attached stream sees its end
    // (after what was published) instead of waiting for good.
    finishUpdates();
}

void StreamingAsrManager::configureVocabularyBoosting(std::shared_ptr<const VocabularyBoosting> booster) {
    std::lock_guard work(workMutex_);
    booster_ = std::move(booster);
}

void StreamingAsrManager::start(AudioSource source) {
    logger_.info(std::string("Starting streaming ASR engine for source: ") + toString(source) + "...");
    start(AsrModels::downloadAndLoad(), source);
}

void StreamingAsrManager::start(const AsrModels& models, AudioSource source) {
    logger_.info(std::string("Starting streaming ASR engine with pre-loaded models for source: ") +
                 toString(source) + "...");
    start(BatchChunkRecognizer::factory(models, config_.asrConfig()), source);
}

void StreamingAsrManager::start(StreamingRecognizerFactory factory, AudioSource source) {
    std::unique_ptr<StreamingChunkRecognizer> recognizer = factory();
    recognizer->resetDecoderState(source);
    {
        std::lock_guard work(workMutex_);
        audioSource_ = source;
        factory_ = std::move(factory);
        recognizer_ = std::move(recognizer);
        segmentIndex_ = 0;
        lastProcessedFrame_ = 0;
        accumulatedTokens_.clear();
        startTime_ = std::chrono::system_clock::now();
        // The input queue has one reader: a second start hands the running thread the new
        // recogniser instead of racing it with another.
        std::lock_guard lifecycle(threadMutex_);
        if (!thread_.joinable()) thread_ = std::jthread([this] { run(); });
    }
    logger_.info("Streaming ASR engine started successfully");
}

void StreamingAsrManager::streamAudio(const avf::PCMBuffer& buffer) {
    const double seconds = bufferSeconds(buffer);
    {
        std::lock_guard lock(input_.mutex);
        if (input_.finished) return;
        // A buffer is refused only when others wait already, so any single buffer gets in.
        if (input_.buffers.empty() || input_.queuedSeconds + seconds <= inputCapacitySeconds_) {
            input_.buffers.push_back(buffer.copy());
            input_.queuedSeconds += seconds;
            input_.ready.notify_one();
            return;
        }
    }
    const StreamingAsrError overflow = StreamingAsrError::bufferOverflow();
    logger_.error("Audio buffer dropped: " + overflow.description());
    publishError(overflow);
    logger_.info("Buffer overflow handled automatically");
}

std::optional<avf::PCMBuffer> StreamingAsrManager::nextBuffer() {
    std::unique_lock lock(input_.mutex);
    input_.ready.wait(lock, [&] { return !input_.buffers.empty() || input_.finished; });
    if (input_.buffers.empty()) return std::nullopt;
    avf::PCMBuffer buffer = std::move(input_.buffers.front());
    input_.buffers.pop_front();
    input_.queuedSeconds = input_.buffers.empty() ? 0.0 : input_.queuedSeconds - bufferSeconds(buffer);
    return buffer;
}

void StreamingAsrManager::finishInput() {
    {
        std::lock_guard lock(input_.mutex);
        input_.finished = true;
    }
    input_.ready.notify_all();
}

void StreamingAsrManager::run() {
    logger_.info("Recognition task started, waiting for audio...");
    while (std::optional<avf::PCMBuffer> buffer = nextBuffer()) {
        std::lock_guard work(workMutex_);
        std::vector<float> samples;
        try {
            // Refused before the resampler sees it: what it still holds of the audio before
            // stays, and the stream goes on with the next buffer.
            requireFiniteSamples(*buffer);
            samples = resampler_.convert(*buffer);
        } catch (const std::exception& error) {
            conversionFailed(error);
            continue;
        }
        appendSamplesAndProcess(samples);
    }
    {
        std::lock_guard work(workMutex_);
        // What the resampler still holds is the end of the audio.
        try {
            appendSamplesAndProcess(resampler_.drain());
        } catch (const std::exception& error) {
            conversionFailed(error);
        }
        while (std::optional<StreamingWindow> window = planner_.nextFlushWindow()) processWindow(*window);
    }
    logger_.info("Recognition task completed");
    {
        std::lock_guard lifecycle(threadMutex_);
        runEnded_ = true;
    }
    threadEnded_.notify_all();
}

void StreamingAsrManager::conversionFailed(const std::exception& error) {
    const StreamingAsrError wrapped = StreamingAsrError::audioBufferProcessingFailed(error);
    logger_.error("Audio buffer processing error: " + wrapped.description());
    publishError(wrapped);
    attemptErrorRecovery(wrapped);
}

void StreamingAsrManager::appendSamplesAndProcess(const std::vector<float>& samples) {
    planner_.append(samples);
    while (std::optional<StreamingWindow> window = planner_.nextWindow()) processWindow(*window);
}

std::vector<int> StreamingAsrManager::applyGlobalFrameOffset(const std::vector<int>& timestamps,
                                                             std::int64_t windowStartSample) {
    const std::int64_t offset = windowStartSample / samplesPerEncoderFrame;
    if (offset == 0 || timestamps.empty()) return timestamps;
    std::vector<int> global;
    global.reserve(timestamps.size());
    for (int frame : timestamps) global.push_back(static_cast<int>(frame + offset));
    return global;
}

void StreamingAsrManager::processWindow(const StreamingWindow& window) {
    if (!recognizer_) {
        planner_.windowSucceeded(window);
        return;
    }
    const auto began = std::chrono::steady_clock::now();
    // The window's left context is audio earlier windows decoded: the decoder, carrying on
    // from the last window's state, resumes at the window's centre. The last window's right
    // context is decoded again and its repeated tokens removed, since that window drops a
    // token whose duration reaches past its end.
    const auto contextFrames = int(std::max<std::int64_t>(0, planner_.nextWindowCenterStart() - window.startSample) /
                                   samplesPerEncoderFrame);
    // A window without right context (none configured, or a flush window) that is not the
    // last ends where the next one resumes: nothing decodes its last frames again, so it
    // keeps a token there. A window with right context drops it, for the next to find.
    const std::int64_t centreEnd = planner_.nextWindowCenterStart() + window.centreLength;
    const bool continuedAtEnd =
        !window.isLastChunk && window.startSample + std::int64_t(window.samples.size()) <= centreEnd;
    StreamingChunkResult result;
    try {
        result = recognizer_->transcribeStreamingChunk(window.samples, audioSource_, accumulatedTokens_,
                                                       window.isLastChunk, contextFrames, continuedAtEnd);
    } catch (const std::exception& error) {
        // The window's audio stays for the next window, and the reader learns of the failure.
        const StreamingAsrError wrapped = StreamingAsrError::modelProcessingFailed(error);
        logger_.error("Model processing error: " + wrapped.description());
        attemptErrorRecovery(wrapped);
        planner_.windowFailed(window);
        publishError(wrapped);
        return;
    }

    const std::vector<int> globalFrames = applyGlobalFrameOffset(result.timestamps, window.startSample);
    accumulatedTokens_.insert(accumulatedTokens_.end(), result.tokens.begin(), result.tokens.end());
    for (int frame : globalFrames) lastProcessedFrame_ = std::max<std::int64_t>(lastProcessedFrame_, frame);
    ++segmentIndex_;
    ++processedChunks_;
    const double processingTime =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

    std::string text = recognizer_->text(result.tokens);
    std::vector<TokenTiming> timings = recognizer_->createTokenTimings(result.tokens, globalFrames, result.confidences);
    const auto confidence =
        StreamingTranscriptState::windowConfidence(text, result.tokens.size(), result.confidences);
    if (confidence.confidencesMissing) asrLogger_.warning("Expected token confidences but got none - this should not happen");
    logger_.debug("Chunk " + std::to_string(processedChunks_) + ": '" + text +
                  "', time: " + formatString("%.3f", processingTime) + "s)");

    const std::int64_t totalReceived = planner_.totalReceived();
    const bool confirmed = StreamingTranscriptState::shouldConfirm(config_, confidence.value, totalReceived);

    // Every window is rescored, confirmed or not, so the final text carries the
    // replacements of every window it is made of.
    if (booster_) {
        std::vector<TokenTiming> windowTimings =
            recognizer_->createTokenTimings(result.tokens, result.timestamps, result.confidences);
        if (!windowTimings.empty()) {
            try {
                if (auto rescored = booster_->rescoreWindow(text, windowTimings, window.samples)) {
                    text = std::move(*rescored);
                }
            } catch (const std::exception& error) {
                logger_.warning(std::string("Vocabulary rescoring failed: ") + error.what());
            }
        }
    }

    {
        std::lock_guard lock(textMutex_);
        transcripts_.apply(text, confirmed);
    }
    const std::string seconds = formatString("%.1f", double(totalReceived) / StreamingAsrConfig::sampleRate);
    if (confirmed) {
        logger_.debug("CONFIRMED (" + shortestString(confidence.value) + ", " + seconds +
                      "s context): promoted to confirmed; new volatile '" + text + "'");
    } else {
        const std::string reason = double(totalReceived) / StreamingAsrConfig::sampleRate < config_.minContextForConfirmation
                                       ? "insufficient context (" + seconds + "s)"
                                       : "low confidence";
        logger_.debug("VOLATILE (" + shortestString(confidence.value) + "): " + reason + " - updated volatile '" +
                      text + "'");
    }
    planner_.windowSucceeded(window);

    StreamingTranscriptionUpdate update;
    update.text = std::move(text);
    update.isConfirmed = confirmed;
    update.confidence = confidence.value;
    update.timestamp = std::chrono::system_clock::now();
    update.tokenIds = std::move(result.tokens);
    update.tokenTimings = std::move(timings);
    publish(std::move(update));
}

void StreamingAsrManager::publish(StreamingTranscriptionUpdate update) const {
    std::optional<AsyncStream<StreamingTranscriptionUpdate>> stream;
    {
        std::lock_guard lock(updates_->mutex);
        stream = updates_->stream;
    }
    if (stream) stream->yield(std::move(update));
}

void StreamingAsrManager::publishError(const StreamingAsrError& error) const {
    StreamingTranscriptionUpdate update;
    update.timestamp = std::chrono::system_clock::now();
    update.error = error;
    publish(std::move(update));
}

void StreamingAsrManager::attemptErrorRecovery(const StreamingAsrError& error) {
    logger_.warning("Attempting error recovery for: " + error.textualForm());
    using Case = StreamingAsrError::Case;
    switch (error.errorCase()) {
        case Case::streamAlreadyExists:
            logger_.error("Stream already exists - cannot recover automatically");
            break;
        case Case::audioBufferProcessingFailed:
            logger_.info("Recovering from audio buffer error");
            break;
        case Case::audioConversionFailed:
            logger_.info("Recovering from audio conversion error");
            break;
        case Case::modelProcessingFailed:
            logger_.info("Recovering from model processing error - resetting decoder state");
            resetDecoderForRecovery();
            break;
        case Case::invalidConfiguration:
            logger_.error("Configuration error cannot be recovered automatically");
            break;
        case Case::bufferOverflow:
            logger_.info("Buffer overflow handled automatically");
            break;
        case Case::modelsNotLoaded:
            logger_.error("Models not loaded - cannot recover automatically");
            break;
    }
}

void StreamingAsrManager::resetDecoderForRecovery() {
    if (!recognizer_) return;
    try {
        recognizer_->resetDecoderState(audioSource_);
        logger_.info("Successfully reset decoder state during error recovery");
        return;
    } catch (const std::exception& error) {
        logger_.error(std::string("Failed to reset decoder state during recovery: ") + error.what());
    }
    // Rebuilt over the models the stream was started with, and reset like a new start.
    try {
        std::unique_ptr<StreamingChunkRecognizer> rebuilt = factory_();
        rebuilt->resetDecoderState(audioSource_);
        recognizer_ = std::move(rebuilt);
        logger_.info("Successfully reinitialized ASR manager during error recovery");
    } catch (const std::exception& error) {
        logger_.error(std::string("Failed to reinitialize ASR manager during recovery: ") + error.what());
    }
}

AsyncStream<StreamingTranscriptionUpdate> StreamingAsrManager::transcriptionUpdates() {
    AsyncStream<StreamingTranscriptionUpdate> stream;
    std::optional<AsyncStream<StreamingTranscriptionUpdate>> replaced;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(updates_->mutex);
        replaced = std::exchange(updates_->stream, stream);
        generation = ++updates_->generation;
    }
    // Only the stream that ended is detached: a newer one stays attached.
    stream.onTermination([weak = std::weak_ptr<UpdateSlot>(updates_), generation](Termination) {
        if (std::shared_ptr<UpdateSlot> slot = weak.lock()) {
            std::lock_guard lock(slot->mutex);
            if (slot->generation == generation) slot->stream.reset();
        }
    });
    // The replaced stream gets nothing more; finishing it lets its reader stop waiting.
    if (replaced) replaced->finish();
    return stream;
}

std::string StreamingAsrManager::finalText() const {
    std::lock_guard lock(textMutex_);
    if (booster_) return transcripts_.allWindowTexts();
    if (recognizer_ && !accumulatedTokens_.empty()) return recognizer_->text(accumulatedTokens_);
    return transcripts_.joinedTranscripts();
}

std::string StreamingAsrManager::finish() {
    logger_.info("Finishing streaming ASR...");
    finishInput();
    {
        // Every caller waits for the drain and the flush; none joins, so overlapping calls
        // (and a start or cancel meanwhile) never touch the thread object at once.
        std::unique_lock lifecycle(threadMutex_);
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
            threadEnded_.wait(lifecycle, [&] { return runEnded_; });
    }
    std::string text;
    {
        std::lock_guard work(workMutex_);
        text = finalText();
    }
    logger_.info("Final transcription: " + std::to_string(text::Graphemes::count(text)) + " characters");
    return text;
}

void StreamingAsrManager::reset() {
    std::lock_guard work(workMutex_);
    {
        std::lock_guard lock(textMutex_);
        transcripts_.reset();
    }
    processedChunks_ = 0;
    startTime_ = std::chrono::system_clock::now();
    planner_.reset();
    resampler_.reset();
    // Cleared before the decoder reset, so a failed reset leaves no tokens of the old stream.
    segmentIndex_ = 0;
    lastProcessedFrame_ = 0;
    accumulatedTokens_.clear();
    if (recognizer_) recognizer_->resetDecoderState(audioSource_);
    logger_.info(std::string("StreamingAsrManager reset for source: ") + toString(audioSource_));
}

void StreamingAsrManager::cancel() {
    finishInput();
    {
        std::lock_guard lifecycle(threadMutex_);
        thread_.request_stop();
    }
    finishUpdates();
    logger_.info("StreamingAsrManager cancelled");
}

void StreamingAsrManager::finishUpdates() const {
    std::optional<AsyncStream<StreamingTranscriptionUpdate>> stream;
    {
        std::lock_guard lock(updates_->mutex);
        stream = updates_->stream;
    }
    if (stream) stream->finish();
}

std::string StreamingAsrManager::volatileTranscript() const {
    std::lock_guard lock(textMutex_);
    return transcripts_.volatileTranscript();
}

std::string StreamingAsrManager::confirmedTranscript() const {
    std::lock_guard lock(textMutex_);
    return transcripts_.confirmedTranscript();
}

AudioSource StreamingAsrManager::source() const {
    std::lock_guard work(workMutex_);
    return audioSource_;
}

}  // namespace sonvale
