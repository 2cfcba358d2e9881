#pragma once
// A fixed-capacity ring of Float32 samples handed out in chunks. Thread-safe: every operation
// takes the buffer's lock, so positions and count never change under a running operation.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Sonvale/Shared/AppLogger.hpp"
#include "Sonvale/Shared/Error.hpp"

namespace sonvale {

/// Thrown by AudioBuffer::append when the samples do not fit in the free space.
class AudioBufferOverflow : public Error {
public:
    /// "Audio buffer overflow: " + requested + " samples, " + free + " free of " + capacity.
    AudioBufferOverflow(std::size_t requested, std::size_t freeSpace, std::size_t capacity);
};

class AudioBuffer {
public:
    /// What one handed-out chunk covered: sample positions counted since the last clear(),
    /// end exclusive, and when it was handed out.
    struct ChunkInfo {
        std::size_t startSample = 0;
        std::size_t endSample = 0;
        std::chrono::system_clock::time_point timestamp;
    };

    /// A ring of `capacity` samples (0 makes a buffer that accepts only empty appends).
    explicit AudioBuffer(std::size_t capacity);

    /// Appends all samples, wrapping around the ring. Nothing is appended, and
    /// AudioBufferOverflow is thrown, when they exceed the free space: no unread sample is lost.
    void append(const std::vector<float>& samples);
    /// The oldest `size` unread samples, consumed; none until that many are unread (or size is 0).
    std::optional<std::vector<float>> getChunk(std::size_t size);
    /// As getChunk; when fewer are unread and allowPartial is set, all unread samples (none when
    /// the buffer is empty).
    std::optional<std::vector<float>> getChunkWithPartial(std::size_t requestedSize, bool allowPartial);
    /// The unread samples, oldest first, without consuming them.
    std::vector<float> peekAvailable() const;
    std::size_t availableSamples() const;
    /// Drops every unread sample and the chunk records; positions restart at 0.
    void clear();
    /// Unread samples as a fraction of the capacity, 0 ... 1 (0 for a zero capacity).
    float utilization() const;
    /// The records of the chunks handed out since the last clear(), oldest first.
    std::vector<ChunkInfo> processedChunks() const;

private:
    std::vector<float> readLocked(std::size_t n) const;

    AppLogger logger_{"AudioBuffer"};
    mutable std::mutex mutex_;  // guards everything below
    std::vector<float> buffer_;
    std::size_t capacity_;
    std::size_t writePosition_ = 0;
    std::size_t readPosition_ = 0;
    std::size_t count_ = 0;
    std::size_t consumedSamples_ = 0;  // samples handed out since the last clear
    std::vector<ChunkInfo> processedChunks_;
};

}  // namespace sonvale
