/*
 * Stores the values the interface shows and announces changes through Qt signals. Setters compare,
 * store and then emit, so a directly connected slot runs inside the setter and already reads the
 * new value. The load progress also words itself for display, from its fraction and its seconds
 * without data.
 */
#include "Quillora/App/AppState.hpp"

#include <algorithm>
#include <cmath>

namespace quillora {

AppState::AppState(QObject* parent) : QObject(parent) {}

void AppState::setDictationStatus(DictationStatus status) {
    // Equality ignores the message except for errors, so a second error notifies only if its text
    // differs.
    if (status == dictationStatus_) return;
    dictationStatus_ = std::move(status);
    emit dictationStatusChanged();
}

void AppState::setIsEngineLoaded(bool loaded) {
    if (loaded == isEngineLoaded_) return;
    isEngineLoaded_ = loaded;
    emit isEngineLoadedChanged();
}

void AppState::setWordsToday(int words) {
    if (words == wordsToday_) return;
    wordsToday_ = words;
    emit wordsTodayChanged();
}

void AppState::addWordsToday(int words) {
    wordsToday_ += words;
    emit wordsTodayChanged();
}

void AppState::setCurrentLanguage(std::string language) {
    if (language == currentLanguage_) return;
    currentLanguage_ = std::move(language);
    emit currentLanguageChanged();
}

void AppState::setAudioLevel(float level) {
    // Negative infinity equals itself, so repeating it notifies once; a NaN would notify on every
    // call.
    if (level == audioLevel_) return;
    audioLevel_ = level;
    emit audioLevelChanged();
}

void AppState::setLastTranscription(std::string text) {
    if (text == lastTranscription_) return;
    lastTranscription_ = std::move(text);
    emit lastTranscriptionChanged();
}

void AppState::setErrorMessage(std::optional<std::string> message) {
    if (message == errorMessage_) return;
    errorMessage_ = std::move(message);
    emit errorMessageChanged();
}

void AppState::setHotkeyProblem(std::optional<std::string> problem) {
    if (problem == hotkeyProblem_) return;
    hotkeyProblem_ = std::move(problem);
    emit hotkeyProblemChanged();
}

int AppState::EngineLoadProgress::percent() const {
    // NaN would pass through clamp unchanged, and converting it to int is undefined.
    if (std::isnan(fraction)) return 0;
    // The cast truncates: 0.429 gives 42 and 0.999 gives 99, while 1.7 is clamped to 100.
    return static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 100);
}

std::string AppState::EngineLoadProgress::text() const {
    std::string text =
        std::string(downloading ? "Downloading models: " : "Loading models: ") + std::to_string(percent()) + " %";
    // Depends on the seconds alone, not on downloading; the caller keeps them at 0 while models
    // load.
    if (secondsWithoutData > 0) text += " (" + stallText() + ")";
    return text;
}

std::string AppState::EngineLoadProgress::stallText() const {
    if (secondsWithoutData <= 0) return {};
    return "no data received for " + std::to_string(secondsWithoutData) + " s";
}

void AppState::setEngineLoadError(std::optional<std::string> message) {
    if (message == engineLoadError_) return;
    engineLoadError_ = std::move(message);
    emit engineLoadErrorChanged();
}

void AppState::setEngineLoadProgress(std::optional<EngineLoadProgress> progress) {
    // Compares the raw fraction, so 0.421 and 0.424 both notify although each reads 42 %.
    if (progress == engineLoadProgress_) return;
    engineLoadProgress_ = progress;
    emit engineLoadProgressChanged();
}

}  // namespace quillora
