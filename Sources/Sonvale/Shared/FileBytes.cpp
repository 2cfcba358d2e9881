#include "Sonvale/Shared/FileBytes.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

namespace sonvale {

std::string readFileBytes(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream) throw std::system_error(errno ? errno : EIO, std::generic_category(), "cannot open " + path.string());
    std::string bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    if (stream.bad()) throw std::system_error(EIO, std::generic_category(), "cannot read " + path.string());
    return bytes;
}

}  // namespace sonvale
