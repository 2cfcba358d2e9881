#pragma once
// Files read as bytes.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

namespace sonvale {

/// The file's first `limit` bytes, or all of it when it is shorter: a reader that knows how much
/// a valid file can hold asks for no more, so a file picked by mistake (a recording, a device
/// such as /dev/zero) is never read whole. Memory grows with what is read, not with `limit`.
/// A failure to open or read it is thrown as std::filesystem::filesystem_error naming the path.
std::string readFileBytes(const std::filesystem::path& path,
                          std::uintmax_t limit = std::numeric_limits<std::uintmax_t>::max());

}  // namespace sonvale
