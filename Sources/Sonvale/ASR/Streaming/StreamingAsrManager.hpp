#pragma once
// Live audio to text while it is still arriving. A caller pushes audio buffers of any
// format; a recogniser thread converts them to 16 kHz mono, cuts the growing sample stream
// into overlapping windows (StreamingWindowPlanner) and transcribes each with the batch
// recogniser's streaming-chunk operation, which keeps the source's decoder state from one
// window to the next. Each window updates the confirmed and volatile transcripts
// (StreamingTranscriptState) and is published as a StreamingTranscriptionUpdate; finish()
// drains the input, transcribes what is left and returns the final text.
//
//   auto stream = std::make_shared<sonvale::StreamingAsrManager>(sonvale::StreamingAsrConfig::streaming());
//   stream->start(models, sonvale::AudioSource::microphone);
//   auto updates = stream->transcriptionUpdates();        // read on a thread of the caller's
//   stream->streamAudio(buffer);                          // returns at once
//   std::string text = stream->finish();
//
// Failures reach the update stream as updates carrying an error: a window that could not
// be transcribed (its audio is kept for the next window), a buffer that could not be
// converted or holds a sample that is not a finite number, and a buffer refused because a
// bounded input queue is full (bufferOverflow).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Audio/PCMBuffer.hpp"
#include "Sonvale/ASR/AsrModels.hpp"
#include "Sonvale/ASR/AudioSource.hpp"
#include "Sonvale/ASR/Streaming/StreamingAsrConfig.hpp"
#include "Sonvale/ASR/Streaming/StreamingAsrError.hpp"
#include "Sonvale/ASR/Streaming/StreamingChunkRecognizer.hpp"
#include "Sonvale/Shared/Audio/StreamingResampler.hpp"
#include "Sonvale/ASR/Streaming/StreamingTranscriptState.hpp"
#include "Sonvale/ASR/Streaming/StreamingTranscriptionUpdate.hpp"
#include "Sonvale/ASR/Streaming/StreamingWindowPlanner.hpp"
#include "Sonvale/ASR/VocabularyBoosting.hpp"
#include "Sonvale/Shared/AppLogger.hpp"
#include "Sonvale/Shared/AsyncStream.hpp"

namespace sonvale {

class StreamingAsrManager {
public:
    /// Audio the input queue holds at most before it refuses buffers, in seconds. Unbounded
    /// unless the caller asks for a bound: audio fed faster than it is transcribed (a
    /// recording pushed in one go, or audio pushed before start) waits in the queue rather
    /// than being dropped. A live caller that prefers losing audio to falling ever further
    /// behind passes a capacity.
    static constexpr double defaultInputCapacitySeconds = std::numeric_limits<double>::infinity();

    explicit StreamingAsrManager(StreamingAsrConfig config,
                                 double inputCapacitySeconds = defaultInputCapacitySeconds);
    /// Finishes the input, waits for the recogniser thread to drain it, then finishes the
    /// attached update stream.
    ~StreamingAsrManager();
    StreamingAsrManager(const StreamingAsrManager&) = delete;
    StreamingAsrManager& operator=(const StreamingAsrManager&) = delete;

    /// From now on every window's text passes through the booster (with timings counted
    /// from the window's first sample and the window's samples), and finish() returns the
    /// windows' texts with its replacements. nullptr turns boosting off.
    void configureVocabularyBoosting(std::shared_ptr<const VocabularyBoosting> booster);

    /// Downloads (when missing) and loads the default v3 models, then start(models, source).
    void start(AudioSource source);
    /// Starts with loaded models: the batch recogniser (and any rebuilt in recovery) is
    /// made over exactly these.
    void start(const AsrModels& models, AudioSource source);
    /// Starts with recognisers made by `factory`: one now, another when recovery must
    /// rebuild. The recogniser's decoder state for `source` is reset first; its errors and
    /// the factory's pass to the caller and start nothing. A start while the recogniser
    /// thread runs hands that thread the new recogniser.
    void start(StreamingRecognizerFactory factory, AudioSource source);

    /// Enqueues the buffer and returns at once. Dropped after finish() or cancel(); refused
    /// with a bufferOverflow update when the queue already holds its capacity.
    void streamAudio(const avf::PCMBuffer& buffer);

    /// A new stream of updates; the stream handed out before is finished. When a stream
    /// ends (its reader cancels it, or it is finished), it alone is detached.
    AsyncStream<StreamingTranscriptionUpdate> transcriptionUpdates();

    /// Finishes the input, waits until everything queued is transcribed (with the final
    /// flush) and returns the final text: with a booster, every window's text joined by
    /// spaces; otherwise the text of all tokens. Called again, returns the same text.
    std::string finish();
    /// Clears transcripts, audio, window position, tokens and counters, then resets the
    /// decoder state (whose error passes to the caller, with everything already cleared).
    void reset();
    /// Finishes the input and the attached update stream. The thread still transcribes
    /// what was queued; nothing reaches a reader.
    void cancel();

    std::string volatileTranscript() const;
    std::string confirmedTranscript() const;
    AudioSource source() const;

    /// Adds the window's start in whole 80 ms frames to every frame index.
    static std::vector<int> applyGlobalFrameOffset(const std::vector<int>& timestamps,
                                                   std::int64_t windowStartSample);

private:
    struct InputQueue {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<avf::PCMBuffer> buffers;
        double queuedSeconds = 0;
        bool finished = false;
    };
    struct UpdateSlot {
        std::mutex mutex;
        std::optional<AsyncStream<StreamingTranscriptionUpdate>> stream;
        std::uint64_t generation = 0;
    };

    void run();
    std::optional<avf::PCMBuffer> nextBuffer();
    void finishInput();
    void appendSamplesAndProcess(const std::vector<float>& samples);
    /// Reports a buffer the resampler refused; the stream goes on.
    void conversionFailed(const std::exception& error);
    void processWindow(const StreamingWindow& window);
    void publish(StreamingTranscriptionUpdate update) const;
    void publishError(const StreamingAsrError& error) const;
    /// Finishes the attached update stream, if any.
    void finishUpdates() const;
    void attemptErrorRecovery(const StreamingAsrError& error);
    void resetDecoderForRecovery();
    std::string finalText() const;

    const AppLogger logger_{"StreamingASR"};
    const AppLogger asrLogger_{"ASR"};
    const StreamingAsrConfig config_;
    const double inputCapacitySeconds_;

    InputQueue input_;
    std::shared_ptr<UpdateSlot> updates_ = std::make_shared<UpdateSlot>();

    // Held for a whole window, and by every operation that changes what windows read.
    mutable std::mutex workMutex_;
    StreamingRecognizerFactory factory_;
    std::unique_ptr<StreamingChunkRecognizer> recognizer_;
    std::shared_ptr<const VocabularyBoosting> booster_;
    StreamingResampler resampler_;
    AudioSource audioSource_ = AudioSource::microphone;
    std::int64_t segmentIndex_ = 0;
    std::int64_t lastProcessedFrame_ = 0;
    std::vector<int> accumulatedTokens_;
    std::optional<std::chrono::system_clock::time_point> startTime_;
    std::int64_t processedChunks_ = 0;
    StreamingWindowPlanner planner_;

    // Guards the transcripts for readers that must not wait for a window.
    mutable std::mutex textMutex_;
    StreamingTranscriptState transcripts_;

    // Guards thread_ and runEnded_, and is never held while waiting for a window: start,
    // finish and cancel may come from several threads, and a thread may be joined by one
    // caller only (the destructor). Taken after workMutex_ where both are held.
    std::mutex threadMutex_;
    std::condition_variable threadEnded_;
    bool runEnded_ = false;
    std::jthread thread_;  // last: started after everything it reads exists
};

}  // namespace sonvale
