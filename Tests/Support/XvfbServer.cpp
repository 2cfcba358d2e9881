/*
 * Starts an Xvfb process and wraps it with the display name clients connect to, returning nullptr
 * when the program is absent or does not start.
 */
#include "Tests/Support/XvfbServer.hpp"

#include <vector>

namespace testsupport {

std::unique_ptr<XvfbServer> XvfbServer::start(std::string& unavailableReason, Reset reset) {
    if (!ChildProcess::isOnPath("Xvfb")) {
        unavailableReason = "Xvfb is not installed (package xvfb); the X11 backend is not exercised";
        return nullptr;
    }
    // Xvfb writes the display number on standard output once it accepts connections.
    std::vector<std::string> arguments = {"Xvfb", "-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp"};
    // Without this flag the server would reset each time its last client left.
    if (reset == Reset::never) arguments.push_back("-noreset");
    std::string number;
    auto process = ChildProcess::startDaemon(arguments, number, unavailableReason);
    if (!process) return nullptr;
    // A display number of 7 becomes the name ":7".
    return std::unique_ptr<XvfbServer>(new XvfbServer(std::move(process), ":" + number));
}

}  // namespace testsupport
