#pragma once
// The dictation hotkey: a key code with the modifier keys that must be held, the
// double-tap interval, and its stored and displayed text forms.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Desktop/EventTap.hpp"

namespace quillora {

/// Event modifier flag bits as the hotkey stores and compares them.
// The stored flags are the event tap's own modifier flags.
namespace ModifierFlags {
inline constexpr std::uint64_t shift = desktop::EventFlags::shift;
inline constexpr std::uint64_t control = desktop::EventFlags::control;
inline constexpr std::uint64_t option = desktop::EventFlags::option;
inline constexpr std::uint64_t command = desktop::EventFlags::command;
inline constexpr std::uint64_t function = desktop::EventFlags::function;
/// The bits a key-code hotkey compares: shift, control, option and command.
inline constexpr std::uint64_t comparisonMask = shift | control | option | command;
}  // namespace ModifierFlags

struct HotkeyConfig {
    /// The key code that stands for the Fn (Globe) key.
    static constexpr std::uint16_t fnKeyCode = desktop::fnKeyCode;
    /// Right Ctrl: the default hotkey on keyboards whose Fn key sends nothing.
    static constexpr std::uint16_t rightControlKeyCode = 62;
    static constexpr double defaultDoubleTapInterval = 0.3;

    std::uint16_t keyCode = fnKeyCode;       // virtual key code; fnKeyCode is the Fn key
    std::uint64_t modifiers = 0;             // flags that must be held with the key; 0: none required
    double doubleTapInterval = defaultDoubleTapInterval;  // seconds: push-to-talk hold delay and toggle double-tap window
    std::optional<int> mouseButton;          // never set; kept for the stored shape of the value

    /// The Fn key, no modifiers, 0.3 s, no mouse button.
    static HotkeyConfig defaultConfig() { return {}; }
    /// The default hotkey for the keyboard at hand: the Fn key where the keyboard sends it,
    /// else Right Ctrl, which every PC keyboard has (most handle Fn inside the keyboard and
    /// send nothing, which would leave a newcomer with a hotkey that does nothing).
    static HotkeyConfig defaultConfig(desktop::EventTapProvider& keyboard);

    /// Reads the stored text "<keyCode>:<modifiers>" (decimal). Empty pieces between
    /// separators are dropped, so "12::3" reads; anything but two numbers that fit their
    /// fields gives nothing. The interval is always the default: the text does not hold it.
    static std::optional<HotkeyConfig> fromSerialized(std::string_view text);

    /// The stored text: decimal key code, ":", decimal modifier flags ("65535:0").
    std::string serialized() const;

    /// What the menu and settings show, in a PC keyboard's words: "Fn" for the Fn key, else
    /// the held modifiers ("Ctrl+", "Alt+", "Shift+", "Super+", in that order) followed by
    /// the key's name ("Shift+Super+F18", "Right Alt").
    std::string displayName() const;

    /// Names of the key codes the display knows; "Key <code>" stands for the others.
    static const std::map<std::uint16_t, std::string>& keyNames();

    bool operator==(const HotkeyConfig&) const = default;
};

}  // namespace quillora
