#include "Quillora/App/DictationController.hpp"

#include <QCoreApplication>

#include <ctime>
#include <exception>
#include <limits>
#include <utility>

#include "Platform/Audio/PulseAudioEngine.hpp"
#include "Platform/Audio/PulseAudioHardware.hpp"
#include "Platform/Desktop/X11EventTapProvider.hpp"
#include "Platform/Desktop/X11FrontmostApplication.hpp"
#include "Quillora/App/NotificationCenter.hpp"
#include "Quillora/App/SettingsManager.hpp"
#include "Quillora/App/TemporaryFolder.hpp"
#include "Quillora/Log/AppLog.hpp"
#include "Quillora/Storage/AppDatabase.hpp"
#include "Quillora/Storage/DictionaryStore.hpp"
#include "Quillora/Storage/SnippetStore.hpp"

namespace quillora {

namespace {

const oslog::Logger& logger() {
    static const oslog::Logger instance = appLogger("DictationController");
    return instance;
}

std::tm localTime(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm local{};
    localtime_r(&seconds, &local);
    return local;
}

// Days since 1970-01-01 of the local calendar date of `time`.
std::int64_t localDay(std::chrono::system_clock::time_point time) {
    const std::tm local = localTime(time);
    const std::chrono::year_month_day date{std::chrono::year(local.tm_year + 1900),
                                           std::chrono::month(static_cast<unsigned>(local.tm_mon + 1)),
                                           std::chrono::day(static_cast<unsigned>(local.tm_mday))};
    return std::chrono::sys_days(date).time_since_epoch().count();
}

// Seconds from `time` to the next local midnight (which daylight-saving changes move).
double secondsToNextLocalMidnight(std::chrono::system_clock::time_point time) {
    std::tm next = localTime(time);
    next.tm_mday += 1;
    next.tm_hour = 0;
    next.tm_min = 0;
    next.tm_sec = 0;
    next.tm_isdst = -1;
    const std::time_t midnight = std::mktime(&next);
    const auto until = std::chrono::system_clock::from_time_t(midnight) - time;
    return std::chrono::duration<double>(until).count();
}

// The hotkey to watch: the stored choice, or else the default for the keyboard at hand,
// which the settings learn here before anything watches a key.
const HotkeyConfig& hotkeyForKeyboard(SettingsManager& settings, desktop::EventTapProvider& keyboard) {
    settings.setDefaultHotkeyConfig(HotkeyConfig::defaultConfig(keyboard));
    return settings.hotkeyConfig();
}

AudioCaptureManager::Config dictationCapture() {
    AudioCaptureManager::Config config;
    config.sampleRate = 16000.0;
    config.channels = 1;
    config.bufferSize = 4096;
    return config;
}

}  // namespace

DictationController::Services DictationController::systemServices(SettingsManager& settings, MainQueue& mainQueue,
                                                                  OverlayFactory overlayFactory) {
    return Services{
        settings,
        mainQueue,
        std::make_unique<desktop::X11EventTapProvider>(),
        std::make_unique<avf::PulseAudioEngine>(),
        std::make_unique<avf::PulseAudioHardware>(),
        TextInjector::makeSystem(mainQueue),
        std::make_unique<desktop::X11FrontmostApplication>(),
        {},
        std::move(overlayFactory),
        {},
        {},
    };
}

DictationController::DictationController(AppState& appState, Services services)
    : appState_(appState),
      settings_(services.settings),
      mainQueue_(services.mainQueue),
      clock_(std::move(services.now)),
      eventTaps_(std::move(services.eventTaps)),
      audioEngine_(std::move(services.audioEngine)),
      audioHardware_(std::move(services.audioHardware)),
      frontmostApplication_(std::move(services.frontmostApplication)),
      overlayFactory_(std::move(services.overlayFactory)),
      hotkeyManager_(hotkeyForKeyboard(settings_, *eventTaps_), settings_.dictationMode(), *eventTaps_, mainQueue_),
      audioCapture_(dictationCapture(), *audioEngine_, *audioHardware_, std::move(services.captureClock)),
      engineManager_(std::move(services.engineFactory)),
      textInjector_(std::move(services.textInjector)),
      processingPipeline_(TextProcessingPipeline::defaultPipeline(
          std::make_shared<DictionaryStore>(settings_.database()), std::make_shared<SnippetStore>(settings_.database()))),
      usageStatsStore_(settings_.database()),
      // Beside the database: the application's own data folder, which the settings opened.
      volumeManager_(*audioHardware_, AppDatabase::folderPath() / SystemVolumeManager::stateFileName),
      wordsTodayDay_(localDay(now())) {
    setupCallbacks();
}

DictationController::~DictationController() {
    // The hotkey's stop would otherwise arrive while the members it reaches are taken down.
    hotkeyManager_.onDictationStart = nullptr;
    hotkeyManager_.onDictationStop = nullptr;
    hotkeyManager_.onProblemChange = nullptr;
}

std::chrono::system_clock::time_point DictationController::now() const {
    return clock_ ? clock_() : std::chrono::system_clock::now();
}

void DictationController::post(std::function<void()> block) {
    mainQueue_.async([alive = std::weak_ptr<int>(lifeToken_), block = std::move(block)] {
        if (alive.lock()) block();
    });
}

void DictationController::setupCallbacks() {
    hotkeyManager_.onDictationStart = [this] { startDictation(); };
    hotkeyManager_.onDictationStop = [this] { stopDictation(); };
    // The menu and the Hotkeys pane say when the hotkey cannot work, and why.
    hotkeyManager_.onProblemChange = [this] {
        post([this] { appState_.setHotkeyProblem(hotkeyManager_.problem()); });
    };
    audioCapture_.onAudioLevel = [this](float level) { post([this, level] { appState_.setAudioLevel(level); }); };
    // The silence belongs to the recording it was heard in: by the time the main queue runs
    // the stop, that one may have ended and a new one begun (a double tap handled first).
    audioCapture_.onSilenceTimeout = [this] {
        post([this, dictation = recordingDictation_.load()] {
            if (isLatest(dictation)) stopDictation();
        });
    };
    connect(&NotificationCenter::shared(), &NotificationCenter::hotkeyConfigDidChange, this,
            [this] { post([this] { reloadHotkey(); }); });
    // A paste puts the user's clipboard back a second later; a quit within that second would
    // leave the dictated text in its place.
    if (auto* application = QCoreApplication::instance()) {
        connect(application, &QCoreApplication::aboutToQuit, this, [this] { textInjector_->restorePendingClipboard(); });
    }
}

void DictationController::reloadHotkey() {
    hotkeyManager_.reconfigure(settings_.hotkeyConfig(), settings_.dictationMode());
}

void DictationController::setHotkeyPaused(bool paused) {
    paused ? hotkeyManager_.pause() : hotkeyManager_.resume();
}

void DictationController::start() {
    // An earlier run that ended in a dictation may have left the speakers lowered.
    volumeManager_.restoreAfterCrash();
    std::string problem;
    temporaryFolder_ = TemporaryFolder::create(&problem);
    if (!temporaryFolder_) logger().log(oslog::LogType::error, problem);
    hotkeyManager_.startMonitoring();
    if (overlayFactory_) overlayWindow_ = overlayFactory_(appState_);
    scheduleMidnightRollOver();
}

void DictationController::loadEngine() {
    appState_.setEngineLoadProgress(AppState::EngineLoadProgress{0, false});
    auto activity = std::make_shared<std::atomic<std::uint64_t>>(0);
    watchDownload(activity, 0, 0);
    engineQueue_.async([this, activity] {
        STTModelConfig config = STTModelConfig::defaultConfig();
        // Reported in whole percents: byte counts would flood the main queue. A change between
        // downloading and loading is shown also within one percent (the last file arrives at
        // 50 %, and the first model begins to load there).
        std::pair<int, bool> reported{-1, false};
        config.progressHandler = [this, &reported, activity](double fraction, bool downloading) {
            activity->fetch_add(1, std::memory_order_relaxed);
            const std::pair shown{AppState::EngineLoadProgress{fraction, downloading}.percent(), downloading};
            if (shown == std::exchange(reported, shown)) return;
            post([this, fraction, downloading] {
                if (appState_.engineLoadProgress()) appState_.setEngineLoadProgress({{fraction, downloading}});
            });
        };
        try {
            engineManager_.loadEngine(config);
            post([this] {
                appState_.setEngineLoadProgress(std::nullopt);
                appState_.setEngineLoadError(std::nullopt);
                appState_.setIsEngineLoaded(true);
            });
        } catch (const std::exception& error) {
            std::string failure = std::string("Failed to load STT engine: ") + error.what();
            post([this, failure] {
                // A download that had received nothing for a while says so in its failure,
                // which stays on screen as every load failure does.
                std::string text = failure;
                if (const auto& progress = appState_.engineLoadProgress(); progress && progress->secondsWithoutData > 0) {
                    text += " (" + progress->stallText() + ")";
                }
                logger().log(oslog::LogType::error, text);
                appState_.setEngineLoadProgress(std::nullopt);
                appState_.setEngineLoadError(text);
                appState_.setErrorMessage(text);
                appState_.setDictationStatus(DictationStatus::error(text));
            });
        }
    });
}

void DictationController::watchDownload(std::shared_ptr<std::atomic<std::uint64_t>> activity, std::uint64_t seen,
                                        double silentSeconds) {
    mainQueue_.asyncAfter(downloadStallCheckSeconds, [this, alive = std::weak_ptr<int>(lifeToken_),
                                                      activity = std::move(activity), seen, silentSeconds] {
        if (!alive.lock()) return;
        auto progress = appState_.engineLoadProgress();
        if (!progress) return;  // the load has ended
        const std::uint64_t count = activity->load(std::memory_order_relaxed);
        const double silent = count == seen ? silentSeconds + downloadStallCheckSeconds : 0.0;
        const int shown = progress->downloading && silent >= downloadStallSeconds ? static_cast<int>(silent) : 0;
        if (progress->secondsWithoutData != shown) {
            // Logged once, when the silence first shows; the later counts only update the menu.
            const bool stallBegins = shown > 0 && progress->secondsWithoutData == 0;
            progress->secondsWithoutData = shown;
            if (stallBegins) {
                logger().log(oslog::LogType::error, "Model download: no data received for " +
                                                        std::to_string(shown) + " s");
            }
            appState_.setEngineLoadProgress(progress);
        }
        watchDownload(activity, count, silent);
    });
}

void DictationController::startDictation() {
    if (!appState_.isEngineLoaded()) {
        post([this] {
            appState_.setErrorMessage("Cannot start dictation: STT engine is not loaded.");
            appState_.setDictationStatus(DictationStatus::error("STT engine is not loaded"));
        });
        return;
    }
    // A second start while recording belongs to the dictation already running.
    if (recording_) return;
    ++latestDictation_;

    post([this] {
        appState_.setDictationStatus(DictationStatus::listening());
        // Nothing has been heard in this recording yet: the meter must not show the last
        // level of the one before (or the 0 dB the state starts with) until audio arrives.
        appState_.setAudioLevel(-std::numeric_limits<float>::infinity());
        appState_.setErrorMessage(std::nullopt);
        if (overlayWindow_) overlayWindow_->show();
    });
    if (settings_.volumeDuckingEnabled()) volumeManager_.duck();
    dictationStartTime_ = mainQueue_.uptime();
    recordingDictation_.store(latestDictation_);
    try {
        audioCapture_.startCapture(settings_.selectedMicrophoneUID());
        recording_ = true;
    } catch (const std::exception& error) {
        dictationStartTime_.reset();
        volumeManager_.restore();
        const std::string text = std::string("Microphone capture failed: ") + error.what();
        post([this, text] {
            appState_.setErrorMessage(text);
            appState_.setDictationStatus(DictationStatus::error(text));
        });
    }
}

void DictationController::stopDictation() {
    // A release without a running recording (a second release, a stop after a failed start,
    // the silence timeout after the key was let go) changes nothing.
    if (!recording_) return;
    recording_ = false;
    volumeManager_.restore();
    const auto startTime = std::exchange(dictationStartTime_, std::nullopt);
    std::optional<avf::PCMBuffer> recording = audioCapture_.stopCapture();
    std::shared_ptr<avf::PCMBuffer> buffer;
    if (recording) buffer = std::make_shared<avf::PCMBuffer>(std::move(*recording));

    post([this] { appState_.setDictationStatus(DictationStatus::processing()); });
    post([this, dictation = latestDictation_, buffer, startTime] { transcribeRecording(dictation, buffer, startTime); });
}

void DictationController::transcribeRecording(std::uint64_t dictation, std::shared_ptr<avf::PCMBuffer> buffer,
                                              std::optional<double> startTime) {
    if (!buffer) {
        if (isLatest(dictation)) {
            appState_.setDictationStatus(DictationStatus::idle());
            hideOverlay();
        }
        return;
    }
    std::optional<std::string> language;
    if (appState_.currentLanguage() != "auto") language = appState_.currentLanguage();

    // The engine queue runs one call at a time, so results come back in the order the
    // recordings ended (the recogniser protects its own state; this is about order).
    engineQueue_.async([this, dictation, buffer, startTime, language] {
        try {
            TranscriptionResult result = engineManager_.transcribe(*buffer, language);
            post([this, dictation, result = std::move(result), startTime] {
                finishDictation(dictation, result, startTime);
            });
        } catch (const std::exception& error) {
            post([this, dictation, description = std::string(error.what())] { failDictation(dictation, description); });
        }
    });
}

void DictationController::finishDictation(std::uint64_t dictation, const TranscriptionResult& result,
                                          std::optional<double> startTime) {
    ProcessingContext context;
    context.appBundleId = frontmostApplication_->bundleIdentifier();
    context.language = result.language.value_or("en");
    context.surroundingText = textInjector_->readContext(contextCharacters);

    // The user's switches as they are now: a change in the settings applies to the next dictation.
    ProcessingOptions options;
    options.fillerRemovalEnabled = settings_.fillerRemovalEnabled();
    options.selfCorrectionEnabled = settings_.selfCorrectionEnabled();
    options.autoPunctuationEnabled = settings_.autoPunctuationEnabled();
    const std::string text = processingPipeline_.process(result.text, context, options);

    try {
        // Nothing is inserted for a dictation that processing emptied: an empty write would
        // still replace the user's selection or clipboard.
        if (!text.empty()) textInjector_->insertText(text);
    } catch (const TextInjector::InjectionError& error) {
        // Not inserted, so not counted: where the text went instead is part of the message.
        failDictation(dictation, error.detail().empty() ? std::string(error.what())
                                                        : std::string(error.what()) + " " + error.detail());
        return;
    } catch (const std::exception& error) {
        failDictation(dictation, error.what());
        return;
    }

    const std::int64_t words = countWords(text);
    recordUsage(words, startTime, result.language);

    appState_.setLastTranscription(text);
    rollWordsTodayOver();
    appState_.addWordsToday(static_cast<int>(words));
    if (isLatest(dictation)) {
        appState_.setDictationStatus(DictationStatus::idle());
        appState_.setErrorMessage(std::nullopt);
        hideOverlay();
    }
}

void DictationController::failDictation(std::uint64_t dictation, const std::string& description) {
    const std::string text = "Transcription failed: " + description;
    logger().log(oslog::LogType::error, text);
    appState_.setErrorMessage(text);
    // A later dictation already recording keeps its status and overlay; the menu still
    // shows the failure of this one.
    if (!isLatest(dictation)) return;
    appState_.setDictationStatus(DictationStatus::error(text));
    mainQueue_.asyncAfter(errorDisplaySeconds, [this, dictation, alive = std::weak_ptr<int>(lifeToken_)] {
        if (!alive.lock()) return;
        if (isLatest(dictation) && appState_.dictationStatus().isError()) {
            appState_.setDictationStatus(DictationStatus::idle());
            hideOverlay();
        }
    });
}

void DictationController::recordUsage(std::int64_t wordCount,
                                      std::optional<double> startTime,
                                      const std::optional<std::string>& language) {
    const double seconds = startTime ? mainQueue_.uptime() - *startTime : 0.0;
    const std::optional<std::string> bundleId = frontmostApplication_->bundleIdentifier();
    try {
        usageStatsStore_.recordDictation(wordCount, seconds, std::string(usageModelName), language, bundleId);
    } catch (const std::exception& error) {
        // The dictation itself succeeded; only its statistics row is missing.
        logger().log(oslog::LogType::error, std::string("Cannot store usage statistics: ") + error.what());
    }
}

void DictationController::hideOverlay() {
    if (overlayWindow_) overlayWindow_->hide();
}

std::int64_t DictationController::countWords(std::string_view text) {
    std::int64_t count = 0;
    bool inWord = false;
    for (char c : text) {
        if (c == ' ') {
            inWord = false;
        } else if (!inWord) {
            inWord = true;
            ++count;
        }
    }
    return count;
}

void DictationController::rollWordsTodayOver() {
    const std::int64_t today = localDay(now());
    if (today == wordsTodayDay_) return;
    wordsTodayDay_ = today;
    appState_.setWordsToday(0);
}

void DictationController::scheduleMidnightRollOver() {
    // A timer may fire a little early or late (or the machine may sleep through midnight):
    // the roll-over compares dates, and the next timer is set from the clock again.
    const double seconds = secondsToNextLocalMidnight(now()) + 1.0;
    mainQueue_.asyncAfter(seconds, [this, alive = std::weak_ptr<int>(lifeToken_)] {
        if (!alive.lock()) return;
        rollWordsTodayOver();
        scheduleMidnightRollOver();
    });
}

}  // namespace quillora
