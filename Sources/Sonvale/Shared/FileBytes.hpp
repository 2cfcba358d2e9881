#pragma once
// Whole files read as bytes.

#include <filesystem>
#include <string>

namespace sonvale {

/// The whole file; a failure to open or read it is thrown as std::system_error naming the path.
std::string readFileBytes(const std::filesystem::path& path);

}  // namespace sonvale
