#include "Quillora/App/AppState.hpp"

namespace quillora {

AppState::AppState(QObject* parent) : QObject(parent) {}

void AppState::setDictationStatus(DictationStatus status) {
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

}  // namespace quillora
