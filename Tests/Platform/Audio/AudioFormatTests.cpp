/*
 * Checks that audio formats are refused, normalised and converted consistently, and that PCM
 * buffers lay out samples as their format says. A format comes from a sample type, rate, channel
 * count and interleaving flag, or from a stream description; both ways give an empty result for
 * what they cannot represent. The buffer tests pass such a format and a frame capacity to
 * PCMBuffer::make, then reach the samples through raw channel pointers or as floats. The frame
 * length, set apart from the capacity, decides how many frames the float view returns.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Platform/Audio/AudioError.hpp"
#include "Platform/Audio/AudioFormat.hpp"
#include "Platform/Audio/PCMBuffer.hpp"

namespace {

using avf::AudioFormat;
using avf::CommonFormat;
using avf::StreamDescription;

TEST(AudioFormat, RefusesWhatCannotBeDescribed) {
    struct Case {
        const char* name;
        CommonFormat format;
        double rate;
        uint32_t channels;
    };
    const Case cases[] = {
        {"zero rate", CommonFormat::pcmFormatFloat32, 0, 1},
        {"negative rate", CommonFormat::pcmFormatFloat32, -16000, 1},
        {"NaN rate", CommonFormat::pcmFormatFloat32, std::nan(""), 1},
        {"infinite rate", CommonFormat::pcmFormatInt16, std::numeric_limits<double>::infinity(), 2},
        {"no channels", CommonFormat::pcmFormatFloat32, 16000, 0},
        {"other sample type", CommonFormat::otherFormat, 16000, 1},
    };
    // Interleaving is off here, so a refusal comes from the rate, the channel count or the sample
    // type and not from the frame size limit tested below.
    for (const auto& c : cases) EXPECT_FALSE(AudioFormat::make(c.format, c.rate, c.channels, false)) << c.name;

    // Interleaved frames whose byte size does not fit in 32 bits (it would wrap to a small
    // size and buffers would be made far too short for their frames).
    const Case wrapping[] = {
        {"2^30 Float32 channels", CommonFormat::pcmFormatFloat32, 16000, 1u << 30},
        {"2^31 Int16 channels", CommonFormat::pcmFormatInt16, 16000, 1u << 31},
        {"2^29 + 1 Float64 channels", CommonFormat::pcmFormatFloat64, 16000, (1u << 29) + 1},
    };
    // Worked out in 32 bits, 2^30 * 4 and 2^31 * 2 both wrap to 0, and (2^29 + 1) * 8 wraps to 8.
    for (const auto& c : wrapping) {
        EXPECT_FALSE(AudioFormat::make(c.format, c.rate, c.channels, true)) << c.name;
        // One buffer per channel keeps each frame's bytes small.
        EXPECT_TRUE(AudioFormat::make(c.format, c.rate, c.channels, false)) << c.name;
    }
    // The largest Int16 frame that fits: (2^31 - 1) * 2 = 2^32 - 2 bytes. It must pass, so the
    // limit may not be stricter than the 32-bit field.
    EXPECT_TRUE(AudioFormat::make(CommonFormat::pcmFormatInt16, 16000, (1u << 31) - 1, true));
}

TEST(AudioFormat, KeepsWhatItWasGivenAndTreatsMonoAsNonInterleaved) {
    auto stereo = AudioFormat::make(CommonFormat::pcmFormatInt16, 44100, 2, true);
    ASSERT_TRUE(stereo);
    EXPECT_EQ(stereo->sampleRate(), 44100);
    EXPECT_EQ(stereo->channelCount(), 2u);
    EXPECT_EQ(stereo->commonFormat(), CommonFormat::pcmFormatInt16);
    EXPECT_TRUE(stereo->isInterleaved());
    // Two samples of 2 bytes share each frame, and all frames share one buffer.
    EXPECT_EQ(stereo->bytesPerFrame(), 4u);
    EXPECT_EQ(stereo->bufferCount(), 1u);
    EXPECT_EQ(stereo->description(), "2 ch, 44100 Hz, Int16, interleaved");

    // With a single channel both layouts hold the same bytes, so the flag is dropped. Otherwise
    // two formats that describe identical data would compare unequal.
    auto monoInterleaved = AudioFormat::make(CommonFormat::pcmFormatFloat32, 16000, 1, true);
    ASSERT_TRUE(monoInterleaved);
    EXPECT_FALSE(monoInterleaved->isInterleaved());
    EXPECT_EQ(*monoInterleaved, *AudioFormat::standard(16000, 1));
    EXPECT_EQ(monoInterleaved->description(), "1 ch, 16000 Hz, Float32, non-inter");

    // Equality sees half a hertz of difference, and with two channels it does see the layout.
    EXPECT_NE(*AudioFormat::standard(16000, 1), *AudioFormat::standard(16000.5, 1));
    EXPECT_NE(*AudioFormat::standard(16000, 2), *AudioFormat::make(CommonFormat::pcmFormatFloat32, 16000, 2, true));
}

TEST(AudioFormat, StreamDescriptionsRoundTripForEveryCommonLayout) {
    for (auto type : {CommonFormat::pcmFormatFloat32, CommonFormat::pcmFormatFloat64, CommonFormat::pcmFormatInt16,
                      CommonFormat::pcmFormatInt32}) {
        for (uint32_t channels : {1u, 2u, 6u}) {
            for (bool interleaved : {false, true}) {
                auto format = AudioFormat::make(type, 48000, channels, interleaved);
                ASSERT_TRUE(format);
                const StreamDescription d = format->streamDescription();
                // The bits describe one sample whatever the layout: 16 for Int16 even when six
                // interleaved channels make a frame of 12 bytes.
                EXPECT_EQ(d.bitsPerChannel, avf::bytesPerSample(type) * 8);
                EXPECT_EQ(d.channelsPerFrame, channels);
                auto back = AudioFormat::make(d);
                ASSERT_TRUE(back) << format->description();
                // Compared with the format and not with the loop's flag, because a mono format
                // made with interleaving reports none.
                EXPECT_EQ(*back, *format) << format->description();
            }
        }
    }
}

TEST(AudioFormat, RefusesStreamDescriptionsOutsideTheCommonTypes) {
    // The baseline has 4 bytes per frame: two channels of 2 bytes. Each case below starts from it
    // and spoils one aspect.
    const StreamDescription valid = AudioFormat::make(CommonFormat::pcmFormatInt16, 16000, 2, true)->streamDescription();
    struct Case {
        const char* name;
        void (*change)(StreamDescription&);
    };
    // Where a change affects the frame size, the dependent fields follow it, so that nothing else
    // gives the case away: 24-bit stereo gets 2 * 3 = 6 bytes. The disagreeing case does the
    // opposite and leaves 2 bytes where 4 are needed.
    const Case cases[] = {
        {"not linear PCM", [](StreamDescription& d) { d.formatID = 0x61616320; }},
        {"big-endian", [](StreamDescription& d) { d.formatFlags |= StreamDescription::isBigEndian; }},
        {"24-bit integers", [](StreamDescription& d) { d.bitsPerChannel = 24; d.bytesPerFrame = d.bytesPerPacket = 6; }},
        {"unsigned integers", [](StreamDescription& d) { d.formatFlags &= ~uint32_t(StreamDescription::isSignedInteger); }},
        {"frame size disagrees", [](StreamDescription& d) { d.bytesPerFrame = d.bytesPerPacket = 2; }},
        {"no channels", [](StreamDescription& d) { d.channelsPerFrame = 0; }},
        {"zero rate", [](StreamDescription& d) { d.sampleRate = 0; }},
        {"several frames per packet", [](StreamDescription& d) { d.framesPerPacket = 2; }},
        {"frame size wrapped to 0 bytes", [](StreamDescription& d) {
             // 2^31 channels of 2 bytes take 2^32 bytes, which is 0 in 32 bits. A check
             // multiplying in 32 bits would find the sizes in agreement.
             d.channelsPerFrame = 1u << 31;
             d.bytesPerFrame = d.bytesPerPacket = 0;
         }},
        {"frame size wrapped to 2 bytes", [](StreamDescription& d) {
             // Here the product is 2^32 + 2, so the wrapped size is 2: not zero, and plausible at
             // first sight.
             d.channelsPerFrame = (1u << 31) + 1;
             d.bytesPerFrame = d.bytesPerPacket = 2;
         }},
    };
    // Without this, the refusals below could come from a fault in the baseline itself.
    ASSERT_TRUE(AudioFormat::make(valid));
    for (const auto& c : cases) {
        StreamDescription d = valid;
        c.change(d);
        EXPECT_FALSE(AudioFormat::make(d)) << c.name;
    }
}

TEST(PCMBuffer, StartsEmptyAndZeroedAndKeepsItsLengthWithinCapacity) {
    auto buffer = avf::PCMBuffer::make(*AudioFormat::standard(16000, 2), 8);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->frameCapacity(), 8u);
    EXPECT_EQ(buffer->frameLength(), 0u);
    ASSERT_NE(buffer->floatChannelData(), nullptr);
    // The pointers reach the whole capacity even while the frame length is 0.
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 8; ++i) EXPECT_EQ(buffer->floatChannelData()[c][i], 0.0f);
    buffer->setFrameLength(8);
    // The refused length must leave the old one in place, as the next line checks.
    EXPECT_THROW(buffer->setFrameLength(9), avf::AudioError);
    EXPECT_EQ(buffer->frameLength(), 8u);
    // A buffer answers only for its own sample type; asking for another gives null, not a
    // conversion.
    EXPECT_EQ(buffer->int16ChannelData(), nullptr);

    // No capacity is still a valid buffer, unlike storage that cannot be had.
    auto empty = avf::PCMBuffer::make(*AudioFormat::standard(16000, 1), 0);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->frameCapacity(), 0u);
    EXPECT_TRUE(empty->channelSamples(0).empty());
}

TEST(PCMBuffer, GivesNoBufferWhenTheStorageCannotExist) {
    // Some 36 petabytes: more than any address space holds.
    auto huge = AudioFormat::make(CommonFormat::pcmFormatFloat64, 48000, 1u << 20, true);
    // The format itself is fine, with 2^20 * 8 = 2^23 bytes per frame. Only multiplying by 2^32 -
    // 1 frames makes it impossible, and that must show as an empty result.
    ASSERT_TRUE(huge);
    EXPECT_FALSE(avf::PCMBuffer::make(*huge, std::numeric_limits<uint32_t>::max()));
}

TEST(PCMBuffer, ReadsChannelsOfEveryLayoutAsFloats) {
    auto format = AudioFormat::make(CommonFormat::pcmFormatInt16, 8000, 3, true);
    auto buffer = avf::PCMBuffer::make(*format, 4);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->floatChannelData(), nullptr);
    ASSERT_NE(buffer->int16ChannelData(), nullptr);
    EXPECT_EQ(buffer->stride(), 3u);
    // Interleaved samples all lie behind the first pointer: channel c of frame f is at f * 3 + c,
    // so the six values fill two frames.
    int16_t* frames = buffer->int16ChannelData()[0];
    const int16_t values[] = {-32768, 0, 16384, 100, 200, 300};
    for (int i = 0; i < 6; ++i) frames[i] = values[i];
    buffer->setFrameLength(2);
    // Int16 values are divided by 32768, so -32768 becomes exactly -1. Channel 0 takes indices 0
    // and 3, channel 2 takes 2 and 5, and the two unused frames of the capacity stay out.
    EXPECT_EQ(buffer->channelSamples(0), (std::vector<float>{-1.0f, 100 / 32768.0f}));
    EXPECT_EQ(buffer->channelSamples(2), (std::vector<float>{0.5f, 300 / 32768.0f}));
    EXPECT_TRUE(buffer->channelSamples(3).empty());

    auto copy = buffer->copy();
    // Changing the source after copying shows that the copy has storage of its own.
    frames[0] = 0;
    EXPECT_EQ(copy.channelSamples(0)[0], -1.0f);
    EXPECT_EQ(copy.frameLength(), 2u);
}

}  // namespace
