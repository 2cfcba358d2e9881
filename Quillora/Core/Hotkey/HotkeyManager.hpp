#pragma once
// The global hotkey: watches the session's keyboard through an event tap, keeps the
// hotkey's own events from the other programs and turns presses and releases into two
// callbacks, start and stop.
//
// Push-to-talk: the key must be held longer than the double-tap interval before the start;
// the release stops. Toggle mode: a second press within the interval after the previous one
// starts at once; the release of that press stops. A hotkey of one modifier key (or Fn)
// held while another key goes down is typing (AltGr with Q types "@"), not the hotkey: the
// pending push-to-talk start is cancelled, and in toggle mode that press counts as no tap.
// Everything runs on the main thread: the
// tap's events arrive through the main event loop and the push-to-talk timer fires on it.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Desktop/EventTap.hpp"
#include "Quillora/Core/Hotkey/DictationMode.hpp"
#include "Quillora/Core/Hotkey/HotkeyConfig.hpp"
#include "Quillora/Core/MainQueue/MainQueue.hpp"

class QSocketNotifier;

namespace quillora {

class HotkeyManager {
public:
    using DictationMode = quillora::DictationMode;

    /// The provider makes the tap (the X11 one in the application, a fake in tests); the
    /// main queue gives the uptime and the push-to-talk timer. Both must outlive the manager.
    HotkeyManager(HotkeyConfig config, DictationMode mode, desktop::EventTapProvider& taps,
                  MainQueue& mainQueue);
    /// Stops monitoring first (which signals a stop when a dictation runs).
    ~HotkeyManager();
    HotkeyManager(const HotkeyManager&) = delete;
    HotkeyManager& operator=(const HotkeyManager&) = delete;

    /// Called on the main thread when the hotkey starts and ends a dictation.
    std::function<void()> onDictationStart;
    std::function<void()> onDictationStop;
    /// Called after problem() changed.
    std::function<void()> onProblemChange;

    const HotkeyConfig& config() const { return config_; }
    DictationMode mode() const { return mode_; }

    /// Installs the event tap and keeps it installed from now on; nothing when one exists.
    /// When no tap can be made (no X display, a key the keyboard lacks, a key another
    /// program holds) the hotkey stays inert: the reason is logged and kept in
    /// monitoringError() and problem(), and nothing else happens.
    void startMonitoring();
    /// Cancels the pending timer and drops the tap for good; a running dictation is stopped.
    void stopMonitoring();

    /// Takes a new hotkey, mode and interval, effective at once: a new key gets a new tap,
    /// also when the previous key could not be installed; a mode or interval applies from
    /// the next press. While paused the tap comes back with them at resume().
    void reconfigure(const HotkeyConfig& config, DictationMode mode);
    /// Drops the tap for a while (the settings' recorder must see the keys); a running
    /// dictation is stopped. resume() installs it again, with the latest configuration.
    void pause();
    void resume();
    bool isPaused() const { return paused_; }

    bool hasEventTap() const { return eventTap_ != nullptr; }
    /// Why the last attempt made no tap; empty after a successful one.
    const std::optional<std::string>& monitoringError() const { return monitoringError_; }
    /// Why the hotkey cannot work, for the user: the key's name and what to do. Empty while
    /// the hotkey works, is paused or was never started.
    std::optional<std::string> problem() const;

    /// The hotkey is held, as far as its events have shown.
    bool isKeyDown() const { return keyDown_; }
    /// A start has been signalled from here and no stop yet.
    bool isDictating() const { return isDictating_; }

    /// Every event the tap delivers comes here; the answer says whether it goes on to the
    /// focused program. Public so that a tap of any kind (and a test) can drive it.
    desktop::EventDisposition hotkeyEventCallback(const desktop::KeyEvent& event);

private:
    void installTap();
    void removeTap();
    // Calls onProblemChange when problem() differs from what it last reported.
    void reportProblem();
    void typedDuringHold();
    void cancelPushToTalkTimer();
    desktop::EventDisposition handleKeyEvent(const desktop::KeyEvent& event);
    desktop::EventDisposition handleFlagsChange(const desktop::KeyEvent& event, bool modifiersMatch);
    void handleKeyPressed();
    void handleKeyReleased();
    void pushToTalkTimerFired();
    void dispatchPendingEvents();

    HotkeyConfig config_;
    DictationMode mode_;
    desktop::EventTapProvider& taps_;
    MainQueue& mainQueue_;
    std::unique_ptr<desktop::EventTap> eventTap_;
    std::unique_ptr<QSocketNotifier> runLoopSource_;
    // A tap dropped while it was handing out events lives until it has returned.
    std::unique_ptr<desktop::EventTap> retiredTap_;
    std::unique_ptr<QSocketNotifier> retiredSource_;
    bool dispatching_ = false;
    double lastTapTime_ = 0;
    bool keyDown_ = false;
    bool isDictating_ = false;
    std::unique_ptr<OneShotTimer> pushToTalkTimer_;
    std::optional<std::string> monitoringError_;
    desktop::EventTapError::Reason errorReason_ = desktop::EventTapError::Reason::serverUnsupported;
    std::optional<std::string> reportedProblem_;
    bool monitoring_ = false;  // startMonitoring() was called and no stopMonitoring() since
    bool paused_ = false;
};

}  // namespace quillora
