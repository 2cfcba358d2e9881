#include "Sonvale/Shared/FileBytes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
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
        EXPECT_EQ(sonvale::readFileBytes(file, c.limit), contents.substr(0, c.expected)) << "limit " << c.limit;
    }
    EXPECT_EQ(sonvale::readFileBytes(file), contents);
    EXPECT_EQ(sonvale::readFileBytes(scratch.write("empty", "")), "");
}

// A device without end is read only as far as the limit.
TEST(FileBytes, AnEndlessFileIsReadOnlyToTheLimit) {
    if (!std::filesystem::exists("/dev/zero")) GTEST_SKIP() << "no /dev/zero";
    EXPECT_EQ(sonvale::readFileBytes("/dev/zero", 5 << 20), std::string(5 << 20, '\0'));
}

TEST(FileBytes, AFileThatCannotBeOpenedNamesItsPath) {
    testsupport::ScratchFolder scratch;
    const auto missing = scratch / "missing.bin";
    try {
        sonvale::readFileBytes(missing);
        FAIL() << "read a missing file";
    } catch (const std::filesystem::filesystem_error& error) {
        EXPECT_EQ(error.path1(), missing);
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    }
}

}  // namespace
