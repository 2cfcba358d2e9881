#pragma once
// Files read as bytes.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <limits>
#include <optional>
#include <string>

namespace files {

/// The file's first `limit` bytes, or all of it when it is shorter: a reader that knows how much
/// a valid file can hold asks for no more, so a file picked by mistake (a recording, a device
/// such as /dev/zero) is never read whole. Memory grows with what is read, not with `limit`.
/// A failure to open or read it is thrown as std::filesystem::filesystem_error naming the path.
std::string readFileBytes(const std::filesystem::path& path,
                          std::uintmax_t limit = std::numeric_limits<std::uintmax_t>::max());

/// The whole file when it holds at most `largest` bytes, nullopt when it holds more (no more
/// than one byte past `largest` is read to tell). Open and read failures as readFileBytes.
std::optional<std::string> readFileBytesUpTo(const std::filesystem::path& path, std::uintmax_t largest);

/// The rest of an open stream when it holds at most `largest` bytes, nullopt when it holds more,
/// read as readFileBytesUpTo does. For a reader that opens the file itself to report its own
/// errors: a read error is left in the stream's state for it to judge.
std::optional<std::string> readStreamBytesUpTo(std::istream& stream, std::uintmax_t largest);

}  // namespace files
