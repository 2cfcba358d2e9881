#pragma once
// The description of linear PCM audio: sample rate, channel count, sample type and layout.
// Formats are plain values; creation refuses what cannot be played or converted (a rate
// that is not positive and finite, no channels, an unknown sample type) by yielding none.

#include <cstdint>
#include <optional>
#include <string>

namespace avf {

/// The sample types the layer works with.
enum class CommonFormat {
    otherFormat = 0,  // anything else; no format of this kind can be created
    pcmFormatFloat32 = 1,
    pcmFormatFloat64 = 2,
    pcmFormatInt16 = 3,
    pcmFormatInt32 = 4,
};

/// Bytes of one sample of one channel (0 for otherFormat).
uint32_t bytesPerSample(CommonFormat format);
/// "Float32", "Float64", "Int16", "Int32", "Other".
const char* commonFormatName(CommonFormat format);

/// The low-level description of linear PCM carried by sample buffers and format descriptions.
struct StreamDescription {
    enum FormatFlags : uint32_t {
        isFloat = 1u << 0,          // samples are IEEE floats (else integers)
        isBigEndian = 1u << 1,      // samples are big-endian (never supported here)
        isSignedInteger = 1u << 2,  // integer samples are signed
        isPacked = 1u << 3,         // samples fill their bytes completely
        isNonInterleaved = 1u << 5, // one buffer per channel (else frames of all channels)
    };
    static constexpr uint32_t linearPCM = 0x6C70636D;  // 'lpcm'

    double sampleRate = 0;        // frames per second
    uint32_t formatID = linearPCM;
    uint32_t formatFlags = 0;     // FormatFlags
    uint32_t bytesPerPacket = 0;  // equal to bytesPerFrame for linear PCM
    uint32_t framesPerPacket = 1; // 1 for linear PCM
    uint32_t bytesPerFrame = 0;   // bytes of one frame in one buffer
    uint32_t channelsPerFrame = 0;
    uint32_t bitsPerChannel = 0;

    bool operator==(const StreamDescription&) const = default;
};

class AudioFormat {
public:
    /// A format of one of the common sample types; none when the rate is not a positive
    /// finite number, the channel count is 0, or the type is otherFormat.
    static std::optional<AudioFormat> make(CommonFormat format, double sampleRate, uint32_t channels,
                                           bool interleaved);
    /// The format a stream description describes; none for anything but native-endian linear
    /// PCM of the common sample types with consistent sizes.
    static std::optional<AudioFormat> make(const StreamDescription& description);
    /// 32-bit float, non-interleaved: the layout every processing step of the engine uses.
    static std::optional<AudioFormat> standard(double sampleRate, uint32_t channels);

    double sampleRate() const { return sampleRate_; }
    uint32_t channelCount() const { return channelCount_; }
    CommonFormat commonFormat() const { return commonFormat_; }
    /// Always false for one channel: a mono buffer has one layout, whatever was asked.
    bool isInterleaved() const { return interleaved_; }
    /// 32-bit float, non-interleaved.
    bool isStandard() const { return commonFormat_ == CommonFormat::pcmFormatFloat32 && !interleaved_; }

    /// Bytes of one frame in one buffer (all channels when interleaved, one otherwise).
    uint32_t bytesPerFrame() const;
    /// Number of separate sample buffers (1 when interleaved, the channel count otherwise).
    uint32_t bufferCount() const { return interleaved_ ? 1 : channelCount_; }

    StreamDescription streamDescription() const;
    /// For log lines and messages: "2 ch, 44100 Hz, Float32, non-inter" (or "interleaved").
    std::string description() const;

    bool operator==(const AudioFormat&) const = default;

private:
    AudioFormat(CommonFormat format, double sampleRate, uint32_t channels, bool interleaved)
        : commonFormat_(format), sampleRate_(sampleRate), channelCount_(channels), interleaved_(interleaved) {}

    CommonFormat commonFormat_;
    double sampleRate_;
    uint32_t channelCount_;
    bool interleaved_;
};

}  // namespace avf
