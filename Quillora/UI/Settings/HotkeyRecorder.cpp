/*
 * Feeds the application's key events to the hotkey view model while it is recording. The model's
 * observer puts an event filter on the application object and takes it off again. The filter turns
 * each key into a keysym and then a stored key code, reports it to the model as the kind of event
 * it is, and swallows it if the model says so.
 */
#include "Quillora/UI/Settings/HotkeyRecorder.hpp"

#include <QCoreApplication>
#include <QKeyEvent>
#include <unordered_map>

#include "Platform/Desktop/EventTap.hpp"
#include "Platform/Desktop/X11KeyTable.hpp"
#include "Quillora/Core/Hotkey/HotkeyConfig.hpp"
#include "Quillora/UI/Settings/HotkeySettingsViewModel.hpp"

namespace quillora {
namespace {

// Keysyms that Shift gives on a US layout, to the keysym of the same key without Shift.
// Letters are handled apart (upper to lower case).
unsigned long unshiftedKeysym(unsigned long keysym) {
    static const std::unordered_map<unsigned long, unsigned long> shifted = {
        {0x21, 0x31} /* ! 1 */,  {0x40, 0x32} /* @ 2 */, {0x23, 0x33} /* # 3 */, {0x24, 0x34} /* $ 4 */,
        {0x25, 0x35} /* % 5 */,  {0x5e, 0x36} /* ^ 6 */, {0x26, 0x37} /* & 7 */, {0x2a, 0x38} /* * 8 */,
        {0x28, 0x39} /* ( 9 */,  {0x29, 0x30} /* ) 0 */, {0x5f, 0x2d} /* _ - */, {0x2b, 0x3d} /* + = */,
        {0x7b, 0x5b} /* { [ */,  {0x7d, 0x5d} /* } ] */, {0x7c, 0x5c} /* | \ */, {0x3a, 0x3b} /* : ; */,
        {0x22, 0x27} /* " ' */,  {0x3c, 0x2c} /* < , */, {0x3e, 0x2e} /* > . */, {0x3f, 0x2f} /* ? / */,
        {0x7e, 0x60} /* ~ ` */,  {0xfe20, 0xff09} /* ISO_Left_Tab Tab */,
    };
    if (keysym >= 0x41 && keysym <= 0x5a) return keysym + 0x20;  // A-Z
    // A keysym without an entry comes back unchanged, which storedKeyCode() takes to mean there is
    // no other form to try.
    auto found = shifted.find(keysym);
    return found == shifted.end() ? keysym : found->second;
}

// The event's keysym; events made without one (synthesised by Qt itself) carry Qt's key,
// which equals the keysym for the Latin-1 keys.
unsigned long keysymOf(const QKeyEvent& event) {
    if (event.nativeVirtualKey() != 0) return event.nativeVirtualKey();
    int key = event.key();
    // Qt's codes above this range are not keysyms, so they give 0, which storedKeyCode() turns
    // into no code.
    if (key >= 0x20 && key <= 0xff) return static_cast<unsigned long>(key);
    return 0;
}

}  // namespace

HotkeyRecorder::HotkeyRecorder(HotkeySettingsViewModel& model, QObject* parent) : QObject(parent), model_(model) {
    model_.setRecordingObserver([this](bool recording) { setInstalled(recording); });
    // A model that is already recording needs the filter at once, not at its next change.
    if (model_.isRecording()) setInstalled(true);
}

// The observer goes first because it holds `this`, and the model may outlive the recorder.
HotkeyRecorder::~HotkeyRecorder() {
    model_.setRecordingObserver({});
    setInstalled(false);
}

// The keysym is looked up as it is, then without Shift: Shift+1 arrives as 0x21, and if the table
// lacks that, 0x31 is tried. Empty when neither is known.
std::optional<std::uint16_t> HotkeyRecorder::storedKeyCode(unsigned long keysym) {
    if (keysym == 0) return std::nullopt;
    if (auto code = desktop::X11KeyTable::keyCode(keysym)) return code;
    unsigned long base = unshiftedKeysym(keysym);
    if (base != keysym) return desktop::X11KeyTable::keyCode(base);
    return std::nullopt;
}

// Flags add up, so Ctrl+Shift gives control and shift together; other bits, such as the keypad's,
// are dropped.
std::uint64_t HotkeyRecorder::modifierFlags(Qt::KeyboardModifiers modifiers) {
    std::uint64_t flags = 0;
    if (modifiers & Qt::ShiftModifier) flags |= ModifierFlags::shift;
    if (modifiers & Qt::ControlModifier) flags |= ModifierFlags::control;
    if (modifiers & Qt::AltModifier) flags |= ModifierFlags::option;
    if (modifiers & Qt::MetaModifier) flags |= ModifierFlags::command;
    return flags;
}

void HotkeyRecorder::setInstalled(bool installed) {
    // Repeated calls do nothing, so recordingChanged is sent once for each real change.
    if (installed == installed_) return;
    auto* application = QCoreApplication::instance();
    // Without an application object there is nothing to filter, and installed_ stays as it was.
    if (application == nullptr) return;
    if (installed) {
        application->installEventFilter(this);
    } else {
        application->removeEventFilter(this);
    }
    installed_ = installed;
    emit recordingChanged(installed);
}

bool HotkeyRecorder::eventFilter(QObject* watched, QEvent* event) {
    using Disposition = HotkeySettingsViewModel::EventDisposition;
    const auto type = event->type();
    if (type != QEvent::KeyPress && type != QEvent::KeyRelease && type != QEvent::ShortcutOverride) {
        return QObject::eventFilter(watched, event);
    }
    if (!model_.isRecording()) return false;

    auto& key = static_cast<QKeyEvent&>(*event);
    auto code = storedKeyCode(keysymOf(key));
    const bool capsLock = code == HotkeySettingsViewModel::capsLockKeyCode;

    Disposition disposition;
    if (type == QEvent::ShortcutOverride) {
        // Accepting the override keeps shortcuts (Escape closing a dialog, mnemonics) from
        // firing on a key the recorder takes; the key press that follows comes here too.
        if (capsLock) return false;
        // A key without a stored code is taken here too. The model hears nothing yet; the key
        // press reports it.
        event->accept();
        return true;
    } else if (type == QEvent::KeyRelease) {
        // A held key can send repeated releases while it is still down; taking one for a real
        // release would end a held modifier too early.
        if (key.isAutoRepeat()) {
            disposition = model_.otherKeyEvent();
        } else if (code && desktop::isModifierKey(*code)) {
            disposition = model_.modifierKeyReleased(*code);
        } else {
            disposition = model_.otherKeyEvent();
        }
    } else if (key.isAutoRepeat()) {
        disposition = model_.otherKeyEvent();
    } else if (!code) {
        // This check must stay ahead of the branches below, which read the code's value.
        disposition = model_.unusableKeyPressed();
    } else if (desktop::isModifierKey(*code)) {
        disposition = model_.modifierKeyPressed(*code);
    } else {
        disposition = model_.keyPressed(*code, modifierFlags(key.modifiers()));
    }
    // Returning true keeps the event from the widget it was meant for; with any other answer it
    // goes on as usual.
    return disposition == Disposition::consume;
}

}  // namespace quillora
