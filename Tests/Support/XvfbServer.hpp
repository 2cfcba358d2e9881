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
    /// Whether the server resets (dropping atoms, properties and the like) when its last
    /// client leaves, as X servers do unless told otherwise; tests' servers normally do not.
    enum class Reset { never, whenLastClientLeaves };

    /// The running server, or nullptr with the reason (not installed, failed to start).
    static std::unique_ptr<XvfbServer> start(std::string& unavailableReason, Reset reset = Reset::never);

    const std::string& display() const { return display_; }

private:
    XvfbServer(std::unique_ptr<ChildProcess> process, std::string display)
        : process_(std::move(process)), display_(std::move(display)) {}

    std::unique_ptr<ChildProcess> process_;
    std::string display_;
};

}  // namespace testsupport
