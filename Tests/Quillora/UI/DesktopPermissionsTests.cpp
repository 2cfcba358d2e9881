/*
 * Checks how DesktopPermissions answers for the microphone and accessibility, and how it opens the
 * desktop's accessibility settings. Audio and accessibility come from fakes, and starting a
 * program or finding it installed goes to two callbacks that use the fixture's own lists. Tests
 * change these fields after make and expect the next call to see the change. Microphone requests
 * answer later through the event loop, so a test has to run one to get the answer.
 */
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>

#include "Platform/Audio/FakeAudioHardware.hpp"
#include "Platform/Desktop/FakeAccessibility.hpp"
#include "Quillora/UI/AccessibilitySettings.hpp"
#include "Quillora/UI/DesktopPermissions.hpp"
#include "Sonvale/Shared/Environment.hpp"
#include "Tests/Quillora/UI/QtTestApplication.hpp"

namespace quillora::ui {
namespace {

class DesktopPermissionsTests : public ::testing::Test {
protected:
    // The callbacks capture the fixture and read its fields at the time of the call, so the
    // returned object must not outlive it.
    DesktopPermissions make() {
        return DesktopPermissions(
            hardware_, accessibility_,
            [this](const std::string& program, const std::vector<std::string>& arguments) {
                // Recorded before the result goes back to the caller, so a start that fails is
                // counted as well.
                launched_.push_back({program, arguments});
                return launchSucceeds_;
            },
            [this](const std::string& program) {
                return std::find(installed_.begin(), installed_.end(), program) != installed_.end();
            });
    }

    // Waits (without sleeping) for a request's answer to arrive on this thread.
    std::optional<bool> request(DesktopPermissions& permissions) {
        // Stays empty if the ten seconds run out, and an empty optional equals neither true nor
        // false, so a lost answer fails both kinds of check.
        std::optional<bool> answer;
        QEventLoop loop;
        permissions.requestMicrophoneAccess([&](bool granted) {
            answer = granted;
            loop.quit();
        });
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        // quit has an effect only while exec is running, so an answer given inside the request
        // call itself would hold this up until the timer fires.
        loop.exec();
        return answer;
    }

    avf::FakeAudioHardware hardware_;
    desktop::FakeAccessibility accessibility_;
    std::vector<SettingsCommand> launched_;
    std::vector<std::string> installed_;
    bool launchSucceeds_ = true;
};

TEST_F(DesktopPermissionsTests, TheMicrophoneNeedsAReachableServerWithARecordingSource) {
    auto permissions = make();
    struct Case {
        const char* name;
        bool unreachable;
        std::vector<avf::AudioInputDevice> inputs;
        bool expected;
    };
    // The last field is the channel count: the source with 0 is passed over, and the list needs at
    // least one with channels, such as Mic with 1.
    const std::vector<Case> cases = {
        {"no server", true, {}, false},
        {"server without sources", false, {}, false},
        {"only a source without channels", false, {{3, "Dead", "dead.source", 0}}, false},
        {"a microphone", false, {{3, "Dead", "dead.source", 0}, {4, "Mic", "mic.source", 1}}, true},
    };
    for (const auto& item : cases) {
        hardware_.setUnreachable(item.unreachable);
        hardware_.setInputs(item.inputs);
        EXPECT_EQ(permissions.microphoneAuthorized(), item.expected) << item.name;
    }
}

TEST_F(DesktopPermissionsTests, ARequestAsksTheServerAgainAndAnswersOnTheMainThread) {
    auto permissions = make();
    hardware_.setUnreachable(true);
    EXPECT_EQ(request(permissions), false);
    // The same object is asked again after the change, so a remembered refusal would fail the
    // test.
    hardware_.setUnreachable(false);
    hardware_.setInputs({{4, "Mic", "mic.source", 1}});
    EXPECT_EQ(request(permissions), true);
}

TEST_F(DesktopPermissionsTests, AnAnswerPendingWhenThePermissionsGoIsDropped) {
    bool answered = false;
    {
        // The inner scope destroys the permissions while the request is open; processEvents
        // afterwards gives a queued answer its chance to arrive.
        auto permissions = make();
        permissions.requestMicrophoneAccess([&](bool) { answered = true; });
    }
    testsupport::processEvents();
    EXPECT_FALSE(answered);
}

TEST_F(DesktopPermissionsTests, AccessibilityIsGrantedExactlyWhenTheServiceReportsNothingMissing) {
    // The same answer start-up reports from: a bus that answers with accessibility switched
    // off is not granted, whatever the process's own grant says.
    struct Case {
        std::optional<std::string> unavailable;
        bool processTrusted;
        bool granted;
    };
    const Case cases[] = {
        {std::nullopt, true, true},
        {std::nullopt, false, true},
        {"accessibility is switched off", true, false},
        {"the accessibility bus cannot be reached", true, false},
        {"the accessibility status cannot be read: no reply", false, false},
    };
    auto permissions = make();
    for (const auto& c : cases) {
        accessibility_.unavailable = c.unavailable;
        accessibility_.trusted = c.processTrusted;
        EXPECT_EQ(permissions.accessibilityTrusted(), c.granted) << c.unavailable.value_or("available");
    }
}

TEST_F(DesktopPermissionsTests, OpenSettingsStartsTheFirstInstalledProgramOfTheDesktop) {
    sonvale::ScopedEnvironment desktopName("XDG_CURRENT_DESKTOP", "KDE");
    // KDE offers systemsettings first and systemsettings5 second; with just the latter installed,
    // the first is skipped and a single start is recorded.
    installed_ = {"systemsettings5"};
    auto permissions = make();
    EXPECT_EQ(permissions.openAccessibilitySettings(), std::nullopt);
    ASSERT_EQ(launched_.size(), 1u);
    EXPECT_EQ(launched_[0], (SettingsCommand{"systemsettings5", {"kcm_access"}}));
}

TEST_F(DesktopPermissionsTests, OpenSettingsExplainsWhatToTurnOnWhenNothingCanBeStarted) {
    const std::string instructions(AccessibilitySettings::instructions);
    {
        sonvale::ScopedEnvironment desktopName("XDG_CURRENT_DESKTOP", "LXQt");
        // Installed, but not a program for LXQt, so it must not be started. The entry stays for
        // the next block, which has no desktop name.
        installed_ = {"gnome-control-center"};
        auto permissions = make();
        EXPECT_EQ(permissions.openAccessibilitySettings(), instructions) << "unknown desktop";
        EXPECT_TRUE(launched_.empty());
    }
    {
        sonvale::ScopedEnvironment desktopName("XDG_CURRENT_DESKTOP", std::nullopt);
        auto permissions = make();
        EXPECT_EQ(permissions.openAccessibilitySettings(), instructions) << "no desktop name";
    }
    {
        sonvale::ScopedEnvironment desktopName("XDG_CURRENT_DESKTOP", "GNOME");
        installed_.clear();
        auto permissions = make();
        EXPECT_EQ(permissions.openAccessibilitySettings(), instructions) << "settings program not installed";
        EXPECT_TRUE(launched_.empty());
    }
    {
        sonvale::ScopedEnvironment desktopName("XDG_CURRENT_DESKTOP", "GNOME");
        installed_ = {"gnome-control-center"};
        launchSucceeds_ = false;
        auto permissions = make();
        EXPECT_EQ(permissions.openAccessibilitySettings(), instructions) << "program failed to start";
        // The earlier blocks started nothing, so this one attempt is the whole list; GNOME offers
        // no second program to try.
        EXPECT_EQ(launched_.size(), 1u);
    }
}

}  // namespace
}  // namespace quillora::ui
