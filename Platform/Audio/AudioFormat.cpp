/*
 * Validates and describes linear PCM layouts. Both the parameter form and the stream description
 * form of make end in the same checks, and the constructor is private, so the size arithmetic in
 * the other methods can rely on a known sample type, at least one channel and a frame size that
 * fits 32 bits. Refusal is an empty optional, not an exception.
 */
#include "Platform/Audio/AudioFormat.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace avf {

uint32_t bytesPerSample(CommonFormat format) {
    switch (format) {
        case CommonFormat::pcmFormatFloat32: return 4;
        case CommonFormat::pcmFormatFloat64: return 8;
        case CommonFormat::pcmFormatInt16: return 2;
        case CommonFormat::pcmFormatInt32: return 4;
        case CommonFormat::otherFormat: return 0;
    }
    // Reached only by a value outside the enumerators; the 0 makes make refuse it just as it
    // refuses otherFormat.
    return 0;
}

const char* commonFormatName(CommonFormat format) {
    switch (format) {
        case CommonFormat::pcmFormatFloat32: return "Float32";
        case CommonFormat::pcmFormatFloat64: return "Float64";
        case CommonFormat::pcmFormatInt16: return "Int16";
        case CommonFormat::pcmFormatInt32: return "Int32";
        case CommonFormat::otherFormat: return "Other";
    }
    return "Other";
}

std::optional<AudioFormat> AudioFormat::make(CommonFormat format, double sampleRate, uint32_t channels,
                                             bool interleaved) {
    if (format == CommonFormat::otherFormat || bytesPerSample(format) == 0) return std::nullopt;
    // The finiteness test comes first because NaN compares false with <= 0 and would slip past the
    // second test alone.
    if (!std::isfinite(sampleRate) || sampleRate <= 0) return std::nullopt;
    if (channels == 0) return std::nullopt;
    // Mono is folded to non-interleaved, so two mono formats compare equal whichever layout was
    // requested.
    interleaved = channels > 1 && interleaved;
    // An interleaved frame holds every channel; its byte size must fit the 32 bits every
    // buffer and stream description counts it in, or buffers are sized from a wrapped value.
    if (interleaved && uint64_t(bytesPerSample(format)) * channels > UINT32_MAX) return std::nullopt;
    return AudioFormat(format, sampleRate, channels, interleaved);
}

std::optional<AudioFormat> AudioFormat::make(const StreamDescription& d) {
    if (d.formatID != StreamDescription::linearPCM) return std::nullopt;
    if (d.formatFlags & StreamDescription::isBigEndian) return std::nullopt;
    if (d.framesPerPacket != 1 || d.channelsPerFrame == 0) return std::nullopt;
    CommonFormat format = CommonFormat::otherFormat;
    // The float flag wins if both flags are set. Unsigned integers carry neither flag and leave
    // the format at otherFormat, as does a width such as 24 bits, so both are refused below.
    if (d.formatFlags & StreamDescription::isFloat) {
        if (d.bitsPerChannel == 32) format = CommonFormat::pcmFormatFloat32;
        if (d.bitsPerChannel == 64) format = CommonFormat::pcmFormatFloat64;
    } else if (d.formatFlags & StreamDescription::isSignedInteger) {
        if (d.bitsPerChannel == 16) format = CommonFormat::pcmFormatInt16;
        if (d.bitsPerChannel == 32) format = CommonFormat::pcmFormatInt32;
    }
    if (format == CommonFormat::otherFormat) return std::nullopt;
    const bool interleaved = !(d.formatFlags & StreamDescription::isNonInterleaved);
    // Int16 stereo gives 2 * 2 = 4 bytes when interleaved, but 2 when each channel has its own
    // buffer. The product is taken in 64 bits so that a huge channel count cannot wrap round to a
    // matching size.
    const uint64_t expectedFrameBytes = uint64_t(bytesPerSample(format)) * (interleaved ? d.channelsPerFrame : 1);
    // Mono data has one layout; anything else must say exactly how its frames are laid out.
    if (d.bytesPerFrame != expectedFrameBytes || d.bytesPerPacket != expectedFrameBytes) {
        if (!(d.channelsPerFrame == 1 && d.bytesPerFrame == bytesPerSample(format) &&
              d.bytesPerPacket == d.bytesPerFrame))
            return std::nullopt;
    }
    return make(format, d.sampleRate, d.channelsPerFrame, interleaved);
}

std::optional<AudioFormat> AudioFormat::standard(double sampleRate, uint32_t channels) {
    return make(CommonFormat::pcmFormatFloat32, sampleRate, channels, false);
}

uint32_t AudioFormat::bytesPerFrame() const {
    // The 32-bit product cannot wrap, since make refused interleaved formats whose frame is too
    // large.
    return bytesPerSample(commonFormat_) * (interleaved_ ? channelCount_ : 1);
}

StreamDescription AudioFormat::streamDescription() const {
    StreamDescription d;
    d.sampleRate = sampleRate_;
    d.formatID = StreamDescription::linearPCM;
    const bool isFloat = commonFormat_ == CommonFormat::pcmFormatFloat32 || commonFormat_ == CommonFormat::pcmFormatFloat64;
    // Mono is marked non-interleaved here too. Passing the result back to make yields an equal
    // format.
    d.formatFlags = (isFloat ? StreamDescription::isFloat : StreamDescription::isSignedInteger) |
                    StreamDescription::isPacked | (interleaved_ ? 0u : StreamDescription::isNonInterleaved);
    d.bytesPerFrame = bytesPerFrame();
    d.bytesPerPacket = d.bytesPerFrame;
    d.framesPerPacket = 1;
    d.channelsPerFrame = channelCount_;
    d.bitsPerChannel = bytesPerSample(commonFormat_) * 8;
    return d;
}

std::string AudioFormat::description() const {
    char rate[64];
    // Fifteen significant digits in general notation print 44100 without a decimal point and keep
    // the fraction of a rate such as 22050.5. The output is not null-terminated, so the string is
    // built from the end pointer.
    const auto written = std::to_chars(rate, rate + sizeof rate, sampleRate_, std::chars_format::general, 15);
    return std::to_string(channelCount_) + " ch, " + std::string(rate, written.ptr) + " Hz, " + commonFormatName(commonFormat_) +
           (interleaved_ ? ", interleaved" : ", non-inter");
}

}  // namespace avf
