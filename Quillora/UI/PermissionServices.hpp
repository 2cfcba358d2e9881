#pragma once
// The two permissions dictation needs, as this desktop grants them: the microphone (an audio
// server answers and offers at least one input source) and accessibility (the desktop's
// accessibility bus is on, so text can be read from and written into other applications).
// Linux asks no per-application question for either; "granting" means making the service
// available, which the user does in the desktop's own settings.

#include <functional>
#include <optional>
#include <string>

namespace quillora::ui {

class PermissionServices {
public:
    virtual ~PermissionServices() = default;

    /// Whether audio can be captured now. Asked on the main thread.
    virtual bool microphoneAuthorized() = 0;
    /// Asks again without blocking; `answer` runs later on the main thread with the outcome
    /// (it is dropped when the services are destroyed first).
    virtual void requestMicrophoneAccess(std::function<void(bool granted)> answer) = 0;

    /// Whether other applications' text can be reached. Asked on the main thread; no prompt.
    virtual bool accessibilityTrusted() = 0;
    /// Opens the desktop's accessibility settings. Nothing when a settings program was
    /// started; otherwise the text telling the user what to turn on.
    virtual std::optional<std::string> openAccessibilitySettings() = 0;
};

}  // namespace quillora::ui
