#pragma once
// The terminal paste keystroke made of synthetic key events: Shift+Insert. Every common X11
// terminal emulator pastes on it: xterm the primary selection (it has no binding for
// Shift+Ctrl+V, which reaches the program running there as ^V), the VTE terminals (GNOME
// Terminal, Xfce Terminal, Tilix, Terminator, MATE Terminal, LXTerminal, GNOME Console) the
// primary selection, Konsole, QTerminal, Alacritty, kitty, WezTerm and foot the clipboard
// or the selection. The caller puts the text on both.

#include "Platform/Desktop/SyntheticKeyboard.hpp"
#include "Platform/Desktop/TerminalKeystroke.hpp"

namespace desktop {

class SyntheticTerminalKeystroke : public TerminalKeystroke {
public:
    /// The Insert key in the stored numbering.
    static constexpr uint16_t insertKeyCode = 114;

    /// `keyboard` must outlive this object.
    explicit SyntheticTerminalKeystroke(SyntheticKeyboard& keyboard) : keyboard_(keyboard) {}

    std::optional<std::string> sendPasteKeystroke() override;

private:
    SyntheticKeyboard& keyboard_;
};

}  // namespace desktop
