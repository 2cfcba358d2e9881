#pragma once
// What every fuzz target shares: the input cut into parts, a scratch folder of the process,
// and a check that stops the run loudly (the fuzzer records the input, a replay fails).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace fuzzsupport {

/// Separates the parts of one input ("model.json", then "model.mil", ...). A line of its own,
/// so seeds made from fixture files stay readable text.
inline constexpr std::string_view partSeparator = "\n@@@\n";

/// The input cut at every separator; exactly `count` parts (missing ones empty, the rest of the
/// input joined into the last one).
std::vector<std::string> splitParts(const std::uint8_t* data, std::size_t size, std::size_t count);

/// A folder of this process below $TMPDIR, made on first use and removed at exit. The engine's
/// user folders (XDG_DATA_HOME, HOME, TMPDIR) point inside it, so no target writes elsewhere.
const std::filesystem::path& scratch();

/// Replaces the file (creating its folder).
void writeFile(const std::filesystem::path& path, std::string_view contents);

/// Empties a folder of the scratch (creating it).
void resetFolder(const std::filesystem::path& folder);

/// Aborts with the message when the condition is false: a broken promise of the code under test.
void require(bool condition, const char* what);

/// Whether `path`, taken literally (no symbolic links followed), lies strictly inside `folder`.
bool isInside(const std::filesystem::path& path, const std::filesystem::path& folder);

/// What a download may leave below `root`: `folder`, the folders on the way down to it, and what
/// lies inside it, none of it a symbolic link. Aborts with `outside` for anything else.
void requireOnlyInside(const std::filesystem::path& root, const std::filesystem::path& folder, const char* outside);

}  // namespace fuzzsupport
