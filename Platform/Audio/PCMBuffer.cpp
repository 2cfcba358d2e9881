/*
 * Allocates zeroed sample storage for an audio format and gives access to it as typed pointers,
 * raw bytes or converted floats. make() is the way in: it checks the size, allocates one block per
 * buffer and records each block's address in the pointer table of the matching sample type. The
 * blocks own the memory and the tables only point into it, so both must be built together, which
 * is why copy() goes through make() too.
 */
#include "Platform/Audio/PCMBuffer.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "Platform/Audio/AudioError.hpp"

namespace avf {

void PCMBuffer::FreeStorage::operator()(std::byte* block) const { std::free(block); }

std::optional<PCMBuffer> PCMBuffer::make(const AudioFormat& format, uint32_t frameCapacity) {
    const uint64_t bytes = uint64_t(frameCapacity) * format.bytesPerFrame();
    // Dividing the limit avoids the overflow that multiplying by the buffer count could cause.
    // With two buffers, each may take at most half of the ptrdiff_t range.
    if (bytes > uint64_t(std::numeric_limits<std::ptrdiff_t>::max()) / format.bufferCount()) return std::nullopt;
    PCMBuffer buffer(format, frameCapacity);
    for (uint32_t b = 0; b < format.bufferCount(); ++b) {
        // calloc zero-fills without touching fresh pages, and its blocks suit every sample type.
        auto* block = static_cast<std::byte*>(std::calloc(bytes == 0 ? 1 : size_t(bytes), 1));
        // Blocks allocated in earlier rounds are freed with the local buffer.
        if (!block) return std::nullopt;
        buffer.storage_.emplace_back(block);
        switch (format.commonFormat()) {
            case CommonFormat::pcmFormatFloat32: buffer.floatPointers_.push_back(reinterpret_cast<float*>(block)); break;
            case CommonFormat::pcmFormatInt16: buffer.int16Pointers_.push_back(reinterpret_cast<int16_t*>(block)); break;
            case CommonFormat::pcmFormatInt32: buffer.int32Pointers_.push_back(reinterpret_cast<int32_t*>(block)); break;
            // Other sample types, such as 64-bit floats, get storage but no pointer table;
            // audioBuffer() and channelSamples() still reach them.
            default: break;
        }
    }
    return buffer;
}

PCMBuffer::PCMBuffer(const AudioFormat& format, uint32_t frameCapacity)
    : format_(format), frameCapacity_(frameCapacity) {}

void PCMBuffer::setFrameLength(uint32_t frames) {
    if (frames > frameCapacity_)
        throw AudioError(AudioError::Code::invalidBuffer, "Frame length " + std::to_string(frames) +
                                                              " exceeds the buffer's capacity of " +
                                                              std::to_string(frameCapacity_) + " frames");
    // Only the count changes: frames uncovered by a longer length keep whatever the storage holds,
    // zeros if never written.
    frameLength_ = frames;
}

float* const* PCMBuffer::floatChannelData() { return floatPointers_.empty() ? nullptr : floatPointers_.data(); }
const float* const* PCMBuffer::floatChannelData() const {
    return floatPointers_.empty() ? nullptr : floatPointers_.data();
}
int16_t* const* PCMBuffer::int16ChannelData() { return int16Pointers_.empty() ? nullptr : int16Pointers_.data(); }
const int16_t* const* PCMBuffer::int16ChannelData() const {
    return int16Pointers_.empty() ? nullptr : int16Pointers_.data();
}
int32_t* const* PCMBuffer::int32ChannelData() { return int32Pointers_.empty() ? nullptr : int32Pointers_.data(); }
const int32_t* const* PCMBuffer::int32ChannelData() const {
    return int32Pointers_.empty() ? nullptr : int32Pointers_.data();
}

std::span<std::byte> PCMBuffer::audioBuffer(uint32_t b) {
    if (b >= storage_.size()) return {};
    // Covers the capacity, not the frame length, so a writer can fill it before calling
    // setFrameLength().
    return {storage_[b].get(), size_t(frameCapacity_) * format_.bytesPerFrame()};
}

std::span<const std::byte> PCMBuffer::audioBuffer(uint32_t b) const {
    if (b >= storage_.size()) return {};
    return {storage_[b].get(), size_t(frameCapacity_) * format_.bytesPerFrame()};
}

std::vector<float> PCMBuffer::channelSamples(uint32_t channel) const {
    if (channel >= format_.channelCount()) return {};
    const uint32_t buffer = format_.isInterleaved() ? 0 : channel;
    const size_t first = format_.isInterleaved() ? channel : 0;
    // Interleaved stereo, channel 1: first is 1 and step is 2, so frames 0, 1 and 2 come from
    // indexes 1, 3 and 5. Non-interleaved, the channel picks the block and the indexes run 0, 1,
    // 2.
    const size_t step = stride();
    const std::byte* base = storage_[buffer].get();
    std::vector<float> out(frameLength_);
    for (size_t i = 0; i < frameLength_; ++i) {
        const size_t index = first + i * step;
        switch (format_.commonFormat()) {
            case CommonFormat::pcmFormatFloat32: out[i] = reinterpret_cast<const float*>(base)[index]; break;
            case CommonFormat::pcmFormatFloat64: out[i] = float(reinterpret_cast<const double*>(base)[index]); break;
            // Full negative scale maps to exactly -1: -32768 gives -1.0 and 16384 gives 0.5.
            case CommonFormat::pcmFormatInt16: out[i] = float(reinterpret_cast<const int16_t*>(base)[index]) / 32768.0f; break;
            case CommonFormat::pcmFormatInt32:
                // A double holds every 32-bit integer exactly, so precision is lost only in the
                // final conversion to float.
                out[i] = float(double(reinterpret_cast<const int32_t*>(base)[index]) / 2147483648.0);
                break;
            default: break;
        }
    }
    return out;
}

PCMBuffer PCMBuffer::copy() const {
    auto made = make(format_, frameCapacity_);
    if (!made) throw std::bad_alloc();
    PCMBuffer result = std::move(*made);
    result.frameLength_ = frameLength_;
    const size_t bytes = size_t(frameCapacity_) * format_.bytesPerFrame();
    // Copies the full capacity, so samples beyond the frame length survive as well.
    for (size_t b = 0; b < storage_.size(); ++b) std::memcpy(result.storage_[b].get(), storage_[b].get(), bytes);
    return result;
}

}  // namespace avf
