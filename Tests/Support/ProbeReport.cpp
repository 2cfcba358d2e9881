/*
 * Turns a probe's output lines into lists of numbers by key.
 */
#include "Tests/Support/ProbeReport.hpp"

#include <sstream>

namespace testsupport {

ProbeReport ProbeReport::read(ChildProcess& probe, std::chrono::milliseconds lineTimeout) {
    ProbeReport report;
    while (auto line = probe.nextLine(lineTimeout)) {
        if (*line == "DONE") break;
        std::istringstream fields(*line);
        std::string key;
        fields >> key;
        if (key == "TIMEOUT") {
            report.timeout = *line;
            break;
        }
        // "SIZE 640 480" appends 640 and 480 to SIZE; a key without numbers adds no entry, and
        // parsing stops at the first non-number.
        int value;
        while (fields >> value) report.values[key].push_back(value);
    }
    return report;
}

}  // namespace testsupport
