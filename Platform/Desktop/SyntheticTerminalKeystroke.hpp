#pragma once
// The terminal paste keystroke made of synthetic key events: Shift+Ctrl+V, the paste
// shortcut of the common Linux terminal emulators.

#include "Platform/Desktop/SyntheticKeyboard.hpp"
#include "Platform/Desktop/TerminalKeystroke.hpp"

namespace desktop {

class SyntheticTerminalKeystroke : public TerminalKeystroke {
public:
    /// `keyboard` must outlive this object.
    explicit SyntheticTerminalKeystroke(SyntheticKeyboard& keyboard) : keyboard_(keyboard) {}

    std::optional<std::string> sendPasteKeystroke() override;

private:
    SyntheticKeyboard& keyboard_;
};

}  // namespace desktop
