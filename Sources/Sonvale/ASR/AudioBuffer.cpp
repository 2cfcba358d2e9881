/*
 * Keeps samples in a circular vector: append writes at writePosition_, chunk reads start at
 * readPosition_, and both wrap at capacity_. When the two positions coincide, count_ tells a full
 * ring from an empty one. Handing out a chunk copies the samples first and then advances, while
 * peekAvailable makes the same copy without advancing. consumedSamples_ keeps growing across
 * wraps, which gives chunk records positions in the stream, not in the ring.
 */
#include "Sonvale/ASR/AudioBuffer.hpp"

#include <algorithm>

namespace sonvale {

AudioBufferOverflow::AudioBufferOverflow(std::size_t requested, std::size_t freeSpace, std::size_t capacity)
    : Error("Audio buffer overflow: " + std::to_string(requested) + " samples, " + std::to_string(freeSpace) +
            " free of " + std::to_string(capacity)) {}

AudioBuffer::AudioBuffer(std::size_t capacity) : buffer_(capacity, 0.0f), capacity_(capacity) {}

void AudioBuffer::append(const std::vector<float>& samples) {
    std::unique_lock lock(mutex_);
    const std::size_t freeSpace = capacity_ - count_;
    if (samples.size() > freeSpace) {
        // The lock is dropped before logging and throwing; freeSpace was taken under it.
        lock.unlock();
        AudioBufferOverflow error(samples.size(), freeSpace, capacity_);
        logger_.warning(error.description());
        throw error;
    }
    std::size_t written = 0;
    while (written < samples.size()) {
        // Each run stops at the end of the storage. With capacity 10 and writePosition_ 8, five
        // samples go in as 2, then 3 from index 0, leaving writePosition_ at 3.
        const std::size_t run = std::min(samples.size() - written, capacity_ - writePosition_);
        std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(written), run,
                    buffer_.begin() + static_cast<std::ptrdiff_t>(writePosition_));
        written += run;
        writePosition_ = (writePosition_ + run) % capacity_;
    }
    count_ += samples.size();
}

// The caller must hold mutex_, which is not recursive, and n must not exceed count_, or stale
// samples would be returned.
std::vector<float> AudioBuffer::readLocked(std::size_t n) const {
    std::vector<float> out;
    out.reserve(n);
    std::size_t position = readPosition_;
    for (std::size_t remaining = n; remaining > 0;) {
        const std::size_t run = std::min(remaining, capacity_ - position);
        out.insert(out.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(position),
                   buffer_.begin() + static_cast<std::ptrdiff_t>(position + run));
        remaining -= run;
        position = (position + run) % capacity_;
    }
    return out;
}

std::optional<std::vector<float>> AudioBuffer::getChunk(std::size_t size) {
    return getChunkWithPartial(size, false);
}

std::optional<std::vector<float>> AudioBuffer::getChunkWithPartial(std::size_t requestedSize, bool allowPartial) {
    std::lock_guard lock(mutex_);
    // With zero capacity count_ stays 0, so this return also keeps the modulo below from dividing
    // by zero.
    if (requestedSize == 0 || count_ == 0) return std::nullopt;
    if (count_ < requestedSize && !allowPartial) return std::nullopt;
    const std::size_t n = std::min(requestedSize, count_);
    std::vector<float> chunk = readLocked(n);
    readPosition_ = (readPosition_ + n) % capacity_;
    count_ -= n;
    // Recorded before consumedSamples_ advances: after 100 consumed samples, a chunk of 50 is
    // logged as 100 to 150.
    processedChunks_.push_back(ChunkInfo{consumedSamples_, consumedSamples_ + n, std::chrono::system_clock::now()});
    consumedSamples_ += n;
    return chunk;
}

std::vector<float> AudioBuffer::peekAvailable() const {
    std::lock_guard lock(mutex_);
    return readLocked(count_);
}

std::size_t AudioBuffer::availableSamples() const {
    std::lock_guard lock(mutex_);
    return count_;
}

void AudioBuffer::clear() {
    std::lock_guard lock(mutex_);
    // The old samples stay in buffer_, but a zero count_ puts them out of reach.
    writePosition_ = 0;
    readPosition_ = 0;
    count_ = 0;
    consumedSamples_ = 0;
    processedChunks_.clear();
}

float AudioBuffer::utilization() const {
    std::lock_guard lock(mutex_);
    if (capacity_ == 0) return 0.0f;
    return static_cast<float>(count_) / static_cast<float>(capacity_);
}

std::vector<AudioBuffer::ChunkInfo> AudioBuffer::processedChunks() const {
    std::lock_guard lock(mutex_);
    return processedChunks_;
}

}  // namespace sonvale
