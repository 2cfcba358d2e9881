#include "Quillora/Core/Hotkey/HotkeyManager.hpp"

#include <QSocketNotifier>

#include <limits>

#include "Quillora/Log/AppLog.hpp"

namespace quillora {

using desktop::EventDisposition;
using desktop::EventType;
using desktop::KeyEvent;

namespace {

const oslog::Logger& logger() {
    static const oslog::Logger instance = appLogger("HotkeyManager");
    return instance;
}

// Whether the flags show the modifier key down. When the flags say which side is held, the
// key's own side decides, so releasing the right Option key while the left one is held
// counts as a release; flags without side bits fall back to the modifier's own flag.
bool isModifierKeyDown(uint16_t keyCode, uint64_t flags) {
    if ((flags & desktop::modifierFlagOfKey(keyCode)) == 0) return false;
    if ((flags & desktop::EventFlags::deviceDependentMask) == 0) return true;
    return (flags & desktop::deviceFlagOfKey(keyCode)) != 0;
}

}  // namespace

HotkeyManager::HotkeyManager(HotkeyConfig config, DictationMode mode, desktop::EventTapProvider& taps,
                             MainQueue& mainQueue)
    : config_(config), mode_(mode), taps_(taps), mainQueue_(mainQueue) {}

HotkeyManager::~HotkeyManager() {
    onProblemChange = nullptr;
    stopMonitoring();
}

void HotkeyManager::startMonitoring() {
    monitoring_ = true;
    if (!paused_) installTap();
    reportProblem();
}

void HotkeyManager::stopMonitoring() {
    monitoring_ = false;
    removeTap();
    monitoringError_.reset();
    reportProblem();
}

void HotkeyManager::reconfigure(const HotkeyConfig& config, DictationMode mode) {
    const bool sameKey = config.keyCode == config_.keyCode && config.modifiers == config_.modifiers;
    config_ = config;
    // A start pending from push-to-talk belongs to that mode only: in toggle mode a held
    // single press starts nothing.
    if (mode != DictationMode::pushToTalk) cancelPushToTalkTimer();
    mode_ = mode;
    // The interval and the mode are read at each press; only another key needs another tap.
    // Without a tap (the previous key could not be installed) the new one is tried at once.
    if (monitoring_ && !paused_ && !(sameKey && eventTap_)) {
        removeTap();
        installTap();
    }
    reportProblem();
}

void HotkeyManager::pause() {
    if (paused_) return;
    paused_ = true;
    removeTap();
    reportProblem();
}

void HotkeyManager::resume() {
    if (!paused_) return;
    paused_ = false;
    if (monitoring_) installTap();
    reportProblem();
}

std::optional<std::string> HotkeyManager::problem() const {
    if (!monitoringError_ || paused_ || !monitoring_) return std::nullopt;
    const std::string name = config_.displayName();
    const std::string remedy = " Choose another hotkey in Settings > Hotkeys.";
    using Reason = desktop::EventTapError::Reason;
    switch (errorReason_) {
        case Reason::keyMissing:
            if (config_.keyCode == HotkeyConfig::fnKeyCode) {
                return "The hotkey " + name +
                       " cannot work: this keyboard's Fn key sends nothing other programs can see." + remedy;
            }
            return "The hotkey " + name + " cannot work: this keyboard has no such key." + remedy;
        case Reason::keyTaken:
            return "The hotkey " + name + " cannot work: another program already uses it as a shortcut." + remedy +
                   " Or free " + name + " in that program and choose it again.";
        case Reason::noDisplay:
        case Reason::serverUnsupported:
            break;
    }
    return "The hotkey " + name + " cannot work: " + *monitoringError_ + ".";
}

void HotkeyManager::installTap() {
    if (eventTap_) return;
    desktop::EventTapRequest request;
    // A modifier-key hotkey also watches the key downs of the other keys: they make a hold typing.
    request.eventMask = config_.keyCode == HotkeyConfig::fnKeyCode
                            ? desktop::EventMask::flagsChanged | desktop::EventMask::keyDown
                            : desktop::EventMask::keyDown | desktop::EventMask::keyUp | desktop::EventMask::flagsChanged;
    request.keyCode = config_.keyCode;
    request.modifiers = config_.modifiers;
    try {
        eventTap_ = taps_.createTap(request, [this](const KeyEvent& event) { return hotkeyEventCallback(event); });
    } catch (const desktop::EventTapError& error) {
        logger().log(oslog::LogType::error, std::string("Global hotkey unavailable: ") + error.what());
        monitoringError_ = error.what();
        errorReason_ = error.reason();
        return;
    }
    eventTap_->setEnabled(true);
    if (int descriptor = eventTap_->fileDescriptor(); descriptor >= 0) {
        runLoopSource_ = std::make_unique<QSocketNotifier>(descriptor, QSocketNotifier::Read);
        QObject::connect(runLoopSource_.get(), &QSocketNotifier::activated, runLoopSource_.get(),
                         [this] { dispatchPendingEvents(); });
        // Events read into the connection's queue while the tap was set up would not wake
        // the notifier.
        dispatchPendingEvents();
    }
    monitoringError_.reset();
}

void HotkeyManager::removeTap() {
    cancelPushToTalkTimer();
    keyDown_ = false;
    if (eventTap_) {
        eventTap_->setEnabled(false);
        if (runLoopSource_) runLoopSource_->setEnabled(false);
        if (dispatching_) {
            retiredTap_ = std::move(eventTap_);
            retiredSource_ = std::move(runLoopSource_);
        }
        runLoopSource_.reset();
        eventTap_.reset();
    }
    if (isDictating_) {
        isDictating_ = false;
        if (onDictationStop) onDictationStop();
    }
}

void HotkeyManager::reportProblem() {
    std::optional<std::string> current = problem();
    if (current == reportedProblem_) return;
    reportedProblem_ = std::move(current);
    if (onProblemChange) onProblemChange();
}

void HotkeyManager::dispatchPendingEvents() {
    if (!eventTap_ || dispatching_) return;
    dispatching_ = true;
    desktop::EventTap* tap = eventTap_.get();
    tap->processPendingEvents();
    dispatching_ = false;
    retiredTap_.reset();
    retiredSource_.reset();
}

EventDisposition HotkeyManager::hotkeyEventCallback(const KeyEvent& event) {
    if (event.type == EventType::tapDisabledByTimeout || event.type == EventType::tapDisabledByUserInput) {
        if (eventTap_) eventTap_->setEnabled(true);
        return EventDisposition::pass;
    }
    const bool modifierOnly = !desktop::tapWithholdsKey(config_.keyCode);
    if (modifierOnly && event.type == EventType::keyDown) {
        // Another key while the modifier is held: the user is typing with it.
        if (keyDown_) typedDuringHold();
        return EventDisposition::pass;
    }
    if (config_.keyCode == HotkeyConfig::fnKeyCode) {
        if (event.type != EventType::flagsChanged) return EventDisposition::pass;
        bool fnDown = (event.flags & ModifierFlags::function) != 0;
        if (fnDown != keyDown_) {
            keyDown_ = fnDown;
            if (fnDown) {
                handleKeyPressed();
            } else {
                handleKeyReleased();
            }
            return EventDisposition::consume;
        }
        // Only the Fn key's own events are the hotkey's: Shift, Control, Option and Command
        // changes go on to the other programs.
        return event.keyCode == desktop::fnModifierKeyCode ? EventDisposition::consume : EventDisposition::pass;
    }
    return handleKeyEvent(event);
}

EventDisposition HotkeyManager::handleKeyEvent(const KeyEvent& event) {
    if (event.keyCode != config_.keyCode) return EventDisposition::pass;
    bool modifiersMatch =
        config_.modifiers == 0 || ((event.flags ^ config_.modifiers) & ModifierFlags::comparisonMask) == 0;
    switch (event.type) {
        case EventType::keyUp:
            // Any release of the held hotkey's key ends it, also after a required modifier
            // was let go first: otherwise the dictation would go on with the key up.
            if (keyDown_) {
                keyDown_ = false;
                handleKeyReleased();
                return EventDisposition::consume;
            }
            return modifiersMatch ? EventDisposition::consume : EventDisposition::pass;
        case EventType::keyDown:
            if (!modifiersMatch) return EventDisposition::pass;
            if (keyDown_) return EventDisposition::consume;  // an auto-repeat
            keyDown_ = true;
            handleKeyPressed();
            return EventDisposition::consume;
        case EventType::flagsChanged:
            return handleFlagsChange(event, modifiersMatch);
        default:
            return EventDisposition::pass;
    }
}

EventDisposition HotkeyManager::handleFlagsChange(const KeyEvent& event, bool modifiersMatch) {
    // Caps Lock is a lock, not a key that can be held.
    if (!desktop::isModifierKey(event.keyCode) || event.keyCode == desktop::capsLockKeyCode) {
        return EventDisposition::pass;
    }
    bool down = isModifierKeyDown(event.keyCode, event.flags);
    if (keyDown_ && !down) {
        keyDown_ = false;
        handleKeyReleased();
        return EventDisposition::consume;
    }
    if (!modifiersMatch) return EventDisposition::pass;
    if (down != keyDown_) {
        keyDown_ = down;
        handleKeyPressed();
    }
    return EventDisposition::consume;
}

void HotkeyManager::handleKeyPressed() {
    double now = mainQueue_.uptime();
    bool isDoubleTap = now - lastTapTime_ <= config_.doubleTapInterval;
    lastTapTime_ = now;

    if (mode_ == DictationMode::toggleMode) {
        if (!isDoubleTap || isDictating_) return;
        isDictating_ = true;
        if (onDictationStart) onDictationStart();
        return;
    }

    cancelPushToTalkTimer();
    // A quick second press cancels the pending start and starts nothing, even when held.
    if (isDoubleTap) return;
    pushToTalkTimer_ = mainQueue_.scheduleOnce(config_.doubleTapInterval, [this] { pushToTalkTimerFired(); });
}

void HotkeyManager::cancelPushToTalkTimer() {
    if (!pushToTalkTimer_) return;
    pushToTalkTimer_->cancel();
    pushToTalkTimer_.reset();
}

void HotkeyManager::typedDuringHold() {
    cancelPushToTalkTimer();
    // This press was no tap: the next one is a first press again.
    lastTapTime_ = -std::numeric_limits<double>::infinity();
}

void HotkeyManager::pushToTalkTimerFired() {
    if (keyDown_ && !isDictating_) {
        isDictating_ = true;
        if (onDictationStart) onDictationStart();
    }
}

void HotkeyManager::handleKeyReleased() {
    // A key released before the delay never starts a dictation.
    cancelPushToTalkTimer();
    if (isDictating_) {
        isDictating_ = false;
        if (onDictationStop) onDictationStop();
    }
}

}  // namespace quillora
