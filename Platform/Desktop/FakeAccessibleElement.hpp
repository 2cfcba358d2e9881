#pragma once
// A text element for tests. It edits its text as a real field would (selection replaced,
// insertion at the caret) and can be told to refuse writes with a chosen code. Offsets are
// byte offsets into the UTF-8 text.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Desktop/Accessibility.hpp"

namespace desktop {

class FakeAccessibleElement : public AccessibleElement {
public:
    /// A text field (or area) holding `text`, caret at its end.
    static std::shared_ptr<FakeAccessibleElement> textField(std::string text,
                                                            std::string roleName = "AXTextField");

    std::optional<std::string> roleName;        // nullopt: the role cannot be read
    bool secure = false;
    std::optional<std::string> text;            // nullopt: no string value
    std::size_t selectionStart = 0;
    std::size_t selectionEnd = 0;               // == selectionStart: a caret, nothing selected
    AccessibilityStatus selectedTextWriteStatus = AccessibilityStatus::success;
    AccessibilityStatus valueWriteStatus = AccessibilityStatus::success;
    /// With a selectedTextWriteStatus other than success: the text still goes in, after the
    /// selection, which stays (a program that refused the deletion, or answered too late).
    bool insertsDespiteStatus = false;

    int valueReads = 0;                         // calls of value(), valueTail() and selectedText()
    std::size_t bytesRead = 0;                  // bytes of text those calls handed out
    std::vector<std::string> writes;            // "selectedText:<text>" / "value:<text>", in order

    void select(std::size_t start, std::size_t end);

    std::optional<std::string> role() override { return roleName; }
    bool isSecure() override { return secure; }
    std::optional<std::string> value() override;
    /// The end of the text cut at a code point, as a backend that reads ranges does.
    std::optional<TextTail> valueTail(std::size_t characters) override;
    std::optional<std::string> selectedText() override;
    AccessibilityStatus setSelectedText(const std::string& inserted) override;
    AccessibilityStatus setValue(const std::string& replacement) override;
};

}  // namespace desktop
