#pragma once
// Reading and writing the text element that has the keyboard focus in another application,
// through the desktop's accessibility service. Roles are reported in the application's own
// role names ("AXTextField" for a single-line field, "AXTextArea" for a multi-line one);
// a backend names any other role in its own words.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace desktop {

/// The outcome of an accessibility write: 0 on success, otherwise a code that says what went
/// wrong. Trace lines print it in decimal.
enum class AccessibilityStatus : int {
    success = 0,
    failure = 1,         // the service or the application reported an error
    notSupported = 2,    // the element has no editable text, or is read-only
    invalidElement = 3,  // the element no longer exists
    unavailable = 4,     // no accessibility service to talk to
    noAnswer = 5,        // the application did not answer in time; nothing was changed
    // The write was sent but no answer says what it did: the text may have gone in. Writing
    // it again, or pasting it, could insert it twice.
    unconfirmed = 6,
    // The text went in, but the selection it was to replace could not be removed.
    selectionKept = 7,
};

/// Whether a write with this outcome may have put text into the element: then nothing may
/// insert the same text again.
inline bool mayHaveInserted(AccessibilityStatus status) {
    return status == AccessibilityStatus::success || status == AccessibilityStatus::unconfirmed ||
           status == AccessibilityStatus::selectionKept;
}

inline int statusCode(AccessibilityStatus status) { return static_cast<int>(status); }

namespace AccessibilityRole {
inline constexpr std::string_view textField = "AXTextField";
inline constexpr std::string_view textArea = "AXTextArea";
}  // namespace AccessibilityRole

/// The end of an element's text.
struct TextTail {
    std::string text;          // UTF-8
    bool isWholeText = false;  // `text` begins where the element's text begins
};

class AccessibleElement {
public:
    virtual ~AccessibleElement() = default;

    /// The element's role; nullopt when it cannot be read.
    virtual std::optional<std::string> role() = 0;
    /// A field that hides what it holds (a password field). Its text is never read.
    virtual bool isSecure() = 0;
    /// The element's whole text; nullopt when it has none or it cannot be read (always for a
    /// secure field).
    virtual std::optional<std::string> value() = 0;
    /// At least the last `characters` characters (code points) of the element's text, or all
    /// of it when it has no more; nullopt as for value(). A backend that can read part of a
    /// text reads only the end, so that a field holding a whole document costs no more than
    /// a short one. This one reads the whole value.
    virtual std::optional<TextTail> valueTail(std::size_t characters) {
        (void)characters;
        auto whole = value();
        if (!whole) return std::nullopt;
        return TextTail{std::move(*whole), true};
    }
    /// The selected part of the text ("" when nothing is selected); nullopt as for value().
    virtual std::optional<std::string> selectedText() = 0;

    /// Replaces the selection with `text`, or inserts it at the caret when nothing is selected.
    virtual AccessibilityStatus setSelectedText(const std::string& text) = 0;
    /// Replaces the element's whole text.
    virtual AccessibilityStatus setValue(const std::string& text) = 0;
};

class Accessibility {
public:
    virtual ~Accessibility() = default;

    /// Whether this process may use the accessibility service at all. When it may not, text
    /// insertion fails; when it may, insertion falls back to pasting wherever the service
    /// cannot write.
    virtual bool isProcessTrusted() = 0;
    /// The rule for whether accessibility is available to the user, wherever it is shown or
    /// reported: nothing when it works, otherwise why not, in words a user can act on.
    virtual std::optional<std::string> unavailableReason() = 0;
    /// The element with the keyboard focus in the active application; nullptr when there is none
    /// or it cannot be found.
    virtual std::unique_ptr<AccessibleElement> focusedElement() = 0;
};

}  // namespace desktop
