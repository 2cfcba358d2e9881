/*
 * Runs a dbus-daemon on a configuration written for one test and returns an object that owns the
 * process and knows its address. The configuration must be on disk before the daemon starts, and
 * the address comes back from the daemon, since only it knows the socket it made in the folder.
 * Each way of failing ends in nullptr, so a caller checks the pointer before asking for the
 * address.
 */
#include "Tests/Support/SessionBus.hpp"

#include <fstream>

namespace testsupport {

std::unique_ptr<SessionBus> SessionBus::start(const std::filesystem::path& folder, std::string& unavailableReason) {
    if (!ChildProcess::isOnPath("dbus-daemon")) {
        unavailableReason = "dbus-daemon is not installed (package dbus-daemon); no session bus to test on";
        return nullptr;
    }
    std::filesystem::create_directories(folder);
    // No service directories: a name nobody owns is an error at once, never a program started.
    const std::filesystem::path configuration = folder / "session.conf";
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before the daemon reads it.
    std::ofstream(configuration) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                    " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                    "<busconfig>\n"
                                    "  <type>session</type>\n"
                                    "  <listen>unix:dir="
                                 << folder.string()
                                 << "</listen>\n"
                                    "  <auth>EXTERNAL</auth>\n"
                                    "  <policy context=\"default\">\n"
                                    "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                                    "    <allow eavesdrop=\"true\"/>\n"
                                    "    <allow own=\"*\"/>\n"
                                    "  </policy>\n"
                                    "</busconfig>\n";
    // The daemon writes its address on standard output once it accepts connections.
    std::string address;
    // With --nofork the daemon stays the child process started here instead of moving to the
    // background.
    auto process = ChildProcess::startDaemon({"dbus-daemon", "--config-file=" + configuration.string(), "--nofork",
                                              "--nopidfile", "--print-address=1"},
                                             address, unavailableReason);
    if (!process) return nullptr;
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<SessionBus>(new SessionBus(std::move(process), std::move(address)));
}

}  // namespace testsupport
