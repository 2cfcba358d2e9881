#pragma once
// The paste keystroke of terminal emulators, which do not paste on the ordinary shortcut
// (in a terminal Ctrl+V is a control character for the program running there). What it
// pastes differs between terminals (the clipboard or the primary selection): the caller
// puts the text on both.

#include <optional>
#include <string>

namespace desktop {

class TerminalKeystroke {
public:
    virtual ~TerminalKeystroke() = default;

    /// Sends the paste keystroke to the focused application and waits until it is handed
    /// over. Returns nullopt when it was sent, otherwise a description of why not.
    virtual std::optional<std::string> sendPasteKeystroke() = 0;
};

}  // namespace desktop
