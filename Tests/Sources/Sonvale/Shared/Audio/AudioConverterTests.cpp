/*
 * Checks the conversion of buffers, sample arrays, files and sample buffers into mono float
 * samples, by default at 16 kHz. Input already in the target format is returned as it is, one or
 * two channels go through the platform converter, and three or more are averaged and interpolated
 * linearly. The linear path is checked for exact values, while converter results are mostly
 * compared with a generated sine, leaving out the edges. Further tests compare block-wise
 * conversion with conversion in one piece, and check memory use, limits and reported errors. Debug
 * log lines serve as evidence of the path taken.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "Platform/Audio/AudioError.hpp"
#include "Platform/Audio/AudioFile.hpp"
#include "Sonvale/Shared/Audio/AudioConverter.hpp"
#include "Tests/Sources/Sonvale/Shared/Audio/AudioFixtures.hpp"
#include "Tests/Support/AllocationWatch/LargeAllocationWatch.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace {

using audiotest::floatBuffer;
using audiotest::LogCapture;
using audiotest::sine;
using avf::AudioFormat;
using avf::CommonFormat;
using sonvale::AudioConverter;
using sonvale::AudioConverterError;
using Case = AudioConverterError::Case;

// Runs the body and returns the case of the AudioConverterError it throws. Other exception types
// escape and fail the test. If nothing is thrown, a failure is recorded and conversionFailed is
// returned, a case that no caller of this helper expects.
template <class F>
AudioConverterError::Case errorOf(F&& body) {
    try {
        body();
    } catch (const AudioConverterError& error) {
        return error.errorCase();
    }
    ADD_FAILURE() << "no AudioConverterError";
    return Case::conversionFailed;
}

TEST(AudioConverterError, DescribesEveryCase) {
    const struct {
        AudioConverterError error;
        const char* text;
    } cases[] = {
        {AudioConverterError::conversionFailed("disk gone"), "Audio conversion failed: disk gone"},
        {AudioConverterError::conversionFailed(std::nullopt), "Audio conversion failed: Unknown error"},
        {AudioConverterError::sampleBufferCopyFailed(-12731), "Failed to copy samples from CMSampleBuffer (status: -12731)"},
        {AudioConverterError::failedToCreateConverter(), "Failed to create audio converter"},
        {AudioConverterError::failedToCreateBuffer(), "Failed to create conversion buffer"},
        {AudioConverterError::sampleBufferFormatMissing(), "Sample buffer is missing a valid audio format description."},
        {AudioConverterError::failedToCreateSourceFormat(),
         "Failed to create a source audio format description for CMSampleBuffer."},
    };
    for (const auto& c : cases) EXPECT_STREQ(c.error.what(), c.text);
    EXPECT_EQ(AudioConverterError::sampleBufferCopyFailed(-5).status(), -5);
}

TEST(AudioConverter, ABufferInTheTargetFormatComesBackUnconvertedWithoutALogLine) {
    LogCapture log;
    // No target format means the default of 16 kHz mono, and the second argument turns on the
    // debug log lines that these tests read.
    AudioConverter converter(std::nullopt, true);
    const auto samples = sine(440, 16000, 1000);
    EXPECT_EQ(converter.resampleBuffer(floatBuffer({samples}, 16000)), samples);
    EXPECT_TRUE(log.messages(oslog::LogType::debug).empty());

    // The same audio as a sample buffer always passes through the converter.
    const auto viaSampleBuffer =
        converter.resampleSampleBuffer(avf::SampleBuffer::fromPCMBuffer(floatBuffer({samples}, 16000)));
    EXPECT_EQ(viaSampleBuffer, samples);
    EXPECT_EQ(log.messages(oslog::LogType::debug),
              std::vector<std::string>{"Audio conversion: 1000 samples → 1000 samples, ratio: 1.0"});

    // Has room for 10 frames, but its frame length is still 0, so there is nothing to convert.
    auto empty = avf::PCMBuffer::make(*AudioFormat::standard(16000, 1), 10);
    EXPECT_TRUE(converter.resampleBuffer(*empty).empty());
}

TEST(AudioConverter, MixesTwoChannelsThroughThePlatformConverterToTheRateRatio) {
    LogCapture log;
    AudioConverter converter(std::nullopt, true);
    const auto tone = sine(440, 48000, 48000);
    // Averaging the tone with silence halves its amplitude, which is why the expected sine has a
    // peak of 0.25.
    const std::vector<float> silence(tone.size(), 0.0f);
    const auto result = converter.resampleBuffer(floatBuffer({tone, silence}, 48000));
    EXPECT_NEAR(double(result.size()), 16000, 1);
    const auto expected = sine(440, 16000, result.size(), 0.25f);
    double worst = 0;
    // Skips 200 samples at each end, where the resampling filter has no full set of neighbours and
    // the result departs from an ideal sine.
    for (size_t i = 200; i + 200 < result.size(); ++i) worst = std::max(worst, double(std::abs(result[i] - expected[i])));
    EXPECT_LT(worst, 0.01);
    const auto lines = log.messages(oslog::LogType::debug);
    ASSERT_EQ(lines.size(), 1u);
    // Compares only the start of the line, because the further digits of the ratio depend on the
    // exact number of output samples.
    EXPECT_EQ(lines[0].rfind("Audio conversion: 48000 samples → " + std::to_string(result.size()) + " samples, ratio: 0.333", 0), 0u)
        << lines[0];
}

TEST(AudioConverter, ThreeOrMoreChannelsAreMixedAndResampledLinearly) {
    LogCapture log;
    AudioConverter converter(std::nullopt, true);
    std::vector<std::vector<float>> channels(6, std::vector<float>(4800));
    // Each channel gets its own frequency, so a channel left out of the mix changes the result.
    for (size_t c = 0; c < 6; ++c)
        for (size_t i = 0; i < 4800; ++i) channels[c][i] = float(std::sin(0.01 * double(i) * double(c + 1)));
    // Sums in channel order and then multiplies by the float reciprocal. The comparisons below are
    // exact, so dividing by 6 or summing in another order could differ in the last bit.
    auto mix = [&](size_t frame) {
        float sum = 0;
        for (size_t c = 0; c < 6; ++c) sum += channels[c][frame];
        return sum * (1.0f / 6.0f);
    };

    const auto result = converter.resampleBuffer(floatBuffer(channels, 48000));
    ASSERT_EQ(result.size(), 1600u);
    // 48000 / 16000 = 3, so each output position falls on a source frame and interpolation adds
    // nothing: sample i is the mix of frame 3 * i, and 4800 frames give 1600 samples.
    for (size_t i = 0; i < result.size(); ++i) ASSERT_EQ(result[i], mix(3 * i)) << i;
    EXPECT_EQ(log.messages(oslog::LogType::debug),
              std::vector<std::string>{"Manual resampling: 6 channels → mono, 48000.0Hz → 16000.0Hz"});

    // At the target rate the result is the plain average, with no log line even in debug mode.
    const auto same = converter.resampleBuffer(floatBuffer(channels, 16000));
    ASSERT_EQ(same.size(), 4800u);
    for (size_t i = 0; i < same.size(); ++i) ASSERT_EQ(same[i], mix(i));
    EXPECT_EQ(log.messages(oslog::LogType::debug).size(), 1u);
}

TEST(AudioConverter, TheLinearPathInterpolatesBetweenFramesAndReadsInterleavedFrames) {
    AudioConverter converter;
    // Four interleaved channels at 24 kHz: frame i holds i in every channel, so the mix is i.
    auto format = AudioFormat::make(CommonFormat::pcmFormatFloat32, 24000, 4, true);
    // Interleaved samples all lie behind channel pointer 0, with frame i, channel c at index i * 4
    // + c.
    auto buffer = avf::PCMBuffer::make(*format, 7);
    for (int i = 0; i < 7; ++i)
        for (int c = 0; c < 4; ++c) buffer->floatChannelData()[0][i * 4 + c] = float(i);
    buffer->setFrameLength(7);
    // ratio 1.5: positions 0, 1.5, 3, 4.5 → floor(7 / 1.5) = 4 samples.
    EXPECT_EQ(converter.resampleBuffer(*buffer), (std::vector<float>{0.0f, 1.5f, 3.0f, 4.5f}));

    // Upsampling past the last frame repeats it.
    AudioConverter up(AudioFormat::standard(48000, 1));
    // The ratio is now 24000 / 48000 = 0.5, so 7 frames give 14 samples. The last position, 6.5,
    // has no frame 7 to lean towards and yields frame 6 again.
    EXPECT_EQ(up.resampleBuffer(*buffer), (std::vector<float>{0, 0.5f, 1, 1.5f, 2, 2.5f, 3, 3.5f, 4, 4.5f, 5, 5.5f, 6, 6}));
}

// The linear path reads float samples directly, so integer input with three or more channels is
// refused. The same sample type passes with two channels, because another path handles it.
TEST(AudioConverter, RefusesAManyChannelBufferWithoutFloatSamples) {
    AudioConverter converter;
    auto format = AudioFormat::make(CommonFormat::pcmFormatInt16, 48000, 3, true);
    auto buffer = avf::PCMBuffer::make(*format, 30);
    buffer->setFrameLength(30);
    EXPECT_EQ(errorOf([&] { converter.resampleBuffer(*buffer); }), Case::failedToCreateBuffer);

    // One or two channels of integers are fine: the platform converter reads them.
    auto stereoInt = AudioFormat::make(CommonFormat::pcmFormatInt16, 16000, 2, true);
    auto ints = avf::PCMBuffer::make(*stereoInt, 2);
    ints->int16ChannelData()[0][0] = 16384;
    ints->int16ChannelData()[0][1] = 0;
    ints->int16ChannelData()[0][2] = -8192;
    ints->int16ChannelData()[0][3] = -8192;
    ints->setFrameLength(2);
    // Frame 0 averages 16384 and 0 to 8192, and 8192 / 32768 = 0.25. Frame 1 averages two values
    // of -8192 to -0.25.
    EXPECT_EQ(converter.resampleBuffer(*ints), (std::vector<float>{0.25f, -0.25f}));
}

TEST(AudioConverter, ResultsAreOneChannelWhateverTheTargetFormat) {
    // Two channels in the target don't double the output: 1200 frames at 12 kHz become about 2400
    // samples at 24 kHz, not 4800.
    auto target = AudioFormat::make(CommonFormat::pcmFormatFloat32, 24000, 2, false);
    AudioConverter converter(target);
    const auto tone = sine(200, 12000, 1200);
    const auto result = converter.resampleBuffer(floatBuffer({tone}, 12000));
    EXPECT_NEAR(double(result.size()), 2400, 1);
    // The rate to compare with is the target's 24 kHz and not the default, so these samples come
    // back unchanged.
    EXPECT_EQ(converter.resample(tone, 24000), tone);
    EXPECT_NEAR(double(converter.resample(tone, 12000).size()), 2400, 1);
}

TEST(AudioConverter, AnIntegerTargetFormatStillGivesItsSamplesAsFloats) {
    auto target = AudioFormat::make(CommonFormat::pcmFormatInt16, 16000, 1, false);
    AudioConverter converter(target);
    auto buffer = avf::PCMBuffer::make(*target, 3);
    const int16_t samples[] = {16384, -32768, 0};
    std::copy(std::begin(samples), std::end(samples), buffer->int16ChannelData()[0]);
    buffer->setFrameLength(3);
    // Integer samples are scaled by 1 / 32768 even when no conversion is needed: 16384 gives 0.5
    // and -32768 gives exactly -1.
    EXPECT_EQ(converter.resampleBuffer(*buffer), (std::vector<float>{0.5f, -1.0f, 0.0f}));
    // Through the converter (another rate) the result is floats as well.
    const auto tone = sine(250, 8000, 800);
    const auto converted = converter.resampleBuffer(floatBuffer({tone}, 8000));
    ASSERT_NEAR(double(converted.size()), 1600, 1);
    const auto expected = sine(250, 16000, converted.size());
    for (size_t i = 100; i + 100 < converted.size(); ++i) ASSERT_NEAR(converted[i], expected[i], 0.01) << i;
}

TEST(AudioConverter, ResamplesSampleArrays) {
    AudioConverter converter;
    EXPECT_TRUE(converter.resample({}, 44100).empty());
    // Empty input is answered before the rate is looked at, so a rate of 0, refused further down
    // for real samples, does no harm here.
    EXPECT_TRUE(converter.resample({}, 0).empty());
    const auto x = sine(300, 16000, 777);
    EXPECT_EQ(converter.resample(x, 16000), x);
    const auto tone = sine(300, 44100, 44100);
    const auto result = converter.resample(tone, 44100);
    EXPECT_NEAR(double(result.size()), 16000, 1);
    const auto expected = sine(300, 16000, result.size());
    for (size_t i = 200; i + 200 < result.size(); ++i) ASSERT_NEAR(result[i], expected[i], 0.01) << i;

    // Zero, negative, NaN and infinite rates can't describe a source format, and each is reported
    // as such before any conversion.
    for (double rate : {0.0, -16000.0, std::nan(""), std::numeric_limits<double>::infinity()})
        EXPECT_EQ(errorOf([&] { converter.resample(x, rate); }), Case::failedToCreateSourceFormat) << rate;
}

TEST(AudioConverter, ReadsWholeFiles) {
    testsupport::ScratchFolder scratch;
    AudioConverter converter;
    const auto left = sine(500, 44100, 22050);
    const auto right = sine(500, 44100, 22050, 0.25f);
    audiotest::writeAudioFile(scratch / "stereo.wav", 44100, {left, right});
    audiotest::writeAudioFile(scratch / "mono.flac", 8000, {sine(500, 8000, 4000)}, avf::AudioFileType::flac);

    const auto stereo = converter.resampleAudioFile(scratch / "stereo.wav");
    EXPECT_NEAR(double(stereo.size()), 8000, 1);
    // The mix of both channels has a peak of 0.375, the mean of 0.5 on the left and 0.25 on the
    // right. Half a second of audio gives about 8000 samples.
    const auto expected = sine(500, 16000, stereo.size(), 0.375f);
    for (size_t i = 200; i + 200 < stereo.size(); ++i) ASSERT_NEAR(stereo[i], expected[i], 0.01) << i;
    // The overloads for a path and for a string have to give the same samples.
    EXPECT_EQ(converter.resampleAudioFile((scratch / "stereo.wav").string()), stereo);
    EXPECT_NEAR(double(converter.resampleAudioFile(scratch / "mono.flac").size()), 8000, 1);

    // A header with no samples after it. The explicit length of 44 is needed because the literal
    // contains zero bytes, at which the string would otherwise end.
    scratch.write("silence.wav", std::string("RIFF\x24\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x80\x3e\0\0\0\x7d\0\0\x02\0\x10\0data\0\0\0\0", 44));
    EXPECT_TRUE(converter.resampleAudioFile(scratch / "silence.wav").empty());
}

TEST(AudioConverter, AShortFileClaimingBillionsOfFramesReservesOnlyWhatItCanHold) {
    testsupport::ScratchFolder scratch;
    AudioConverter converter;
    // FLAC files of 100 real frames whose header (STREAMINFO's 36-bit total) claims about two
    // billion: at 16 kHz mono (kept as it is), at 8 kHz (resampled), at 16 kHz in three
    // channels (mixed and resampled linearly).
    const struct {
        const char* name;
        double rate;
        size_t channels;
        size_t expected;
    } cases[] = {{"target.flac", 16000, 1, 100}, {"resampled.flac", 8000, 1, 200}, {"channels.flac", 16000, 3, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = scratch / c.name;
        audiotest::writeAudioFile(path, c.rate, std::vector<std::vector<float>>(c.channels, sine(300, c.rate, 100)),
                                  avf::AudioFileType::flac);
        std::string bytes = testsupport::readFile(path);
        ASSERT_EQ(bytes.substr(0, 4), "fLaC");
        // Only the low four bits of this byte belong to the frame total, as its highest bits, so
        // the mask clears them and keeps the neighbouring field. The four bytes after it hold the
        // rest, which makes the claim 0x7FFFFFFF = 2147483647 frames.
        bytes[21] = char(bytes[21] & 0xF0);  // total samples: 0x07FFFFFFF
        bytes.replace(22, 4, "\x7F\xFF\xFF\xFF");
        scratch.write(c.name, bytes);

        std::vector<float> samples;
        try {
            samples = converter.resampleAudioFile(path);
        } catch (const std::exception&) {
            continue;  // refusing the file is fine too; reserving gigabytes for it is not
        }
        EXPECT_NEAR(double(samples.size()), double(c.expected), 2.0);
        // Looks at the capacity, since the size would be right even if room for billions had been
        // reserved. The allowance is 2^20 floats, or 4 MiB.
        EXPECT_LT(samples.capacity(), size_t(1) << 20);
    }
}

TEST(AudioConverter, AFileConvertsInBlocksToWhatTheWholeBufferGives) {
    testsupport::ScratchFolder scratch;
    AudioConverter converter(std::nullopt, true);
    // Longer than several blocks of the file, and not a whole number of them.
    const size_t frames = 200000 + 77;
    const struct {
        const char* name;
        double rate;
        size_t channels;
        double tolerance;  // the platform converter may round differently at block edges
    } cases[] = {
        {"stereo, platform converter", 44100, 2, 1e-6},
        {"mono, platform converter", 48000, 1, 1e-6},
        {"three channels, linear path", 48000, 3, 0},
        {"five channels up, linear path", 11025, 5, 0},
        {"three channels at the target rate", 16000, 3, 0},
        {"the target format", 16000, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<float>> channels;
        // The channels differ in pitch, so losing one of them in a block would change the mix.
        for (size_t k = 0; k < c.channels; ++k) channels.push_back(sine(300.0 + 70.0 * double(k), c.rate, frames, 0.3f));
        const auto path = scratch / (std::string(c.name) + ".wav");
        audiotest::writeAudioFile(path, c.rate, channels, avf::AudioFileType::wav, CommonFormat::pcmFormatFloat32);
        auto file = avf::AudioFile::openForReading(path);
        // Reads the file into one buffer that holds all of it, as the reference for the block-wise
        // conversion of the same file.
        auto whole = avf::PCMBuffer::make(file.processingFormat(), uint32_t(file.length()));
        file.read(*whole);

        // The same debug line either way, and the same samples.
        auto converted = [&](auto convert) {
            // A capture of its own for each conversion keeps the two sets of log lines apart, so
            // they can be compared. A line logged once per block would show up as a difference.
            LogCapture log;
            auto samples = convert();
            return std::make_pair(samples, log.messages(oslog::LogType::debug));
        };
        const auto [fromFile, fileLines] = converted([&] { return converter.resampleAudioFile(path); });
        const auto [fromBuffer, bufferLines] = converted([&] { return converter.resampleBuffer(*whole); });
        ASSERT_EQ(fromFile.size(), fromBuffer.size());
        // A tolerance of 0 asks for equal values: the linear path has to carry its position and
        // neighbouring frames across block edges without any loss.
        for (size_t i = 0; i < fromFile.size(); ++i) ASSERT_NEAR(fromFile[i], fromBuffer[i], c.tolerance) << i;
        EXPECT_EQ(fileLines, bufferLines);
    }
}

// Sample arrays at another rate convert a block at a time straight from where they lie: the
// samples are those of the whole array handed to the platform converter in one buffer.
TEST(AudioConverter, ASampleArrayConvertsInBlocksToWhatTheWholeBufferGives) {
    // Several lengths sit on or beside a power of two, such as 16383, 65536 and 65537. Where
    // blocks have such a size, this gives a last block that is exactly full, one frame short or a
    // single frame long.
    const struct {
        double rate;
        size_t frames;
    } cases[] = {
        {48000, 1},     {48000, 100},    {44100, 16383},   {48000, 65536}, {48000, 65537},
        {44100, 200077}, {8000, 200077}, {22050, 131072}, {96000, 300001}, {11025, 4097},
    };
    AudioConverter converter;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.frames) + " frames");
        const auto tone = sine(440, c.rate, c.frames, 0.3f);
        const auto whole = converter.resampleBuffer(floatBuffer({tone}, c.rate));
        EXPECT_EQ(converter.resample(tone, c.rate), whole);
        // A part of a longer buffer, passed as a view, is the same as the part on its own.
        std::vector<float> longer(c.frames + 20, 0.75f);
        std::copy(tone.begin(), tone.end(), longer.begin() + 10);
        EXPECT_EQ(converter.resample(std::span<const float>(longer).subspan(10, c.frames), c.rate), whole);
    }
}

// A long recording at another rate is read in place: nothing as large as the recording is
// allocated while it converts (the result at 16 kHz is smaller than the source).
TEST(AudioConverter, ASampleArrayConvertsWithoutACopyOfItsLength) {
    AudioConverter converter;
    for (double rate : {48000.0, 44100.0, 96000.0}) {
        SCOPED_TRACE(rate);
        const auto recording = sine(440, rate, size_t(rate) * 20, 0.3f);
        // Created after the recording, so that allocation isn't counted. The threshold is the
        // recording's own size: at 48 kHz that is 960000 floats, or 3.84 MB, while the result
        // needs 320000 floats, or 1.28 MB.
        testsupport::LargeAllocationWatch watch(recording.size() * sizeof(float));
        const auto converted = converter.resample(recording, rate);
        EXPECT_EQ(watch.count(), 0u);
        EXPECT_NEAR(double(converted.size()), 16000.0 * 20, 1);
    }
}

// The peak resident memory of this process, in bytes, since the last reset.
int64_t peakResidentBytes() {
    // Linux reports the peak in the line "VmHWM:" in units of 1024 bytes. The number is read from
    // just past the six characters of the label, and atoll skips the blanks before it. Where the
    // file or the line doesn't exist, the function returns -1, which the caller takes as a sign to
    // leave out the memory check.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
    return -1;
}

TEST(AudioConverter, RefusesSourcesThatWouldExpandBeyondReasonBeforeAllocating) {
    testsupport::ScratchFolder scratch;
    AudioConverter converter;
    // A 20 KB file declaring a rate of 1 Hz: 10000 frames that would become 160 million.
    std::string header("RIFF\0\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x01\0\0\0\x02\0\0\0\x02\0\x10\0data\0\0\0\0", 44);
    // A file of 44 header bytes and 20000 data bytes. The size at offset 4 leaves out the first 8
    // bytes, hence 36 + 20000, and the one at offset 40 counts the data alone. Two bytes per frame
    // make 10000 frames.
    const uint32_t dataBytes = 20000, riffBytes = 36 + dataBytes;
    std::memcpy(header.data() + 4, &riffBytes, 4);
    std::memcpy(header.data() + 40, &dataBytes, 4);
    scratch.write("one-hertz.wav", header + std::string(dataBytes, '\x11'));
    // Asks Linux to reset the peak, so that memory used by earlier tests doesn't hide a new one.
    // The temporary stream is closed at the end of this statement, which puts the request through
    // before the next line reads the peak.
    std::ofstream("/proc/self/clear_refs") << "5";
    const int64_t before = peakResidentBytes();
    EXPECT_EQ(errorOf([&] { converter.resampleAudioFile(scratch / "one-hertz.wav"); }), Case::failedToCreateBuffer);
    // 160 million float samples would take 640 MB, so staying below 64 MiB of growth shows that
    // the refusal came before the output was allocated.
    if (before > 0) EXPECT_LT(peakResidentBytes() - before, int64_t(64) << 20);

    // The bound is 64 output samples per source frame, on every path.
    const struct {
        double rate;
        size_t channels;
        bool refused;
    } cases[] = {
        {250, 1, false}, {249, 1, true}, {1, 2, true}, {250, 3, false}, {100, 4, true}, {8000, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels");
        const std::vector<std::vector<float>> channels(c.channels, std::vector<float>(50, 0.25f));
        if (c.refused) {
            EXPECT_EQ(errorOf([&] { converter.resampleBuffer(floatBuffer(channels, c.rate)); }), Case::failedToCreateBuffer);
            // Sample arrays are mono by nature, so this overload is tried only for the one-channel
            // cases.
            if (c.channels == 1)
                EXPECT_EQ(errorOf([&] { converter.resample(channels[0], c.rate); }), Case::failedToCreateBuffer);
        } else {
            const double expected = 50 * 16000 / c.rate;
            EXPECT_NEAR(double(converter.resampleBuffer(floatBuffer(channels, c.rate)).size()), expected, 1);
        }
    }
}

// File errors reach the caller as the audio layer's own type, with code and reason intact. An
// exception that isn't an AudioError gets past the catch and fails the test, as does a call that
// returns normally.
TEST(AudioConverter, PassesTheAudioLayersFileErrorsOnUnchanged) {
    testsupport::ScratchFolder scratch;
    AudioConverter converter;
    scratch.write("empty.wav", "");
    scratch.write("words.wav", "not audio at all, only words");
    const struct {
        const char* name;
        const char* reason;
    } cases[] = {{"missing.wav", "No such file or directory"}, {"empty.wav", "Cannot open audio file"},
                 {"words.wav", "Cannot open audio file"}};
    for (const auto& c : cases) {
        try {
            converter.resampleAudioFile(scratch / c.name);
            ADD_FAILURE() << c.name;
        } catch (const avf::AudioError& error) {
            EXPECT_EQ(error.code(), avf::AudioError::Code::fileOpenFailed);
            EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
        }
    }
}

TEST(AudioConverter, ExtractsSampleBuffersAndReportsWhatIsWrongWithThem) {
    AudioConverter converter;
    auto format = AudioFormat::make(CommonFormat::pcmFormatInt16, 8000, 2, true);
    auto source = avf::PCMBuffer::make(*format, 4);
    // Four stereo frames with the values 0 to 7000 in steps of 1000, so channel 1 holds 1000,
    // 3000, 5000 and 7000. Distinct values reveal swapped channels or frames.
    for (int i = 0; i < 8; ++i) source->int16ChannelData()[0][i] = int16_t(1000 * i);
    source->setFrameLength(4);
    const auto sample = avf::SampleBuffer::fromPCMBuffer(*source);

    const auto extracted = converter.extractAVAudioPCMBuffer(sample);
    EXPECT_EQ(extracted.format(), *format);
    EXPECT_EQ(extracted.frameLength(), 4u);
    EXPECT_EQ(extracted.channelSamples(1), source->channelSamples(1));

    // The faulty variants start as copies of the valid sample, and each is then damaged in its own
    // way, so the expected error can be traced to that change.
    auto withoutFormat = sample;
    withoutFormat.formatDescription.reset();
    auto notPCM = sample;
    notPCM.formatDescription->formatID = 0x2E6D7033;
    auto shortData = sample;
    // Four frames of two 16-bit channels need 16 bytes, so 6 bytes are too few for the declared
    // number of samples.
    shortData.data.resize(6);
    auto negative = sample;
    negative.numSamples = -1;
    // 2^30 interleaved float channels make a frame of 2^32 bytes, which wraps to 0 in the
    // description's 32-bit frame size: the description must not pass for one of 0-byte frames.
    auto wrappedFrameSize = sample;
    wrappedFrameSize.formatDescription->formatFlags = avf::StreamDescription::isFloat | avf::StreamDescription::isPacked;
    wrappedFrameSize.formatDescription->bitsPerChannel = 32;
    wrappedFrameSize.formatDescription->channelsPerFrame = 1u << 30;
    wrappedFrameSize.formatDescription->bytesPerFrame = wrappedFrameSize.formatDescription->bytesPerPacket = 0;
    // One sample of 0-byte frames needs no data, so a check of the data length alone would let
    // this through. The error has to come from the format.
    wrappedFrameSize.numSamples = 1;
    wrappedFrameSize.data.clear();
    EXPECT_EQ(errorOf([&] { converter.resampleSampleBuffer(wrappedFrameSize); }), Case::failedToCreateSourceFormat);
    EXPECT_EQ(errorOf([&] { converter.extractAVAudioPCMBuffer(withoutFormat); }), Case::sampleBufferFormatMissing);
    EXPECT_EQ(errorOf([&] { converter.resampleSampleBuffer(notPCM); }), Case::failedToCreateSourceFormat);
    EXPECT_EQ(errorOf([&] { converter.extractAVAudioPCMBuffer(negative); }), Case::failedToCreateBuffer);
    // Written out without the helper, because the status code has to be checked as well as the
    // case.
    try {
        converter.resampleSampleBuffer(shortData);
        FAIL();
    } catch (const AudioConverterError& error) {
        EXPECT_EQ(error.errorCase(), Case::sampleBufferCopyFailed);
        EXPECT_EQ(error.status(), avf::sampleBufferErrorDataTooShort);
    }
    // An empty sample buffer gives an empty buffer and an empty result.
    auto none = sample;
    none.numSamples = 0;
    none.data.clear();
    EXPECT_EQ(converter.extractAVAudioPCMBuffer(none).frameLength(), 0u);
    EXPECT_TRUE(converter.resampleSampleBuffer(none).empty());
}

}  // namespace
