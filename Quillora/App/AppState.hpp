#pragma once
// The application's observable state, read and written on the main thread only. Every
// setter notifies only when the value really changes; adding words always notifies.

#include <QObject>
#include <QString>
#include <optional>
#include <string>

namespace quillora {

/// Where the dictation road stands; the error case carries the text the overlay and menu show.
struct DictationStatus {
    enum class Kind { idle, listening, processing, error };
    Kind kind = Kind::idle;
    std::string message;  // only for `error`

    static DictationStatus idle() { return {Kind::idle, {}}; }
    static DictationStatus listening() { return {Kind::listening, {}}; }
    static DictationStatus processing() { return {Kind::processing, {}}; }
    static DictationStatus error(std::string text) { return {Kind::error, std::move(text)}; }

    bool isError() const { return kind == Kind::error; }
    bool operator==(const DictationStatus& other) const {
        return kind == other.kind && (kind != Kind::error || message == other.message);
    }
};

class AppState : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isEngineLoaded READ isEngineLoaded NOTIFY isEngineLoadedChanged)
    Q_PROPERTY(int wordsToday READ wordsToday NOTIFY wordsTodayChanged)
    Q_PROPERTY(float audioLevel READ audioLevel NOTIFY audioLevelChanged)

public:
    explicit AppState(QObject* parent = nullptr);

    const DictationStatus& dictationStatus() const { return dictationStatus_; }
    void setDictationStatus(DictationStatus status);

    bool isEngineLoaded() const { return isEngineLoaded_; }
    void setIsEngineLoaded(bool loaded);

    int wordsToday() const { return wordsToday_; }
    void setWordsToday(int words);
    /// The in-place addition: notifies even when `words` is 0.
    void addWordsToday(int words);

    const std::string& currentLanguage() const { return currentLanguage_; }
    void setCurrentLanguage(std::string language);

    /// Level of the latest captured buffer, in dB.
    float audioLevel() const { return audioLevel_; }
    void setAudioLevel(float level);

    const std::string& lastTranscription() const { return lastTranscription_; }
    void setLastTranscription(std::string text);

    const std::optional<std::string>& errorMessage() const { return errorMessage_; }
    void setErrorMessage(std::optional<std::string> message);

    /// Why the hotkey cannot work (its name and what to do); empty while it works.
    const std::optional<std::string>& hotkeyProblem() const { return hotkeyProblem_; }
    void setHotkeyProblem(std::optional<std::string> problem);

    /// Why the engine's last load failed ("Failed to load STT engine: ..."), kept until a
    /// load succeeds: a refused dictation does not replace it.
    const std::optional<std::string>& engineLoadError() const { return engineLoadError_; }
    void setEngineLoadError(std::optional<std::string> message);

    /// While the engine loads: how far, 0 to 1, and whether its models are still being
    /// downloaded (else they are being loaded); nothing when no load runs.
    struct EngineLoadProgress {
        double fraction = 0;
        bool downloading = false;
        /// Seconds a download has received nothing, once that is long enough to say; 0
        /// while data arrives.
        int secondsWithoutData = 0;
        /// Whole percents of `fraction`, 0 to 100; 0 for a fraction that is not a number
        /// (a size the download never learnt).
        int percent() const;
        /// "Downloading models: 42 %" or "Loading models: 73 %"; for a download that
        /// receives nothing, "Downloading models: 0 % (no data received for 60 s)".
        std::string text() const;
        /// "no data received for 60 s"; empty while data arrives.
        std::string stallText() const;
        bool operator==(const EngineLoadProgress&) const = default;
    };
    const std::optional<EngineLoadProgress>& engineLoadProgress() const { return engineLoadProgress_; }
    void setEngineLoadProgress(std::optional<EngineLoadProgress> progress);

signals:
    void dictationStatusChanged();
    void isEngineLoadedChanged();
    void wordsTodayChanged();
    void currentLanguageChanged();
    void audioLevelChanged();
    void lastTranscriptionChanged();
    void errorMessageChanged();
    void hotkeyProblemChanged();
    void engineLoadErrorChanged();
    void engineLoadProgressChanged();

private:
    DictationStatus dictationStatus_ = DictationStatus::idle();
    bool isEngineLoaded_ = false;
    int wordsToday_ = 0;
    std::string currentLanguage_ = "auto";
    float audioLevel_ = 0;
    std::string lastTranscription_;
    std::optional<std::string> errorMessage_;
    std::optional<std::string> hotkeyProblem_;
    std::optional<std::string> engineLoadError_;
    std::optional<EngineLoadProgress> engineLoadProgress_;
};

}  // namespace quillora
