#include "Quillora/Core/Hotkey/HotkeyManager.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Platform/Desktop/FakeEventTap.hpp"
#include "Platform/Log/OsLog.hpp"
#include "Quillora/Core/MainQueue/ManualMainQueue.hpp"

namespace quillora {
namespace {

using desktop::EventDisposition;
using desktop::EventFlags::command;
using desktop::EventFlags::function;
using desktop::EventFlags::leftOption;
using desktop::EventFlags::leftShift;
using desktop::EventFlags::option;
using desktop::EventFlags::rightCommand;
using desktop::EventFlags::rightOption;
using desktop::EventFlags::shift;

constexpr uint16_t f18 = 79;
constexpr uint16_t rightOptionKey = 61;
constexpr uint16_t leftOptionKey = 58;
constexpr uint16_t leftShiftKey = 56;
constexpr uint16_t fnKey = 63;

HotkeyConfig hotkey(uint16_t keyCode, uint64_t modifiers = 0) {
    HotkeyConfig config;
    config.keyCode = keyCode;
    config.modifiers = modifiers;
    return config;
}

// Drives one manager through a fake tap and a hand-moved clock, and records what it
// received with the time of each signal.
class HotkeyHarness {
public:
    /// A harness whose first tap cannot be made, for `failure` (the default Fn key on a
    /// keyboard that does not send it, say).
    struct FirstTapFails {
        std::string message;
        desktop::EventTapError::Reason reason;
    };

    explicit HotkeyHarness(HotkeyConfig config, DictationMode mode = DictationMode::pushToTalk,
                           std::optional<FirstTapFails> failure = std::nullopt)
        : manager(config, mode, taps, clock) {
        manager.onDictationStart = [this] { received.push_back("start@" + elapsed()); };
        manager.onDictationStop = [this] { received.push_back("stop@" + elapsed()); };
        manager.onProblemChange = [this] { problems.push_back(manager.problem().value_or("none")); };
        if (failure) taps.failCreation(failure->message, failure->reason);
        manager.startMonitoring();
        taps.failCreation(std::nullopt);
    }

    // Presses and releases the hotkey the way its kind of key sends it.
    EventDisposition press() {
        const HotkeyConfig& config = manager.config();
        if (config.keyCode == HotkeyConfig::fnKeyCode) return taps.flagsChanged(fnKey, function);
        if (desktop::isModifierKey(config.keyCode)) {
            return taps.flagsChanged(config.keyCode, desktop::modifierFlagOfKey(config.keyCode) |
                                                         desktop::deviceFlagOfKey(config.keyCode));
        }
        return taps.keyDown(config.keyCode, config.modifiers);
    }
    EventDisposition release() {
        const HotkeyConfig& config = manager.config();
        if (config.keyCode == HotkeyConfig::fnKeyCode) return taps.flagsChanged(fnKey, 0);
        if (desktop::isModifierKey(config.keyCode)) return taps.flagsChanged(config.keyCode, 0);
        return taps.keyUp(config.keyCode, config.modifiers);
    }
    void wait(double seconds) { clock.advance(seconds); }

    std::string elapsed() const {
        char text[32];
        snprintf(text, sizeof text, "%.2f", clock.uptime() - start);
        return text;
    }

    desktop::FakeEventTapProvider taps;
    ManualMainQueue clock;
    double start = clock.uptime();
    std::vector<std::string> received;  // before the manager: its release may still signal a stop
    std::vector<std::string> problems;  // problem() at each onProblemChange ("none" when cleared)
    HotkeyManager manager;
};

using Signals = std::vector<std::string>;

}  // namespace

void PrintTo(const HotkeyConfig& config, std::ostream* out) {
    *out << config.serialized();
}

namespace {

// The timing rules hold whatever kind of key the hotkey is.
class HotkeyTimingTest : public testing::TestWithParam<HotkeyConfig> {};

INSTANTIATE_TEST_SUITE_P(KindsOfKey, HotkeyTimingTest,
                         testing::Values(HotkeyConfig::defaultConfig(), hotkey(f18), hotkey(f18, command),
                                         hotkey(rightOptionKey)),
                         [](const auto& info) {
                             switch (info.index) {
                                 case 0: return std::string("FnKey");
                                 case 1: return std::string("F18");
                                 case 2: return std::string("CommandF18");
                                 default: return std::string("RightOption");
                             }
                         });

TEST_P(HotkeyTimingTest, PushToTalkStartsAfterTheIntervalAndStopsAtRelease) {
    HotkeyHarness h(GetParam());
    EXPECT_EQ(h.press(), EventDisposition::consume);
    h.wait(0.29);
    EXPECT_TRUE(h.received.empty());
    h.wait(0.21);  // held 0.5 s: the start came at 0.3 s
    EXPECT_EQ(h.release(), EventDisposition::consume);
    EXPECT_EQ(h.received, (Signals{"start@0.30", "stop@0.50"}));
    EXPECT_FALSE(h.manager.isDictating());
}

TEST_P(HotkeyTimingTest, PushToTalkShortPressStartsNothing) {
    HotkeyHarness h(GetParam());
    h.press();
    h.wait(0.2);
    h.release();
    h.wait(2.0);
    EXPECT_TRUE(h.received.empty());
    EXPECT_EQ(h.clock.pendingCount(), 0u);
}

TEST_P(HotkeyTimingTest, PushToTalkQuickSecondPressStartsNothingEvenWhenHeld) {
    HotkeyHarness h(GetParam());
    h.press();
    h.wait(0.1);
    h.release();
    h.wait(0.1);
    h.press();  // 0.2 s after the first press
    h.wait(2.0);
    h.release();
    EXPECT_TRUE(h.received.empty());
}

TEST_P(HotkeyTimingTest, ToggleStartsOnTheSecondPressAndItsReleaseStops) {
    HotkeyHarness h(GetParam(), DictationMode::toggleMode);
    h.press();
    h.wait(0.1);
    h.release();
    h.wait(0.1);
    h.press();  // 0.2 s after the first press
    EXPECT_EQ(h.received, (Signals{"start@0.20"}));
    h.wait(3.0);
    h.release();
    EXPECT_EQ(h.received, (Signals{"start@0.20", "stop@3.20"}));
}

TEST_P(HotkeyTimingTest, ToggleSinglePressesFarApartStartNothing) {
    HotkeyHarness h(GetParam(), DictationMode::toggleMode);
    for (int i = 0; i < 3; ++i) {
        h.press();
        h.wait(0.1);
        h.release();
        h.wait(0.5);
    }
    EXPECT_TRUE(h.received.empty());
}

// A key held while the tap is away has its release unseen: the next tap must not take the
// next press for a repeat of that old one, or the press would be swallowed.
TEST_P(HotkeyTimingTest, APressAfterTheTapCameBackStartsADictation) {
    struct Case {
        const char* name;
        void (*away)(HotkeyManager&);
        void (*back)(HotkeyManager&);
    };
    const Case cases[] = {
        {"stopped and started", [](HotkeyManager& m) { m.stopMonitoring(); }, [](HotkeyManager& m) { m.startMonitoring(); }},
        {"paused and resumed", [](HotkeyManager& m) { m.pause(); }, [](HotkeyManager& m) { m.resume(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HotkeyHarness h(GetParam());
        h.press();
        h.wait(0.1);
        c.away(h.manager);  // the release happens while nothing listens
        h.wait(1.0);
        c.back(h.manager);
        EXPECT_EQ(h.press(), EventDisposition::consume);
        h.wait(0.5);
        h.release();
        EXPECT_EQ(h.received, (Signals{"start@1.40", "stop@1.60"}));
    }
}

TEST(HotkeyManagerTest, TapAsksForTheHotkeysEventsOnly) {
    struct Case {
        HotkeyConfig config;
        uint64_t mask;
    };
    const Case cases[] = {
        {HotkeyConfig::defaultConfig(), 0x1400},  // key downs of other keys too: typing
        {hotkey(f18, command | shift), 0x1C00},
        {hotkey(rightOptionKey), 0x1C00},
    };
    for (const Case& c : cases) {
        HotkeyHarness h(c.config);
        ASSERT_EQ(h.taps.requests().size(), 1u);
        EXPECT_EQ(h.taps.requests()[0].eventMask, c.mask);
        EXPECT_EQ(h.taps.requests()[0].keyCode, c.config.keyCode);
        EXPECT_EQ(h.taps.requests()[0].modifiers, c.config.modifiers);
        h.manager.startMonitoring();  // a tap exists: no second one
        EXPECT_EQ(h.taps.requests().size(), 1u);
        EXPECT_TRUE(h.manager.hasEventTap());
    }
}

TEST(HotkeyManagerTest, AutoRepeatIsConsumedAndStartsNothingMore) {
    HotkeyHarness h(hotkey(f18));
    h.press();
    h.wait(0.4);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(h.taps.keyDown(f18), EventDisposition::consume);
        h.wait(0.05);
    }
    h.release();
    EXPECT_EQ(h.received, (Signals{"start@0.30", "stop@0.65"}));
}

TEST(HotkeyManagerTest, RequiredModifiersDecideWhichPressesAreTheHotkeys) {
    HotkeyHarness h(hotkey(f18, command));
    // F18 alone, or with other modifiers, belongs to the focused program.
    EXPECT_EQ(h.taps.keyDown(f18, 0), EventDisposition::pass);
    EXPECT_EQ(h.taps.keyUp(f18, 0), EventDisposition::pass);
    EXPECT_EQ(h.taps.keyDown(f18, command | shift), EventDisposition::pass);
    EXPECT_EQ(h.taps.keyUp(f18, command | shift), EventDisposition::pass);
    // Other keys with the same modifiers too; Caps Lock and Fn do not count.
    EXPECT_EQ(h.taps.keyDown(80, command), EventDisposition::pass);
    EXPECT_EQ(h.taps.keyDown(f18, command | desktop::EventFlags::capsLock | rightCommand),
              EventDisposition::consume);
    EXPECT_TRUE(h.manager.isKeyDown());
}

TEST(HotkeyManagerTest, ReleasingTheModifierFirstStillEndsTheDictation) {
    HotkeyHarness h(hotkey(f18, command));
    h.taps.keyDown(f18, command);
    h.wait(0.5);
    // The Command key goes up before F18: that change is not the hotkey's.
    EXPECT_EQ(h.taps.flagsChanged(55, 0), EventDisposition::pass);
    EXPECT_EQ(h.taps.keyUp(f18, 0), EventDisposition::consume);
    EXPECT_EQ(h.received, (Signals{"start@0.30", "stop@0.50"}));
    EXPECT_FALSE(h.manager.isKeyDown());
    // The next press works as usual.
    h.taps.keyDown(f18, command);
    h.wait(0.4);
    h.taps.keyUp(f18, command);
    EXPECT_EQ(h.received.size(), 4u);
}

TEST(HotkeyManagerTest, ReleasingARequiredModifierBeforeAModifierHotkeyStillEnds) {
    // A modifier key's own flag is part of the flags it is pressed with.
    HotkeyHarness h(hotkey(rightOptionKey, command | option));
    EXPECT_EQ(h.taps.flagsChanged(rightOptionKey, command | rightCommand | option | rightOption),
              EventDisposition::consume);
    h.wait(0.5);
    h.taps.flagsChanged(54, option | rightOption);
    EXPECT_EQ(h.taps.flagsChanged(rightOptionKey, 0), EventDisposition::consume);
    EXPECT_EQ(h.received, (Signals{"start@0.30", "stop@0.50"}));
}

TEST(HotkeyManagerTest, FnHotkeyLeavesOtherModifiersToTheOtherPrograms) {
    HotkeyHarness h(HotkeyConfig::defaultConfig());
    struct Step {
        uint16_t keyCode;
        uint64_t flags;
        EventDisposition expected;
        bool keyDownAfter;
    };
    const Step steps[] = {
        {leftShiftKey, shift | leftShift, EventDisposition::pass, false},  // Shift alone
        {leftShiftKey, 0, EventDisposition::pass, false},
        {fnKey, function, EventDisposition::consume, true},                 // Fn down
        {leftShiftKey, function | shift | leftShift, EventDisposition::pass, true},  // Shift with Fn held
        {leftShiftKey, function, EventDisposition::pass, true},
        {55, function | command, EventDisposition::pass, true},
        {55, function, EventDisposition::pass, true},
        {fnKey, function, EventDisposition::consume, true},                 // Fn again, unchanged
        {fnKey, 0, EventDisposition::consume, false},                       // Fn up
    };
    for (const Step& step : steps) {
        EXPECT_EQ(h.taps.flagsChanged(step.keyCode, step.flags), step.expected)
            << "key " << step.keyCode << " flags " << std::hex << step.flags;
        EXPECT_EQ(h.manager.isKeyDown(), step.keyDownAfter) << "key " << step.keyCode;
    }
}

TEST(HotkeyManagerTest, ModifierKeyHotkeyFollowsItsOwnSide) {
    HotkeyHarness h(hotkey(rightOptionKey));
    // The left Option key is not the hotkey.
    EXPECT_EQ(h.taps.flagsChanged(leftOptionKey, option | leftOption), EventDisposition::pass);
    EXPECT_FALSE(h.manager.isKeyDown());
    // Right Option pressed while the left is held, then released while the left stays down.
    EXPECT_EQ(h.taps.flagsChanged(rightOptionKey, option | leftOption | rightOption), EventDisposition::consume);
    h.wait(0.5);
    EXPECT_EQ(h.taps.flagsChanged(rightOptionKey, option | leftOption), EventDisposition::consume);
    EXPECT_EQ(h.received, (Signals{"start@0.30", "stop@0.50"}));
    // Caps Lock never acts as a hotkey key, and flags changes of ordinary keys pass.
    HotkeyHarness caps(hotkey(57));
    EXPECT_EQ(caps.taps.flagsChanged(57, desktop::EventFlags::capsLock), EventDisposition::pass);
    HotkeyHarness plain(hotkey(f18));
    EXPECT_EQ(plain.taps.flagsChanged(f18, 0), EventDisposition::pass);
}

TEST(HotkeyManagerTest, ModifierHotkeyHeldWhileTypingStartsNothing) {
    constexpr uint16_t qKey = 12;
    struct Case {
        const char* name;
        HotkeyConfig config;
        bool typing;  // the other key makes the hold typing
    };
    const Case cases[] = {
        {"Right Alt as AltGr with Q", hotkey(rightOptionKey), true},
        {"Fn with Q", HotkeyConfig::defaultConfig(), true},
        {"F18 with Q", hotkey(f18), false},  // an ordinary key's hold holds the keyboard
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HotkeyHarness h(c.config);
        // A key typed while the hotkey is up changes nothing and reaches the focused program.
        EXPECT_EQ(h.taps.keyDown(qKey), EventDisposition::pass);
        h.wait(1.0);
        h.press();
        h.wait(0.1);
        EXPECT_EQ(h.taps.keyDown(qKey, desktop::modifierFlagOfKey(c.config.keyCode)), EventDisposition::pass);
        h.wait(0.4);
        h.release();
        EXPECT_EQ(h.received, (c.typing ? Signals{} : Signals{"start@1.30", "stop@1.50"}));
        // The typed press counts as no tap: a hold right after it is a first press and starts.
        h.wait(0.1);
        h.press();
        h.wait(0.5);
        EXPECT_EQ(h.received.back(), "start@1.90") << "the next hold starts";
        h.release();
    }

    // In toggle mode the typed press is no first tap either.
    HotkeyHarness toggle(hotkey(rightOptionKey), DictationMode::toggleMode);
    toggle.press();
    toggle.taps.keyDown(qKey, option | rightOption);
    toggle.release();
    toggle.wait(0.1);
    toggle.press();
    toggle.release();
    EXPECT_TRUE(toggle.received.empty());
    toggle.wait(0.1);
    toggle.press();  // a real double tap
    EXPECT_EQ(toggle.received, (Signals{"start@0.20"}));
}

TEST(HotkeyManagerTest, StopMonitoringEndsARunningDictationAndDropsTheTap) {
    HotkeyHarness h(hotkey(f18));
    h.press();
    h.wait(0.5);
    h.manager.stopMonitoring();
    EXPECT_EQ(h.received, (Signals{"start@0.30", "stop@0.50"}));
    EXPECT_FALSE(h.manager.hasEventTap());
    EXPECT_FALSE(h.taps.hasLiveTap());
    EXPECT_EQ(h.release(), EventDisposition::pass);  // nothing listens any more
    EXPECT_EQ(h.received.size(), 2u);
}

TEST(HotkeyManagerTest, StopMonitoringCancelsThePendingStart) {
    HotkeyHarness h(hotkey(f18));
    h.press();
    h.manager.stopMonitoring();
    h.wait(1.0);
    EXPECT_TRUE(h.received.empty());
    EXPECT_EQ(h.clock.pendingCount(), 0u);
}

TEST(HotkeyManagerTest, NewKeyWorksAtOnceWhetherOrNotThePreviousOneCouldBeInstalled) {
    const std::optional<HotkeyHarness::FirstTapFails> previous[] = {
        std::nullopt,  // the previous key worked
        HotkeyHarness::FirstTapFails{"the Fn key sends no key event on this keyboard",
                                     desktop::EventTapError::Reason::keyMissing},
    };
    for (const auto& failure : previous) {
        SCOPED_TRACE(failure ? "previous key not installed" : "previous key installed");
        HotkeyHarness h(HotkeyConfig::defaultConfig(), DictationMode::pushToTalk, failure);
        EXPECT_EQ(h.manager.hasEventTap(), !failure.has_value());
        h.manager.reconfigure(hotkey(f18), DictationMode::pushToTalk);
        EXPECT_TRUE(h.manager.hasEventTap());
        EXPECT_FALSE(h.manager.monitoringError().has_value());
        ASSERT_EQ(h.taps.requests().size(), 2u);
        EXPECT_EQ(h.taps.requests()[1].keyCode, f18);
        EXPECT_EQ(h.taps.flagsChanged(fnKey, function), EventDisposition::pass);  // the old key is free
        EXPECT_EQ(h.taps.keyDown(f18), EventDisposition::consume);
        h.wait(0.5);
        h.taps.keyUp(f18);
        EXPECT_EQ(h.received, (Signals{"start@0.30", "stop@0.50"}));
    }
}

TEST(HotkeyManagerTest, ModeAndIntervalApplyFromTheNextPressOnTheSameTap) {
    HotkeyHarness h(hotkey(f18));
    h.manager.reconfigure(hotkey(f18), DictationMode::toggleMode);
    EXPECT_EQ(h.taps.requests().size(), 1u) << "the same key keeps its tap";
    h.press();
    h.release();
    h.wait(0.1);
    h.press();
    EXPECT_EQ(h.received, (Signals{"start@0.10"}));
    h.release();

    HotkeyConfig slow = hotkey(f18);
    slow.doubleTapInterval = 0.5;
    h.manager.reconfigure(slow, DictationMode::pushToTalk);
    EXPECT_EQ(h.taps.requests().size(), 1u);
    h.wait(1.0);
    h.press();
    h.wait(0.45);
    EXPECT_EQ(h.received.size(), 2u) << "held shorter than the new interval";
    h.wait(0.1);
    EXPECT_EQ(h.received.back(), "start@1.60");
}

// A push-to-talk press leaves its start pending; the user switches to toggle mode (with a
// shorter interval) while the key is down. The pending start belongs to push-to-talk: a held
// single press, or a press that is no double tap, starts nothing in toggle mode.
TEST(HotkeyManagerTest, StartPendingFromPushToTalkDiesWithTheModeChange) {
    struct Case {
        const char* name;
        bool releaseAndPressAgain;  // released at 0.10 and pressed again at 0.20, else held
    };
    for (const Case& c : {Case{"held through the change", false}, Case{"pressed again after the change", true}}) {
        SCOPED_TRACE(c.name);
        HotkeyHarness h(hotkey(f18));
        h.press();
        h.wait(0.05);
        HotkeyConfig quick = hotkey(f18);
        quick.doubleTapInterval = 0.1;
        h.manager.reconfigure(quick, DictationMode::toggleMode);
        if (c.releaseAndPressAgain) {
            h.wait(0.05);
            h.release();
            h.wait(0.1);
            h.press();  // 0.20 after the first press: no double tap within 0.1 s
        }
        h.wait(0.5);
        EXPECT_EQ(h.received, Signals{});
        h.release();
        EXPECT_EQ(h.received, Signals{});
    }
}

TEST(HotkeyManagerTest, PauseDropsTheTapAndResumeInstallsTheLatestKey) {
    struct Case {
        const char* name;
        std::optional<HotkeyHarness::FirstTapFails> failure;
    };
    const Case cases[] = {
        {"previous key installed", std::nullopt},
        {"previous key not installed",
         HotkeyHarness::FirstTapFails{"no key is mapped to XF86Fn", desktop::EventTapError::Reason::keyMissing}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HotkeyHarness h(HotkeyConfig::defaultConfig(), DictationMode::pushToTalk, c.failure);
        // The settings' recorder takes the keys, stores F18 and gives them back.
        h.manager.pause();
        EXPECT_FALSE(h.taps.hasLiveTap());
        h.manager.reconfigure(hotkey(f18), DictationMode::pushToTalk);
        EXPECT_FALSE(h.taps.hasLiveTap()) << "nothing is installed while paused";
        const size_t before = h.taps.requests().size();
        h.manager.resume();
        EXPECT_TRUE(h.taps.hasLiveTap());
        ASSERT_EQ(h.taps.requests().size(), before + 1);
        EXPECT_EQ(h.taps.requests().back().keyCode, f18);
        h.manager.resume();  // no pause to end
        EXPECT_EQ(h.taps.requests().size(), before + 1);
    }
    // A pause ends a running dictation, as the tap's loss would.
    HotkeyHarness running(hotkey(f18));
    running.press();
    running.wait(0.5);
    running.manager.pause();
    EXPECT_EQ(running.received, (Signals{"start@0.30", "stop@0.50"}));
    // Stopped for good, a resume installs nothing.
    running.manager.resume();
    running.manager.stopMonitoring();
    running.manager.pause();
    running.manager.resume();
    EXPECT_FALSE(running.taps.hasLiveTap());
}

TEST(HotkeyManagerTest, ProblemNamesTheKeyAndWhatToDo) {
    using Reason = desktop::EventTapError::Reason;
    struct Case {
        HotkeyConfig config;
        const char* message;
        Reason reason;
        const char* problem;
    };
    const Case cases[] = {
        {HotkeyConfig::defaultConfig(), "no key is mapped to XF86Fn", Reason::keyMissing,
         "The hotkey Fn cannot work: this keyboard's Fn key sends nothing other programs can see. "
         "Choose another hotkey in Settings > Hotkeys."},
        {hotkey(80), "the key F19 is not on this keyboard's map", Reason::keyMissing,
         "The hotkey F19 cannot work: this keyboard has no such key. Choose another hotkey in Settings > Hotkeys."},
        {hotkey(101, command), "the key F9 is already taken by another program", Reason::keyTaken,
         "The hotkey Super+F9 cannot work: another program already uses it as a shortcut. Choose another hotkey "
         "in Settings > Hotkeys. Or free Super+F9 in that program and choose it again."},
        {hotkey(rightOptionKey), "cannot open X display \":5\"", Reason::noDisplay,
         "The hotkey Right Alt cannot work: cannot open X display \":5\"."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.problem);
        HotkeyHarness h(c.config, DictationMode::pushToTalk, HotkeyHarness::FirstTapFails{c.message, c.reason});
        EXPECT_EQ(h.manager.problem(), c.problem);
        EXPECT_EQ(h.problems, (Signals{c.problem}));
        // While the recorder holds the keys no problem is shown; a key that works clears it.
        h.manager.pause();
        EXPECT_EQ(h.manager.problem(), std::nullopt);
        h.manager.reconfigure(hotkey(f18), DictationMode::pushToTalk);
        h.manager.resume();
        EXPECT_EQ(h.manager.problem(), std::nullopt);
        EXPECT_EQ(h.problems, (Signals{c.problem, "none"}));
    }
}

TEST(HotkeyManagerTest, TapThatCannotBeMadeLeavesTheHotkeyInertWithTheReason) {
    auto sink = std::make_shared<oslog::CapturingSink>();
    oslog::setSink(sink);
    desktop::FakeEventTapProvider taps;
    taps.failCreation("no X display (DISPLAY is not set)");
    ManualMainQueue clock;
    HotkeyManager manager(HotkeyConfig::defaultConfig(), DictationMode::pushToTalk, taps, clock);
    bool started = false;
    manager.onDictationStart = [&] { started = true; };
    manager.startMonitoring();
    oslog::setSink(nullptr);
    EXPECT_FALSE(manager.hasEventTap());
    EXPECT_EQ(manager.monitoringError(), "no X display (DISPLAY is not set)");
    EXPECT_EQ(taps.flagsChanged(fnKey, function), EventDisposition::pass);
    clock.advance(1.0);
    EXPECT_FALSE(started);
    auto records = sink->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].type, oslog::LogType::error);
    EXPECT_EQ(records[0].message, "Global hotkey unavailable: no X display (DISPLAY is not set)");
    // A later attempt that succeeds clears the reason.
    taps.failCreation(std::nullopt);
    manager.startMonitoring();
    EXPECT_TRUE(manager.hasEventTap());
    EXPECT_FALSE(manager.monitoringError().has_value());
}

TEST(HotkeyManagerTest, TapSwitchedOffBySystemIsSwitchedOnAgain) {
    HotkeyHarness h(hotkey(f18));
    EXPECT_EQ(h.taps.disableByTimeout(), EventDisposition::pass);
    EXPECT_TRUE(h.taps.isTapEnabled());
    EXPECT_EQ(h.taps.keyDown(f18), EventDisposition::consume);
}

TEST(HotkeyManagerTest, ReleasingTheManagerStopsARunningDictation) {
    desktop::FakeEventTapProvider taps;
    ManualMainQueue clock;
    int stops = 0;
    {
        HotkeyManager manager(hotkey(f18), DictationMode::pushToTalk, taps, clock);
        manager.onDictationStop = [&] { ++stops; };
        manager.startMonitoring();
        taps.keyDown(f18);
        clock.advance(0.5);
        EXPECT_TRUE(manager.isDictating());
    }
    EXPECT_EQ(stops, 1);
    EXPECT_FALSE(taps.hasLiveTap());
}

}  // namespace
}  // namespace quillora
