#pragma once
// Where the launch tests find the built application: below the build folder the test
// program's main names in QUILLORA_TEST_BINARY_DIR (the working folder when unset).

#include <cstdlib>
#include <filesystem>

namespace apptest {

inline std::filesystem::path binaryDir() {
    const char* value = std::getenv("QUILLORA_TEST_BINARY_DIR");
    return std::filesystem::path(value ? value : ".");
}

inline std::filesystem::path applicationPath() { return binaryDir() / "Quillora" / "App" / "quillora"; }

}  // namespace apptest
