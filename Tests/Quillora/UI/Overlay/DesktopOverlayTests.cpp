// The overlay on a real X server (a private Xvfb): shown while another window has the
// keyboard focus, it must leave that focus alone, bypass the window manager and sit next to
// the pointer inside the screen. Skips when Xvfb is not installed.

#include <gtest/gtest.h>

#include <filesystem>

#include "Tests/Support/ChildProcess.hpp"
#include "Tests/Support/ProbeReport.hpp"
#include "Tests/Support/XvfbServer.hpp"

namespace quillora::ui {
namespace {

using namespace std::chrono_literals;

std::filesystem::path probeProgram() {
    return testsupport::ChildProcess::besideTestProgram("quillora_overlay_probe");
}

TEST(DesktopOverlayTests, OverlayKeepsTheFocusWhereItWasAndStaysOnTheScreen) {
    std::string reason;
    auto server = testsupport::XvfbServer::start(reason);
    if (!server) GTEST_SKIP() << reason;
    ASSERT_TRUE(std::filesystem::exists(probeProgram())) << probeProgram();
    auto probe = testsupport::ChildProcess::start(
        {probeProgram().string()},
        {{"DISPLAY", server->display()}, {"QT_QPA_PLATFORM", "xcb"}, {"WAYLAND_DISPLAY", std::nullopt}});
    ASSERT_NE(probe, nullptr);

    auto report = testsupport::ProbeReport::read(*probe, 30s);
    ASSERT_FALSE(report.timeout.has_value()) << *report.timeout;
    ASSERT_EQ(report["SCREEN"].size(), 2u) << "the probe did not finish";
    const int screenWidth = report["SCREEN"][0];
    const int screenHeight = report["SCREEN"][1];
    const auto& overlay = report["OVERLAY"];
    ASSERT_EQ(overlay.size(), 4u);
    EXPECT_EQ(overlay[2], 280);
    EXPECT_GE(overlay[3], 90);
    // The pointer sits 10 pixels inside the bottom-right corner: the panel is moved back on screen.
    EXPECT_EQ(overlay[0], screenWidth - overlay[2]);
    EXPECT_EQ(overlay[1], screenHeight - overlay[3]);
    EXPECT_EQ(report["OVERRIDE_REDIRECT"], std::vector<int>{1});
    EXPECT_EQ(report["SHAPED"], (std::vector<int>{1, 1})) << "no compositor: the window has the card's shape";
    EXPECT_EQ(report["FOCUS_KEPT"], std::vector<int>{1});
    EXPECT_EQ(report["HIDDEN"], std::vector<int>{1});
}

}  // namespace
}  // namespace quillora::ui
