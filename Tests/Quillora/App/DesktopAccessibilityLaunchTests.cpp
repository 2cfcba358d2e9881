// The real application on a private desktop with a session bus and the accessibility bus
// behind it: once it has talked to the accessibility service, a GTK program joining the bus
// must not stop its event loop; it still ends on SIGTERM. Every wait is bounded, so a frozen
// application fails the test instead of hanging it. Skips, saying why, when tools are missing.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "Tests/Quillora/App/ApplicationBinary.hpp"
#include "Tests/Support/ChildProcess.hpp"
#include "Tests/Support/ScratchFolder.hpp"
#include "Tests/Support/XvfbServer.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ChildProcess;

using apptest::applicationPath;

TEST(DesktopAccessibilityLaunchTest, AGtkProgramJoiningTheAccessibilityBusLeavesTheApplicationRunning) {
    if (!fs::exists(applicationPath())) GTEST_SKIP() << "the application is not built at " << applicationPath();
    for (const char* program : {"dbus-daemon", "zenity", "xdotool"}) {
        if (!ChildProcess::isOnPath(program)) GTEST_SKIP() << program << " is not installed";
    }
    if (access("/usr/libexec/at-spi-bus-launcher", X_OK) != 0) {
        GTEST_SKIP() << "the accessibility bus is not installed (package at-spi2-core)";
    }
    std::string reason;
    auto server = testsupport::XvfbServer::start(reason);
    if (!server) GTEST_SKIP() << reason;

    // The session bus starts the accessibility bus on demand; its switch stays in memory.
    auto bus = ChildProcess::start({"dbus-daemon", "--session", "--nofork", "--print-address"},
                                   {{"DISPLAY", server->display()}, {"GSETTINGS_BACKEND", "memory"}});
    ASSERT_NE(bus, nullptr);
    auto address = bus->nextLine(10s);
    ASSERT_TRUE(address.has_value()) << "dbus-daemon gave no address";

    // A user's session with this desktop's buses, no sound server, and a model hub address
    // that refuses at once; the user's folders inside the scratch folder.
    testsupport::ScratchFolder scratch;
    ChildProcess::Environment session{
        {"DISPLAY", server->display()},
        {"DBUS_SESSION_BUS_ADDRESS", *address},
        {"QT_QPA_PLATFORM", "xcb"},
        {"GDK_BACKEND", "x11"},
        {"NO_AT_BRIDGE", std::nullopt},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"PULSE_SERVER", "unix:" + (scratch / "no-sound-server").string()},
        {"REGISTRY_URL", "http://127.0.0.1:9"},
    };
    const std::pair<const char*, const char*> folders[] = {
        {"HOME", "home"}, {"XDG_DATA_HOME", "data"}, {"XDG_CONFIG_HOME", "config"}, {"XDG_RUNTIME_DIR", "run"},
        {"TMPDIR", "tmp"}};
    for (const auto& [variable, folder] : folders) {
        fs::create_directories(scratch / folder);
        session.emplace_back(variable, (scratch / folder).string());
    }
    chmod((scratch / "run").c_str(), 0700);
    auto application = ChildProcess::start({applicationPath().string()}, session, scratch / "stderr.txt");
    ASSERT_NE(application, nullptr);
    // The start-up report comes from the accessibility service itself: the application is
    // connected to it from here on.
    ASSERT_TRUE(application->waitForLine("Accessibility is not available: accessibility is switched off", true, 60s))
        << application->standardError();

    auto gtkProgram = ChildProcess::start({"zenity", "--entry", "--title", "GTK entry"}, session);
    ASSERT_NE(gtkProgram, nullptr);
    const std::string waitForWindow = "DISPLAY=" + server->display() +
                                      " timeout 30 xdotool search --sync --name '^GTK entry$' >/dev/null 2>&1";
    ASSERT_EQ(std::system(waitForWindow.c_str()), 0) << "zenity showed no window";
    // A second program joining and leaving, while the first stays.
    auto secondProgram = ChildProcess::start({"zenity", "--info", "--title", "GTK info", "--text", "hello"}, session);
    ASSERT_NE(secondProgram, nullptr);
    const std::string waitForSecond = "DISPLAY=" + server->display() +
                                      " timeout 30 xdotool search --sync --name '^GTK info$' >/dev/null 2>&1";
    ASSERT_EQ(std::system(waitForSecond.c_str()), 0) << "the second zenity showed no window";
    secondProgram.reset();

    const auto status = application->terminate(SIGTERM, 20s);
    ASSERT_TRUE(status.has_value()) << "the application ignored SIGTERM: its event loop is stuck";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << application->standardError();
}

}  // namespace
}  // namespace quillora
