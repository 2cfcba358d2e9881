#pragma once
// What a probe program reports: a small program a desktop test runs on a private X server,
// which writes each observation as a line "KEY n n ...", then "DONE"; a step that never
// happens ends it early with "TIMEOUT <step>".

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Tests/Support/ChildProcess.hpp"

namespace testsupport {

struct ProbeReport {
    std::map<std::string, std::vector<int>> values;  // by key, the numbers of its lines in order
    std::optional<std::string> timeout;              // the "TIMEOUT" line, when the probe gave up

    /// Reads `probe`'s output up to "DONE", a "TIMEOUT" line, the end of the output, or
    /// `lineTimeout` without a new line.
    static ProbeReport read(ChildProcess& probe, std::chrono::milliseconds lineTimeout);

    /// The numbers reported under `key` (none when it never came).
    std::vector<int>& operator[](const std::string& key) { return values[key]; }
};

}  // namespace testsupport
