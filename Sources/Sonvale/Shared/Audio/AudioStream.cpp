#include "Sonvale/Shared/Audio/AudioStream.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "Sonvale/Shared/AppLogger.hpp"

namespace sonvale {
namespace {

// Nearest integer, halves away from zero; 0 for what has no integer near it (NaN, huge).
int64_t rounded(double value) {
    if (!(std::fabs(value) < 9.0e18)) return 0;
    return int64_t(std::llround(value));
}

avf::AudioFormat streamFormat(double sampleRate) {
    auto format = avf::AudioFormat::make(avf::CommonFormat::pcmFormatFloat32, sampleRate, 1, false);
    if (!format) throw AudioStreamError(AudioStreamError::Case::invalidChunkDuration);
    return *format;
}

}  // namespace

const char* AudioStreamError::name(Case errorCase) {
    switch (errorCase) {
        case Case::bufferTooSmall: return "bufferTooSmall";
        case Case::invalidChunkSkip: return "invalidChunkSkip";
        case Case::invalidChunkDuration: return "invalidChunkDuration";
    }
    return "";
}

AudioStream::AudioStream(double chunkDuration, std::optional<double> chunkSkip, double streamStartTime,
                         AudioStreamChunkingStrategy chunkingStrategy, AudioStreamStartupStrategy startupStrategy,
                         double sampleRate, std::optional<double> bufferCapacitySeconds)
    : sampleRate_(sampleRate),
      chunkDuration_(chunkDuration),
      chunkSkip_(chunkSkip.value_or(chunkDuration)),
      chunkSize_(rounded(chunkDuration * sampleRate)),
      skipSize_(rounded(chunkSkip_ * sampleRate)),
      chunkingStrategy_(chunkingStrategy),
      converter_(streamFormat(sampleRate)),
      resampler_(streamFormat(sampleRate)) {
    // A rate that is not a positive number makes every size meaningless; it fails above, as a
    // chunk of no samples would.
    if (!(chunkSize_ >= 1)) throw AudioStreamError(AudioStreamError::Case::invalidChunkDuration);
    if (!(skipSize_ >= 1)) throw AudioStreamError(AudioStreamError::Case::invalidChunkSkip);
    if (chunkSize_ < skipSize_) throw AudioStreamError(AudioStreamError::Case::invalidChunkSkip);
    const double capacitySeconds = bufferCapacitySeconds.value_or(chunkSkip_ + chunkDuration);
    const double capacity = std::round(capacitySeconds * sampleRate);
    if (!(capacity >= double(chunkSize_))) throw AudioStreamError(AudioStreamError::Case::bufferTooSmall);
    // An infinite or astronomically long buffer has no sample count; converting it anyway is
    // undefined and, on common machines, yields a buffer of no samples that never delivers.
    if (!(capacity <= double(buffer_.max_size()))) throw std::length_error("AudioStream buffer capacity too large");
    buffer_.assign(size_t(capacity), 0.0f);

    switch (startupStrategy) {
        case AudioStreamStartupStrategy::startSilent:
            writeIndex_ = chunkSize_ - skipSize_;
            temporaryChunkSize_ = chunkSize_;
            bufferStartTime_ = streamStartTime - (chunkDuration - chunkSkip_);
            break;
        case AudioStreamStartupStrategy::rampUpChunkSize:
            writeIndex_ = 0;
            temporaryChunkSize_ = skipSize_;
            bufferStartTime_ = streamStartTime;
            break;
        case AudioStreamStartupStrategy::waitForFullChunk:
            writeIndex_ = 0;
            temporaryChunkSize_ = chunkSize_;
            bufferStartTime_ = streamStartTime;
            break;
    }
}

bool AudioStream::hasNewChunk() const {
    std::shared_lock lock(queue_);
    return writeIndex_ >= temporaryChunkSize_;
}

void AudioStream::bind(Callback callback) {
    auto shared = std::make_shared<const Callback>(std::move(callback));
    std::shared_ptr<const Callback> previous;
    {
        std::unique_lock lock(queue_);
        previous = std::exchange(callback_, std::move(shared));
    }
    // `previous` is released here, outside the lock: its captures may call back in.
}

void AudioStream::bind(TaskPriority, Callback callback) {
    // Threads have no portable priority here; each chunk simply gets a thread of its own.
    auto body = std::make_shared<const Callback>(std::move(callback));
    bind(Callback([body](std::vector<float> chunk, double time) {
        std::thread([body, chunk = std::move(chunk), time]() mutable {
            try {
                (*body)(std::move(chunk), time);
            } catch (const std::exception& error) {
                AppLogger("AudioStream").error(std::string("Chunk task failed: ") + error.what());
            } catch (...) {
                AppLogger("AudioStream").error("Chunk task failed");
            }
        }).detach();
    }));
}

void AudioStream::unbind() {
    std::shared_ptr<const Callback> previous;
    {
        std::unique_lock lock(queue_);
        previous = std::exchange(callback_, nullptr);
    }
}

void AudioStream::write(std::span<const float> samples, std::optional<double> atTime) {
    writeContiguousSamples(samples, atTime);
}

// Buffers at another rate form one stream: converted one by one, each buffer's output would
// be rounded to whole samples and padded at its edges (48 kHz buffers of 4096 frames give 1365
// or 1366 samples for 1365.33, 44.1 kHz buffers of one frame give nothing). Untimed, the stream
// would fall behind the audio; timed, the time line would fill the missing sample with a zero
// or overwrite one every few buffers, a click each time. They go through the one resampler
// instead, untimed buffers simply appended and timed ones placed by its own clock (see
// placeTimedBuffer).
//
// What the resampler holds back comes before a write that does not continue its stream: it is
// appended first (at its own time when the stream was timed), and the write then fills a gap
// or overwrites an overlap exactly as any timed write does. Float samples and buffers already
// at the stream's format follow the held samples in the same way.
template <class ConvertOnItsOwn>
void AudioStream::writeBuffer(const avf::PCMBuffer& buffer, std::optional<double> atTime, ConvertOnItsOwn&& onItsOwn) {
    bool placed = false;
    {
        // Converting inside the exclusive section keeps the resampler's buffers in the order
        // they were written, whichever threads write them.
        std::unique_lock lock(queue_);
        if (resampler_.isTargetFormat(buffer.format())) {
            const std::vector<float> samples = onItsOwn();  // a failure writes nothing
            placed = placeHeldSamples();
            placed = placeSamples(samples, atTime) || placed;
        } else if (hasSamplePosition(atTime)) {
            placed = placeTimedBuffer(buffer, *atTime);
        } else {
            // An untimed buffer goes on right after what came before: a timed stream of its
            // format goes on with it, one of another format ends (the resampler drains it).
            if (timed_ && !(timed_->format == buffer.format())) timed_.reset();
            placed = placeSamples(convertContinuing(buffer), std::nullopt);
        }
    }
    if (placed) deliverChunks();
}

// A timed buffer that begins where the resampler's timed stream has reached (within half a
// sample of the stream) continues it, and its samples are placed where the stream's own clock
// puts them. Any other begins a new stream at its own time, after what the old one held.
bool AudioStream::placeTimedBuffer(const avf::PCMBuffer& buffer, double endTime) {
    const double inputRate = buffer.format().sampleRate();
    const double start = endTime - double(buffer.frameLength()) / inputRate;
    const bool continues = timed_ && timed_->format == buffer.format() &&
                           std::fabs(start - (timed_->start + double(timed_->inputFrames) / inputRate)) * sampleRate_ <= 0.5;
    bool placed = false;
    if (!continues) {
        placed = placeHeldSamples();
        timed_ = TimedResampling{buffer.format(), start, 0, 0};
    }
    const std::vector<float> samples = convertContinuing(buffer);
    return placeSamples(samples, timed_->start + double(timed_->output) / sampleRate_) || placed;
}

// Through the one resampler; a timed stream it carries counts the buffer's frames and the
// samples out.
std::vector<float> AudioStream::convertContinuing(const avf::PCMBuffer& buffer) {
    std::vector<float> samples;
    try {
        samples = resampler_.convert(buffer);
    } catch (...) {
        timed_.reset();  // the resampler starts afresh; what it kept comes out untimed
        throw;
    }
    if (timed_) {
        timed_->inputFrames += buffer.frameLength();
        timed_->output += int64_t(samples.size());
    }
    return samples;
}

void AudioStream::write(const avf::PCMBuffer& buffer, std::optional<double> atTime) {
    writeBuffer(buffer, atTime, [&] { return converter_.resampleBuffer(buffer); });
}

void AudioStream::write(const avf::SampleBuffer& sampleBuffer, std::optional<double> atTime) {
    writeBuffer(converter_.extractAVAudioPCMBuffer(sampleBuffer), atTime,
                [&] { return converter_.resampleSampleBuffer(sampleBuffer); });
}

void AudioStream::flush() {
    bool placed = false;
    {
        std::unique_lock lock(queue_);
        placed = placeHeldSamples();
    }
    if (placed) deliverChunks();
}

void AudioStream::writeContiguousSamples(std::span<const float> samples, std::optional<double> atTime) {
    if (samples.empty()) return;
    {
        std::unique_lock lock(queue_);
        placeHeldSamples();
        placeSamples(samples, atTime);
    }
    deliverChunks();
}

bool AudioStream::placeHeldSamples() {
    const std::vector<float> held = resampler_.drain();
    std::optional<double> at;
    if (timed_) at = timed_->start + double(timed_->output + int64_t(held.size())) / sampleRate_;
    timed_.reset();
    return placeSamples(held, at);
}

// A time without a sample position (NaN, infinite, or beyond 64-bit sample counts) says
// nothing about where the block belongs: the block is appended as an untimed one would be,
// rather than moving the time line to wherever such a value happens to convert.
bool AudioStream::hasSamplePosition(std::optional<double> atTime) const {
    return atTime && std::fabs(*atTime * sampleRate_) < 9.0e18;
}

bool AudioStream::placeSamples(std::span<const float> samples, std::optional<double> atTime) {
    const auto n = int64_t(samples.size());
    if (n == 0) return false;
    int64_t gap = 0;
    if (hasSamplePosition(atTime)) {
        const int64_t expectedEnd = rounded(bufferStartTime_ * sampleRate_) + writeIndex_ + n;
        int64_t end = 0;
        if (__builtin_sub_overflow(rounded(*atTime * sampleRate_), expectedEnd, &gap) ||
            __builtin_add_overflow(writeIndex_, gap, &end))
            gap = 0;
    }
    if (gap > 0) {
        appendZeros(gap, n);
    } else if (gap < 0) {
        writeIndex_ += gap;
        if (writeIndex_ < 0) {
            bufferStartTime_ += double(writeIndex_) / sampleRate_;
            writeIndex_ = 0;
        }
    }
    append(samples.data(), n);
    return true;
}

void AudioStream::deliverChunks() {
    while (true) {
        std::shared_ptr<const Callback> callback;
        {
            std::shared_lock lock(queue_);
            callback = callback_;
        }
        if (!callback) return;
        std::optional<Chunk> chunk;
        {
            std::unique_lock lock(queue_);
            chunk = takeChunk();
        }
        if (!chunk) return;
        (*callback)(std::move(chunk->chunk), chunk->chunkStartTime);
    }
}

std::optional<AudioStream::Chunk> AudioStream::readChunkIfAvailable() {
    std::unique_lock lock(queue_);
    return takeChunk();
}

std::optional<AudioStream::Chunk> AudioStream::takeChunk() {
    if (writeIndex_ < temporaryChunkSize_) return std::nullopt;
    Chunk result;
    if (chunkingStrategy_ == AudioStreamChunkingStrategy::useFixedSkip) {
        result.chunk.assign(buffer_.begin(), buffer_.begin() + temporaryChunkSize_);
        result.chunkStartTime = bufferStartTime_;
        if (temporaryChunkSize_ == chunkSize_) forgetOldest(skipSize_);
    } else {
        const int64_t start = writeIndex_ - temporaryChunkSize_;
        result.chunk.assign(buffer_.begin() + start, buffer_.begin() + writeIndex_);
        result.chunkStartTime = bufferStartTime_ + double(start) / sampleRate_;
        if (temporaryChunkSize_ == chunkSize_) forgetOldest(writeIndex_ - (chunkSize_ - skipSize_));
    }
    if (temporaryChunkSize_ < chunkSize_) temporaryChunkSize_ = std::min(chunkSize_, temporaryChunkSize_ + skipSize_);
    return result;
}

void AudioStream::forgetOldest(int64_t count) {
    if (count < writeIndex_)
        std::memmove(buffer_.data(), buffer_.data() + count, size_t(writeIndex_ - count) * sizeof(float));
    writeIndex_ -= count;
    bufferStartTime_ += double(count) / sampleRate_;
}

int64_t AudioStream::appendTarget() const {
    return chunkingStrategy_ == AudioStreamChunkingStrategy::useFixedSkip ? capacity() : temporaryChunkSize_;
}

int64_t AudioStream::prepareToAppendAndReturnNumAdded(int64_t count, int64_t cappingWriteIndexAt,
                                                      int64_t shiftWriteIndexTo) {
    int64_t end = writeIndex_ + count;
    if (end > cappingWriteIndexAt) {
        forgetOldest(end - shiftWriteIndexTo);
        end = shiftWriteIndexTo;
    }
    if (end <= 0) {
        writeIndex_ = end;
        return 0;
    }
    if (writeIndex_ >= 0) return count;
    const int64_t added = count + writeIndex_;
    writeIndex_ = 0;
    return added;
}

void AudioStream::append(const float* samples, int64_t count) {
    const int64_t added = prepareToAppendAndReturnNumAdded(count, capacity(), appendTarget());
    if (added <= 0) return;
    std::memcpy(buffer_.data() + writeIndex_, samples + (count - added), size_t(added) * sizeof(float));
    writeIndex_ += added;
}

void AudioStream::appendZeros(int64_t count, int64_t beforeAdding) {
    const int64_t added =
        prepareToAppendAndReturnNumAdded(count, capacity() - beforeAdding, appendTarget() - beforeAdding);
    if (added <= 0) return;
    std::fill(buffer_.begin() + writeIndex_, buffer_.begin() + writeIndex_ + added, 0.0f);
    writeIndex_ += added;
}

}  // namespace sonvale
