/*
 * Feeds synthetic tones and hand-picked samples through the audio converter and compares what
 * comes out with values worked out independently. The converter pulls its input: each convert()
 * call fills one output buffer and asks a block for input, and the block answers with a status and
 * perhaps a buffer. The helpers build tones and float buffers and drain a converter to its end, so
 * a test can compare a whole stream at once. A converter keeps its position and its end between
 * calls, so tests that send a new stream through a used one call reset() first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "Platform/Audio/AudioConverter.hpp"

namespace {

using avf::AudioConverter;
using avf::AudioConverterInputStatus;
using avf::AudioConverterOutputStatus;
using avf::AudioFormat;
using avf::CommonFormat;
using avf::PCMBuffer;

// The phase comes from the sample index, not from a running sum, so two calls with different rates
// give the same tone at the same moments. That lets a tone made at the output rate serve as the
// reference for a resampled one.
std::vector<float> sine(double frequency, double rate, size_t count, float amplitude = 0.5f) {
    std::vector<float> out(count);
    for (size_t i = 0; i < count; ++i) out[i] = amplitude * float(std::sin(2 * std::numbers::pi * frequency * double(i) / rate));
    return out;
}

// Capacity and frame length come from the first channel, so there must be at least one channel and
// all must have the same length.
PCMBuffer floatBuffer(const std::vector<std::vector<float>>& channels, double rate) {
    auto buffer = PCMBuffer::make(*AudioFormat::standard(rate, uint32_t(channels.size())), uint32_t(channels[0].size()));
    for (size_t c = 0; c < channels.size(); ++c)
        std::copy(channels[c].begin(), channels[c].end(), buffer->floatChannelData()[c]);
    buffer->setFrameLength(uint32_t(channels[0].size()));
    return std::move(*buffer);
}

// Converts a whole buffer: hands it over once, then says endOfStream, and collects every
// output buffer until the converter reports the end.
std::vector<float> convertAll(AudioConverter& converter, const PCMBuffer& input, uint32_t outputCapacity = 4096) {
    bool given = false;
    auto block = [&](uint32_t, AudioConverterInputStatus& status) -> const PCMBuffer* {
        if (given) {
            status = AudioConverterInputStatus::endOfStream;
            return nullptr;
        }
        given = true;
        status = AudioConverterInputStatus::haveData;
        return &input;
    };
    std::vector<float> result;
    auto output = PCMBuffer::make(converter.outputFormat(), outputCapacity);
    // The bound turns a converter that never reports its end into a failed comparison instead of a
    // test that hangs.
    for (int guard = 0; guard < 100000; ++guard) {
        auto r = converter.convert(*output, block);
        EXPECT_NE(r.status, AudioConverterOutputStatus::error) << (r.error ? r.error->what() : "");
        if (r.status == AudioConverterOutputStatus::error) break;
        // Samples are taken before the check for endOfStream, because the call that reports the
        // end can still carry the last frames. Only channel 0 is collected, which is the whole
        // output for a mono converter.
        auto samples = output->channelSamples(0);
        result.insert(result.end(), samples.begin(), samples.end());
        if (r.status == AudioConverterOutputStatus::endOfStream) break;
    }
    return result;
}

// Largest absolute difference over the half-open range from..to. Both vectors must hold at least
// `to` samples.
double maxDifference(const std::vector<float>& a, const std::vector<float>& b, size_t from, size_t to) {
    double worst = 0;
    for (size_t i = from; i < to; ++i) worst = std::max(worst, std::abs(double(a[i]) - double(b[i])));
    return worst;
}

TEST(AudioConverter, ResamplesToTheRateRatioAndKeepsTheSignalInPlace) {
    struct Case {
        double from;
        double to;
        size_t frames;
    };
    // Covers lowering and raising the rate. The last case has no whole result: 12345 * 16000 /
    // 22050 is about 8957.8, so 8957 and 8958 frames both pass.
    const Case cases[] = {{48000, 16000, 48000}, {44100, 16000, 44100}, {8000, 16000, 8000}, {22050, 16000, 12345}};
    for (const auto& c : cases) {
        auto converter = AudioConverter::make(*AudioFormat::standard(c.from, 1), *AudioFormat::standard(c.to, 1));
        ASSERT_TRUE(converter);
        const auto input = floatBuffer({sine(440, c.from, c.frames)}, c.from);
        const auto output = convertAll(*converter, input);
        const double expected = double(c.frames) * c.to / c.from;
        EXPECT_NEAR(double(output.size()), expected, 1.0) << c.from << " -> " << c.to;
        // Away from the edges the result is the same tone sampled at the new rate, not delayed.
        const auto reference = sine(440, c.to, output.size());
        // The limit is tight enough to catch a shift of one sample: at 16000 Hz a 440 Hz tone
        // moves 0.17 radians per sample, which at amplitude 0.5 is a difference of up to about
        // 0.086. The first and last 200 samples are left out because the resampler has no signal
        // beyond the edges.
        EXPECT_LT(maxDifference(output, reference, 200, output.size() - 200), 0.01) << c.from << " -> " << c.to;
    }
}

// Rates far apart (a caller's sample rate or speed factor that is no real one) are refused:
// the resampler's set-up would take ever longer (a ratio near 1e11 never returned).
TEST(AudioConverter, RefusesRatesTooFarApart) {
    // The limit is inclusive and holds in both directions: a ratio of exactly maximumRateRatio is
    // made, twice that is refused with a null converter.
    const struct {
        double from, to;
        bool made;
    } cases[] = {
        {8000, 384000, true},
        {16000 * AudioConverter::maximumRateRatio, 16000, true},
        {16000, 16000 * AudioConverter::maximumRateRatio, true},
        {16000 * AudioConverter::maximumRateRatio * 2, 16000, false},
        {16000, 16000 * AudioConverter::maximumRateRatio * 2, false},
        {1e8 * 16000, 16000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " Hz to " + std::to_string(c.to) + " Hz");
        EXPECT_EQ(AudioConverter::make(*AudioFormat::standard(c.from, 1), *AudioFormat::standard(c.to, 1)) != nullptr,
                  c.made);
    }
}

// Opposite channels must cancel, which shows that both are used. A tone beside a silent channel
// must come out at half its amplitude, 0.25 instead of 0.5, which shows that the mix is an average
// and not a sum.
TEST(AudioConverter, MixesAllChannelsIntoAMonoOutput) {
    const auto tone = sine(300, 48000, 9600);
    std::vector<float> inverted(tone.size()), silent(tone.size(), 0.0f);
    for (size_t i = 0; i < tone.size(); ++i) inverted[i] = -tone[i];

    auto converter = AudioConverter::make(*AudioFormat::standard(48000, 2), *AudioFormat::standard(16000, 1));
    auto cancelled = convertAll(*converter, floatBuffer({tone, inverted}, 48000));
    ASSERT_NEAR(double(cancelled.size()), 3200, 1);
    for (float x : cancelled) ASSERT_NEAR(x, 0.0f, 1e-6f);

    // The first conversion ran to the end of its stream; without a reset the converter would give
    // nothing more.
    converter->reset();
    auto halved = convertAll(*converter, floatBuffer({tone, silent}, 48000));
    const auto reference = sine(300, 16000, halved.size(), 0.25f);
    EXPECT_LT(maxDifference(halved, reference, 100, halved.size() - 100), 0.01);
}

TEST(AudioConverter, ConvertsSampleTypesAndChannelLayoutsAtOneRateExactly) {
    auto stereoInt = AudioFormat::make(CommonFormat::pcmFormatInt16, 16000, 2, true);
    auto input = PCMBuffer::make(*stereoInt, 3);
    const int16_t frames[] = {16384, 0, -32768, -32768, 100, 300};
    // The format is interleaved, so the one data pointer takes all six samples as left, right,
    // left, right.
    std::copy(std::begin(frames), std::end(frames), input->int16ChannelData()[0]);
    input->setFrameLength(3);

    auto toMono = AudioConverter::make(*stereoInt, *AudioFormat::standard(16000, 1));
    // Each frame is averaged and scaled by 32768: (16384 + 0) / 2 gives 0.25, and (100 + 300) / 2
    // gives 200 / 32768. With equal rates no filter touches the samples, so they are compared
    // exactly.
    EXPECT_EQ(convertAll(*toMono, *input), (std::vector<float>{0.25f, -1.0f, 200 / 32768.0f}));

    // Mono to stereo copies the channel; float to Int16 rounds and clips.
    auto monoFloat = floatBuffer({{0.5f, -2.0f, 2.0f, 1.0f / 65536}}, 16000);
    auto toStereoInt = AudioConverter::make(monoFloat.format(), *stereoInt);
    auto output = PCMBuffer::make(*stereoInt, 8);
    bool given = false;
    auto result = toStereoInt->convert(*output, [&](uint32_t, AudioConverterInputStatus& status) -> const PCMBuffer* {
        status = given ? AudioConverterInputStatus::endOfStream : AudioConverterInputStatus::haveData;
        given = true;
        // The buffer is returned with endOfStream too. The converter must go by the status and
        // ignore it, or more than four frames would come out.
        return &monoFloat;
    });
    EXPECT_EQ(result.status, AudioConverterOutputStatus::endOfStream);
    ASSERT_EQ(output->frameLength(), 4u);
    // Each mono sample appears twice, once per channel. -2 and 2 clip to the ends of the Int16
    // range, and 1/65536 scales to 0.5, a tie that must give 0.
    const int16_t expected[] = {16384, 16384, -32768, -32768, 32767, 32767, 0, 0};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(output->int16ChannelData()[0][i], expected[i]) << i;
}

TEST(AudioConverter, FollowsTheInputBlockProtocolAcrossCalls) {
    const double from = 44100, to = 16000;
    auto converter = AudioConverter::make(*AudioFormat::standard(from, 1), *AudioFormat::standard(to, 1));
    const auto signal = sine(1000, from, 44100);
    auto whole = convertAll(*converter, floatBuffer({signal}, from));
    converter->reset();

    // The same signal in pieces of 1000 frames, one piece per call, with a dry source between.
    std::vector<float> pieces;
    // A piece of 1000 frames becomes about 363 at the new rate, so one call has room for all of
    // it.
    auto output = PCMBuffer::make(*AudioFormat::standard(to, 1), 1024);
    size_t next = 0;
    bool ended = false;
    int polls = 0;
    // Lives outside the block because the block returns a pointer to it, which must stay valid
    // after the block has returned.
    std::optional<PCMBuffer> piece;
    while (true) {
        bool pieceGiven = false;
        auto result = converter->convert(*output, [&](uint32_t wanted, AudioConverterInputStatus& status) -> const PCMBuffer* {
            ++polls;
            EXPECT_GT(wanted, 0u);
            // Tested before pieceGiven, so the call that takes the last piece hears endOfStream on
            // its next poll, not noDataNow.
            if (next >= signal.size()) {
                ended = true;
                status = AudioConverterInputStatus::endOfStream;
                return nullptr;
            }
            if (pieceGiven) {
                status = AudioConverterInputStatus::noDataNow;
                return nullptr;
            }
            // 44100 frames make 44 pieces of 1000 and a last one of 100.
            const size_t n = std::min<size_t>(1000, signal.size() - next);
            piece = floatBuffer({std::vector<float>(signal.begin() + long(next), signal.begin() + long(next + n))}, from);
            next += n;
            pieceGiven = true;
            status = AudioConverterInputStatus::haveData;
            return &*piece;
        });
        ASSERT_NE(result.status, AudioConverterOutputStatus::error);
        // Running dry is not the end: until the block has said endOfStream, the converter must not
        // report it.
        if (!ended) {
            EXPECT_NE(result.status, AudioConverterOutputStatus::endOfStream);
        }
        auto samples = output->channelSamples(0);
        pieces.insert(pieces.end(), samples.begin(), samples.end());
        if (result.status == AudioConverterOutputStatus::endOfStream) break;
    }
    EXPECT_GT(polls, 44);
    // The same length and nearly the same samples show that the resampler carries its state over
    // the gaps, with no frames lost or clicks at the joins.
    ASSERT_EQ(pieces.size(), whole.size());
    EXPECT_LT(maxDifference(pieces, whole, 0, whole.size()), 1e-5);

    // After the end nothing more comes until a reset, and the block is not polled again.
    int latePolls = 0;
    auto late = converter->convert(*output, [&](uint32_t, AudioConverterInputStatus& status) -> const PCMBuffer* {
        ++latePolls;
        status = AudioConverterInputStatus::endOfStream;
        return nullptr;
    });
    EXPECT_EQ(late.status, AudioConverterOutputStatus::endOfStream);
    EXPECT_EQ(output->frameLength(), 0u);
    EXPECT_EQ(latePolls, 0);
}

// One input buffer larger than the output must be spread over several calls: 1000 frames at equal
// rates fill 300, 300 and 300, and the last 100 arrive together with endOfStream.
TEST(AudioConverter, FillsSmallOutputBuffersAndReportsHaveDataUntilTheEnd) {
    auto converter = AudioConverter::make(*AudioFormat::standard(16000, 1), *AudioFormat::standard(16000, 1));
    const auto input = floatBuffer({sine(100, 16000, 1000)}, 16000);
    bool given = false;
    auto block = [&](uint32_t, AudioConverterInputStatus& status) -> const PCMBuffer* {
        status = given ? AudioConverterInputStatus::endOfStream : AudioConverterInputStatus::haveData;
        given = true;
        return &input;
    };
    auto output = PCMBuffer::make(converter->outputFormat(), 300);
    std::vector<AudioConverterOutputStatus> statuses;
    std::vector<uint32_t> lengths;
    for (int i = 0; i < 10; ++i) {
        auto result = converter->convert(*output, block);
        statuses.push_back(result.status);
        lengths.push_back(output->frameLength());
        if (result.status != AudioConverterOutputStatus::haveData) break;
    }
    using S = AudioConverterOutputStatus;
    EXPECT_EQ(statuses, (std::vector<S>{S::haveData, S::haveData, S::haveData, S::endOfStream}));
    EXPECT_EQ(lengths, (std::vector<uint32_t>{300, 300, 300, 100}));
}

TEST(AudioConverter, ReportsMisuseAsAnErrorStatusWithAReason) {
    const auto mono16k = *AudioFormat::standard(16000, 1);
    const auto mono48k = *AudioFormat::standard(48000, 1);
    auto converter = AudioConverter::make(mono48k, mono16k);
    // Differs from rightInput only in its sample rate, which is enough to make it another format.
    const auto wrongInput = floatBuffer({{0.1f, 0.2f}}, 16000);
    const auto rightInput = floatBuffer({{0.1f, 0.2f}}, 48000);
    struct Case {
        const char* name;
        uint32_t capacity;
        AudioFormat outputFormat;
        std::function<const PCMBuffer*(AudioConverterInputStatus&)> block;
        const char* reason;
    };
    const Case cases[] = {
        {"output of another format", 16, mono48k,
         [&](AudioConverterInputStatus& s) { s = AudioConverterInputStatus::haveData; return &rightInput; },
         "Output buffer format"},
        {"output without capacity", 0, mono16k,
         [&](AudioConverterInputStatus& s) { s = AudioConverterInputStatus::haveData; return &rightInput; },
         "no frame capacity"},
        {"input of another format", 16, mono16k,
         [&](AudioConverterInputStatus& s) { s = AudioConverterInputStatus::haveData; return &wrongInput; },
         "Input buffer format"},
        {"haveData without a buffer", 16, mono16k,
         [&](AudioConverterInputStatus& s) -> const PCMBuffer* { s = AudioConverterInputStatus::haveData; return nullptr; },
         "without a buffer"},
        {"a block that throws", 16, mono16k,
         [&](AudioConverterInputStatus&) -> const PCMBuffer* { throw std::runtime_error("disk gone"); },
         "disk gone"},
    };
    for (const auto& c : cases) {
        // Clears what the previous case left behind, so each error comes from its own case.
        converter->reset();
        auto output = PCMBuffer::make(c.outputFormat, c.capacity);
        auto result = converter->convert(*output, [&](uint32_t, AudioConverterInputStatus& s) { return c.block(s); });
        EXPECT_EQ(result.status, AudioConverterOutputStatus::error) << c.name;
        ASSERT_TRUE(result.error) << c.name;
        EXPECT_EQ(result.error->code(), avf::AudioError::Code::converterFailed);
        // Looks for a part of the message only. For the throwing block this shows that the
        // exception does not escape convert() and that its text is kept in the error.
        EXPECT_NE(std::string(result.error->what()).find(c.reason), std::string::npos) << result.error->what();
    }
}

// A buffer of zero frames given as haveData is valid input, not an error, and the resampler must
// not add a tail of its own at the end.
TEST(AudioConverter, AnEmptyStreamEndsWithoutOutput) {
    auto converter = AudioConverter::make(*AudioFormat::standard(44100, 2), *AudioFormat::standard(16000, 1));
    const auto empty = floatBuffer({{}, {}}, 44100);
    EXPECT_TRUE(convertAll(*converter, empty).empty());
}

}  // namespace
