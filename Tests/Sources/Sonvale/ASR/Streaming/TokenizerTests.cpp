// Decoding end-of-utterance token ids through a vocab.json written by the test.

#include "Sonvale/ASR/Streaming/Tokenizer.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "Tests/Support/ScratchFolder.hpp"

namespace sonvale {
namespace {

std::filesystem::path writeVocab(const std::filesystem::path& folder, const std::string& json) {
    const auto path = folder / "vocab.json";
    std::ofstream(path) << json;
    return path;
}

TEST(EouTokenizer, DecodesPiecesPerIdSequence) {
    testsupport::ScratchFolder folder;
    const Tokenizer tokenizer(writeVocab(folder.path(), R"({"1": "\u2581hel", "2": "lo", "3": "\u2581the",
        "4": "\u2581cat", "5": "\u2581", "abc": "x", "+7": "seven", "-7": "minus", "6": "\tend "})"));
    struct Case {
        std::vector<int64_t> ids;
        std::string text;
    };
    const Case cases[] = {
        {{}, ""},
        {{1, 2}, "hello"},
        {{3, 4}, "the cat"},
        {{1, 999, 2}, "hello"},
        {{3, 4, 5}, "the cat"},
        {{7, -7}, "sevenminus"},
        {{6}, "end"},
    };
    for (const Case& c : cases) EXPECT_EQ(tokenizer.decode(c.ids), c.text) << testing::PrintToString(c.ids);
    EXPECT_EQ(tokenizer.vocab().at("abc"), "x");  // kept in the table, never an id
}

// Keys at and past the ends of a signed 64-bit id: those past them are no id, and do not wrap
// onto one; signs only as one leading "+" or "-".
TEST(EouTokenizer, IdKeysAtTheEndsOfTheRange) {
    testsupport::ScratchFolder folder;
    const Tokenizer tokenizer(writeVocab(folder.path(), R"({"9223372036854775807": "max",
        "9223372036854775808": "over", "-9223372036854775808": "min", "-9223372036854775809": "under",
        "18446744073709551615": "wrapped", "+-1": "x", "-+1": "x", "++1": "x", "-": "x", "+": "x", " 1": "x",
        "1 ": "x", "007": "seven"})"));
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const std::int64_t min = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(tokenizer.decode({max, min, -1, 1, 0, 7}), "maxminseven");
}

TEST(EouTokenizer, UnreadableOrMalformedFilesThrow) {
    testsupport::ScratchFolder folder;
    EXPECT_THROW(Tokenizer(folder.path() / "missing.json"), std::filesystem::filesystem_error);
    // A folder in the file's place opens but cannot be read: a read error, not text that is no JSON.
    std::filesystem::create_directory(folder / "folder.json");
    try {
        Tokenizer tokenizer(folder / "folder.json");
        ADD_FAILURE() << "no error";
    } catch (const std::filesystem::filesystem_error& error) {
        EXPECT_EQ(error.code(), std::errc::is_a_directory) << error.what();
    } catch (const std::exception& error) {
        ADD_FAILURE() << "not a read error: " << error.what();
    }
    EXPECT_THROW(Tokenizer(writeVocab(folder.path(), "{not json")), std::exception);  // the parser's own error
    EXPECT_THROW(Tokenizer(writeVocab(folder.path(), "[\"a\"]")), std::runtime_error);
    EXPECT_THROW(Tokenizer(writeVocab(folder.path(), R"({"1": 5})")), std::runtime_error);
}

// A vocabulary larger than any real one (one byte over the limit, or a device without end) is
// refused, never read whole.
TEST(EouTokenizer, AVocabularyLargerThanAnyIsRefusedUnread) {
    testsupport::ScratchFolder folder;
    const auto sparse = folder / "sparse.json";
    testsupport::writeSparseFile(sparse, Tokenizer::largestVocabularyFile + 1);
    const auto device = folder / "device.json";
    std::filesystem::create_symlink("/dev/zero", device);
    for (const auto& path : {sparse, device}) {
        SCOPED_TRACE(path);
        try {
            Tokenizer tokenizer(path);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "vocab.json: the file is larger than 16777216 bytes");
        }
    }
}

}  // namespace
}  // namespace sonvale
