#include "Quillora/Core/TextInjection/TextInjector.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "Platform/Desktop/AtspiAccessibility.hpp"
#include "Platform/Desktop/SyntheticTerminalKeystroke.hpp"
#include "Platform/Desktop/X11FrontmostApplication.hpp"
#include "Platform/Desktop/XTestSyntheticKeyboard.hpp"
#include "Platform/Text/Ascii/AsciiCase.hpp"
#include "Platform/Text/Graphemes.hpp"
#include "Quillora/Core/TextInjection/QtClipboard.hpp"

namespace quillora {

namespace {

const std::string tracePrefix = "[TextInjector] ";

void writeToStandardOutput(const std::string& line) {
    std::string bytes = line + "\n";
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

bool TextInjector::isTerminal(std::string_view identifier) {
    constexpr std::string_view suffix = ".desktop";
    if (identifier.size() > suffix.size() && identifier.substr(identifier.size() - suffix.size()) == suffix) {
        identifier.remove_suffix(suffix.size());
    }
    return std::any_of(terminalBundleIdentifiers.begin(), terminalBundleIdentifiers.end(),
                       [&](std::string_view terminal) { return text::equalsIgnoringAsciiCase(terminal, identifier); });
}

TextInjector::InjectionError::InjectionError(Case errorCase, std::string detail)
    : sonvale::Error(description(errorCase)), case_(errorCase), detail_(std::move(detail)) {}

std::string TextInjector::InjectionError::description(Case errorCase) {
    switch (errorCase) {
        case Case::accessibilityNotGranted:
            return "Accessibility permission has not been granted.";
        case Case::noFocusedElement:
            return "No focused UI element could be found.";
        case Case::injectionFailed:
            return "Text injection failed.";
    }
    return "Text injection failed.";
}

// Everything the injector works with, plus the one thing that outlives a call: the pending
// clipboard restore. Restores scheduled on the main queue hold it weakly, so an injector
// destroyed before they fire leaves nothing dangling.
struct TextInjector::State {
    // What a paste replaced, kept until the last pending restore puts it back.
    struct PendingRestore {
        std::vector<desktop::ClipboardEntry> saved;
        // The primary selection, when the paste replaced it too (terminal pastes).
        std::optional<std::vector<desktop::ClipboardEntry>> savedSelection;
        std::string pastedText;  // what the paste put on the clipboard
        // What the selection holds from us: the text of the terminal paste that replaced it,
        // which a later paste that leaves the selection alone does not change.
        std::string selectionPastedText;
        uint64_t generation = 0;
    };

    Services services;
    MainQueue& mainQueue;
    std::optional<PendingRestore> pending;
    uint64_t generation = 0;

    State(Services s, MainQueue& queue) : services(std::move(s)), mainQueue(queue) {
        if (!services.trace) services.trace = writeToStandardOutput;
    }

    void trace(const std::string& message) const { services.trace(tracePrefix + message); }

    std::unique_ptr<desktop::AccessibleElement> getFocusedElement() const {
        return services.accessibility->focusedElement();
    }

    // `name` is how the traces call the board: "clipboard" or "selection".
    std::vector<desktop::ClipboardEntry> saveBoard(desktop::Clipboard& board, const std::string& name) const {
        std::vector<desktop::ClipboardEntry> saved;
        auto items = board.readItems();
        if (!items) {
            trace(name == "clipboard" ? "Clipboard could not be read; nothing saved"
                                      : "Selection could not be read; nothing saved");
            return saved;
        }
        for (auto& item : *items) {
            for (auto& entry : item.entries) saved.push_back(std::move(entry));
        }
        if (!saved.empty()) {
            trace((name == "clipboard" ? "Saved clipboard (" : "Saved " + name + " (") + std::to_string(saved.size()) +
                  " types)");
        }
        return saved;
    }

    void restoreBoard(desktop::Clipboard& board, const std::string& name,
                      const std::vector<desktop::ClipboardEntry>& saved) const {
        board.clearContents();
        if (saved.empty()) return;
        // Every saved pair goes onto one new item: items that were separate come back merged.
        board.writeItem(desktop::ClipboardItem{saved});
        trace((name == "clipboard" ? "Clipboard restored (" : "Selection restored (") + std::to_string(saved.size()) +
              " types)");
    }

    // True when someone put something else on the board since `text` was pasted. A board
    // that cannot be read gives no proof of a change.
    static bool changedSince(desktop::Clipboard& board, const std::string& text) {
        auto current = board.string(desktop::Clipboard::plainTextType);
        if (!current && !board.readItems()) return false;
        return current != text;
    }

    // Saves the clipboard (and, with `alsoSelection`, the primary selection) and puts the
    // text on it. When an earlier paste is still waiting for its restore and the board still
    // holds that paste's text, the board is not the user's: the contents the earlier paste
    // saved stay the ones to restore.
    void putOnClipboard(const std::string& text, bool alsoSelection) {
        std::vector<desktop::ClipboardEntry> saved;
        if (pending && !changedSince(*services.clipboard, pending->pastedText)) {
            saved = std::move(pending->saved);
            trace("Clipboard still holds the previous dictation; keeping the saved clipboard (" +
                  std::to_string(saved.size()) + " types)");
        } else {
            saved = saveBoard(*services.clipboard, "clipboard");
        }
        std::optional<std::vector<desktop::ClipboardEntry>> savedSelection;
        std::string selectionPastedText;
        if (alsoSelection && services.selection) {
            if (pending && pending->savedSelection &&
                !changedSince(*services.selection, pending->selectionPastedText)) {
                savedSelection = std::move(pending->savedSelection);
            } else {
                savedSelection = saveBoard(*services.selection, "selection");
            }
            services.selection->clearContents();
            services.selection->setString(text, desktop::Clipboard::plainTextType);
            selectionPastedText = text;
        } else if (pending && pending->savedSelection) {
            // The selection still holds the earlier paste: this paste's restore puts it back.
            savedSelection = std::move(pending->savedSelection);
            selectionPastedText = std::move(pending->selectionPastedText);
        }
        services.clipboard->clearContents();
        services.clipboard->setString(text, desktop::Clipboard::plainTextType);
        pending = PendingRestore{std::move(saved), std::move(savedSelection), text, std::move(selectionPastedText),
                                 ++generation};
    }

    void scheduleRestore(const std::shared_ptr<State>& self) {
        std::weak_ptr<State> weak = self;
        const uint64_t restoreGeneration = pending->generation;
        mainQueue.asyncAfter(clipboardRestoreDelay, [weak, restoreGeneration] {
            if (auto state = weak.lock()) state->restorePending(restoreGeneration);
        });
    }

    void restorePending(uint64_t restoreGeneration) {
        // A later paste took the saved clipboard over; its own restore puts it back.
        if (!pending || pending->generation != restoreGeneration) return;
        PendingRestore restore = std::move(*pending);
        pending.reset();
        if (restore.savedSelection && services.selection) {
            if (!changedSince(*services.selection, restore.selectionPastedText)) {
                restoreBoard(*services.selection, "selection", *restore.savedSelection);
            }
        }
        if (changedSince(*services.clipboard, restore.pastedText)) {
            trace("Clipboard changed since the paste; not restored");
            return;
        }
        restoreBoard(*services.clipboard, "clipboard", restore.saved);
    }

    // The paste keys could not be sent: the text stays where the user can paste it, and
    // nothing will put the old contents back over it.
    [[noreturn]] void leaveOnClipboard(const std::string& reason) {
        pending.reset();
        trace("Text left on the clipboard: " + reason);
        throw InjectionError(InjectionError::Case::injectionFailed, std::string(textLeftOnClipboard) + reason);
    }

    // A write whose outcome is unknown may have put the text in: a paste would then insert it
    // twice. The user is told to look rather than given the text twice, and the text waits on
    // the clipboard in case it is not there: the dictation is not lost either way.
    [[noreturn]] void failUnconfirmed(const std::string& text, const std::string& attribute,
                                      desktop::AccessibilityStatus status) {
        trace("AX write unconfirmed (" + attribute + "=" + std::to_string(desktop::statusCode(status)) +
              "); not inserted again");
        mainQueue.sync([&] { putOnClipboard(text, false); });
        pending.reset();
        throw InjectionError(InjectionError::Case::injectionFailed, std::string(textMayHaveBeenInserted));
    }

    void insertViaSystemEvents(const std::string& text, const std::shared_ptr<State>& self) {
        std::optional<std::string> failure;
        mainQueue.sync([&] {
            putOnClipboard(text, true);
            mainQueue.pause(pasteSettleDelay);
            if ((failure = services.terminalKeystroke->sendPasteKeystroke())) {
                trace("AppleScript System Events failed: " + *failure);
                return;
            }
            trace("AppleScript System Events Cmd+V sent");
            scheduleRestore(self);
        });
        // The ordinary paste shortcut would reach the terminal's program as a control
        // character, and the keys for it cannot be sent either.
        if (failure) leaveOnClipboard(*failure);
    }

    void insertViaClipboardHID(const std::string& text, const std::shared_ptr<State>& self) {
        trace("Using clipboard + HID Cmd+V");
        std::optional<std::string> failure;
        mainQueue.sync([&] {
            putOnClipboard(text, false);
            mainQueue.pause(pasteSettleDelay);
            auto down = services.keyboard->createKeyboardEvent(pasteKeyCode, true);
            auto up = services.keyboard->createKeyboardEvent(pasteKeyCode, false);
            if (!down || !up) {
                // Half a shortcut would leave keys held down.
                failure = "the key events could not be made (" +
                          services.keyboard->unavailableReason().value_or("unknown key") + ")";
                return;
            }
            for (auto* event : {&*down, &*up}) {
                event->flags = pasteShortcutFlags;
                services.keyboard->post(*event);
            }
            trace("Posted Cmd+V at HID level");
            scheduleRestore(self);
        });
        if (failure) leaveOnClipboard(*failure);
    }
};

TextInjector::TextInjector(Services services, MainQueue& mainQueue)
    : state_(std::make_shared<State>(std::move(services), mainQueue)) {}

TextInjector::~TextInjector() = default;

std::unique_ptr<TextInjector> TextInjector::makeSystem(MainQueue& mainQueue,
                                                       std::function<void(const std::string&)> trace) {
    Services services;
    services.accessibility = std::make_unique<desktop::AtspiAccessibility>();
    services.frontmostApplication = std::make_unique<desktop::X11FrontmostApplication>();
    services.clipboard = std::make_unique<QtClipboard>();
    if (auto selection = std::make_unique<QtClipboard>(QtClipboard::Board::primarySelection); selection->isSupported()) {
        services.selection = std::move(selection);
    }
    services.keyboard = std::make_unique<desktop::XTestSyntheticKeyboard>();
    services.terminalKeystroke = std::make_unique<desktop::SyntheticTerminalKeystroke>(*services.keyboard);
    services.trace = std::move(trace);
    return std::make_unique<TextInjector>(std::move(services), mainQueue);
}

void TextInjector::insertText(const std::string& text) {
    State& state = *state_;
    if (!state.services.accessibility->isProcessTrusted()) {
        throw InjectionError(InjectionError::Case::accessibilityNotGranted);
    }
    // Writing nothing over a selection would delete it, and a paste of nothing would
    // still replace the clipboard.
    if (text.empty()) {
        state.trace("Nothing to insert");
        return;
    }

    const auto identifier = state.services.frontmostApplication->bundleIdentifier();
    if (identifier) {
        state.trace("Frontmost app: " + *identifier);
        if (isTerminal(*identifier)) {
            state.insertViaSystemEvents(text, state_);
            state.trace("OK via System Events for " + *identifier);
            return;
        }
    }

    auto element = state.getFocusedElement();
    if (!element) {
        state.trace("No focused element found");
        state.insertViaClipboardHID(text, state_);
        return;
    }

    const std::string role = element->role().value_or("nil");
    state.trace("Focused element role: " + role);
    // A terminal the list does not name still says what it is through its role.
    if (role == terminalRole) {
        state.insertViaSystemEvents(text, state_);
        state.trace("OK via System Events for " + identifier.value_or("a terminal"));
        return;
    }
    if (role != desktop::AccessibilityRole::textField && role != desktop::AccessibilityRole::textArea) {
        state.insertViaClipboardHID(text, state_);
        return;
    }

    const auto selectedTextStatus = element->setSelectedText(text);
    if (selectedTextStatus == desktop::AccessibilityStatus::success) {
        state.trace("OK via kAXSelectedTextAttribute");
        return;
    }
    if (selectedTextStatus == desktop::AccessibilityStatus::selectionKept) {
        state.trace("OK via kAXSelectedTextAttribute; the selection could not be removed");
        return;
    }
    if (desktop::mayHaveInserted(selectedTextStatus)) state.failUnconfirmed(text, "selectedText", selectedTextStatus);

    // Writing the whole value replaces everything in the field: only an empty field may get
    // it. A field whose text cannot be read, or a password field, is not known to be empty.
    // Its last character tells, without reading a document's worth of text.
    const bool fieldIsEmpty = !element->isSecure() && [&] {
        const auto tail = element->valueTail(1);
        return tail && tail->isWholeText && tail->text.empty();
    }();
    if (!fieldIsEmpty) {
        state.trace("AX failed (selectedText=" + std::to_string(desktop::statusCode(selectedTextStatus)) +
                    "); value not written: the field is not empty");
        state.insertViaClipboardHID(text, state_);
        return;
    }
    const auto valueStatus = element->setValue(text);
    if (valueStatus == desktop::AccessibilityStatus::success) {
        state.trace("OK via kAXValueAttribute");
        return;
    }
    if (desktop::mayHaveInserted(valueStatus)) state.failUnconfirmed(text, "value", valueStatus);
    state.trace("AX failed (selectedText=" + std::to_string(desktop::statusCode(selectedTextStatus)) +
                ", value=" + std::to_string(desktop::statusCode(valueStatus)) + ")");
    state.insertViaClipboardHID(text, state_);
}

void TextInjector::restorePendingClipboard() {
    State& state = *state_;
    state.mainQueue.sync([&] {
        if (state.pending) state.restorePending(state.pending->generation);
    });
}

std::optional<std::string> TextInjector::readContext(int maxChars) {
    auto element = state_->getFocusedElement();
    if (!element) return std::nullopt;
    // What the user types into a password field never leaves it.
    if (element->isSecure()) return std::nullopt;
    // The field may hold a whole document: only as much of its end is read as the last
    // characters need.
    const std::size_t wanted = maxChars > 0 ? static_cast<std::size_t>(maxChars) : 0;
    return text::Graphemes::last(wanted, [&](std::size_t codePoints) -> std::optional<text::TextEnd> {
        auto tail = element->valueTail(codePoints);
        if (!tail) return std::nullopt;
        return text::TextEnd{std::move(tail->text), tail->isWholeText};
    });
}

}  // namespace quillora
