#include "Quillora/App/DictationController.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QTimer>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Log/OsLog.hpp"
#include "Quillora/App/NotificationCenter.hpp"
#include "Quillora/Core/Audio/VolumeDuckRecord.hpp"
#include "Quillora/Storage/AppDatabase.hpp"
#include "Quillora/Storage/DictionaryStore.hpp"
#include "Tests/Quillora/App/ControllerHarness.hpp"
#include "Tests/Support/Qt/QtApplication.hpp"

namespace quillora {
namespace {

using fakes::ControllerHarness;
using fakes::EngineAnswer;
using Kind = DictationStatus::Kind;

bool isError(const AppState& state, const std::string& text) {
    return state.dictationStatus() == DictationStatus::error(text) && state.errorMessage() == text;
}

TEST(DictationControllerTests, StartCreatesTheTemporaryFolderTheTapAndTheOverlayWithoutShowingIt) {
    ControllerHarness h;
    auto& controller = h.make();
    EXPECT_EQ(h.overlay, nullptr);
    controller.start();
    ASSERT_TRUE(controller.temporaryFolder().has_value());
    EXPECT_EQ(*controller.temporaryFolder(), h.scratch.path() / "run" / "quillora");
    struct stat info {};
    ASSERT_EQ(stat(controller.temporaryFolder()->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(controller.hotkeyManager().hasEventTap());
    EXPECT_EQ(h.taps->requests().size(), 1u);
    ASSERT_NE(h.overlay, nullptr);
    EXPECT_EQ(h.overlay->showCalls, 0);
    EXPECT_EQ(h.state.dictationStatus(), DictationStatus::idle());
    EXPECT_FALSE(h.state.isEngineLoaded());
}

// The hotkey watched from the start is one the keyboard can send: Fn where it has the key,
// else Right Ctrl; a hotkey the user stored is watched as it is, a stored Fn included.
TEST(DictationControllerTests, DefaultHotkeyIsOneTheKeyboardCanSend) {
    struct Case {
        const char* name;
        bool keyboardHasFn;
        std::optional<std::uint16_t> storedKeyCode;
        std::uint16_t watchedKeyCode;
    };
    const Case cases[] = {
        {"keyboard with Fn", true, std::nullopt, HotkeyConfig::fnKeyCode},
        {"keyboard without Fn", false, std::nullopt, HotkeyConfig::rightControlKeyCode},
        {"stored Fn on a keyboard without it", false, HotkeyConfig::fnKeyCode, HotkeyConfig::fnKeyCode},
        {"stored F18", false, std::uint16_t{79}, std::uint16_t{79}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerHarness h;
        if (!c.keyboardHasFn) h.keysTheKeyboardLacks = {HotkeyConfig::fnKeyCode};
        if (c.storedKeyCode) {
            HotkeyConfig stored = HotkeyConfig::defaultConfig();
            stored.keyCode = *c.storedKeyCode;
            h.settings->setHotkeyConfig(stored);
        }
        auto& controller = h.make();
        controller.start();
        EXPECT_EQ(controller.hotkeyManager().config().keyCode, c.watchedKeyCode);
        ASSERT_EQ(h.taps->requests().size(), 1u);
        EXPECT_EQ(h.taps->requests()[0].keyCode, c.watchedKeyCode);
        EXPECT_EQ(h.settings->hotkeyConfig().keyCode, c.watchedKeyCode);
        EXPECT_EQ(h.settings->defaultHotkeyConfig().keyCode,
                  c.keyboardHasFn ? HotkeyConfig::fnKeyCode : HotkeyConfig::rightControlKeyCode);
    }
}

// A download that receives nothing says so once a minute has passed without data (counted
// from the first check that sees none); the note goes with the next data, and stays in the
// failure that ends such a download, which the menu keeps as every load failure.
TEST(DictationControllerTests, DownloadThatReceivesNothingSaysSoAndKeepsItInItsFailure) {
    ControllerHarness h;
    h.engine->loadProgress = {{0.0, true}, {0.1, true}};
    h.engine->loadFailure = "Model download failed: Timeout was reached";
    h.engine->loadPermits = 0;
    auto& controller = h.make();
    controller.start();
    controller.loadEngine();
    // The load reaches its gate without posting to the main queue, so wait on the engine's own
    // signal; the progress it posted on the way then runs.
    ASSERT_TRUE(h.engine->waitFor([](const auto& script) { return script.loadsWaiting == 1; }));
    h.queue.runPending();
    const auto progressText = [&] { return h.state.engineLoadProgress().value_or(AppState::EngineLoadProgress{}).text(); };
    ASSERT_EQ(progressText(), "Downloading models: 10 %");

    auto sink = std::make_shared<oslog::CapturingSink>();
    oslog::setSink(sink);
    double waited = 0;
    while (progressText() == "Downloading models: 10 %" && waited < 120) {
        h.queue.advance(DictationController::downloadStallCheckSeconds);
        waited += DictationController::downloadStallCheckSeconds;
    }
    EXPECT_EQ(progressText(), "Downloading models: 10 % (no data received for 60 s)");
    EXPECT_GE(waited, DictationController::downloadStallSeconds);
    EXPECT_LE(waited, DictationController::downloadStallSeconds + DictationController::downloadStallCheckSeconds);
    h.queue.advance(DictationController::downloadStallCheckSeconds);
    EXPECT_EQ(progressText(), "Downloading models: 10 % (no data received for 65 s)");
    oslog::setSink(nullptr);
    // The log says it once, when the silence first shows, not at every later count.
    std::vector<std::string> stalls;
    for (const auto& record : sink->records()) {
        if (record.message.find("no data received") != std::string::npos) stalls.push_back(record.message);
    }
    EXPECT_EQ(stalls, std::vector<std::string>{"Model download: no data received for 60 s"});

    h.releaseGates();
    ASSERT_TRUE(h.queue.runUntil([&] { return h.state.dictationStatus().isError(); }));
    const std::string failure =
        "Failed to load STT engine: Model download failed: Timeout was reached (no data received for 65 s)";
    EXPECT_TRUE(isError(h.state, failure)) << h.state.errorMessage().value_or("");
    EXPECT_EQ(h.state.engineLoadError(), failure);
    EXPECT_FALSE(h.state.engineLoadProgress().has_value());
}

// Loading (not downloading) that takes a while is no stalled download.
TEST(DictationControllerTests, SlowLoadingIsNotTakenForAStalledDownload) {
    ControllerHarness h;
    h.engine->loadProgress = {{0.5, false}};
    h.engine->loadPermits = 0;
    auto& controller = h.make();
    controller.start();
    controller.loadEngine();
    // The load reaches its gate without posting to the main queue, so wait on the engine's own
    // signal; the progress it posted on the way then runs.
    ASSERT_TRUE(h.engine->waitFor([](const auto& script) { return script.loadsWaiting == 1; }));
    h.queue.advance(5 * DictationController::downloadStallSeconds);
    ASSERT_TRUE(h.state.engineLoadProgress().has_value());
    EXPECT_EQ(h.state.engineLoadProgress()->text(), "Loading models: 50 %");
}

TEST(DictationControllerTests, StartBeforeTheEngineHasLoadedShowsNotLoadedAndTouchesNothing) {
    ControllerHarness h;
    h.engine->loadPermits = 0;  // the engine is still loading
    auto& controller = h.make();
    controller.start();
    controller.loadEngine();
    h.startDictating();
    EXPECT_EQ(h.state.dictationStatus(), DictationStatus::error("STT engine is not loaded"));
    EXPECT_EQ(h.state.errorMessage(), "Cannot start dictation: STT engine is not loaded.");
    EXPECT_EQ(h.overlay->showCalls, 0);
    EXPECT_FALSE(controller.isRecording());
    EXPECT_TRUE(h.hardware->volumeChanges().empty());

    h.engine->allowLoads(1);
    ASSERT_TRUE(h.queue.runUntil([&] { return h.state.isEngineLoaded(); }));
    // The error of the refused start stays until a dictation starts.
    EXPECT_EQ(h.state.dictationStatus(), DictationStatus::error("STT engine is not loaded"));
}

TEST(DictationControllerTests, FailedEngineLoadIsShownAndEveryLaterStartIsRefused) {
    ControllerHarness h;
    h.engine->loadFailure = "Model download failed: offline";
    auto& controller = h.make();
    controller.start();
    controller.loadEngine();
    const std::string text = "Failed to load STT engine: Model download failed: offline";
    ASSERT_TRUE(h.queue.runUntil([&] { return h.state.dictationStatus().isError(); }));
    EXPECT_TRUE(isError(h.state, text));
    EXPECT_FALSE(h.state.isEngineLoaded());

    // It does not fall back to idle by itself.
    h.queue.advance(10);
    EXPECT_TRUE(isError(h.state, text));

    EXPECT_EQ(h.state.engineLoadError(), text);
    for (int attempt = 0; attempt < 2; ++attempt) {
        h.startDictating();
        h.stopDictating();
        EXPECT_EQ(h.state.dictationStatus(), DictationStatus::error("STT engine is not loaded"));
        // The refusal does not erase why the engine is not there.
        EXPECT_EQ(h.state.engineLoadError(), text);
    }
    EXPECT_FALSE(h.state.engineLoadProgress().has_value());
    EXPECT_EQ(h.overlay->showCalls, 0);
    EXPECT_TRUE(h.hardware->volumeChanges().empty());
    EXPECT_EQ(h.engine->transcriptionsEntered, 0);
}

// While the engine loads the state says how far it is, as the download reports it; a load
// that succeeds after a failed one clears the failure.
TEST(DictationControllerTests, LoadProgressIsFollowedAndASuccessfulLoadClearsTheFailure) {
    ControllerHarness h;
    h.engine->loadFailure = "Model download failed: offline";
    h.engine->loadProgress = {{0.0, true}, {0.004, true}, {0.25, true}, {0.5, false}, {0.75, false}};
    h.engine->loadPermits = 0;
    auto& controller = h.make();
    controller.start();
    std::vector<AppState::EngineLoadProgress> seen;
    QObject::connect(&h.state, &AppState::engineLoadProgressChanged, [&] {
        if (auto progress = h.state.engineLoadProgress()) seen.push_back(*progress);
    });
    controller.loadEngine();
    ASSERT_TRUE(h.queue.runUntil([&] { return seen.size() >= 5; }));
    // Reports within the same whole percent are one.
    EXPECT_EQ(seen, (std::vector<AppState::EngineLoadProgress>{{0, false}, {0, true}, {0.25, true}, {0.5, false},
                                                                {0.75, false}}));
    EXPECT_EQ(seen.back().text(), "Loading models: 75 %");
    EXPECT_FALSE(h.state.isEngineLoaded());

    h.engine->allowLoads(1);
    ASSERT_TRUE(h.queue.runUntil([&] { return h.state.engineLoadError().has_value(); }));
    EXPECT_FALSE(h.state.engineLoadProgress().has_value());

    {
        auto guard = h.engine->lock();
        h.engine->loadFailure.reset();
    }
    h.engine->allowLoads(1);
    controller.loadEngine();
    ASSERT_TRUE(h.queue.runUntil([&] { return h.state.isEngineLoaded(); }));
    EXPECT_FALSE(h.state.engineLoadError().has_value());
    EXPECT_FALSE(h.state.engineLoadProgress().has_value());
}

// Reports are taken in whole percents, but a change between downloading and loading within
// one percent still shows: the last file arrives at 50 %, where the first model begins to load.
TEST(DictationControllerTests, ChangeFromDownloadingToLoadingShowsWithinOnePercent) {
    ControllerHarness h;
    h.engine->loadProgress = {{0.3, true}, {0.5, true}, {0.5, false}, {0.503, false}, {0.625, false}};
    h.engine->loadPermits = 0;
    auto& controller = h.make();
    controller.start();
    std::vector<std::string> seen;
    QObject::connect(&h.state, &AppState::engineLoadProgressChanged, [&] {
        if (auto progress = h.state.engineLoadProgress()) seen.push_back(progress->text());
    });
    controller.loadEngine();
    // The load reports everything before its gate; what it posted on the way then runs.
    ASSERT_TRUE(h.engine->waitFor([](const auto& script) { return script.loadsWaiting == 1; }));
    h.queue.runPending();
    EXPECT_EQ(seen, (std::vector<std::string>{"Loading models: 0 %", "Downloading models: 30 %",
                                              "Downloading models: 50 %", "Loading models: 50 %",
                                              "Loading models: 62 %"}));
}

TEST(DictationControllerTests, WholeDictationInsertsProcessedTextAndStoresOneUsageRow) {
    ControllerHarness h;
    h.engine->answers.push_back({"um send it to John actually Mary with gpt period"});
    DictionaryStore(h.settings->database()).add("gpt", "GPT", "general", "en");
    auto& controller = h.makeStartedAndLoaded();

    std::vector<Kind> statuses;
    QObject::connect(&h.state, &AppState::dictationStatusChanged,
                     [&] { statuses.push_back(h.state.dictationStatus().kind); });
    h.state.setErrorMessage("an old error");

    h.startDictating();
    EXPECT_TRUE(controller.isRecording());
    EXPECT_EQ(h.state.dictationStatus(), DictationStatus::listening());
    EXPECT_FALSE(h.state.errorMessage().has_value());
    EXPECT_EQ(h.overlay->showCalls, 1);
    // Ducked before the capture started.
    EXPECT_FLOAT_EQ(*h.outputVolume(), 0.05f);

    h.speak(1.0, 0.25f);
    h.queue.runPending();
    EXPECT_NEAR(h.state.audioLevel(), 20 * std::log10(0.25f), 0.01);

    h.stopDictating();
    EXPECT_FLOAT_EQ(*h.outputVolume(), ControllerHarness::userVolume);
    h.settle();

    EXPECT_EQ(statuses, (std::vector<Kind>{Kind::listening, Kind::processing, Kind::idle}));
    EXPECT_EQ(h.field->writes, (std::vector<std::string>{"selectedText:Send it to Mary with GPT."}));
    EXPECT_EQ(h.state.lastTranscription(), "Send it to Mary with GPT.");
    EXPECT_EQ(h.state.wordsToday(), 6);
    EXPECT_FALSE(h.state.errorMessage().has_value());
    EXPECT_FALSE(h.overlay->shown);

    ASSERT_EQ(h.engine->audio.size(), 1u);
    EXPECT_EQ(h.engine->audio[0].size(), 16000u);
    auto rows = h.usageRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].words, "6");
    EXPECT_EQ(rows[0].model, "Parakeet TDT");
    EXPECT_EQ(rows[0].language, "en");
    EXPECT_EQ(rows[0].appBundleId, "org.example.Editor");
    EXPECT_GE(rows[0].seconds, 0.0);
}

// The level meter shows only what the running recording has heard: at its start that is
// silence, whether the state still holds the 0 dB it was created with or the loud last
// buffer of the dictation before.
TEST(DictationControllerTests, LevelAtTheStartOfARecordingIsSilenceUntilAudioArrives) {
    ControllerHarness h;
    auto& controller = h.makeStartedAndLoaded();
    constexpr float silence = -std::numeric_limits<float>::infinity();
    for (const char* which : {"first dictation", "dictation after a loud one"}) {
        h.startDictating();
        ASSERT_TRUE(controller.isRecording()) << which;
        EXPECT_EQ(h.state.audioLevel(), silence) << which;
        h.speak(0.5, 0.5f);
        h.queue.runPending();
        EXPECT_NEAR(h.state.audioLevel(), 20 * std::log10(0.5f), 0.01) << which;
        h.stopDictating();
        h.settle();
        h.queue.advance(1.0);
    }
}

TEST(DictationControllerTests, UsageRowTimesTheDictationFromStartToInsertion) {
    ControllerHarness h;
    h.makeStartedAndLoaded();
    h.startDictating();
    h.speak();
    h.queue.advance(2.5);  // the user speaks for 2.5 s
    h.stopDictating();
    h.settle();
    auto rows = h.usageRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NEAR(rows[0].seconds, 2.5, 1e-6);
}

// A time server's correction (or the user) may set the system clock while the user speaks:
// the row keeps how long the dictation really took, neither a negative time taken from the
// totals nor an hour added to them.
TEST(DictationControllerTests, UsageRowOfADictationDuringWhichTheClockWasSetKeepsItsRealLength) {
    struct Case {
        const char* name;
        std::chrono::system_clock::duration set;
    };
    for (const Case& c : {Case{"set back", -std::chrono::hours(1)}, Case{"set forward", std::chrono::hours(1)}}) {
        SCOPED_TRACE(c.name);
        ControllerHarness h;
        h.makeStartedAndLoaded();
        h.startDictating();
        h.speak();
        h.queue.advance(2.5);
        h.wallClockSet = c.set;
        h.stopDictating();
        h.settle();
        auto rows = h.usageRows();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_NEAR(rows[0].seconds, 2.5, 1e-6);
    }
}

TEST(DictationControllerTests, ProcessingSwitchesFromTheSettingsApplyToEachDictation) {
    struct Case {
        bool filler, selfCorrection, punctuation;
        const char* inserted;
    };
    const Case cases[] = {
        {true, true, true, "Send it to Mary."},
        {false, true, true, "Um send it to Mary."},
        {true, false, true, "Send it to John actually Mary."},
        {true, true, false, "send it to Mary period"},
    };
    ControllerHarness h;
    h.makeStartedAndLoaded();
    for (const auto& c : cases) {
        h.settings->setFillerRemovalEnabled(c.filler);
        h.settings->setSelfCorrectionEnabled(c.selfCorrection);
        h.settings->setAutoPunctuationEnabled(c.punctuation);
        h.engine->answers.push_back({"um send it to John actually Mary period"});
        h.field->text = "";
        h.field->select(0, 0);
        h.dictate();
        EXPECT_EQ(h.state.lastTranscription(), c.inserted);
        EXPECT_EQ(h.field->text, c.inserted);
    }
}

TEST(DictationControllerTests, LanguageOfTheStateLabelsTheResultTheContextAndTheRow) {
    struct Case {
        const char* current;
        std::optional<std::string> requested;
        const char* stored;
    };
    const Case cases[] = {{"auto", std::nullopt, "en"}, {"fr", std::string("fr"), "fr"}};
    for (const auto& c : cases) {
        ControllerHarness h;
        h.state.setCurrentLanguage(c.current);
        h.makeStartedAndLoaded();
        h.dictate();
        ASSERT_EQ(h.engine->languages.size(), 1u);
        EXPECT_EQ(h.engine->languages[0], c.requested);
        auto rows = h.usageRows();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].language, c.stored);
    }
}

TEST(DictationControllerTests, NothingRecordedEndsIdleWithoutInsertionOrRow) {
    ControllerHarness h;
    h.makeStartedAndLoaded();
    h.startDictating();
    h.stopDictating();  // no buffer arrived
    h.settle();
    EXPECT_EQ(h.state.dictationStatus(), DictationStatus::idle());
    EXPECT_EQ(h.overlay->showCalls, 1);
    EXPECT_FALSE(h.overlay->shown);
    EXPECT_EQ(h.engine->transcriptionsEntered, 0);
    EXPECT_TRUE(h.field->writes.empty());
    EXPECT_TRUE(h.usageRows().empty());
    EXPECT_EQ(h.state.wordsToday(), 0);
}

TEST(DictationControllerTests, ReleaseWithoutStartAndSecondReleaseChangeNothing) {
    ControllerHarness h;
    h.makeStartedAndLoaded();
    h.pressHotkey();
    h.stopDictating();  // released within the interval: no start, and the stop is ignored
    EXPECT_EQ(h.state.dictationStatus(), DictationStatus::idle());
    EXPECT_TRUE(h.hardware->volumeChanges().empty());
    h.queue.advance(1.0);

    h.dictate();
    ASSERT_EQ(h.usageRows().size(), 1u);
    h.releaseHotkey();
    h.queue.runPending();
    h.settle();
    EXPECT_EQ(h.state.dictationStatus(), DictationStatus::idle());
    EXPECT_EQ(h.usageRows().size(), 1u);
    EXPECT_EQ(h.engine->transcriptionsEntered, 1);
}

TEST(DictationControllerTests, SilenceAfterSpeechEndsTheDictationLikeARelease) {
    ControllerHarness h;
    auto& controller = h.makeStartedAndLoaded();
    h.startDictating();
    h.speak(0.5, 0.2f);  // speech
    h.audioNow += std::chrono::milliseconds(1600);
    h.speak(0.5, 0.001f);  // 1.6 s later, quiet: the silence timeout
    h.speak(0.5, 0.001f);  // signalled again for every later quiet buffer
    h.queue.runPending();
    EXPECT_FALSE(controller.isRecording());
    h.settle();
    EXPECT_EQ(h.state.dictationStatus(), DictationStatus::idle());
    EXPECT_EQ(h.engine->transcriptionsEntered, 1);
    // The key is let go afterwards: nothing more happens.
    h.stopDictating();
    h.settle();
    EXPECT_EQ(h.usageRows().size(), 1u);
}

// The silence timeout reaches the main thread through its queue. When that thread was held
// up, the key events waiting with it may be handled first: the user has ended that recording
// and double-tapped the next one, which the late timeout must leave recording.
TEST(DictationControllerTests, SilenceOfAnEndedRecordingDoesNotEndTheNextOne) {
    ControllerHarness h;
    h.engine->answers = {{"first"}, {"second"}};
    h.settings->setDictationMode(DictationMode::toggleMode);
    auto& controller = h.makeStartedAndLoaded();
    const auto doubleTap = [&] {
        h.pressHotkey();
        h.releaseHotkey();
        h.queue.pause(0.1);
        h.pressHotkey();
    };
    h.queue.advance(1);
    doubleTap();
    h.queue.runPending();
    ASSERT_TRUE(controller.isRecording());
    h.speak(0.5, 0.2f);
    h.audioNow += std::chrono::milliseconds(1600);
    h.speak(0.5, 0.001f);  // the silence timeout, on its way to the main thread

    // The main thread is busy meanwhile; the keys are handled before the queued stop.
    h.queue.pause(0.5);
    h.releaseHotkey();
    EXPECT_FALSE(controller.isRecording());
    h.queue.pause(0.5);
    doubleTap();
    ASSERT_TRUE(controller.isRecording());

    h.queue.runPending();
    EXPECT_TRUE(controller.isRecording());
    EXPECT_EQ(h.state.dictationStatus(), DictationStatus::listening());
    h.speak();
    h.stopDictating();
    h.settle();
    EXPECT_EQ(h.engine->transcriptionsEntered, 2);
    EXPECT_EQ(h.state.lastTranscription(), "Second");
}

TEST(DictationControllerTests, CaptureFailureShowsItsTextRestoresTheVolumeAndStays) {
    ControllerHarness h;
    h.microphone->failStart("device busy");
    auto& controller = h.makeStartedAndLoaded();
    h.startDictating();
    const std::string text = "Microphone capture failed: Audio engine failed to start: device busy";
    EXPECT_TRUE(isError(h.state, text));
    EXPECT_FALSE(controller.isRecording());
    // Lowered and put back.
    auto changes = h.hardware->volumeChanges();
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_FLOAT_EQ(std::get<2>(changes[0]), 0.05f);
    EXPECT_FLOAT_EQ(std::get<2>(changes[1]), ControllerHarness::userVolume);
    // The overlay opened and shows the error until a later dictation.
    EXPECT_TRUE(h.overlay->shown);
    h.stopDictating();
    h.queue.advance(5);
    EXPECT_TRUE(isError(h.state, text));
    EXPECT_TRUE(h.overlay->shown);
    EXPECT_EQ(h.engine->transcriptionsEntered, 0);
}

// While a dictation records, the volume it lowered is on disk in the application's data
// folder, so that a crash cannot take it along; the end of the dictation removes it.
TEST(DictationControllerTests, TheLoweredVolumeIsOnDiskWhileADictationRecords) {
    ControllerHarness h;
    h.makeStartedAndLoaded();
    const auto stateFile = AppDatabase::folderPath() / std::string(SystemVolumeManager::stateFileName);
    EXPECT_EQ(stateFile, h.scratch.path() / "data" / "Quillora" / "volume-duck.json");
    h.startDictating();
    std::string problem;
    EXPECT_EQ(VolumeDuckRecord::read(stateFile, &problem),
              (VolumeDuckRecord{ControllerHarness::userVolume, "output-7"}))
        << problem;
    h.speak();
    h.stopDictating();
    EXPECT_FALSE(std::filesystem::exists(stateFile));
    h.settle();
}

// The start after a run that died during a dictation puts the speakers back.
TEST(DictationControllerTests, StartPutsBackAVolumeAnEarlierRunLeftLowered) {
    ControllerHarness h;
    const auto stateFile = AppDatabase::folderPath() / std::string(SystemVolumeManager::stateFileName);
    const VolumeDuckRecord leftBehind{ControllerHarness::userVolume, "output-7"};
    ASSERT_FALSE(leftBehind.write(stateFile).has_value());
    h.hardware->setOutput(ControllerHarness::outputDevice, {{{0, 0.05f}}, {}});
    auto& controller = h.make();
    EXPECT_FLOAT_EQ(*h.outputVolume(), 0.05f);
    controller.start();
    EXPECT_FLOAT_EQ(*h.outputVolume(), ControllerHarness::userVolume);
    EXPECT_FALSE(std::filesystem::exists(stateFile));
}

TEST(DictationControllerTests, WithoutDuckingTheVolumeIsLeftAlone) {
    ControllerHarness h;
    h.settings->setVolumeDuckingEnabled(false);
    h.makeStartedAndLoaded();
    h.dictate();
    EXPECT_TRUE(h.hardware->volumeChanges().empty());
    EXPECT_EQ(h.usageRows().size(), 1u);
}

TEST(DictationControllerTests, SelectedMicrophoneIsRecordedFrom) {
    struct Case {
        std::optional<std::string> stored;
        std::optional<std::string> chosen;
    };
    const Case cases[] = {{std::nullopt, std::nullopt}, {"auto", std::nullopt}, {"test-mic", "test-mic"}};
    for (const auto& c : cases) {
        ControllerHarness h;
        h.settings->setSelectedMicrophoneUID(c.stored);
        h.makeStartedAndLoaded();
        h.dictate();
        auto choices = h.microphone->deviceChoices();
        ASSERT_FALSE(choices.empty());
        EXPECT_EQ(choices.back(), c.chosen);
    }
}

TEST(DictationControllerTests, TranscriptionFailureShowsForThreeSecondsThenIdle) {
    ControllerHarness h;
    h.engine->answers.push_back({"", std::string("Invalid audio data")});
    h.makeStartedAndLoaded();
    h.dictate();
    const std::string text = "Transcription failed: Invalid audio data";
    EXPECT_TRUE(isError(h.state, text));
    EXPECT_TRUE(h.overlay->shown);
    EXPECT_TRUE(h.usageRows().empty());
    EXPECT_TRUE(h.field->writes.empty());

    h.queue.advance(2.9);
    EXPECT_TRUE(isError(h.state, text));
    h.queue.advance(0.2);
    EXPECT_EQ(h.state.dictationStatus(), DictationStatus::idle());
    EXPECT_FALSE(h.overlay->shown);
}

TEST(DictationControllerTests, FallBackToIdleLeavesADictationStartedMeanwhileAlone) {
    ControllerHarness h;
    h.engine->answers.push_back({"", std::string("Invalid audio data")});
    h.makeStartedAndLoaded();
    h.dictate();
    h.queue.advance(1.0);
    h.startDictating();
    h.queue.advance(2.5);
    EXPECT_EQ(h.state.dictationStatus(), DictationStatus::listening());
    EXPECT_TRUE(h.overlay->shown);
}

TEST(DictationControllerTests, InsertionFailureIsATranscriptionFailureWithoutRow) {
    ControllerHarness h;
    h.accessibility->trusted = false;
    h.makeStartedAndLoaded();
    h.dictate();
    EXPECT_TRUE(isError(h.state, "Transcription failed: Accessibility permission has not been granted."));
    EXPECT_TRUE(h.usageRows().empty());
    EXPECT_EQ(h.state.lastTranscription(), "");
    EXPECT_EQ(h.state.wordsToday(), 0);
    h.queue.advance(3.0);
    EXPECT_EQ(h.state.dictationStatus(), DictationStatus::idle());
}

// A terminal the paste keystroke cannot reach: the text waits on the clipboard, the user is
// told so, and the dictation is not counted as inserted.
TEST(DictationControllerTests, TextLeftOnTheClipboardIsReportedAndNotCounted) {
    ControllerHarness h;
    h.injectorFrontmost->identifier = "xterm";
    h.makeStartedAndLoaded();
    h.terminalKeystroke->failure = "the X server \":9\" cannot be reached";
    h.dictate();
    EXPECT_TRUE(isError(h.state, "Transcription failed: Text injection failed. The text is on the clipboard: paste it "
                                 "yourself. The paste keys could not be sent: the X server \":9\" cannot be reached"))
        << h.state.errorMessage().value_or("");
    EXPECT_TRUE(h.usageRows().empty());
    EXPECT_EQ(h.state.wordsToday(), 0);
    EXPECT_EQ(h.state.lastTranscription(), "");
    EXPECT_EQ(h.terminalKeystroke->sent, 0);
}

// A paste puts the user's clipboard back a second later; a quit within that second (the
// process ends, and the restore with it) must not leave the dictated text in its place.
TEST(DictationControllerTests, QuittingRightAfterAPasteGivesTheClipboardBack) {
    testsupport::sharedApplication<QCoreApplication>();
    ControllerHarness h;
    h.accessibility->focus(nullptr);  // no text field: the text goes by the clipboard
    h.makeStartedAndLoaded();
    h.clipboard->holdText("copied by the user");
    h.dictate();
    ASSERT_EQ(h.clipboard->string("text/plain"), "Hello world");
    QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
    QCoreApplication::exec();
    EXPECT_EQ(h.clipboard->string("text/plain"), "copied by the user");
}

TEST(DictationControllerTests, TextEmptyAfterProcessingIsNotInsertedButCountsAsADictation) {
    ControllerHarness h;
    h.field->text = "keep this";
    h.field->select(5, 9);
    h.engine->answers.push_back({"um uh"});
    h.makeStartedAndLoaded();
    h.state.setLastTranscription("before");
    h.dictate();
    EXPECT_EQ(h.state.dictationStatus(), DictationStatus::idle());
    EXPECT_TRUE(h.field->writes.empty());
    EXPECT_EQ(h.field->text, "keep this");
    EXPECT_EQ(h.state.lastTranscription(), "");
    auto rows = h.usageRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].words, "0");
}

TEST(DictationControllerTests, WordsAreCountedAtSpacesOnly) {
    const std::pair<const char*, std::int64_t> cases[] = {
        {"", 0}, {" ", 0}, {"one", 1}, {"two  words", 2}, {" padded ", 1}, {"line\nbreak", 1}, {"tab\tseparated", 1},
        {"a b c", 3},
    };
    for (const auto& [text, words] : cases) EXPECT_EQ(DictationController::countWords(text), words) << text;
}

// A recording finished while the previous one is still being transcribed waits for it:
// the two never share the recogniser at once, and the earlier one finishing does not end
// the later one's recording.
TEST(DictationControllerTests, DictationDuringProcessingWaitsForTheEngineAndKeepsItsOwnStatus) {
    ControllerHarness h;
    h.engine->answers = {{"first one"}, {"second one"}};
    auto& controller = h.makeStartedAndLoaded();
    h.engine->transcriptionPermits = 0;

    h.startDictating();
    h.speak();
    h.stopDictating();
    ASSERT_TRUE(h.engine->waitFor([](const auto& s) { return s.transcriptionsWaiting == 1; }));
    EXPECT_EQ(h.state.dictationStatus(), DictationStatus::processing());

    // The user starts again while the first is processed.
    h.startDictating();
    EXPECT_TRUE(controller.isRecording());
    EXPECT_EQ(h.state.dictationStatus(), DictationStatus::listening());
    h.speak();

    // The first finishes during the second recording: its text arrives, the recording goes on.
    h.engine->allowTranscriptions(1);
    ASSERT_TRUE(h.queue.runUntil([&] { return h.state.lastTranscription() == "First one"; }));
    EXPECT_EQ(h.state.dictationStatus(), DictationStatus::listening());
    EXPECT_TRUE(h.overlay->shown);
    EXPECT_TRUE(controller.isRecording());

    h.stopDictating();
    ASSERT_TRUE(h.engine->waitFor([](const auto& s) { return s.transcriptionsWaiting == 1; }));
    h.engine->allowTranscriptions(1);
    h.settle();

    EXPECT_EQ(h.engine->maxRunning, 1);
    EXPECT_EQ(h.field->text, "First oneSecond one");
    EXPECT_EQ(h.state.dictationStatus(), DictationStatus::idle());
    EXPECT_EQ(h.state.wordsToday(), 4);
    EXPECT_EQ(h.usageRows().size(), 2u);
}

TEST(DictationControllerTests, SecondRecordingQueuedBehindALongTranscriptionIsNotLost) {
    ControllerHarness h;
    h.engine->answers = {{"first"}, {"second"}};
    h.makeStartedAndLoaded();
    h.engine->transcriptionPermits = 0;
    h.startDictating();
    h.speak();
    h.stopDictating();  // held in the engine
    h.startDictating();
    h.speak(2.0);
    h.stopDictating();
    EXPECT_EQ(h.state.dictationStatus(), DictationStatus::processing());
    h.engine->allowTranscriptions(2);
    ASSERT_TRUE(h.queue.runUntil([&] { return h.usageRows().size() == 2; }));
    h.settle();
    ASSERT_EQ(h.engine->audio.size(), 2u);
    EXPECT_EQ(h.engine->audio[1].size(), 32000u);
    EXPECT_EQ(h.state.lastTranscription(), "Second");
    EXPECT_EQ(h.state.dictationStatus(), DictationStatus::idle());
}

std::chrono::system_clock::time_point localTime(int year, int month, int day, int hour, int minute) {
    std::tm when{};
    when.tm_year = year - 1900;
    when.tm_mon = month - 1;
    when.tm_mday = day;
    when.tm_hour = hour;
    when.tm_min = minute;
    when.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&when));
}

TEST(DictationControllerTests, WordsTodayStartsAgainWhenTheDateChanges) {
    ControllerHarness h(localTime(2024, 3, 9, 23, 0));  // late in the evening
    h.makeStartedAndLoaded();
    h.dictate();  // "hello world"
    EXPECT_EQ(h.state.wordsToday(), 2);
    h.queue.advance(30 * 60);
    h.dictate();
    EXPECT_EQ(h.state.wordsToday(), 4);

    // Past midnight the count starts again, also without a dictation.
    std::vector<int> seen;
    QObject::connect(&h.state, &AppState::wordsTodayChanged, [&] { seen.push_back(h.state.wordsToday()); });
    h.queue.advance(40 * 60);
    EXPECT_EQ(h.state.wordsToday(), 0);
    EXPECT_EQ(seen, std::vector<int>{0});
    h.dictate();
    EXPECT_EQ(h.state.wordsToday(), 2);

    // And again the next night.
    h.queue.advance(24 * 3600);
    EXPECT_EQ(h.state.wordsToday(), 0);
}

TEST(DictationControllerTests, HotkeyChangeNotificationReloadsKeyAndMode) {
    ControllerHarness h;
    auto& controller = h.makeStartedAndLoaded();
    HotkeyConfig f18;
    f18.keyCode = 79;
    h.settings->setHotkeyConfig(f18);
    h.settings->setDictationMode(DictationMode::toggleMode);
    // Nothing changes until the notification arrives.
    EXPECT_EQ(controller.hotkeyManager().config(), HotkeyConfig::defaultConfig());
    emit NotificationCenter::shared().hotkeyConfigDidChange();
    h.queue.runPending();
    EXPECT_EQ(controller.hotkeyManager().config().keyCode, 79);
    EXPECT_EQ(controller.hotkeyManager().mode(), DictationMode::toggleMode);
    ASSERT_EQ(h.taps->requests().size(), 2u);
    EXPECT_EQ(h.taps->requests().back().keyCode, 79);

    // Toggle mode on F18: a double tap starts, the release of the second press stops.
    h.taps->keyDown(79);
    h.taps->keyUp(79);
    h.queue.advance(0.1);
    h.taps->keyDown(79);
    h.queue.runPending();
    EXPECT_EQ(h.state.dictationStatus(), DictationStatus::listening());
    h.speak();
    h.taps->keyUp(79);
    h.queue.runPending();
    h.settle();
    EXPECT_EQ(h.usageRows().size(), 1u);
}

TEST(DictationControllerTests, HotkeyChosenAfterOneThatCouldNotBeInstalledWorksAtOnce) {
    // Fn, the default, on a keyboard that does not send it; F18 exists.
    struct Case {
        const char* name;
        bool recorded;  // through the recorder, which pauses the hotkey meanwhile
    };
    for (const Case c : {Case{"preset", false}, Case{"recorder", true}}) {
        SCOPED_TRACE(c.name);
        ControllerHarness h;
        auto& controller = h.make();
        h.taps->failCreation("the Fn key sends no key event on this keyboard",
                             desktop::EventTapError::Reason::keyMissing);
        controller.start();
        controller.loadEngine();
        ASSERT_TRUE(h.queue.runUntil([&] { return h.state.isEngineLoaded(); }));
        EXPECT_FALSE(controller.hotkeyManager().hasEventTap());
        ASSERT_TRUE(h.state.hotkeyProblem().has_value());
        EXPECT_NE(h.state.hotkeyProblem()->find("The hotkey Fn cannot work"), std::string::npos);
        h.taps->failCreation(std::nullopt);

        if (c.recorded) controller.setHotkeyPaused(true);
        HotkeyConfig f18;
        f18.keyCode = 79;
        h.settings->setHotkeyConfig(f18);
        emit NotificationCenter::shared().hotkeyConfigDidChange();
        h.queue.runPending();
        if (c.recorded) controller.setHotkeyPaused(false);
        h.queue.runPending();

        EXPECT_TRUE(controller.hotkeyManager().hasEventTap());
        EXPECT_EQ(h.taps->requests().back().keyCode, 79);
        EXPECT_FALSE(h.state.hotkeyProblem().has_value());
        h.taps->keyDown(79);
        h.queue.advance(0.5);
        EXPECT_EQ(h.state.dictationStatus(), DictationStatus::listening());
        h.taps->keyUp(79);
        h.queue.runPending();
    }
}

TEST(DictationControllerTests, HotkeyPausedWhileRecordingANewOneComesBackWithTheStoredKey) {
    ControllerHarness h;
    auto& controller = h.makeStartedAndLoaded();
    controller.setHotkeyPaused(true);
    EXPECT_FALSE(h.taps->hasLiveTap());
    // The recorder stores a new key and announces it while paused.
    HotkeyConfig f18;
    f18.keyCode = 79;
    h.settings->setHotkeyConfig(f18);
    emit NotificationCenter::shared().hotkeyConfigDidChange();
    h.queue.runPending();
    EXPECT_FALSE(h.taps->hasLiveTap());

    controller.setHotkeyPaused(false);
    EXPECT_TRUE(h.taps->hasLiveTap());
    EXPECT_EQ(h.taps->requests().back().keyCode, 79);
    controller.setHotkeyPaused(false);  // no pause to end: nothing happens
    EXPECT_EQ(h.taps->requests().size(), 2u);
}

}  // namespace
}  // namespace quillora
