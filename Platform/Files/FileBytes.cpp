/*
 * Reads files and open streams into strings under a byte limit. Both kinds of input go through
 * readBlocks; the two functions that refuse oversized input ask it for one byte more than allowed
 * and take a longer result as proof of excess. The readers that take a path turn open and read
 * failures into exceptions, while the one that takes a stream leaves them in the stream's state.
 */
#include "Platform/Files/FileBytes.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>

namespace files {
namespace {

// At most `limit` bytes from the stream, in blocks, so that memory follows what is read.
std::string readBlocks(std::istream& stream, std::uintmax_t limit) {
    constexpr std::uintmax_t block = 1 << 20;
    std::string bytes;
    while (bytes.size() < limit && stream) {
        const std::size_t before = bytes.size();
        const auto wanted = static_cast<std::size_t>(std::min(block, limit - before));
        bytes.resize(before + wanted);
        stream.read(bytes.data() + before, static_cast<std::streamsize>(wanted));
        // Cuts off what read did not fill: with 1.5 MiB left, the second block yields 524288 bytes
        // and sets the end flag, which ends the loop.
        bytes.resize(before + static_cast<std::size_t>(stream.gcount()));
    }
    return bytes;
}

// One byte past `largest` tells a file that holds more.
std::uintmax_t oneMore(std::uintmax_t largest) {
    // The largest value plus one would wrap to 0, and then nothing would be read.
    return largest == std::numeric_limits<std::uintmax_t>::max() ? largest : largest + 1;
}

}  // namespace

std::string readFileBytes(const std::filesystem::path& path, std::uintmax_t limit) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream) {
        throw std::filesystem::filesystem_error("cannot open", path,
                                                std::error_code(errno ? errno : EIO, std::generic_category()));
    }
    std::string bytes = readBlocks(stream, limit);
    // Running into the end sets the fail bit too, so only the bad bit counts as an error.
    if (stream.bad()) throw std::filesystem::filesystem_error("cannot read", path, std::make_error_code(std::errc::io_error));
    return bytes;
}

std::optional<std::string> readFileBytesUpTo(const std::filesystem::path& path, std::uintmax_t largest) {
    std::string bytes = readFileBytes(path, oneMore(largest));
    if (bytes.size() > largest) return std::nullopt;
    return bytes;
}

std::optional<std::string> readStreamBytesUpTo(std::istream& stream, std::uintmax_t largest) {
    std::string bytes = readBlocks(stream, oneMore(largest));
    if (bytes.size() > largest) return std::nullopt;
    return bytes;
}

}  // namespace files
