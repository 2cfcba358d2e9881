/*
 * Reads a file into one string, in steps of at most 1 MiB. Each pass grows the string by what it
 * will ask for, reads into the new tail and trims it to what arrived, so a huge limit alone
 * allocates nothing.
 */
#include "Sonvale/Shared/FileBytes.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>

namespace sonvale {

std::string readFileBytes(const std::filesystem::path& path, std::uintmax_t limit) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream) {
        throw std::filesystem::filesystem_error("cannot open", path,
                                                std::error_code(errno ? errno : EIO, std::generic_category()));
    }
    constexpr std::uintmax_t block = 1 << 20;
    std::string bytes;
    while (bytes.size() < limit && stream) {
        const std::size_t before = bytes.size();
        const auto wanted = static_cast<std::size_t>(std::min(block, limit - before));
        bytes.resize(before + wanted);
        stream.read(bytes.data() + before, static_cast<std::streamsize>(wanted));
        bytes.resize(before + static_cast<std::size_t>(stream.gcount()));
    }
    // A file shorter than the limit ends with eof and fail set, which is a normal end; only bad
    // means that the read itself failed.
    if (stream.bad()) throw std::filesystem::filesystem_error("cannot read", path, std::make_error_code(std::errc::io_error));
    return bytes;
}

}  // namespace sonvale
