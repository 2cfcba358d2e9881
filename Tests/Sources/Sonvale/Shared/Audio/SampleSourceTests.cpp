/*
 * Exercises the audio sample sources, both the in-memory one and the one that maps a temporary raw
 * float file, along with the factory that converts an audio file into the latter. One shared
 * routine holds both sources to the same copy rules. The factory tests follow a file from
 * conversion through mapping and copying to cleanup, and check errors, log lines and leftovers on
 * the failing paths. Several of them assert that the process's temporary folder is empty, so a
 * test that makes a source has to call cleanup before it ends.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <regex>
#include <vector>

#include "Sonvale/Shared/Audio/ArrayAudioSampleSource.hpp"
#include "Sonvale/Shared/Audio/AudioConverter.hpp"
#include "Sonvale/Shared/Audio/DiskBackedAudioSampleSource.hpp"
#include "Sonvale/Shared/Audio/StreamingAudioSourceFactory.hpp"
#include "Sonvale/Shared/Environment.hpp"
#include "Sonvale/Shared/UserFolders.hpp"
#include "Tests/Sources/Sonvale/Shared/Audio/AudioFixtures.hpp"
#include "Tests/Support/ScratchFolder.hpp"
#include "Tests/Support/TurkishLocale.hpp"

namespace {

using audiotest::LogCapture;
using audiotest::sine;
using sonvale::ArrayAudioSampleSource;
using sonvale::StreamingAudioError;
using sonvale::StreamingAudioSampleSource;
using sonvale::StreamingAudioSourceFactory;

// Ramps hold no negative values, so a slot that still reads -7 was not written by the copy.
constexpr float untouched = -7.0f;

// Each sample equals its own index, so a copied value shows which source position it came from.
std::vector<float> ramp(size_t count) {
    std::vector<float> out(count);
    for (size_t i = 0; i < count; ++i) out[i] = float(i);
    return out;
}

// Lists everything in the temporary folder, not just streaming files, so the emptiness checks
// below also fail on a file that another test left there.
std::vector<std::filesystem::path> temporaryFiles() {
    std::vector<std::filesystem::path> out;
    for (const auto& entry : std::filesystem::directory_iterator(sonvale::UserFolders::temporary()))
        out.push_back(entry.path());
    return out;
}

// The copy rules, shared by both sources: `expected` lists each destination slot, with
// `untouched` for slots the copy must leave as they were.
void checkCopyRules(const StreamingAudioSampleSource& source) {
    // The table is written for a 100-sample ramp. A fatal assertion here returns from this helper
    // only; the calling test carries on.
    ASSERT_EQ(source.sampleCount(), 100);
    const float u = untouched;
    const struct {
        const char* name;
        int64_t offset, count;
        std::vector<float> expected;
    } cases[] = {
        {"inside", 10, 3, {10, 11, 12}},
        {"whole", 0, 100, ramp(100)},
        {"negative offset keeps positions", -5, 10, {u, u, u, u, u, 0, 1, 2, 3, 4}},
        {"entirely before the start", -10, 10, std::vector<float>(10, u)},
        {"past the end", 95, 10, {95, 96, 97, 98, 99, u, u, u, u, u}},
        {"at the end", 100, 4, {u, u, u, u}},
        {"beyond the end", 250, 2, {u, u}},
        {"lowest offset there is", std::numeric_limits<int64_t>::min(), 4, {u, u, u, u}},
        {"highest offset there is", std::numeric_limits<int64_t>::max(), 2, {u, u}},
        {"around the whole source", -2, 104, [] {
             // The literal -7 here and below has to stay equal to `untouched`, or this case
             // compares against the wrong filler.
             std::vector<float> v{-7, -7};
             for (float x : ramp(100)) v.push_back(x);
             v.push_back(-7); v.push_back(-7);
             return v;
         }()},
    };
    for (const auto& c : cases) {
        // The buffer has exactly `count` slots in every case, so slot i stands for source position
        // offset + i. With offset -5, slot 5 receives sample 0 and the five slots before it keep
        // their filler.
        std::vector<float> destination(c.expected.size(), untouched);
        source.copySamples(destination.data(), c.offset, c.count);
        EXPECT_EQ(destination, c.expected) << c.name;
    }
    // A zero or negative count must write nothing, and with a count of zero even a null
    // destination is accepted.
    std::vector<float> destination(4, untouched);
    source.copySamples(destination.data(), 0, 0);
    source.copySamples(destination.data(), 0, -3);
    source.copySamples(nullptr, 0, 0);
    EXPECT_EQ(destination, std::vector<float>(4, untouched));
}

TEST(ArrayAudioSampleSource, CopiesWithinBoundsAndKeepsPositions) {
    checkCopyRules(ArrayAudioSampleSource(ramp(100)));
    ArrayAudioSampleSource empty({});
    std::vector<float> destination(3, untouched);
    empty.copySamples(destination.data(), 0, 3);
    EXPECT_EQ(empty.sampleCount(), 0);
    EXPECT_EQ(destination, std::vector<float>(3, untouched));
}

TEST(StreamingAudioSourceFactory, OutputBufferSizesFollowTheRates) {
    const struct {
        double in, out;
        uint64_t computed;
    } cases[] = {{44100, 16000, 5945}, {8000, 16000, 32768}, {192000, 8000, 683}, {16000, 16000, 16384}};
    // The result is 16384 input frames scaled by out / in and rounded up, so that a fractional
    // last frame has room: 16384 * 16000 / 44100 = 5944.3 gives 5945, and 16384 * 8000 / 192000 =
    // 682.7 gives 683.
    for (const auto& c : cases) EXPECT_EQ(StreamingAudioSourceFactory::outputFramesPerStep(c.in, c.out), c.computed);
}

TEST(StreamingAudioSourceFactory, WritesAMappedRawFileThatFollowsTheCopyRules) {
    testsupport::ScratchFolder scratch;
    // 100 samples at 16 kHz in a float file come back exactly.
    audiotest::writeAudioFile(scratch / "ramp.wav", 16000, {ramp(100)}, avf::AudioFileType::wav,
                              avf::CommonFormat::pcmFormatFloat32);
    LogCapture log;
    StreamingAudioSourceFactory factory;
    auto made = factory.makeDiskBackedSource(scratch / "ramp.wav", 16000);
    EXPECT_GE(made.loadDuration, 0.0);
    checkCopyRules(made.source);

    const auto file = made.source.fileURL;
    EXPECT_EQ(file.parent_path(), sonvale::UserFolders::temporary());
    // The pattern accepts an upper-case version 4 UUID: the third group starts with 4 and the
    // fourth with 8, 9, A or B.
    EXPECT_TRUE(std::regex_match(file.filename().string(),
                                 std::regex("sonvale-streaming-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\.raw")))
        << file;
    // The file holds bare floats with no header, 100 samples of 4 bytes, which is what lets a
    // sample index map straight to a byte offset.
    EXPECT_EQ(std::filesystem::file_size(file), 400u);
    EXPECT_EQ(made.source.floatStride, 4);

    EXPECT_EQ(log.messages(oslog::LogType::debug),
              (std::vector<std::string>{"Streaming conversion 16000.0Hz×1ch → 16000.0Hz×1ch",
                                        "Streaming audio temp file size=400 bytes", "Streaming audio total samples=100"}));

    // Copies share the mapping, which outlives the file's removal.
    const sonvale::DiskBackedAudioSampleSource copy = made.source;
    made.source.cleanup();
    EXPECT_FALSE(std::filesystem::exists(file));
    std::vector<float> destination(3);
    copy.copySamples(destination.data(), 97, 3);
    EXPECT_EQ(destination, (std::vector<float>{97, 98, 99}));
    made.source.cleanup();  // a second removal fails quietly
}

TEST(StreamingAudioSourceFactory, ConvertsLongStereoFilesPieceByPieceLikeTheWholeFileConversion) {
    testsupport::ScratchFolder scratch;
    // That is 132423 frames: eight full pieces and a last one of 1351, so both the joins between
    // pieces and a short final piece are covered.
    const size_t frames = 44100 * 3 + 123;  // several input pieces of 16384 frames
    audiotest::writeAudioFile(scratch / "long.wav", 44100, {sine(440, 44100, frames), sine(660, 44100, frames, 0.3f)});
    StreamingAudioSourceFactory factory;
    auto made = factory.makeDiskBackedSource(scratch / "long.wav", 16000);
    const auto whole = sonvale::AudioConverter().resampleAudioFile(scratch / "long.wav");
    // The sizes must agree before anything is copied, because the buffer below is sized from the
    // whole-file result. The expected length is 132423 * 16000 / 44100, about 48044.6, hence the
    // tolerance of one sample.
    ASSERT_EQ(made.source.sampleCount(), int64_t(whole.size()));
    EXPECT_NEAR(double(whole.size()), double(frames) * 16000 / 44100, 1);
    std::vector<float> all(whole.size());
    made.source.copySamples(all.data(), 0, int64_t(all.size()));
    // A fatal assertion stops at the first differing sample instead of reporting tens of thousands
    // of them.
    for (size_t i = 0; i < all.size(); ++i) ASSERT_NEAR(all[i], whole[i], 1e-5) << i;
    made.source.cleanup();
    EXPECT_TRUE(temporaryFiles().empty());
}

// How many bytes of the mapping are in this process's page tables now: the pages whose
// /proc/self/pagemap entry has its "present" bit (63) set, the pages the mapping's Rss counts.
// Read for the mapping's own pages only (a walk of /proc/self/smaps at every copy reads every
// mapping of the process, thousands of them under the sanitizers). -1 when it cannot be read.
int64_t residentBytesOfMapping(const sonvale::MappedFile& mapping) {
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<uintptr_t>(mapping.bytes());
    // The first page is rounded down and the end rounded up, so a partly used page at either edge
    // is counted whole.
    const uintptr_t first = start / page, end = (start + mapping.size() + page - 1) / page;
    std::vector<uint64_t> entries(end - first);
    const int descriptor = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return -1;
    const auto wanted = static_cast<ssize_t>(entries.size() * sizeof(uint64_t));
    // The pagemap file has one 64-bit entry for each virtual page, so the entries for this mapping
    // begin at the first page number times 8 bytes.
    const ssize_t got = pread(descriptor, entries.data(), size_t(wanted), off_t(first * sizeof(uint64_t)));
    close(descriptor);
    // A short read would leave zero entries that look like absent pages, so it is reported as a
    // failure rather than as a small count.
    if (got != wanted) return -1;
    return int64_t(page) *
           std::count_if(entries.begin(), entries.end(), [](uint64_t entry) { return (entry >> 63) & 1; });
}

TEST(DiskBackedAudioSampleSource, ReleasesThePagesOfEveryStretchItCopies) {
    testsupport::ScratchFolder scratch;
    const int64_t count = 8 * 1024 * 1024;  // 32 MB of samples
    {
        // The inner scope closes the stream, and so flushes it, before the file is mapped below.
        std::ofstream file(scratch / "long.raw", std::ios::binary);
        std::vector<float> block(65536);
        for (int64_t at = 0; at < count; at += int64_t(block.size())) {
            // Every index up to 8388607 is below 2^24 and therefore exact as a float, which allows
            // the equality checks further down.
            for (size_t i = 0; i < block.size(); ++i) block[i] = float(at + int64_t(i));
            file.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size() * sizeof(float)));
        }
    }
    const sonvale::DiskBackedAudioSampleSource source(sonvale::MappedFile::map(scratch / "long.raw"), scratch / "long.raw");
    const auto& mapping = *source.mappedData;
    const struct {
        const char* name;
        int64_t chunk, step;  // samples copied per read, and how far each read moves on
    } cases[] = {
        {"chunks with overlap", 240000, 200000},
        {"unaligned pieces", 4095, 4095},
        {"one whole copy", count, count},
    };
    for (const auto& c : cases) {
        std::vector<float> destination(size_t(c.chunk));
        int64_t worst = 0;
        for (int64_t offset = 0; offset < count; offset += c.step) {
            source.copySamples(destination.data(), offset, c.chunk);
            // The final read can run past the end, and only the slots it filled may be checked.
            // With chunks of 240000, the read at offset 8200000 has 188608 samples left, so `last`
            // is 188607.
            const int64_t last = std::min(c.chunk, count - offset) - 1;
            ASSERT_EQ(destination[0], float(offset)) << c.name;
            ASSERT_EQ(destination[size_t(last)], float(offset + last)) << c.name;
            worst = std::max(worst, residentBytesOfMapping(mapping));
        }
        // No more than the two 2 MB blocks around the end of a copy stay resident.
        EXPECT_GE(worst, 0) << c.name;
        EXPECT_LE(worst, 4 << 20) << c.name;
        // Released pages read back from the file unchanged.
        source.copySamples(destination.data(), 12345, 2);
        EXPECT_EQ(destination[0], 12345.0f) << c.name;
        EXPECT_EQ(destination[1], 12346.0f) << c.name;
    }
}

TEST(StreamingAudioSourceFactory, AFileWithoutFramesGivesAnEmptySource) {
    testsupport::ScratchFolder scratch;
    // Closed at once without a write, so the file is valid audio with a format but no frames.
    auto file = avf::AudioFile::createForWriting(scratch / "empty.wav", {avf::AudioFileType::wav, 44100, 2});
    file.close();
    auto made = StreamingAudioSourceFactory().makeDiskBackedSource(scratch / "empty.wav", 16000);
    EXPECT_EQ(made.source.sampleCount(), 0);
    // Even an empty result has a temporary file of its own, which is why cleanup is still called
    // at the end.
    EXPECT_EQ(std::filesystem::file_size(made.source.fileURL), 0u);
    std::vector<float> destination(2, untouched);
    made.source.copySamples(destination.data(), 0, 2);
    EXPECT_EQ(destination, std::vector<float>(2, untouched));
    made.source.cleanup();
}

TEST(StreamingAudioSourceFactory, FailuresAreProcessingErrorsAndLeaveNoFileBehind) {
    testsupport::ScratchFolder scratch;
    audiotest::writeAudioFile(scratch / "ok.wav", 16000, {ramp(10)});
    scratch.write("empty.wav", "");
    scratch.write("words.wav", "only words, no audio");
    const struct {
        const char* name;
        std::string file;
        int rate;
        std::string description;  // what the description starts with
        bool logged;              // an error line of the message is logged
    } cases[] = {
        {"missing file", "missing.wav", 16000,
         "Processing failed: Streaming audio source creation failed: Cannot open audio file " +
             (scratch / "missing.wav").string() + ": No such file or directory",
         true},
        {"empty file", "empty.wav", 16000, "Processing failed: Streaming audio source creation failed: Cannot open audio file", true},
        {"not audio", "words.wav", 16000, "Processing failed: Streaming audio source creation failed: Cannot open audio file", true},
        {"zero rate", "ok.wav", 0, "Processing failed: Unsupported target sample rate 0", false},
        {"negative rate", "ok.wav", -16000, "Processing failed: Unsupported target sample rate -16000", false},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case keeps the error count below from including lines of an
        // earlier case.
        LogCapture log;
        try {
            StreamingAudioSourceFactory().makeDiskBackedSource(scratch / c.file, c.rate);
            // This records a failure without leaving the test, so the remaining cases still run.
            ADD_FAILURE() << c.name;
        } catch (const StreamingAudioError& error) {
            // rfind with position 0 can only match at the very start, which makes this a prefix
            // test. The text after the prefix is left open.
            EXPECT_EQ(std::string(error.what()).rfind(c.description, 0), 0u) << c.name << ": " << error.what();
            EXPECT_EQ(error.description(), "Processing failed: " + error.message());
            const auto errors = log.messages(oslog::LogType::error);
            if (c.logged) {
                ASSERT_EQ(errors.size(), 1u) << c.name;
                EXPECT_EQ(errors[0], error.message());
            } else {
                EXPECT_TRUE(errors.empty()) << c.name;
            }
        }
        EXPECT_TRUE(temporaryFiles().empty()) << c.name;
    }
}

TEST(StreamingAudioSourceFactory, ABufferThatCannotBeAllocatedIsNamedInLowerCaseUnderATurkishLocale) {
    // The user's locale may not lower-case 'I' to 'i' (a Turkish one): the message still
    // reads "input", not "Input".
    testsupport::TurkishCtypeLocale turkish;
    if (turkish.skipReason()) GTEST_SKIP() << *turkish.skipReason();
    // Without this check the test could pass under an ordinary locale and prove nothing about the
    // Turkish one.
    ASSERT_TRUE(turkish.applied());
    const struct {
        const char* kind;
        const char* message;
    } cases[] = {
        {"Input", "Failed to allocate input buffer (4096 frames)"},
        {"Output", "Failed to allocate output buffer (4096 frames)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StreamingAudioError::failedToAllocateBuffer(c.kind, 4096).message(), c.message) << c.kind;
    }
}

// A 16-bit mono WAV declaring `rate` Hz, holding `frames` frames.
std::string lowRateWav(uint32_t rate, uint32_t frames) {
    // The explicit length of 44 is needed because the literal contains zero bytes; without it the
    // string would end after "RIFF".
    std::string header("RIFF\0\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\0\0\0\0\0\0\0\0\x02\0\x10\0data\0\0\0\0", 44);
    const uint32_t dataBytes = 2 * frames, riffBytes = 36 + dataBytes, byteRate = 2 * rate;
    // The four values are copied in host byte order over the zeroed fields, so this relies on a
    // little-endian machine. For 500 frames at 250 Hz they are 1036, 250, 500 and 1000.
    std::memcpy(header.data() + 4, &riffBytes, 4);
    std::memcpy(header.data() + 24, &rate, 4);
    std::memcpy(header.data() + 28, &byteRate, 4);
    std::memcpy(header.data() + 40, &dataBytes, 4);
    return header + std::string(dataBytes, '\x11');
}

// A 4 KB file of 2000 frames at 1 Hz once became 32 million samples: a 122 MB temporary file
// and an output buffer sized for 1 GB. The streaming path refuses it by the bound of every
// other conversion, before any buffer or file is made.
TEST(StreamingAudioSourceFactory, RefusesLowRateFilesThatWouldExpandBeyondTheConversionBound) {
    testsupport::ScratchFolder scratch;
    const struct {
        uint32_t rate;
        uint32_t frames;
        std::string refusal;  // empty: converted
    } cases[] = {
        {1, 2000, "1 Hz audio would grow more than 64 times to reach 16000 Hz"},
        {249, 500, "249 Hz audio would grow more than 64 times to reach 16000 Hz"},
        {250, 500, ""},
    };
    // The bound is inclusive: 16000 / 250 is exactly 64 and converts, while 16000 / 249 is about
    // 64.3 and is refused.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz");
        const auto file = scratch / ("rate-" + std::to_string(c.rate) + ".wav");
        scratch.write(file.filename().string(), lowRateWav(c.rate, c.frames));
        if (c.refusal.empty()) {
            auto made = StreamingAudioSourceFactory().makeDiskBackedSource(file, 16000);
            // 500 frames become about 32000 samples; the tolerance of 64 is the length of one
            // input frame after conversion.
            EXPECT_NEAR(double(made.source.sampleCount()), double(c.frames) * 64, 64);
            made.source.cleanup();
            continue;
        }
        try {
            StreamingAudioSourceFactory().makeDiskBackedSource(file, 16000);
            ADD_FAILURE() << "converted";
        } catch (const StreamingAudioError& error) {
            // The message is matched in two parts, its start and the reason after the semicolon,
            // so the format description between them isn't fixed here.
            EXPECT_EQ(error.message().rfind("Unsupported audio format ", 0), 0u) << error.message();
            EXPECT_NE(error.message().find("; " + c.refusal), std::string::npos) << error.message();
        }
        EXPECT_TRUE(temporaryFiles().empty());
    }
}

TEST(StreamingAudioSourceFactory, ATemporaryFolderThatCannotTakeTheFileIsReported) {
    testsupport::ScratchFolder scratch;
    audiotest::writeAudioFile(scratch / "ok.wav", 16000, {ramp(10)});
    // TMPDIR names a folder that was never created, so the input can be read but the temporary
    // file can't be made.
    sonvale::ScopedEnvironment missingFolder("TMPDIR", (scratch / "no-such-folder").string());
    try {
        StreamingAudioSourceFactory().makeDiskBackedSource(scratch / "ok.wav", 16000);
        FAIL();
    } catch (const StreamingAudioError& error) {
        const std::string prefix = "Processing failed: Failed to create temporary audio buffer at " +
                                   (scratch / "no-such-folder").string() + "/sonvale-streaming-";
        EXPECT_EQ(std::string(error.what()).rfind(prefix, 0), 0u) << error.what();
    }
}

// A write that fails half-way (the file size limit stands in for a full disk) removes the
// partly written file.
TEST(StreamingAudioSourceFactory, AWriteFailureRemovesThePartlyWrittenFile) {
    testsupport::ScratchFolder scratch;
    audiotest::writeAudioFile(scratch / "long.wav", 16000, {sine(100, 16000, 160000)});
    rlimit previous{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    // By default SIGXFSZ ends the process. Ignored, it lets the write past the limit fail with
    // EFBIG, the "File too large" in the expected messages.
    auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = previous;
    // The converted audio needs 160000 * 4 = 640000 bytes, so the limit is reached part of the way
    // through. Only the soft limit is lowered, which lets the old value be put back without
    // privileges. The input file has to be written before this point.
    limited.rlim_cur = 100000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);

    LogCapture log;
    // Stays empty if nothing is thrown, and the comparison below then fails.
    std::string description;
    try {
        StreamingAudioSourceFactory().makeDiskBackedSource(scratch / "long.wav", 16000);
    } catch (const StreamingAudioError& error) {
        description = error.what();
    }
    // The limit is lifted before the signal's old handling returns, so no write can meet the limit
    // while the signal is deadly. Both come before the checks, whose own output may go to a file.
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_EQ(description,
              "Processing failed: Streaming audio source creation failed: Cannot write the temporary audio file: File too large");
    // One failure is logged twice, first at the conversion step and then by the source creation
    // around it, and the order is part of the check.
    EXPECT_EQ(log.messages(oslog::LogType::error),
              (std::vector<std::string>{
                  "Streaming conversion failed before file mapping: Cannot write the temporary audio file: File too large",
                  "Streaming audio source creation failed: Cannot write the temporary audio file: File too large"}));
    EXPECT_TRUE(temporaryFiles().empty());
}

}  // namespace
