#pragma once
// A private X server (Xvfb) for a test: it picks a free display number itself, so tests run
// in parallel; it is ended when the object goes. When Xvfb is not installed, start() says
// so and the test skips.

#include <memory>
#include <string>

#include "Tests/Support/ChildProcess.hpp"

namespace testsupport {

class XvfbServer {
public:
    /// The running server, or nullptr with the reason (not installed, failed to start).
    static std::unique_ptr<XvfbServer> start(std::string& unavailableReason);

    const std::string& display() const { return display_; }

private:
    XvfbServer(std::unique_ptr<ChildProcess> process, std::string display)
        : process_(std::move(process)), display_(std::move(display)) {}

    std::unique_ptr<ChildProcess> process_;
    std::string display_;
};

}  // namespace testsupport
