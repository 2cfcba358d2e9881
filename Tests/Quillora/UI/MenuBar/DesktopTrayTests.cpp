// The tray icon on a real X server (a private Xvfb) beside a minimal tray host that the probe
// program provides: the icon docks, changes when dictation starts, and a click on it opens
// the menu window under it, which a click elsewhere closes; its tooltip reads as written with
// either tray protocol. Skips when Xvfb (or, for the second protocol, dbus-daemon) is not
// installed.

#include <gtest/gtest.h>

#include <filesystem>

#include "Tests/Support/ChildProcess.hpp"
#include "Tests/Support/ProbeReport.hpp"
#include "Tests/Support/ScratchFolder.hpp"
#include "Tests/Support/SessionBus.hpp"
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

// The tooltip carries the error's message, outside text that may look like markup. The X11
// tray leaves the tooltip to the toolkit, which reads such text as markup; a StatusNotifierItem
// host shows the item's title as written and reads its description as markup. Either way a
// person reads the message exactly as written.
TEST(DesktopTrayTests, ToolTipShowsTheErrorAsWrittenWithEitherTrayProtocol) {
    struct Case {
        const char* protocol;
        const char* run;
        bool sessionBus;  // the host is on a session bus, not in the X11 tray selection
    };
    const Case cases[] = {
        {"X11 tray (XEmbed)", "tooltip-xembed", false},
        {"StatusNotifierItem", "tooltip-sni", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.protocol);
        std::string reason;
        auto server = testsupport::XvfbServer::start(reason);
        if (!server) GTEST_SKIP() << reason;
        testsupport::ScratchFolder scratch;
        std::unique_ptr<testsupport::SessionBus> bus;
        if (c.sessionBus) {
            bus = testsupport::SessionBus::start(scratch / "bus", reason);
            if (!bus) GTEST_SKIP() << reason;
        }
        auto probe = testsupport::ChildProcess::start(
            {probeProgram().string(), c.run},
            {{"DISPLAY", server->display()},
             {"QT_QPA_PLATFORM", "xcb"},
             {"QT_QPA_PLATFORMTHEME", std::nullopt},  // the toolkit's own theme picks the protocol
             {"XDG_CURRENT_DESKTOP", std::nullopt},
             {"WAYLAND_DISPLAY", std::nullopt},
             {"DBUS_SESSION_BUS_ADDRESS", bus ? std::optional(bus->address()) : std::nullopt},
             {"HOME", scratch.path().string()},
             {"XDG_DATA_HOME", (scratch / "data").string()}},
            scratch / "probe.log");
        ASSERT_NE(probe, nullptr);

        auto report = testsupport::ProbeReport::read(*probe, 30s);
        ASSERT_FALSE(report.timeout.has_value()) << *report.timeout << "\n" << probe->standardError();
        EXPECT_EQ(report["TRAY_AVAILABLE"], std::vector<int>{1});
        EXPECT_EQ(report["PRESENTATION"], std::vector<int>{0}) << "a tray icon, not a window";
        EXPECT_EQ(report["TOOLTIP_AS_WRITTEN"], std::vector<int>{1}) << probe->standardError();
    }
}

}  // namespace
}  // namespace quillora::ui
