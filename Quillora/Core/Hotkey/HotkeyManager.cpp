#include "Quillora/Core/Hotkey/HotkeyManager.hpp"

#include <QSocketNotifier>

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
    : config(config), mode(mode), taps_(taps), mainQueue_(mainQueue) {}

HotkeyManager::~HotkeyManager() {
    stopMonitoring();
}

void HotkeyManager::startMonitoring() {
    if (eventTap_) return;
    desktop::EventTapRequest request;
    request.eventMask = config.keyCode == HotkeyConfig::fnKeyCode
                            ? desktop::EventMask::flagsChanged
                            : desktop::EventMask::keyDown | desktop::EventMask::keyUp | desktop::EventMask::flagsChanged;
    request.keyCode = config.keyCode;
    request.modifiers = config.modifiers;
    try {
        eventTap_ = taps_.createTap(request, [this](const KeyEvent& event) { return hotkeyEventCallback(event); });
    } catch (const desktop::EventTapError& error) {
        monitoringError_ = error.what();
        logger().log(oslog::LogType::error, std::string("Global hotkey unavailable: ") + error.what());
        return;
    }
    monitoringError_.reset();
    eventTap_->setEnabled(true);
    if (int descriptor = eventTap_->fileDescriptor(); descriptor >= 0) {
        runLoopSource_ = std::make_unique<QSocketNotifier>(descriptor, QSocketNotifier::Read);
        QObject::connect(runLoopSource_.get(), &QSocketNotifier::activated, runLoopSource_.get(),
                         [this] { dispatchPendingEvents(); });
        // Events read into the connection's queue while the tap was set up would not wake
        // the notifier.
        dispatchPendingEvents();
    }
}

void HotkeyManager::stopMonitoring() {
    if (pushToTalkTimer_) {
        pushToTalkTimer_->cancel();
        pushToTalkTimer_.reset();
    }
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
    if (config.keyCode == HotkeyConfig::fnKeyCode) {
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
        return event.keyCode == 63 ? EventDisposition::consume : EventDisposition::pass;
    }
    return handleKeyEvent(event);
}

EventDisposition HotkeyManager::handleKeyEvent(const KeyEvent& event) {
    if (event.keyCode != config.keyCode) return EventDisposition::pass;
    bool modifiersMatch =
        config.modifiers == 0 || ((event.flags ^ config.modifiers) & ModifierFlags::comparisonMask) == 0;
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
    if (!desktop::isModifierKey(event.keyCode) || event.keyCode == 57) return EventDisposition::pass;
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
    bool isDoubleTap = now - lastTapTime_ <= config.doubleTapInterval;
    lastTapTime_ = now;

    if (mode == DictationMode::toggleMode) {
        if (!isDoubleTap || isDictating_) return;
        isDictating_ = true;
        if (onDictationStart) onDictationStart();
        return;
    }

    if (pushToTalkTimer_) {
        pushToTalkTimer_->cancel();
        pushToTalkTimer_.reset();
    }
    // A quick second press cancels the pending start and starts nothing, even when held.
    if (isDoubleTap) return;
    pushToTalkTimer_ = mainQueue_.scheduleOnce(config.doubleTapInterval, [this] { pushToTalkTimerFired(); });
}

void HotkeyManager::pushToTalkTimerFired() {
    if (keyDown_ && !isDictating_) {
        isDictating_ = true;
        if (onDictationStart) onDictationStart();
    }
}

void HotkeyManager::handleKeyReleased() {
    if (mode == DictationMode::pushToTalk && pushToTalkTimer_) {
        pushToTalkTimer_->cancel();
        pushToTalkTimer_.reset();
    }
    if (isDictating_) {
        isDictating_ = false;
        if (onDictationStop) onDictationStop();
    }
}

}  // namespace quillora
