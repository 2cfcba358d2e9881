#pragma once
// Cuts a live stream of audio, written in blocks of any size, into fixed-length overlapping
// chunks with their start times. Writes may carry the time just after their last sample, so
// gaps are filled with silence and overlaps overwrite. Chunks go to a bound callback during
// the write, or wait in a bounded buffer for the caller to take them.

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ranges>
#include <shared_mutex>
#include <span>
#include <type_traits>
#include <vector>

#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/Audio/SampleBuffer.hpp"
#include "Sonvale/Shared/Audio/AudioConverter.hpp"
#include "Sonvale/Shared/Audio/StreamingResampler.hpp"
#include "Sonvale/Shared/Error.hpp"

namespace sonvale {

enum class AudioStreamChunkingStrategy {
    useFixedSkip,   // chunks start exactly skipSize apart, from the oldest retained sample
    useMostRecent,  // each chunk is the newest samples; chunks are skipped when reading lags
};

enum class AudioStreamStartupStrategy {
    startSilent,       // the first chunk comes after skipSize samples, led by silence
    rampUpChunkSize,   // chunks grow by skipSize from the stream's start up to chunkSize
    waitForFullChunk,  // the first chunk comes after chunkSize samples
};

class AudioStreamError : public Error {
public:
    enum class Case { bufferTooSmall, invalidChunkSkip, invalidChunkDuration };

    explicit AudioStreamError(Case errorCase) : Error(name(errorCase)), case_(errorCase) {}
    Case errorCase() const { return case_; }
    bool operator==(const AudioStreamError& other) const { return case_ == other.case_; }

private:
    static const char* name(Case errorCase);
    Case case_;
};

class AudioStream {
public:
    /// Priorities of the tasks that receive chunks from an asynchronous binding.
    enum class TaskPriority { background, utility, low, medium, high, userInitiated };

    /// Throws AudioStreamError: invalidChunkDuration when a chunk is under one sample,
    /// invalidChunkSkip when the skip is under one sample or longer than a chunk,
    /// bufferTooSmall when the buffer (default: skip + chunk) cannot hold a chunk;
    /// std::length_error when the buffer is too long to count in samples (infinite, say).
    AudioStream(double chunkDuration, std::optional<double> chunkSkip, double streamStartTime,
                AudioStreamChunkingStrategy chunkingStrategy, AudioStreamStartupStrategy startupStrategy,
                double sampleRate, std::optional<double> bufferCapacitySeconds = std::nullopt);

    AudioStream(const AudioStream&) = delete;
    AudioStream& operator=(const AudioStream&) = delete;

    double sampleRate() const { return sampleRate_; }
    double chunkDuration() const { return chunkDuration_; }
    double chunkSkip() const { return chunkSkip_; }
    int64_t chunkSize() const { return chunkSize_; }
    int64_t skipSize() const { return skipSize_; }
    AudioStreamChunkingStrategy chunkingStrategy() const { return chunkingStrategy_; }
    /// Seconds shared by consecutive chunks.
    double chunkOverlap() const { return chunkDuration_ - chunkSkip_; }
    /// Samples shared by consecutive chunks.
    int64_t overlapSize() const { return chunkSize_ - skipSize_; }
    /// Samples the buffer holds at most.
    int64_t capacity() const { return int64_t(buffer_.size()); }
    bool hasNewChunk() const;

    using Callback = std::function<void(std::vector<float> chunk, double chunkStartTime)>;

    /// Replaces the callback; it runs on the writing thread, outside the stream's lock, and may
    /// throw to end the write that called it.
    void bind(Callback callback);
    /// The same for chunks delivered as another collection of floats.
    template <class C>
    void bind(std::function<void(C chunk, double chunkStartTime)> callback) {
        bind(Callback([callback = std::move(callback)](std::vector<float> chunk, double time) {
            callback(C(chunk.begin(), chunk.end()), time);
        }));
    }
    /// Each chunk goes to a new detached thread running `callback`; the write does not wait.
    void bind(TaskPriority priority, Callback callback);
    template <class C>
    void bind(TaskPriority priority, std::function<void(C chunk, double chunkStartTime)> callback) {
        bind(priority, Callback([callback = std::move(callback)](std::vector<float> chunk, double time) {
                 callback(C(chunk.begin(), chunk.end()), time);
             }));
    }
    void unbind();

    /// Appends samples; `atTime` is the time just after the last one (a time with no sample
    /// position, NaN or infinite, counts as none). Delivers every available
    /// chunk to the callback and throws what the callback throws.
    void write(std::span<const float> samples, std::optional<double> atTime = std::nullopt);
    template <std::ranges::input_range R>
        requires(!std::convertible_to<const R&, std::span<const float>> &&
                 std::convertible_to<std::ranges::range_value_t<R>, float>)
    void write(const R& samples, std::optional<double> atTime = std::nullopt) {
        std::vector<float> copy;
        for (auto&& x : samples) copy.push_back(float(x));
        write(std::span<const float>(copy), atTime);
    }
    /// Converts to the stream's rate and mono first; throws AudioConverterError when it cannot.
    /// Buffers at another rate are resampled as one stream while they follow one another
    /// (untimed, or timed to begin where the one before ended), so the resampler holds back the
    /// last few samples until more audio comes, the format changes, a timed buffer leaves a gap
    /// or overlap, a float or stream-format write follows, or flush() is called.
    void write(const avf::PCMBuffer& buffer, std::optional<double> atTime = std::nullopt);
    void write(const avf::SampleBuffer& sampleBuffer, std::optional<double> atTime = std::nullopt);
    /// Appends what the resampler still holds of untimed buffers at another rate (call it when
    /// the input ends) and delivers the chunks that completes; the next such buffer starts a
    /// new conversion. Throws what the callback throws, or AudioConverterError.
    void flush();

    struct Chunk {
        std::vector<float> chunk;
        double chunkStartTime;
    };
    /// Takes the next chunk when one is complete.
    std::optional<Chunk> readChunkIfAvailable();
    /// Takes the next chunk and hands it to `body` as collection C; none when there is none.
    /// For a body returning nothing, the result says whether a chunk was handed over.
    template <class C = std::vector<float>, class Body>
    auto withChunkIfAvailable(Body&& body) {
        using R = std::invoke_result_t<Body, C, double>;
        auto taken = readChunkIfAvailable();
        if constexpr (std::is_void_v<R>) {
            if (!taken) return false;
            std::forward<Body>(body)(C(taken->chunk.begin(), taken->chunk.end()), taken->chunkStartTime);
            return true;
        } else {
            if (!taken) return std::optional<R>();
            return std::optional<R>(
                std::forward<Body>(body)(C(taken->chunk.begin(), taken->chunk.end()), taken->chunkStartTime));
        }
    }

private:
    void writeContiguousSamples(std::span<const float> samples, std::optional<double> atTime);
    // `onItsOwn` converts the buffer by itself, as a timed or stream-format buffer is.
    template <class ConvertOnItsOwn>
    void writeBuffer(const avf::PCMBuffer& buffer, std::optional<double> atTime, ConvertOnItsOwn&& onItsOwn);
    bool hasSamplePosition(std::optional<double> atTime) const;
    // These two with queue_ held exclusively; they say whether they added samples.
    bool placeSamples(std::span<const float> samples, std::optional<double> atTime);
    bool placeHeldSamples();
    bool placeTimedBuffer(const avf::PCMBuffer& buffer, double endTime);
    std::vector<float> convertContinuing(const avf::PCMBuffer& buffer);
    void deliverChunks();
    std::optional<Chunk> takeChunk();  // with queue_ held exclusively
    void forgetOldest(int64_t count);
    void appendZeros(int64_t count, int64_t beforeAdding);
    void append(const float* samples, int64_t count);
    int64_t prepareToAppendAndReturnNumAdded(int64_t count, int64_t cappingWriteIndexAt, int64_t shiftWriteIndexTo);
    int64_t appendTarget() const;

    const double sampleRate_;
    const double chunkDuration_;
    const double chunkSkip_;
    const int64_t chunkSize_;
    const int64_t skipSize_;
    const AudioStreamChunkingStrategy chunkingStrategy_;

    // Guards everything below: writing, taking chunks and (un)binding hold it exclusively;
    // hasNewChunk and reading the callback share it. Callbacks run without it.
    mutable std::shared_mutex queue_;
    int64_t writeIndex_ = 0;  // valid samples at the front of buffer_
    std::shared_ptr<const Callback> callback_;
    int64_t temporaryChunkSize_ = 0;  // the next chunk's length; below chunkSize only while ramping up
    double bufferStartTime_ = 0;      // time of buffer_[0] in seconds
    std::vector<float> buffer_;       // fixed capacity, zero-filled at creation
    AudioConverter converter_;
    StreamingResampler resampler_;  // buffers at another rate that follow one another, as one stream
    // Where the resampler's stream lies on the time line while it carries timed buffers: the
    // time of its first input frame, and the input frames and output samples since then. The
    // output is free of the resampler's delay, so output sample k belongs at start + k / rate.
    struct TimedResampling {
        avf::AudioFormat format;
        double start = 0;
        int64_t inputFrames = 0;
        int64_t output = 0;
    };
    std::optional<TimedResampling> timed_;
};

}  // namespace sonvale
