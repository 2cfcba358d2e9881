#pragma once
// Drives one dictation from hotkey to inserted text: the hotkey calls startDictation() and
// stopDictation(); the controller lowers the output volume, records the microphone, has the
// speech engine transcribe the recording, runs the text stages, inserts the result into the
// frontmost application, stores one usage row and keeps AppState and the overlay in step.
//
// Used on the main thread. The engine works on the controller's engine queue (one thread,
// so transcriptions never overlap); audio callbacks arrive on the audio thread. Both hand
// their results to the main queue. State changes the interface observes are posted to the
// main queue even from the main thread, so they take effect after the current event.

#include <QObject>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Audio/AudioEngine.hpp"
#include "Platform/Audio/AudioHardware.hpp"
#include "Platform/Desktop/EventTap.hpp"
#include "Platform/Desktop/FrontmostApplication.hpp"
#include "Quillora/App/AppContextDetector.hpp"
#include "Quillora/App/AppState.hpp"
#include "Quillora/App/BackgroundQueue.hpp"
#include "Quillora/App/DictationOverlay.hpp"
#include "Quillora/Core/Audio/AudioCaptureManager.hpp"
#include "Quillora/Core/Audio/SystemVolumeManager.hpp"
#include "Quillora/Core/Hotkey/HotkeyManager.hpp"
#include "Quillora/Core/MainQueue/MainQueue.hpp"
#include "Quillora/Core/STT/STTEngineManager.hpp"
#include "Quillora/Core/STT/TranscriptionResult.hpp"
#include "Quillora/Core/TextInjection/TextInjector.hpp"
#include "Quillora/Processing/TextProcessingPipeline.hpp"
#include "Quillora/Storage/UsageStatsStore.hpp"

namespace quillora {

class SettingsManager;

class DictationController : public QObject {
    Q_OBJECT

public:
    /// The model text of every usage row.
    static constexpr std::string_view usageModelName = "Parakeet TDT";
    /// Characters of the focused field's text handed to the text stages.
    static constexpr int contextCharacters = 500;
    /// Seconds a transcription failure stays on screen before the status returns to idle.
    static constexpr double errorDisplaySeconds = 3.0;
    /// Seconds a model download may receive nothing before the menu says so, and how
    /// often that is checked.
    static constexpr double downloadStallSeconds = 60.0;
    static constexpr double downloadStallCheckSeconds = 5.0;

    using Clock = std::function<std::chrono::system_clock::time_point()>;
    using OverlayFactory = std::function<std::unique_ptr<DictationOverlay>(AppState&)>;

    /// What the controller works with. It owns the desktop and audio services; the settings
    /// and the main queue must outlive it.
    struct Services {
        SettingsManager& settings;
        MainQueue& mainQueue;                                       // also the hotkey's clock and timer
        std::unique_ptr<desktop::EventTapProvider> eventTaps;       // the hotkey's tap
        std::unique_ptr<avf::AudioEngine> audioEngine;              // records the microphone
        std::unique_ptr<avf::AudioHardware> audioHardware;          // devices and output volume
        std::unique_ptr<TextInjector> textInjector;
        std::unique_ptr<desktop::FrontmostApplication> frontmostApplication;
        STTEngineManager::EngineFactory engineFactory;              // the engine loadEngine() loads; empty: Parakeet TDT
        OverlayFactory overlayFactory;                              // made by start(); empty: no overlay
        Clock now;                                                  // empty: the system clock
        VoiceActivityDetector::Clock captureClock;                  // the silence rule's; empty: steady clock
    };

    /// The services of this desktop: PulseAudio, the X11 hotkey tap and active window, the
    /// system text injector, Qt's main loop, the Parakeet TDT engine. Needs a running
    /// QGuiApplication.
    static Services systemServices(SettingsManager& settings, MainQueue& mainQueue, OverlayFactory overlayFactory);

    /// Builds every collaborator (the hotkey from the stored configuration and mode, the
    /// pipeline and usage store over the settings' database) and wires the callbacks.
    DictationController(AppState& appState, Services services);
    ~DictationController() override;

    /// Puts back an output volume that an earlier run left lowered, creates the temporary
    /// folder, starts the hotkey tap and creates the overlay object.
    void start();
    /// Loads the speech engine on the engine queue and returns at once; success sets
    /// isEngineLoaded, failure shows "Failed to load STT engine: " and the reason.
    void loadEngine();

    HotkeyManager& hotkeyManager() { return hotkeyManager_; }
    AudioCaptureManager& audioCapture() { return audioCapture_; }
    STTEngineManager& engineManager() { return engineManager_; }
    SystemVolumeManager& volumeManager() { return volumeManager_; }
    TextProcessingPipeline& processingPipeline() { return processingPipeline_; }
    /// The overlay made by start(), if any.
    DictationOverlay* overlayWindow() { return overlayWindow_.get(); }
    /// The temporary folder start() created; nothing before, or when it was refused.
    const std::optional<std::filesystem::path>& temporaryFolder() const { return temporaryFolder_; }
    /// A recording is running.
    bool isRecording() const { return recording_; }
    /// The engine is loading or transcribing, or has work queued.
    bool isEngineBusy() const { return engineQueue_.isBusy(); }

    /// Takes the hotkey's tap away while the settings record a new hotkey (the tap would
    /// keep the key from the recorder), and puts it back with the stored configuration.
    void setHotkeyPaused(bool paused);

    /// Words separated by the space character only: "a  b" has 2, "a\nb" has 1.
    static std::int64_t countWords(std::string_view text);

private:
    void setupCallbacks();
    void reloadHotkey();
    void startDictation();
    void stopDictation();
    void transcribeRecording(std::uint64_t dictation, std::shared_ptr<avf::PCMBuffer> buffer,
                             std::optional<double> startTime);
    void finishDictation(std::uint64_t dictation, const TranscriptionResult& result,
                         std::optional<double> startTime);
    void failDictation(std::uint64_t dictation, const std::string& description);
    void recordUsage(std::int64_t wordCount, std::optional<double> startTime,
                     const std::optional<std::string>& language);
    void hideOverlay();
    bool isLatest(std::uint64_t dictation) const { return dictation == latestDictation_; }
    std::chrono::system_clock::time_point now() const;
    // Words today count the local day: a new day starts again from 0.
    void rollWordsTodayOver();
    void scheduleMidnightRollOver();
    /// Watches a running load for a download that receives nothing: `activity` counts the
    /// engine's progress reports (each one is data received or a step done); `seen` is its
    /// value at the last check, `silentSeconds` how long it has not moved.
    void watchDownload(std::shared_ptr<std::atomic<std::uint64_t>> activity, std::uint64_t seen,
                       double silentSeconds);
    /// Runs `block` on the main queue unless the controller is gone by then.
    void post(std::function<void()> block);

    // First, so that it outlives everything that may still post (the audio thread, the
    // engine queue) while the members below are taken down.
    std::shared_ptr<int> lifeToken_ = std::make_shared<int>(0);

    AppState& appState_;
    SettingsManager& settings_;
    MainQueue& mainQueue_;
    Clock clock_;
    std::unique_ptr<desktop::EventTapProvider> eventTaps_;
    std::unique_ptr<avf::AudioEngine> audioEngine_;
    std::unique_ptr<avf::AudioHardware> audioHardware_;
    std::unique_ptr<desktop::FrontmostApplication> frontmostApplication_;
    OverlayFactory overlayFactory_;

    HotkeyManager hotkeyManager_;
    AudioCaptureManager audioCapture_;
    STTEngineManager engineManager_;
    std::unique_ptr<TextInjector> textInjector_;
    AppContextDetector appContextDetector_;
    TextProcessingPipeline processingPipeline_;
    std::unique_ptr<DictationOverlay> overlayWindow_;
    UsageStatsStore usageStatsStore_;
    SystemVolumeManager volumeManager_;
    // When the running dictation started, on the main queue's monotonic clock: a time
    // server's correction (or the user) setting the system clock while the user speaks would
    // otherwise store a negative length, or hours, in its usage row.
    std::optional<double> dictationStartTime_;

    std::optional<std::filesystem::path> temporaryFolder_;
    bool recording_ = false;
    // Numbers the dictations started; a finishing dictation changes the status and the
    // overlay only when no later one has started since.
    std::uint64_t latestDictation_ = 0;
    // The dictation whose capture runs, for the audio thread's silence timeout.
    std::atomic<std::uint64_t> recordingDictation_{0};
    // The local day (days since the epoch in local time) that wordsToday counts.
    std::int64_t wordsTodayDay_ = 0;

    // Last: its destructor waits for a running engine call, which may still use the members
    // above and post to the main queue.
    BackgroundQueue engineQueue_;
};

}  // namespace quillora
