/*
 * An in-memory accessibility service whose focused handle forwards each call to an element the
 * test also holds, so edits made through the handle can be inspected there. Reads are counted
 * before they can be refused, and writes are logged before their status is checked, so failed
 * attempts leave a trace too. Byte counts grow only when text is handed out.
 */
#include "Platform/Desktop/FakeAccessibility.hpp"

namespace desktop {

namespace {

// What focusedElement() hands out: a handle on the test's element, which the test keeps to
// look at afterwards.
class FocusedHandle : public AccessibleElement {
public:
    explicit FocusedHandle(std::shared_ptr<FakeAccessibleElement> element) : element_(std::move(element)) {}

    std::optional<std::string> role() override { return element_->role(); }
    bool isSecure() override { return element_->isSecure(); }
    std::optional<std::string> value() override { return element_->value(); }
    std::optional<TextTail> valueTail(std::size_t characters) override { return element_->valueTail(characters); }
    std::optional<std::string> selectedText() override { return element_->selectedText(); }
    AccessibilityStatus setSelectedText(const std::string& text) override { return element_->setSelectedText(text); }
    AccessibilityStatus setValue(const std::string& text) override { return element_->setValue(text); }

private:
    std::shared_ptr<FakeAccessibleElement> element_;
};

}  // namespace

std::unique_ptr<AccessibleElement> FakeAccessibility::focusedElement() {
    ++focusedElementCalls_;
    if (!focused_) return nullptr;
    // Each call makes a new handle on the same element. The handle shares ownership, so a later
    // focus change neither frees its element nor redirects it.
    return std::make_unique<FocusedHandle>(focused_);
}

std::shared_ptr<FakeAccessibleElement> FakeAccessibleElement::textField(std::string initial, std::string roleName) {
    auto element = std::make_shared<FakeAccessibleElement>();
    element->roleName = std::move(roleName);
    // The size must be read before the next line moves the string away, or the caret could miss
    // the end of the text.
    element->selectionStart = element->selectionEnd = initial.size();
    element->text = std::move(initial);
    return element;
}

void FakeAccessibleElement::select(std::size_t start, std::size_t end) {
    selectionStart = start;
    selectionEnd = end;
}

std::optional<std::string> FakeAccessibleElement::value() {
    ++valueReads;
    if (secure || !text) return std::nullopt;
    bytesRead += text->size();
    return text;
}

std::optional<TextTail> FakeAccessibleElement::valueTail(std::size_t characters) {
    ++valueReads;
    if (secure || !text) return std::nullopt;
    std::size_t start = text->size();
    for (std::size_t seen = 0; start > 0 && seen < characters;) {
        --start;
        // Continuation bytes have the form 10xxxxxx, so only the first byte of a code point counts
        // and the cut never splits one. For "aé" (3 bytes) and one character, start goes from 3 to
        // 2 (continuation) to 1 (first byte), giving "é" and false, since "a" is left out.
        if ((static_cast<unsigned char>((*text)[start]) & 0xC0) != 0x80) ++seen;
    }
    bytesRead += text->size() - start;
    return TextTail{text->substr(start), start == 0};
}

std::optional<std::string> FakeAccessibleElement::selectedText() {
    ++valueReads;
    if (secure || !text) return std::nullopt;
    bytesRead += selectionEnd - selectionStart;
    return text->substr(selectionStart, selectionEnd - selectionStart);
}

AccessibilityStatus FakeAccessibleElement::setSelectedText(const std::string& inserted) {
    writes.push_back("selectedText:" + inserted);
    if (selectedTextWriteStatus != AccessibilityStatus::success) {
        // With "bc" selected in "abcd", inserting "X" gives "abcXd" and "bc" stays selected,
        // although the caller is told the write failed.
        if (insertsDespiteStatus && text) text->insert(selectionEnd, inserted);
        return selectedTextWriteStatus;
    }
    if (!text) return AccessibilityStatus::notSupported;
    text->replace(selectionStart, selectionEnd - selectionStart, inserted);
    // The right side still uses the old start: replacing "bc" in "abcd" with "X" gives "aXd" and a
    // caret at 2.
    selectionStart = selectionEnd = selectionStart + inserted.size();
    return AccessibilityStatus::success;
}

AccessibilityStatus FakeAccessibleElement::setValue(const std::string& replacement) {
    writes.push_back("value:" + replacement);
    if (valueWriteStatus != AccessibilityStatus::success) return valueWriteStatus;
    // Unlike a selection write, this also works when the element had no text, and gives it one.
    text = replacement;
    selectionStart = selectionEnd = replacement.size();
    return AccessibilityStatus::success;
}

}  // namespace desktop
