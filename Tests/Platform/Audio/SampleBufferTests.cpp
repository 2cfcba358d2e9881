/*
 * Checks the way of audio frames from a PCM buffer into a sample buffer and back out into another
 * PCM buffer. The sample buffer carries the frame count, a presentation time, a format description
 * and the bytes; the copy checks a requested range of frames and the destination against these,
 * and reports a status instead of throwing.
 */
#include <gtest/gtest.h>

#include "Platform/Audio/SampleBuffer.hpp"

namespace {

using avf::AudioFormat;
using avf::CommonFormat;
using avf::PCMBuffer;
using avf::SampleBuffer;

TEST(SampleBuffer, CarriesEveryLayoutIntoABufferOfTheSameFormat) {
    for (bool interleaved : {false, true}) {
        auto format = AudioFormat::make(CommonFormat::pcmFormatInt16, 44100, 2, interleaved);
        auto source = PCMBuffer::make(*format, 6);
        for (uint32_t b = 0; b < format->bufferCount(); ++b) {
            int16_t* samples = reinterpret_cast<int16_t*>(source->audioBuffer(b).data());
            // Interleaved, one buffer holds all 12 samples; otherwise two hold 6 each. The 100 * b
            // term tells the buffers apart, so swapped channels would show.
            for (int i = 0; i < 12 / int(format->bufferCount()); ++i) samples[i] = int16_t(100 * b + i);
        }
        // One less than the capacity, so the count of 5 below must come from the frame length.
        source->setFrameLength(5);
        const SampleBuffer sample = SampleBuffer::fromPCMBuffer(*source, 1.5);
        EXPECT_EQ(sample.numSamples, 5);
        EXPECT_EQ(sample.presentationTime, 1.5);
        ASSERT_TRUE(sample.formatDescription);
        ASSERT_EQ(AudioFormat::make(*sample.formatDescription), *format);

        auto destination = PCMBuffer::make(*format, 5);
        // Copies four frames starting at the second. The length is then set to 4 because
        // channelSamples returns only that many frames.
        ASSERT_EQ(avf::copyPCMDataIntoAudioBufferList(sample, 1, 4, *destination), avf::noErr);
        destination->setFrameLength(4);
        for (uint32_t c = 0; c < 2; ++c) {
            auto expected = source->channelSamples(c);
            EXPECT_EQ(destination->channelSamples(c), std::vector<float>(expected.begin() + 1, expected.end()))
                << interleaved << " " << c;
        }
    }
}

TEST(SampleBuffer, CopyingReportsWhatIsWrongAsAStatus) {
    auto format = *AudioFormat::standard(16000, 1);
    auto source = PCMBuffer::make(format, 10);
    source->setFrameLength(10);
    const SampleBuffer valid = SampleBuffer::fromPCMBuffer(*source);
    SampleBuffer noFormat = valid;
    noFormat.formatDescription.reset();
    SampleBuffer shortData = valid;
    // Room for two Float32 frames, while numSamples still claims 10.
    shortData.data.resize(8);
    // 2^62 frames of 4 bytes: their byte count wraps to 0 in 64 bits.
    SampleBuffer wrappingCount = valid;
    wrappingCount.numSamples = int64_t(1) << 62;
    auto fits = PCMBuffer::make(format, 10);
    auto small = PCMBuffer::make(format, 4);
    auto otherFormat = PCMBuffer::make(*AudioFormat::standard(16000, 2), 10);
    const struct {
        const char* name;
        // The cases refer to the buffers above without copying them, so those must outlive the
        // table.
        const SampleBuffer& sample;
        int64_t offset, count;
        PCMBuffer& destination;
        avf::OSStatus status;
    } cases[] = {
        {"no format", noFormat, 0, 10, *fits, avf::sampleBufferErrorRequiredParameterMissing},
        {"other format", valid, 0, 10, *otherFormat, avf::sampleBufferErrorInvalidMediaFormat},
        {"destination too small", valid, 0, 10, *small, avf::sampleBufferErrorArrayTooSmall},
        {"beyond the frames", valid, 5, 6, *fits, avf::sampleBufferErrorDataTooShort},
        {"negative offset", valid, -1, 2, *fits, avf::sampleBufferErrorDataTooShort},
        {"data shorter than said", shortData, 0, 10, *fits, avf::sampleBufferErrorDataTooShort},
        {"more frames than bytes can count", wrappingCount, int64_t(1) << 61, 10, *fits,
         avf::sampleBufferErrorDataTooShort},
        {"nothing asked", valid, 10, 0, *small, avf::noErr},
    };
    // The wrapping case asks for frames 2^61 to 2^61 + 10, which lie within its claimed 2^62, so
    // only comparing against the real byte count can refuse it. Asking for nothing at the very end
    // succeeds even with the small destination.
    for (const auto& c : cases)
        EXPECT_EQ(avf::copyPCMDataIntoAudioBufferList(c.sample, c.offset, c.count, c.destination), c.status) << c.name;
}

}  // namespace
