#include "Platform/Files/FileBytes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>

#include "Tests/Support/ScratchFolder.hpp"

namespace {

// The limit cuts the read at any point, across the reader's 1 MiB blocks too, and a file shorter
// than the limit comes back whole.
TEST(FileBytes, ReadsAtMostTheLimit) {
    testsupport::ScratchFolder scratch;
    std::string contents(3 * (1 << 20) + 7, '\0');
    for (std::size_t index = 0; index < contents.size(); ++index) contents[index] = static_cast<char>(index * 31 % 251);
    const auto file = scratch.write("data.bin", contents);
    const struct {
        std::uintmax_t limit;
        std::size_t expected;
    } cases[] = {
        {0, 0}, {1, 1}, {(1 << 20) - 1, (1 << 20) - 1}, {1 << 20, 1 << 20}, {(1 << 20) + 5, (1 << 20) + 5},
        {contents.size(), contents.size()}, {contents.size() + 1, contents.size()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(files::readFileBytes(file, c.limit), contents.substr(0, c.expected)) << "limit " << c.limit;
    }
    EXPECT_EQ(files::readFileBytes(file), contents);
    EXPECT_EQ(files::readFileBytes(scratch.write("empty", "")), "");
}

// A device without end is read only as far as the limit.
TEST(FileBytes, AnEndlessFileIsReadOnlyToTheLimit) {
    if (!std::filesystem::exists("/dev/zero")) GTEST_SKIP() << "no /dev/zero";
    EXPECT_EQ(files::readFileBytes("/dev/zero", 5 << 20), std::string(5 << 20, '\0'));
}

// Up to `largest` bytes a file comes back whole; one byte more and it is refused, from a path or
// from a stream the caller opened, and a device without end is refused as well.
TEST(FileBytes, UpToALimitAFileComesBackWholeAndALargerOneIsRefused) {
    testsupport::ScratchFolder scratch;
    const std::string contents = "0123456789";
    const auto file = scratch.write("data.bin", contents);
    const struct {
        std::uintmax_t largest;
        bool whole;
    } cases[] = {{0, false}, {9, false}, {10, true}, {11, true}, {std::numeric_limits<std::uintmax_t>::max(), true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.largest);
        const auto expected = c.whole ? std::optional(contents) : std::nullopt;
        EXPECT_EQ(files::readFileBytesUpTo(file, c.largest), expected);
        std::ifstream stream(file, std::ios::binary);
        EXPECT_EQ(files::readStreamBytesUpTo(stream, c.largest), expected);
    }
    EXPECT_EQ(files::readFileBytesUpTo(scratch.write("empty", ""), 0), std::optional(std::string()));

    const auto sparse = scratch / "sparse.bin";
    testsupport::writeSparseFile(sparse, (3 << 20) + 1);
    EXPECT_EQ(files::readFileBytesUpTo(sparse, 3 << 20), std::nullopt);
    EXPECT_EQ(files::readFileBytesUpTo(sparse, (3 << 20) + 1), std::optional(std::string((3 << 20) + 1, '\0')));
    if (std::filesystem::exists("/dev/zero")) {
        EXPECT_EQ(files::readFileBytesUpTo("/dev/zero", 5 << 20), std::nullopt);
    }
    EXPECT_THROW(files::readFileBytesUpTo(scratch / "missing.bin", 10), std::filesystem::filesystem_error);
}

TEST(FileBytes, AFileThatCannotBeOpenedNamesItsPath) {
    testsupport::ScratchFolder scratch;
    const auto missing = scratch / "missing.bin";
    try {
        files::readFileBytes(missing);
        FAIL() << "read a missing file";
    } catch (const std::filesystem::filesystem_error& error) {
        EXPECT_EQ(error.path1(), missing);
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    }
}

}  // namespace
