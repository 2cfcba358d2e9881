/*
 * Packs the valid frames of a PCM buffer into one flat byte vector and copies ranges of frames
 * back out. Both directions use the same layout: the format's buffers one after another, each
 * numSamples frames long. The copy checks everything before it writes, so on an error the
 * destination is untouched.
 */
#include "Platform/Audio/SampleBuffer.hpp"

#include <cstring>

namespace avf {

SampleBuffer SampleBuffer::fromPCMBuffer(const PCMBuffer& buffer, double presentationTime) {
    const AudioFormat& format = buffer.format();
    SampleBuffer result;
    result.formatDescription = format.streamDescription();
    result.numSamples = buffer.frameLength();
    result.presentationTime = presentationTime;
    // For 100 frames of 4 bytes in 2 buffers this is 400, and the second buffer starts at byte 400
    // of 800.
    const size_t bytesPerBuffer = size_t(buffer.frameLength()) * format.bytesPerFrame();
    result.data.resize(bytesPerBuffer * format.bufferCount());
    for (uint32_t b = 0; b < format.bufferCount(); ++b)
        if (bytesPerBuffer > 0) std::memcpy(result.data.data() + b * bytesPerBuffer, buffer.audioBuffer(b).data(), bytesPerBuffer);
    return result;
}

OSStatus copyPCMDataIntoAudioBufferList(const SampleBuffer& sampleBuffer, int64_t frameOffset, int64_t frameCount,
                                        PCMBuffer& destination) {
    if (!sampleBuffer.formatDescription) return sampleBufferErrorRequiredParameterMissing;
    const auto format = AudioFormat::make(*sampleBuffer.formatDescription);
    if (!format || !(*format == destination.format())) return sampleBufferErrorInvalidMediaFormat;
    // The count is compared with what remains after the offset, as adding the two could overflow.
    if (frameOffset < 0 || frameCount < 0 || sampleBuffer.numSamples < 0 ||
        frameOffset > sampleBuffer.numSamples || frameCount > sampleBuffer.numSamples - frameOffset)
        return sampleBufferErrorDataTooShort;
    if (frameCount > int64_t(destination.frameCapacity())) return sampleBufferErrorArrayTooSmall;
    const size_t frameBytes = format->bytesPerFrame();
    // Compared by division: the byte size of a frame count the data cannot hold may not fit
    // in 64 bits, and a wrapped size would let the copy run past the data.
    if (uint64_t(sampleBuffer.numSamples) > sampleBuffer.data.size() / format->bufferCount() / frameBytes)
        return sampleBufferErrorDataTooShort;
    const size_t bytesPerBuffer = size_t(sampleBuffer.numSamples) * frameBytes;
    for (uint32_t b = 0; b < format->bufferCount(); ++b) {
        if (frameCount == 0) break;
        // The stride is the full length of a buffer, not the copied range: with the sizes above,
        // offset 10 in the second buffer is byte 440.
        std::memcpy(destination.audioBuffer(b).data(), sampleBuffer.data.data() + b * bytesPerBuffer + frameOffset * frameBytes,
                    size_t(frameCount) * frameBytes);
    }
    return noErr;
}

}  // namespace avf
