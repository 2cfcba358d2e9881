#pragma once
// A private D-Bus session bus (dbus-daemon) for a test, listening in a folder the test gives;
// it starts no service on request, so only what the test runs answers there. It is ended when
// the object goes. When dbus-daemon is not installed, start() says so and the test skips.

#include <filesystem>
#include <memory>
#include <string>

#include "Tests/Support/ChildProcess.hpp"

namespace testsupport {

class SessionBus {
public:
    /// The running bus, or nullptr with the reason (not installed, failed to start).
    static std::unique_ptr<SessionBus> start(const std::filesystem::path& folder, std::string& unavailableReason);

    /// The value for DBUS_SESSION_BUS_ADDRESS.
    const std::string& address() const { return address_; }

private:
    SessionBus(std::unique_ptr<ChildProcess> process, std::string address)
        : process_(std::move(process)), address_(std::move(address)) {}

    std::unique_ptr<ChildProcess> process_;
    std::string address_;
};

}  // namespace testsupport
