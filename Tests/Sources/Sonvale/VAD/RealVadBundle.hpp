#pragma once
// Where the bundle converted from the real network lives: scripts/setup fetches the network
// into the setup cache ("$SONVALE_SETUP_CACHE", default ~/.cache/sonvale-setup of the user
// running the tests, whatever HOME a test sets) and converts it there with
// tools/vad_convert.py.

#include <filesystem>
#include <optional>
#include <string>

namespace vadtest {

/// The base folder to give VadManager as its model directory, when the
/// converted bundle is in it.
std::optional<std::filesystem::path> realBaseFolder();
/// The bundle itself.
std::optional<std::filesystem::path> realBundle();
/// The message a test skips with when the bundle is absent.
std::string missingBundleMessage();

}  // namespace vadtest
