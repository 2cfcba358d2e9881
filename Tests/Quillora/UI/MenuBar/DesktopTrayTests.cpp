// The tray icon on a real X server (a private Xvfb) beside a minimal tray that the probe
// program provides: the icon docks, changes when dictation starts, and a click on it opens
// the menu window under it, which a click elsewhere closes. Skips when Xvfb is not installed.

#include <gtest/gtest.h>

#include <filesystem>

#include "Tests/Support/ChildProcess.hpp"
#include "Tests/Support/ProbeReport.hpp"
#include "Tests/Support/ScratchFolder.hpp"
#include "Tests/Support/XvfbServer.hpp"

namespace quillora::ui {
namespace {

using namespace std::chrono_literals;

std::filesystem::path probeProgram() {
    return testsupport::ChildProcess::besideTestProgram("quillora_tray_probe");
}

TEST(DesktopTrayTests, IconFollowsTheStatusAndOpensTheMenuUnderIt) {
    std::string reason;
    auto server = testsupport::XvfbServer::start(reason);
    if (!server) GTEST_SKIP() << reason;
    ASSERT_TRUE(std::filesystem::exists(probeProgram())) << probeProgram();
    testsupport::ScratchFolder scratch;
    auto probe = testsupport::ChildProcess::start(
        {probeProgram().string()},
        {{"DISPLAY", server->display()},
         {"QT_QPA_PLATFORM", "xcb"},
         {"WAYLAND_DISPLAY", std::nullopt},
         {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},  // no desktop bus: the X11 tray protocol serves
         {"HOME", scratch.path().string()},
         {"XDG_DATA_HOME", (scratch / "data").string()}});
    ASSERT_NE(probe, nullptr);

    auto report = testsupport::ProbeReport::read(*probe, 30s);
    ASSERT_FALSE(report.timeout.has_value()) << *report.timeout;
    EXPECT_EQ(report["TRAY_AVAILABLE"], std::vector<int>{1});
    EXPECT_EQ(report["PRESENTATION"], std::vector<int>{0}) << "a tray icon, not a window";
    const auto& icon = report["ICON"];
    ASSERT_EQ(icon.size(), 4u) << "the icon never docked";
    EXPECT_EQ(report["ICON_CHANGED"], std::vector<int>{1});
    EXPECT_EQ(report["SYMBOL_LISTENING"], std::vector<int>{1});
    EXPECT_EQ(report["PANEL_OPEN"], std::vector<int>{1});
    const auto& panel = report["PANEL"];
    ASSERT_EQ(panel.size(), 4u);
    EXPECT_EQ(panel[2], 280);
    EXPECT_EQ(panel[1], icon[1] + icon[3]) << "the window opens right under the icon";
    EXPECT_LE(panel[0] + panel[2], 640) << "and stays on the 640-wide screen";
    EXPECT_EQ(report["PANEL_CLOSED"], std::vector<int>{1}) << "a click outside closes it";
}

}  // namespace
}  // namespace quillora::ui
