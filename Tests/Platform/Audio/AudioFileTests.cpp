#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

#include "Platform/Audio/AudioFile.hpp"
#include "Tests/Support/FullDisk.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace {

using avf::AudioError;
using avf::AudioFile;
using avf::AudioFileSettings;
using avf::AudioFileType;
using avf::AudioFormat;
using avf::CommonFormat;
using avf::PCMBuffer;

// A ramp per channel, distinct per channel, exactly representable in 16 bits.
std::vector<std::vector<float>> ramps(uint32_t channels, uint32_t frames) {
    std::vector<std::vector<float>> out(channels, std::vector<float>(frames));
    for (uint32_t c = 0; c < channels; ++c)
        for (uint32_t i = 0; i < frames; ++i) out[c][i] = float(int(i % 2000) - 1000 + int(c) * 7) / 32768.0f;
    return out;
}

void writeFile(const std::filesystem::path& path, const AudioFileSettings& settings,
               const std::vector<std::vector<float>>& channels) {
    auto file = AudioFile::createForWriting(path, settings);
    auto buffer = PCMBuffer::make(*AudioFormat::standard(settings.sampleRate, settings.channels),
                                  uint32_t(channels[0].size()));
    for (size_t c = 0; c < channels.size(); ++c) std::copy(channels[c].begin(), channels[c].end(), buffer->floatChannelData()[c]);
    buffer->setFrameLength(uint32_t(channels[0].size()));
    file.write(*buffer);
    EXPECT_EQ(file.length(), int64_t(channels[0].size()));
    file.close();
}

// A WAV header written by hand, so fields libsndfile would never write can be tested.
std::string wavHeader(uint32_t rate, uint16_t channels, uint32_t dataBytes) {
    std::string h;
    auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) h.push_back(char((v >> (8 * i)) & 0xFF)); };
    auto u16 = [&](uint16_t v) { for (int i = 0; i < 2; ++i) h.push_back(char((v >> (8 * i)) & 0xFF)); };
    h += "RIFF"; u32(36 + dataBytes); h += "WAVE"; h += "fmt "; u32(16); u16(1); u16(channels); u32(rate);
    u32(rate * channels * 2); u16(uint16_t(channels * 2)); u16(16); h += "data"; u32(dataBytes);
    return h + std::string(dataBytes, '\0');
}

TEST(AudioFile, ReadsBackWhatWasWrittenInTheProcessingFormat) {
    testsupport::ScratchFolder scratch;
    struct Case {
        const char* name;
        AudioFileType type;
        CommonFormat sampleFormat;
        double rate;
        uint32_t channels;
    };
    const Case cases[] = {
        {"wav16.wav", AudioFileType::wav, CommonFormat::pcmFormatInt16, 44100, 2},
        {"wav32.wav", AudioFileType::wav, CommonFormat::pcmFormatInt32, 16000, 1},
        {"float.wav", AudioFileType::wav, CommonFormat::pcmFormatFloat32, 48000, 6},
        {"lossless.flac", AudioFileType::flac, CommonFormat::pcmFormatInt16, 22050, 2},
        {"sound.aiff", AudioFileType::aiff, CommonFormat::pcmFormatInt16, 8000, 1},
        {"sound.caf", AudioFileType::caf, CommonFormat::pcmFormatFloat32, 32000, 2},
    };
    for (const auto& c : cases) {
        const auto data = ramps(c.channels, 5000);
        writeFile(scratch / c.name, {c.type, c.rate, c.channels, c.sampleFormat}, data);
        auto file = AudioFile::openForReading(scratch / c.name);
        EXPECT_EQ(file.processingFormat(), *AudioFormat::standard(c.rate, c.channels)) << c.name;
        EXPECT_EQ(file.length(), 5000) << c.name;
        auto buffer = PCMBuffer::make(file.processingFormat(), 6000);
        file.read(*buffer);
        ASSERT_EQ(buffer->frameLength(), 5000u) << c.name;
        for (uint32_t ch = 0; ch < c.channels; ++ch) EXPECT_EQ(buffer->channelSamples(ch), data[ch]) << c.name << " " << ch;
        file.read(*buffer);
        EXPECT_EQ(buffer->frameLength(), 0u) << c.name;
        EXPECT_EQ(file.framePosition(), 5000) << c.name;
    }
}

TEST(AudioFile, ReadsOggVorbisAsLossyAudioOfTheSameLength) {
    testsupport::ScratchFolder scratch;
    std::vector<float> tone(24000);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * float(std::sin(2 * std::numbers::pi * 440 * double(i) / 24000));
    writeFile(scratch / "tone.ogg", {AudioFileType::ogg, 24000, 1, CommonFormat::pcmFormatInt16}, {tone});
    auto file = AudioFile::openForReading(scratch / "tone.ogg");
    EXPECT_EQ(file.processingFormat(), *AudioFormat::standard(24000, 1));
    EXPECT_EQ(file.length(), 24000);
    auto buffer = PCMBuffer::make(file.processingFormat(), 24000);
    file.read(*buffer);
    ASSERT_EQ(buffer->frameLength(), 24000u);
    double error = 0, energy = 0;
    for (size_t i = 2000; i < 22000; ++i) {
        error += std::pow(buffer->floatChannelData()[0][i] - tone[i], 2);
        energy += tone[i] * tone[i];
    }
    EXPECT_LT(error / energy, 0.01);
}

TEST(AudioFile, ReadsPiecesAtAnyPosition) {
    testsupport::ScratchFolder scratch;
    const auto data = ramps(2, 3000);
    writeFile(scratch / "a.wav", {AudioFileType::wav, 16000, 2, CommonFormat::pcmFormatInt16}, data);
    auto file = AudioFile::openForReading(scratch / "a.wav");
    auto buffer = PCMBuffer::make(file.processingFormat(), 1000);

    file.setFramePosition(1200);
    file.read(*buffer, 500);
    ASSERT_EQ(buffer->frameLength(), 500u);
    EXPECT_EQ(buffer->channelSamples(1), std::vector<float>(data[1].begin() + 1200, data[1].begin() + 1700));
    EXPECT_EQ(file.framePosition(), 1700);

    // A read past the end gives what is left; positions outside the file are clamped.
    file.setFramePosition(2800);
    file.read(*buffer);
    EXPECT_EQ(buffer->frameLength(), 200u);
    EXPECT_EQ(buffer->channelSamples(0), std::vector<float>(data[0].begin() + 2800, data[0].end()));
    file.setFramePosition(-10);
    EXPECT_EQ(file.framePosition(), 0);
    file.setFramePosition(99999);
    EXPECT_EQ(file.framePosition(), 3000);
    file.read(*buffer);
    EXPECT_EQ(buffer->frameLength(), 0u);

    auto wrong = PCMBuffer::make(*AudioFormat::standard(16000, 1), 10);
    try {
        file.read(*wrong);
        FAIL() << "a buffer of another format was accepted";
    } catch (const AudioError& error) {
        EXPECT_EQ(error.code(), AudioError::Code::formatMismatch);
    }
}

TEST(AudioFile, RefusesWhatIsNotReadableAudio) {
    testsupport::ScratchFolder scratch;
    struct Case {
        const char* name;
        std::string contents;  // empty name part means: do not create the file
        bool create;
        AudioError::Code code;
        const char* reason;
    };
    const Case cases[] = {
        {"missing.wav", "", false, AudioError::Code::fileOpenFailed, "No such file or directory"},
        {"empty.wav", "", true, AudioError::Code::fileOpenFailed, "Cannot open audio file"},
        {"notes.txt", "these are not samples, only words in a file\n", true, AudioError::Code::fileOpenFailed,
         "Cannot open audio file"},
        {"truncated.wav", wavHeader(16000, 1, 100).substr(0, 20), true, AudioError::Code::fileOpenFailed,
         "Cannot open audio file"},
        {"zero-rate.wav", wavHeader(0, 1, 100), true, AudioError::Code::fileOpenFailed, "Cannot open audio file"},
        {"zero-channels.wav", wavHeader(16000, 0, 100), true, AudioError::Code::fileOpenFailed, "Cannot open audio file"},
    };
    for (const auto& c : cases) {
        if (c.create) scratch.write(c.name, c.contents);
        try {
            AudioFile::openForReading(scratch / c.name);
            ADD_FAILURE() << c.name << " was opened";
        } catch (const AudioError& error) {
            EXPECT_EQ(error.code(), c.code) << c.name << ": " << error.what();
            EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << c.name << ": " << error.what();
            EXPECT_NE(std::string(error.what()).find(c.name), std::string::npos) << error.what();
        }
    }
}

TEST(AudioFile, AValidFileWithoutFramesReadsNothing) {
    testsupport::ScratchFolder scratch;
    scratch.write("silence.wav", wavHeader(16000, 1, 0));
    auto file = AudioFile::openForReading(scratch / "silence.wav");
    EXPECT_EQ(file.length(), 0);
    auto buffer = PCMBuffer::make(file.processingFormat(), 16);
    file.read(*buffer);
    EXPECT_EQ(buffer->frameLength(), 0u);
}

// Bytes of a file laid down field by field, so headers libsndfile would never write can be
// tested.
struct Bytes {
    std::string s;
    Bytes& tag(const char* text) { s += text; return *this; }
    Bytes& le(uint64_t v, int width) { for (int i = 0; i < width; ++i) s.push_back(char((v >> (8 * i)) & 0xFF)); return *this; }
    Bytes& be(uint64_t v, int width) { for (int i = width - 1; i >= 0; --i) s.push_back(char((v >> (8 * i)) & 0xFF)); return *this; }
    Bytes& raw(const std::string& bytes) { s += bytes; return *this; }
};

// What a recorder or a pipe leaves while it records, or when it is stopped before it
// finishes: the header's sizes are not filled in yet (0, or "unknown"), or are the largest a
// 32-bit field holds. Every sample in the file is still read.
TEST(AudioFile, ARecordingWhoseSizesWereNeverFilledInReadsEverySample) {
    testsupport::ScratchFolder scratch;
    const uint32_t frames = 3001;
    auto sample = [](uint32_t i) { return int16_t(int(i % 500) * 40 - 10000); };
    Bytes little, big;
    for (uint32_t i = 0; i < frames; ++i) {
        little.le(uint16_t(sample(i)), 2);
        big.be(uint16_t(sample(i)), 2);
    }
    const std::string& samples = little.s;
    std::vector<float> written(frames);
    for (uint32_t i = 0; i < frames; ++i) written[i] = float(sample(i)) / 32768.0f;
    auto withSizes = [&](uint32_t riffSize, uint32_t dataSize, const std::string& before) {
        std::string h = wavHeader(16000, 1, 0);
        std::memcpy(h.data() + 4, &riffSize, 4);
        std::memcpy(h.data() + 40, &dataSize, 4);
        return h.substr(0, 36) + before + h.substr(36) + samples;
    };
    // 64-bit WAV: the 32-bit sizes are all ones and the real ones are in the ds64 chunk.
    auto rf64 = [&](uint64_t dataSize, const std::string& after) {
        return Bytes{}
            .tag("RF64").le(0xFFFFFFFF, 4).tag("WAVE")
            .tag("ds64").le(28, 4).le(0, 8).le(dataSize, 8).le(0, 8).le(0, 4)
            .tag("fmt ").le(16, 4).le(1, 2).le(1, 2).le(16000, 4).le(32000, 4).le(2, 2).le(16, 2)
            .tag("data").le(0xFFFFFFFF, 4)
            .raw(after).s;
    };
    // AIFF or AIFC, big-endian, frame count and sound data size both left 0.
    auto aiff = [&](bool compressedType) {
        Bytes b;
        b.tag(compressedType ? "AIFC" : "AIFF");
        if (compressedType) b.tag("FVER").be(4, 4).be(0xA2805140, 4);
        b.tag("COMM").be(compressedType ? 24 : 18, 4).be(1, 2).be(0, 4).be(16, 2);
        b.be(0x400C, 2).be(0xFA00000000000000, 8);  // 16000 as an 80-bit float
        if (compressedType) b.tag("NONE").be(0, 2);  // no compression, an empty name
        b.tag("SSND").be(0, 4).be(0, 4).be(0, 4).raw(big.s);
        return Bytes{}.tag("FORM").be(0, 4).raw(b.s).s;
    };
    // CAF, little-endian integer samples; a data size of -1 means "to the end of the file".
    auto caf = [&](uint64_t dataSize, const std::string& after) {
        return Bytes{}
            .tag("caff").be(1, 2).be(0, 2)
            .tag("desc").be(32, 8).be(0x40CF400000000000, 8)  // 16000 as a double
            .tag("lpcm").be(2, 4).be(2, 4).be(1, 4).be(1, 4).be(16, 4)  // flag 2: little-endian
            .tag("data").be(dataSize, 8).be(0, 4)  // the edit count, then the samples
            .raw(after).s;
    };
    // An odd-sized chunk before the data keeps its pad byte.
    const std::string list = std::string("LIST") + std::string("\x05\0\0\0", 4) + "INFOa" + std::string(1, '\0');
    struct Case {
        const char* name;
        std::string contents;
    };
    const Case cases[] = {
        {"data-size-0.wav", withSizes(36, 0, "")},
        {"both-sizes-0.wav", withSizes(0, 0, "")},
        {"data-size-0-after-list.wav", withSizes(0, 0, list)},
        {"sizes-all-ones.wav", withSizes(0xFFFFFFFF, 0xFFFFFFFF, "")},
        {"riff-size-wrong.wav", withSizes(12345, frames * 2, "")},
        // Stopped in the middle of a sample: the whole samples are read.
        {"data-size-0-cut-in-a-sample.wav", withSizes(36, 0, "") + "\x01"},
        {"rf64-data-size-0.wav", rf64(0, samples)},
        {"rf64-data-size-all-ones.wav", rf64(UINT64_MAX, samples)},
        {"rf64-data-size-0-cut-in-a-sample.wav", rf64(0, samples + "\x01")},
        {"sizes-0.aiff", aiff(false)},
        {"sizes-0.aifc", aiff(true)},
        {"data-size-unknown.caf", caf(UINT64_MAX, samples)},
        {"data-size-unknown-cut-in-a-sample.caf", caf(UINT64_MAX, samples + "\x01")},
        // Cut short after the header was written in full (a copy or a download that stopped):
        // the samples that are there are read.
        {"cut.wav", withSizes(36 + frames * 2 + 800, frames * 2 + 800, "")},
        {"cut.caf", caf(4 + frames * 2 + 800, samples)},
        {"cut-in-a-sample.caf", caf(4 + frames * 2 + 800, samples + "\x01")},
        {"data-size-0.caf", caf(0, samples)},
    };
    for (const auto& c : cases) {
        scratch.write(c.name, c.contents);
        try {
            auto file = AudioFile::openForReading(scratch / c.name);
            EXPECT_EQ(file.processingFormat(), *AudioFormat::standard(16000, 1)) << c.name;
            EXPECT_EQ(file.length(), int64_t(frames)) << c.name;
            auto buffer = PCMBuffer::make(file.processingFormat(), frames + 10);
            file.read(*buffer);
            EXPECT_EQ(buffer->channelSamples(0), written) << c.name;
        } catch (const AudioError& error) {
            ADD_FAILURE() << c.name << ": " << error.what();
        }
    }
    // An empty data chunk that further chunks follow is a file without samples.
    scratch.write("empty-then-list.wav", wavHeader(16000, 1, 0) + list);
    EXPECT_EQ(AudioFile::openForReading(scratch / "empty-then-list.wav").length(), 0);
    scratch.write("rf64-empty-then-list.wav", rf64(0, list));
    EXPECT_EQ(AudioFile::openForReading(scratch / "rf64-empty-then-list.wav").length(), 0);
    // A CAF data chunk of size 0 before another chunk is refused as the library refuses it,
    // not read with the next chunk's bytes as samples.
    const std::string emptyCaf = caf(0, "");
    scratch.write("caf-data-size-0-then-free.caf",
                  emptyCaf.substr(0, emptyCaf.size() - 4) + Bytes{}.tag("free").be(8, 8).le(0, 8).s);
    EXPECT_THROW(AudioFile::openForReading(scratch / "caf-data-size-0-then-free.caf"), AudioError);
}

// A FLAC encoder writing to a pipe cannot go back to put the total in the header and leaves
// it 0 ("unknown"). The length is still the frames the file holds.
TEST(AudioFile, AFlacStreamWithoutItsTotalInTheHeaderHasItsRealLength) {
    testsupport::ScratchFolder scratch;
    const auto channels = ramps(2, 5000);
    writeFile(scratch / "known.flac", {AudioFileType::flac, 16000, 2}, channels);
    std::ifstream in(scratch / "known.flac", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "fLaC", the block header, then the stream info: the total is the low 4 bits of its
    // byte 13 and the 4 bytes after it.
    ASSERT_EQ(bytes.substr(0, 4), "fLaC");
    bytes[8 + 13] = char(bytes[8 + 13] & 0xF0);
    std::fill_n(bytes.begin() + 8 + 14, 4, '\0');
    scratch.write("unknown.flac", bytes);

    auto file = AudioFile::openForReading(scratch / "unknown.flac");
    EXPECT_EQ(file.length(), 5000);
    EXPECT_EQ(file.framePosition(), 0);
    auto buffer = PCMBuffer::make(file.processingFormat(), 6000);
    file.read(*buffer);
    ASSERT_EQ(buffer->frameLength(), 5000u);
    for (uint32_t c = 0; c < 2; ++c)
        EXPECT_EQ(buffer->channelSamples(c), channels[c]) << "channel " << c;
}

// MP3 files made by tools/mp3_stream.py: a second of loud noise, then silence, then a 1 kHz
// tone in the last tenth. A stream an encoder wrote to a pipe has no header giving its length;
// the one guessed from its loud first frames ends long before the tone.
std::filesystem::path mp3Fixture(const char* name) { return std::filesystem::path(PLATFORM_AUDIO_FIXTURE_DIR) / name; }

std::vector<std::vector<float>> readWhole(AudioFile& file) {
    std::vector<std::vector<float>> channels(file.processingFormat().channelCount());
    auto buffer = PCMBuffer::make(file.processingFormat(), 1000);
    for (file.read(*buffer); buffer->frameLength() > 0; file.read(*buffer))
        for (uint32_t c = 0; c < channels.size(); ++c) {
            const auto samples = buffer->channelSamples(c);
            channels[c].insert(channels[c].end(), samples.begin(), samples.end());
        }
    return channels;
}

TEST(AudioFile, AnMp3StreamWithoutALengthHeaderIsReadToItsEnd) {
    const struct {
        const char* name;
        double rate;
        uint32_t channels;
    } cases[] = {
        {"streamed-mono-16k.mp3", 16000, 1},
        {"streamed-stereo-44k.mp3", 44100, 2},
        {"with-header-mono-16k.mp3", 16000, 1},
    };
    for (const auto& c : cases) {
        auto file = AudioFile::openForReading(mp3Fixture(c.name));
        EXPECT_EQ(file.processingFormat(), *AudioFormat::standard(c.rate, c.channels)) << c.name;
        const auto channels = readWhole(file);
        // The encoder's delay and padding may add up to two frames of 1152 samples where no
        // header says to drop them.
        const auto written = int64_t(c.rate);
        EXPECT_EQ(int64_t(channels[0].size()), file.length()) << c.name;
        EXPECT_GE(file.length(), written) << c.name;
        EXPECT_LE(file.length(), written + 2 * 1152 + 529) << c.name;
        for (uint32_t ch = 0; ch < c.channels; ++ch) {
            // The tone of the last tenth is there, at about its amplitude (0.5, RMS 0.35), somewhere
            // after the encoder's delay.
            const size_t window = size_t(c.rate / 20);
            double loudest = 0;
            for (size_t start = size_t(written) - 2 * window; start + window <= channels[ch].size(); start += 50) {
                double energy = 0;
                for (size_t i = start; i < start + window; ++i) energy += double(channels[ch][i]) * channels[ch][i];
                loudest = std::max(loudest, std::sqrt(energy / double(window)));
            }
            EXPECT_NEAR(loudest, 0.354, 0.05) << c.name << " channel " << ch;
        }
    }
    // The header's exact length, where there is one, is kept.
    EXPECT_EQ(AudioFile::openForReading(mp3Fixture("with-header-mono-16k.mp3")).length(), 16000);
}

TEST(AudioFile, AnMp3StreamWithoutALengthHeaderSeeksAnywhere) {
    auto file = AudioFile::openForReading(mp3Fixture("streamed-stereo-44k.mp3"));
    const auto whole = readWhole(file);
    for (const int64_t position : {int64_t(40000), int64_t(3), file.length() - 5, file.length(), int64_t(0)}) {
        file.setFramePosition(position);
        EXPECT_EQ(file.framePosition(), position);
        auto buffer = PCMBuffer::make(file.processingFormat(), 10);
        file.read(*buffer);
        ASSERT_EQ(int64_t(buffer->frameLength()), std::min<int64_t>(10, file.length() - position)) << position;
        for (uint32_t c = 0; c < 2; ++c)
            for (uint32_t i = 0; i < buffer->frameLength(); ++i)
                EXPECT_EQ(buffer->channelSamples(c)[i], whole[c][size_t(position) + i]) << position << " " << c << " " << i;
    }
}

TEST(AudioFile, RefusesSettingsAndPlacesItCannotWrite) {
    testsupport::ScratchFolder scratch;
    const struct {
        const char* name;
        std::filesystem::path path;
        AudioFileSettings settings;
        AudioError::Code code;
    } cases[] = {
        {"zero rate", scratch / "a.wav", {AudioFileType::wav, 0, 1, CommonFormat::pcmFormatInt16}, AudioError::Code::unsupportedFormat},
        {"negative rate", scratch / "a.wav", {AudioFileType::wav, -8000, 1, CommonFormat::pcmFormatInt16}, AudioError::Code::unsupportedFormat},
        {"fractional rate", scratch / "a.wav", {AudioFileType::wav, 8000.5, 1, CommonFormat::pcmFormatInt16}, AudioError::Code::unsupportedFormat},
        {"no channels", scratch / "a.wav", {AudioFileType::wav, 8000, 0, CommonFormat::pcmFormatInt16}, AudioError::Code::unsupportedFormat},
        {"no folder", scratch / "missing" / "a.wav", {AudioFileType::wav, 8000, 1, CommonFormat::pcmFormatInt16}, AudioError::Code::fileOpenFailed},
    };
    for (const auto& c : cases) {
        try {
            AudioFile::createForWriting(c.path, c.settings);
            ADD_FAILURE() << c.name;
        } catch (const AudioError& error) {
            EXPECT_EQ(error.code(), c.code) << c.name << ": " << error.what();
        }
    }
    auto file = AudioFile::createForWriting(scratch / "b.wav", {AudioFileType::wav, 8000, 2, CommonFormat::pcmFormatInt16});
    auto mono = PCMBuffer::make(*AudioFormat::standard(8000, 1), 4);
    EXPECT_THROW(file.write(*mono), AudioError);
}

TEST(AudioFile, AFullDiskIsReportedAsSuch) {
    testsupport::ScratchFolder scratch;
    testsupport::FullDisk disk(scratch / "full");
    if (!disk.available()) GTEST_SKIP() << "no small file system can be mounted here";
    for (auto type : {AudioFileType::wav, AudioFileType::flac}) {
        SCOPED_TRACE(int(type));
        try {
            writeFile(disk.path() / "speech", {type, 16000, 1, CommonFormat::pcmFormatInt16}, ramps(1, 64000));
            ADD_FAILURE() << "wrote to a full disk";
        } catch (const AudioError& error) {
            EXPECT_NE(std::string(error.what()).find("No space left on device"), std::string::npos) << error.what();
        }
    }
}

}  // namespace
