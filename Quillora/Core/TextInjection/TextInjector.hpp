#pragma once
// Puts the processed dictation text into the frontmost application, as if the user had
// typed or pasted it, and reads the text before the caret for the processing context.
//
// Three ways of inserting, tried in this order: the terminal paste keystroke for the
// terminal emulators (those of `terminalBundleIdentifiers`, and any program whose focused
// element is a terminal); a direct write into the focused text field through the
// accessibility service; and the clipboard with a synthetic paste shortcut. A paste leaves
// the user's clipboard restored one second later. When the paste keys cannot be sent, the
// text stays on the clipboard for the user to paste and insertText() fails saying so: a
// terminal never gets the ordinary shortcut, which would reach its program as ^V. Every
// step writes a line beginning "[TextInjector]" on standard output.
//
// Use from the main thread (the clipboard work always runs there, the main queue hands it
// over when needed).

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Desktop/Accessibility.hpp"
#include "Platform/Desktop/Clipboard.hpp"
#include "Platform/Desktop/FrontmostApplication.hpp"
#include "Platform/Desktop/SyntheticKeyboard.hpp"
#include "Platform/Desktop/TerminalKeystroke.hpp"
#include "Quillora/Core/MainQueue/MainQueue.hpp"
#include "Sonvale/Shared/Error.hpp"

namespace quillora {

class TextInjector {
public:
    class InjectionError : public sonvale::Error {
    public:
        enum class Case { accessibilityNotGranted, noFocusedElement, injectionFailed };

        /// `detail`: what the user should know beyond the case's description (where the
        /// text went); empty for none.
        explicit InjectionError(Case errorCase, std::string detail = {});
        Case errorCase() const noexcept { return case_; }
        const std::string& detail() const noexcept { return detail_; }
        static std::string description(Case errorCase);

    private:
        Case case_;
        std::string detail_;
    };

    /// What a failed paste tells the user: the text is on the clipboard for them to paste.
    static constexpr std::string_view textLeftOnClipboard =
        "The text is on the clipboard: paste it yourself. The paste keys could not be sent: ";

    /// What a write the focused program did not answer tells the user: it was not repeated,
    /// and the text is on the clipboard.
    static constexpr std::string_view textMayHaveBeenInserted =
        "The program did not confirm the insertion: the text may have been inserted. It was not inserted "
        "again, so that it does not appear twice; it is on the clipboard if it is missing.";

    /// The terminal emulators, which get the terminal keystroke (Shift+Insert) instead of Ctrl+V:
    /// the desktop ids their toolkits publish and the classes of their windows (what the
    /// frontmost application reports when a window carries no desktop id).
    static constexpr auto terminalBundleIdentifiers = std::to_array<std::string_view>({
        "org.gnome.Terminal", "gnome-terminal",                          // GNOME Terminal
        "org.kde.konsole", "konsole",                                     // Konsole
        "org.gnome.Console", "kgx",                                       // GNOME Console
        "xterm", "uxterm", "debian-xterm", "debian-uxterm",               // xterm
        "xfce4-terminal", "org.xfce.terminal",                            // Xfce Terminal
        "com.gexperts.Tilix", "tilix",                                    // Tilix
        "terminator",                                                     // Terminator
        "Alacritty", "org.alacritty.Alacritty",                           // Alacritty
        "kitty",                                                          // kitty
        "org.wezfurlong.wezterm", "wezterm",                              // WezTerm
        "foot", "footclient", "org.codeberg.dnkl.foot",                   // foot
        "org.codeberg.dnkl.footclient",
        "lxterminal",                                                     // LXTerminal
        "mate-terminal", "org.mate.terminal",                             // MATE Terminal
        "qterminal", "org.lxqt.qterminal"});                              // QTerminal
    /// The role the accessibility service gives a terminal's text (VTE's and Konsole's).
    static constexpr std::string_view terminalRole = "terminal";
    /// Whether `identifier` (a desktop id, with or without ".desktop", or a window class) names
    /// one of the terminal emulators. Letter case does not matter: window classes capitalise
    /// as they like ("XTerm", "Xfce4-terminal", "Mate-terminal").
    static bool isTerminal(std::string_view identifier);
    /// Seconds between a paste and the restore of the clipboard it replaced.
    static constexpr double clipboardRestoreDelay = 1.0;
    /// Seconds the clipboard is given to settle before the paste shortcut is sent.
    static constexpr double pasteSettleDelay = 0.05;
    /// The key of the paste shortcut (V) and the flags of its events (Command, not merged).
    static constexpr uint16_t pasteKeyCode = 9;
    static constexpr uint64_t pasteShortcutFlags = 0x100100;

    /// What the injector works with; it owns all of it.
    struct Services {
        std::unique_ptr<desktop::Accessibility> accessibility;
        std::unique_ptr<desktop::FrontmostApplication> frontmostApplication;
        std::unique_ptr<desktop::Clipboard> clipboard;
        std::unique_ptr<desktop::SyntheticKeyboard> keyboard;
        std::unique_ptr<desktop::TerminalKeystroke> terminalKeystroke;  // may use `keyboard`
        /// Receives each trace line without its line feed; empty: standard output.
        std::function<void(const std::string&)> trace;
        /// The primary selection, which some terminals paste on Shift+Insert: a terminal
        /// paste puts the text there too. Null where the desktop has none.
        std::unique_ptr<desktop::Clipboard> selection;
    };

    /// The main queue runs the clipboard work and the restores; it must outlive the injector.
    TextInjector(Services services, MainQueue& mainQueue);
    ~TextInjector();
    TextInjector(const TextInjector&) = delete;
    TextInjector& operator=(const TextInjector&) = delete;

    /// The injector of this Linux desktop: AT-SPI, the X11 active window, XTest keys, the Qt
    /// clipboard, on `mainQueue`. Needs a running QGuiApplication. Backends without a
    /// display or bus report themselves unavailable; insertion then falls back as it would
    /// for an application that offers nothing. `trace` as in Services.
    static std::unique_ptr<TextInjector> makeSystem(MainQueue& mainQueue,
                                                    std::function<void(const std::string&)> trace = {});

    /// Inserts `text` into the frontmost application. Throws InjectionError
    /// (accessibilityNotGranted) when the process may not use the accessibility service,
    /// and (injectionFailed, detail textLeftOnClipboard and the reason) when the paste keys
    /// cannot be sent: the text then stays on the clipboard. A write into the field that got
    /// no answer may have landed: it is neither repeated nor pasted; the text is left on the
    /// clipboard and the call fails (injectionFailed, detail textMayHaveBeenInserted). Empty
    /// text inserts nothing.
    /// Returns once the text is handed over; the clipboard restore of a paste runs later on
    /// the main thread.
    void insertText(const std::string& text);

    /// Puts back at once what a paste whose restore is still waiting replaced (unless the
    /// clipboard changed since), as its restore would have done; nothing when none waits.
    /// For the end of the process, when that restore would never run.
    void restorePendingClipboard();

    /// The last `maxChars` characters (grapheme clusters) of the focused element's text;
    /// nullopt when there is no focused element, it has no text, or it is a password field.
    /// Only the end of the text is read: a field holding a long document costs no more.
    std::optional<std::string> readContext(int maxChars);

private:
    struct State;
    std::shared_ptr<State> state_;  // shared with the pending clipboard restores
};

}  // namespace quillora
