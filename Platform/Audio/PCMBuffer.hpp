#pragma once
// A buffer of PCM audio in one format: a fixed frame capacity and a frame length (the number
// of valid frames, at most the capacity). Samples are stored as the format lays them out:
// one buffer per channel when non-interleaved, one buffer of whole frames when interleaved.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Platform/Audio/AudioFormat.hpp"

namespace avf {

class PCMBuffer {
public:
    /// A zero-filled buffer; none when the storage cannot be allocated (the byte size does not
    /// fit in memory). A capacity of 0 is allowed and gives a buffer that holds nothing.
    static std::optional<PCMBuffer> make(const AudioFormat& format, uint32_t frameCapacity);

    const AudioFormat& format() const { return format_; }
    uint32_t frameCapacity() const { return frameCapacity_; }
    uint32_t frameLength() const { return frameLength_; }
    /// Sets the number of valid frames. Throws AudioError(invalidBuffer) beyond the capacity.
    void setFrameLength(uint32_t frames);

    /// Samples between consecutive frames of one channel: the channel count when
    /// interleaved, 1 otherwise.
    uint32_t stride() const { return format_.isInterleaved() ? format_.channelCount() : 1; }

    /// Per-buffer sample pointers when the samples are 32-bit floats, else nullptr. As on the
    /// platform, an interleaved buffer has a single pointer to its frames (channel c of frame i
    /// is at [0][i * stride() + c]); a non-interleaved one has one pointer per channel.
    float* const* floatChannelData();
    const float* const* floatChannelData() const;
    int16_t* const* int16ChannelData();
    const int16_t* const* int16ChannelData() const;
    int32_t* const* int32ChannelData();
    const int32_t* const* int32ChannelData() const;

    /// The raw bytes of buffer b (0 <= b < format().bufferCount()) at full capacity.
    std::span<std::byte> audioBuffer(uint32_t b);
    std::span<const std::byte> audioBuffer(uint32_t b) const;

    /// The valid samples of channel c, copied out as floats whatever the sample type (integers
    /// scaled to [-1, 1)); empty for a channel the buffer does not have.
    std::vector<float> channelSamples(uint32_t channel) const;

    /// A deep copy (buffers share nothing); throws std::bad_alloc when memory runs out.
    PCMBuffer copy() const;

private:
    PCMBuffer(const AudioFormat& format, uint32_t frameCapacity);

    AudioFormat format_;
    uint32_t frameCapacity_ = 0;
    uint32_t frameLength_ = 0;
    // One storage block per buffer, aligned for any sample type; the typed pointer table of
    // the format's sample type views them (the other tables stay empty).
    struct FreeStorage {
        void operator()(std::byte* block) const;
    };
    std::vector<std::unique_ptr<std::byte, FreeStorage>> storage_;
    std::vector<float*> floatPointers_;
    std::vector<int16_t*> int16Pointers_;
    std::vector<int32_t*> int32Pointers_;
};

}  // namespace avf
