/*
 * Writes small constants folders into a scratch directory, runs the loader on them and checks what
 * comes back: the decoded values, the fields of the thrown error, or the log record. The table
 * tests move through the loader's order of work, which is the first table, then the second, then
 * the tokenizer, so each step repairs one file and expects the complaint to move on to the next. A
 * capturing log sink is installed around every fixture test, which lets a test check both the
 * success message and the silence after a failure.
 */
#include "Sonvale/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Platform/Log/OsLog.hpp"
#include <cstring>
#include <functional>
#include "Tests/Support/ScratchFolder.hpp"
#include "SentencePieceFixtures.hpp"
#include "Sonvale/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonvale/TTS/PocketTTS/PocketTtsConstants.hpp"

using namespace testsupport;
using sonvale::PocketTtsConstants;
using sonvale::PocketTtsConstantsLoader;
using sonvale::PocketTTSError;
using LoadError = PocketTtsConstantsLoader::LoadError;

namespace {

// 4001 rows of 1024 floats make 4,097,024 values, or 16,388,096 bytes on disk. The voice prompt
// below is 125 rows of the same width, 128,000 values.
constexpr long long tableValues = 4001LL * 1024;
constexpr long long promptValues = 125LL * 1024;

// Little-endian float32 bytes of `count` values start, start + 1, ...; `extra` trailing bytes.
std::string floats(long long count, float start = 0.0f, int extra = 0) {
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(count * 4 + extra));
    for (long long index = 0; index < count; ++index) {
        // The values are consecutive whole numbers, so a wrong offset shows up as a wrong value. A
        // float holds whole numbers exactly up to 16,777,216, well above the largest table index
        // used here.
        const float value = start + static_cast<float>(index);
        std::uint32_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        // Shifting takes the lowest byte first whatever the byte order of the host: 1.0f, bits
        // 0x3F800000, is written as 00 00 80 3F.
        for (int byte = 0; byte < 4; ++byte) bytes += static_cast<char>((bits >> (8 * byte)) & 0xFF);
    }
    return bytes + std::string(static_cast<std::size_t>(extra), '\x7F');
}

// The two counts default to 0 and are compared for every case, so an error that is not about size
// must carry zero counts as well. Another exception type is not caught here and fails the test by
// itself.
void expectLoadError(const std::function<void()>& body, LoadError::Case errorCase, const std::string& name,
                     long long expected = 0, long long actual = 0) {
    try {
        body();
        ADD_FAILURE() << "no error";
    } catch (const LoadError& error) {
        EXPECT_EQ(error.errorCase(), errorCase);
        EXPECT_EQ(error.name(), name);
        EXPECT_EQ(error.expected(), expected);
        EXPECT_EQ(error.actual(), actual);
    }
}

TEST(PocketTTSErrorTest, DescriptionsCompleteTheCaseText) {
    const struct {
        PocketTTSError error;
        PocketTTSError::Case errorCase;
        const char* description;
    } cases[] = {
        {PocketTTSError::downloadFailed("x"), PocketTTSError::Case::downloadFailed, "Download failed: x"},
        {PocketTTSError::corruptedModel("x"), PocketTTSError::Case::corruptedModel, "Model x is corrupted"},
        {PocketTTSError::modelNotFound("x"), PocketTTSError::Case::modelNotFound, "Model x not found"},
        {PocketTTSError::processingFailed("x"), PocketTTSError::Case::processingFailed, "Processing failed: x"},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(testCase.error.errorCase(), testCase.errorCase);
        // what() returns a C string, so the text has to be compared; EXPECT_EQ would compare the
        // two pointers.
        EXPECT_STREQ(testCase.error.what(), testCase.description);
        EXPECT_EQ(testCase.error.text(), "x");
    }
}

class PocketTtsConstantsLoaderTest : public ::testing::Test {
protected:
    // The sink belongs to the whole process while the fixture object is new for each test.
    // TearDown takes it out again so that later tests do not log into this one's records.
    void SetUp() override { oslog::setSink(sink_); }
    void TearDown() override { oslog::setSink(nullptr); }

    // Writes the two tables but no tokenizer; a test that needs the load to get past them adds
    // tokenizer.model itself.
    void writeTables(const std::string& bos, const std::string& table) {
        scratch_.write("repo/constants_bin/bos_emb.bin", bos);
        scratch_.write("repo/constants_bin/text_embed_table.bin", table);
    }
    std::filesystem::path repo() const { return scratch_ / "repo"; }

    ScratchFolder scratch_;
    std::shared_ptr<oslog::CapturingSink> sink_ = std::make_shared<oslog::CapturingSink>();
};

TEST_F(PocketTtsConstantsLoaderTest, LoadsTablesInFileOrderAndTheTokenizer) {
    writeTables(floats(32, 1.0f, 2), floats(tableValues, -3.0f));  // two trailing bytes are ignored
    // Text starts with the SentencePiece word marker, U+2581, so "hi" encodes as the marker (id 0)
    // followed by "hi" (id 1).
    scratch_.write("repo/constants_bin/tokenizer.model", modelFile({{"\xE2\x96\x81", -1.0f}, {"hi", -1.0f}}));
    const auto bundle = PocketTtsConstantsLoader::load(repo());
    ASSERT_EQ(bundle.bosEmbedding.size(), 32u);
    EXPECT_EQ(bundle.bosEmbedding[0], 1.0f);
    EXPECT_EQ(bundle.bosEmbedding[31], 32.0f);
    ASSERT_EQ(bundle.textEmbedTable.size(), static_cast<std::size_t>(tableValues));
    // The table starts at -3, so the value at index 1024 is -3 + 1024 = 1021.
    EXPECT_EQ(bundle.textEmbedTable[1024], 1021.0f);  // row 1 starts at value 1024
    EXPECT_THAT(bundle.tokenizer.encode("hi"), ::testing::ElementsAre(0, 1));
    const auto records = sink_->records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().category, "PocketTtsConstantsLoader");
    EXPECT_EQ(records.back().message, "Loaded PocketTTS constants from repo");
}

TEST_F(PocketTtsConstantsLoaderTest, ReportsTheFirstMissingOrMisSizedTable) {
    // Each call loads from disk afresh, so the same lambda serves every stage while the files
    // change in between.
    const auto load = [this] { PocketTtsConstantsLoader::load(repo()); };
    expectLoadError(load, LoadError::Case::fileNotFound, "bos_emb");
    writeTables(floats(31, 0.0f, 3), "");  // 127 bytes
    // 127 bytes hold 31 whole floats and 3 spare bytes, and the count reported is in values, not
    // bytes. The empty second table is wrong too, but the first one is reported.
    expectLoadError(load, LoadError::Case::invalidSize, "bos_emb", 32, 31);
    // A table far too large is refused by its size, never read whole (a sparse file keeps it quick).
    std::filesystem::resize_file(repo() / "constants_bin/bos_emb.bin", std::uintmax_t(64) << 30);
    // 64 GiB divided by 4 bytes is 17,179,869,184 values, more than 32 bits can hold, so this also
    // checks that the count is not cut short.
    expectLoadError(load, LoadError::Case::invalidSize, "bos_emb", 32, 17179869184LL);
    writeTables(floats(32), "");
    expectLoadError(load, LoadError::Case::invalidSize, "text_embed_table", tableValues, 0);
    // The tokenizer is looked for only once both tables were read and their sizes checked.
    writeTables(floats(32), floats(tableValues));
    expectLoadError(load, LoadError::Case::fileNotFound, "tokenizer.model");
    scratch_.write("repo/constants_bin/tokenizer.model", key(1, 3));
    // For a tokenizer that does not parse, the error's name carries the parser's description
    // instead of the file name.
    expectLoadError(load, LoadError::Case::tokenizerLoadFailed,
                    sonvale::SentencePieceProto::describe(sonvale::SentencePieceProto::ParseError::invalidData));
    EXPECT_TRUE(sink_->records().empty());  // failures are thrown, not logged
}

// A tokenizer model larger than any real one (one byte over the limit) is refused, never read
// whole; a device in its place is no regular file and not found.
TEST_F(PocketTtsConstantsLoaderTest, ATokenizerLargerThanAnyIsRefusedUnread) {
    const auto load = [this] { PocketTtsConstantsLoader::load(repo()); };
    // Both tables must be valid, or the load would stop at them and not reach the tokenizer.
    writeTables(floats(32), floats(tableValues));
    const auto file = repo() / "constants_bin/tokenizer.model";
    writeSparseFile(file, PocketTtsConstantsLoader::largestTokenizerFile + 1);
    expectLoadError(load, LoadError::Case::tokenizerLoadFailed, "tokenizer.model is larger than 67108864 bytes");
    // A symlink cannot be created over an existing file, so the oversized one goes first. Reading
    // /dev/zero never reaches an end, so a loader that read until end of file would hang here.
    std::filesystem::remove(file);
    std::filesystem::create_symlink("/dev/zero", file);
    expectLoadError(load, LoadError::Case::fileNotFound, "tokenizer.model");
}

TEST_F(PocketTtsConstantsLoaderTest, VoiceNamesLoseEverythingButLettersAndDigits) {
    // This is the one voice file in the folder, so each spelling below has to reduce to "alba" to
    // load at all. Dots and slashes are dropped too, which turns "../alba" into a plain name
    // instead of a path out of the folder.
    scratch_.write("repo/constants_bin/alba_audio_prompt.bin", floats(promptValues, 5.0f));
    for (const std::string name : {"alba", "../alba", "al/ba", " a.l-b_a "}) {
        SCOPED_TRACE(name);
        const auto voice = PocketTtsConstantsLoader::loadVoice(name, repo());
        EXPECT_EQ(voice.promptLength, PocketTtsConstants::voicePromptLength);
        ASSERT_EQ(voice.audioPrompt.size(), static_cast<std::size_t>(promptValues));
        EXPECT_EQ(voice.audioPrompt.front(), 5.0f);
    }
    // The last name loaded was " a.l-b_a ", so the message shows that the cleaned name is logged,
    // not the one passed in.
    EXPECT_EQ(sink_->records().back().message, "Loaded PocketTTS voice 'alba' conditioning data");
}

TEST_F(PocketTtsConstantsLoaderTest, VoiceFailures) {
    // Nothing is read for a name without letters or digits, even from a folder that is absent.
    expectLoadError([] { PocketTtsConstantsLoader::loadVoice("---", "/nonexistent/repo"); },
                    LoadError::Case::fileNotFound, "invalid voice name: ---");
    // The error names the file without its .bin ending, built from the cleaned voice name.
    expectLoadError([this] { PocketTtsConstantsLoader::loadVoice("marius", repo()); }, LoadError::Case::fileNotFound,
                    "marius_audio_prompt");
    // One value short, 127,999 instead of 128,000: a prompt has to be complete, and a shorter one
    // is not accepted as a shorter voice.
    scratch_.write("repo/constants_bin/marius_audio_prompt.bin", floats(promptValues - 1));
    expectLoadError([this] { PocketTtsConstantsLoader::loadVoice("marius", repo()); }, LoadError::Case::invalidSize,
                    "marius_audio_prompt", promptValues, promptValues - 1);
    // Growing the file leaves a sparse 64 GiB one, which must be refused by its size; reading it
    // into memory would exhaust the machine.
    std::filesystem::resize_file(repo() / "constants_bin/marius_audio_prompt.bin", std::uintmax_t(64) << 30);
    expectLoadError([this] { PocketTtsConstantsLoader::loadVoice("marius", repo()); }, LoadError::Case::invalidSize,
                    "marius_audio_prompt", promptValues, 17179869184LL);
}

}  // namespace
