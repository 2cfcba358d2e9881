#pragma once
// A dictation controller on fakes: a hotkey tap the test presses, a clock for its timer, a
// microphone the test plays buffers into, an output device with a volume, a text field in
// the frontmost application, an overlay that counts, and a scripted engine. The settings
// and the database are real, in a scratch folder; the main queue runs when the test says.

#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Audio/FakeAudioEngine.hpp"
#include "Platform/Audio/FakeAudioHardware.hpp"
#include "Platform/Desktop/FakeAccessibility.hpp"
#include "Platform/Desktop/FakeClipboard.hpp"
#include "Platform/Desktop/FakeEventTap.hpp"
#include "Platform/Desktop/FakeFrontmostApplication.hpp"
#include "Platform/Desktop/FakeSyntheticKeyboard.hpp"
#include "Platform/Desktop/FakeTerminalKeystroke.hpp"
#include "Quillora/App/AppState.hpp"
#include "Quillora/App/DictationController.hpp"
#include "Quillora/App/DictationOverlay.hpp"
#include "Quillora/App/SettingsManager.hpp"
#include "Quillora/Core/MainQueue/ManualMainQueue.hpp"
#include "Tests/Quillora/Core/STT/FakeSTTEngine.hpp"
#include "Tests/Quillora/Storage/RawSqlite.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace quillora::fakes {

/// Counts what the controller does with the overlay.
class FakeOverlay : public DictationOverlay {
public:
    void show() override {
        ++showCalls;
        shown = true;
    }
    void hide() override {
        ++hideCalls;
        shown = false;
    }

    int showCalls = 0;
    int hideCalls = 0;
    bool shown = false;
};

/// One usage row as stored.
struct UsageRow {
    std::string words;
    double seconds = 0;
    std::string model;
    std::string language;
    std::string appBundleId;
};

class ControllerHarness {
public:
    static constexpr uint32_t outputDevice = 7;
    static constexpr float userVolume = 0.8f;
    static constexpr uint16_t fnKey = 63;

    /// The main queue's clock (the controller's "now") starts at `start`.
    explicit ControllerHarness(std::optional<std::chrono::system_clock::time_point> start = std::nullopt)
        : settings(std::make_unique<SettingsManager>()),
          queue(start.value_or(std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 50)))) {
        microphone->setDefaultFormat(avf::AudioFormat::make(avf::CommonFormat::pcmFormatFloat32, 16000, 1, false));
        hardware->setInputs({{1, "Test Microphone", "test-mic", 1}});
        hardware->setDefaultInput(1);
        hardware->setDefaultOutput(outputDevice);
        hardware->setOutput(outputDevice, {{{0, userVolume}}, {}});
        frontmost->identifier = "org.example.Editor";
        injectorFrontmost->identifier = "org.example.Editor";
        accessibility->focus(field);
    }

    ~ControllerHarness() {
        // Nothing may stay held at a gate: the controller waits for its engine call.
        releaseGates();
        controller.reset();
    }

    /// Builds the controller into `controller` (call once, after adjusting settings and fakes).
    DictationController& make() {
        controller = build(state);
        return *controller;
    }

    /// Builds a controller for `appState` over the fakes and hands it over (once).
    std::unique_ptr<DictationController> build(AppState& appState) {
        auto tapsOwned = std::make_unique<desktop::FakeEventTapProvider>();
        auto microphoneOwned = std::move(microphoneOwned_);
        auto hardwareOwned = std::move(hardwareOwned_);
        auto frontmostOwned = std::move(frontmostOwned_);
        taps = tapsOwned.get();
        taps->setMissingKeys(keysTheKeyboardLacks);

        TextInjector::Services injection;
        injection.accessibility = std::move(accessibilityOwned_);
        injection.frontmostApplication = std::move(injectorFrontmostOwned_);
        auto clipboardOwned = std::make_unique<desktop::FakeClipboard>();
        clipboard = clipboardOwned.get();
        injection.clipboard = std::move(clipboardOwned);
        injection.keyboard = std::make_unique<desktop::FakeSyntheticKeyboard>();
        auto terminalOwned = std::make_unique<desktop::FakeTerminalKeystroke>();
        terminalKeystroke = terminalOwned.get();
        injection.terminalKeystroke = std::move(terminalOwned);
        injection.trace = [this](const std::string& line) { traces.push_back(line); };

        return std::make_unique<DictationController>(
            appState, DictationController::Services{
                       *settings,
                       queue,
                       std::move(tapsOwned),
                       std::move(microphoneOwned),
                       std::move(hardwareOwned),
                       std::make_unique<TextInjector>(std::move(injection), queue),
                       std::move(frontmostOwned),
                       useParakeetEngine ? STTEngineManager::EngineFactory{} : FakeSTTEngine::factory(engine),
                       [this](AppState&) {
                           auto made = std::make_unique<FakeOverlay>();
                           overlay = made.get();
                           return made;
                       },
                       [this] { return queue.now() + wallClockSet; },
                       [this] { return audioNow; },
                   });
    }

    /// Lets every held load and transcription through, now and later.
    void releaseGates() {
        {
            auto guard = engine->lock();
            engine->transcriptionPermits = -1;
            engine->loadPermits = -1;
        }
        engine->notify();
    }

    /// Builds, starts and loads the engine.
    DictationController& makeStartedAndLoaded() {
        make();
        controller->start();
        controller->loadEngine();
        EXPECT_TRUE(queue.runUntil([this] { return state.isEngineLoaded(); }));
        return *controller;
    }

    // The default hotkey (Fn) as the tap sees it.
    void pressHotkey() { taps->flagsChanged(fnKey, desktop::EventFlags::function); }
    void releaseHotkey() { taps->flagsChanged(fnKey, 0); }
    /// Push-to-talk: a moment after the previous press (never a double tap), holds the key for
    /// the double-tap interval, so the dictation starts.
    void startDictating() {
        queue.advance(0.01);
        pressHotkey();
        queue.advance(HotkeyConfig::defaultDoubleTapInterval);
        queue.runPending();
    }
    /// Plays `seconds` of a constant level into the microphone.
    void speak(double seconds = 1.0, float value = 0.1f) {
        ASSERT_TRUE(microphone->deliver(microphone->makeBuffer(static_cast<uint32_t>(seconds * 16000), value)));
    }
    void stopDictating() {
        releaseHotkey();
        queue.runPending();
    }
    /// A whole push-to-talk dictation, waited for until the status leaves processing.
    void dictate(double seconds = 1.0) {
        startDictating();
        speak(seconds);
        stopDictating();
        settle();
    }
    /// Runs the main queue until no dictation is being processed and the engine is idle.
    void settle() {
        ASSERT_TRUE(queue.runUntil([this] {
            auto guard = engine->lock();
            return state.dictationStatus().kind != DictationStatus::Kind::processing &&
                   engine->transcriptionsFinished == engine->transcriptionsEntered;
        }));
        queue.runPending();
    }

    std::vector<UsageRow> usageRows() {
        testsupport::RawSqlite raw(AppDatabase::filePath());
        std::vector<UsageRow> rows;
        for (const auto& row : raw.query("SELECT wordsDictated, dictationSeconds, modelUsed, language, appBundleId "
                                         "FROM usage_stats ORDER BY id")) {
            // Read in the C locale: a Qt application in the process may have set another one.
            double seconds = -1;
            std::from_chars(row[1].data(), row[1].data() + row[1].size(), seconds);
            rows.push_back({row[0], seconds, row[2], row[3], row[4]});
        }
        return rows;
    }

    std::optional<float> outputVolume() { return hardware->volume(outputDevice, 0); }

    testsupport::ScratchFolder scratch;
    sonvale::ScopedEnvironment runtimeFolder{"XDG_RUNTIME_DIR", (scratch.path() / "run").string()};
    std::unique_ptr<SettingsManager> settings;
    ManualMainQueue queue;
    AppState state;
    std::shared_ptr<EngineScript> engine = std::make_shared<EngineScript>();
    /// Build with the real Parakeet TDT engine instead of the scripted one.
    bool useParakeetEngine = false;
    std::chrono::steady_clock::time_point audioNow = std::chrono::steady_clock::now();
    /// The system clock set forward or back (a time server's correction), on top of the queue's.
    std::chrono::system_clock::duration wallClockSet{0};
    std::vector<std::string> traces;
    std::shared_ptr<desktop::FakeAccessibleElement> field = desktop::FakeAccessibleElement::textField("");

private:
    std::unique_ptr<avf::FakeAudioEngine> microphoneOwned_ = std::make_unique<avf::FakeAudioEngine>();
    std::unique_ptr<avf::FakeAudioHardware> hardwareOwned_ = std::make_unique<avf::FakeAudioHardware>();
    std::unique_ptr<desktop::FakeFrontmostApplication> frontmostOwned_ =
        std::make_unique<desktop::FakeFrontmostApplication>();
    std::unique_ptr<desktop::FakeFrontmostApplication> injectorFrontmostOwned_ =
        std::make_unique<desktop::FakeFrontmostApplication>();
    std::unique_ptr<desktop::FakeAccessibility> accessibilityOwned_ = std::make_unique<desktop::FakeAccessibility>();

public:
    // Views of the fakes the controller owns (valid while it lives).
    avf::FakeAudioEngine* microphone = microphoneOwned_.get();
    avf::FakeAudioHardware* hardware = hardwareOwned_.get();
    desktop::FakeFrontmostApplication* frontmost = frontmostOwned_.get();
    desktop::FakeFrontmostApplication* injectorFrontmost = injectorFrontmostOwned_.get();
    desktop::FakeAccessibility* accessibility = accessibilityOwned_.get();
    desktop::FakeEventTapProvider* taps = nullptr;
    desktop::FakeTerminalKeystroke* terminalKeystroke = nullptr;  // set by make()
    desktop::FakeClipboard* clipboard = nullptr;                  // the injector's, set by make()
    /// Keys the keyboard behind `taps` cannot send (set before make()).
    std::vector<uint16_t> keysTheKeyboardLacks;
    FakeOverlay* overlay = nullptr;
    std::unique_ptr<DictationController> controller;
};

}  // namespace quillora::fakes
