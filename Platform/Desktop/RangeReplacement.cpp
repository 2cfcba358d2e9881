#include "Platform/Desktop/RangeReplacement.hpp"

namespace desktop {

AccessibilityStatus replaceRange(RangeEditor& editor, int start, int end, const std::string& text) {
    switch (editor.insert(end, text)) {
        case EditCall::done:
            break;
        case EditCall::refused:
            return AccessibilityStatus::failure;
        case EditCall::noAnswer:
            return AccessibilityStatus::unconfirmed;
    }
    if (start == end) return AccessibilityStatus::success;
    // From here on the text is in: whatever the deletion does, it must not be inserted again.
    return editor.erase(start, end) == EditCall::done ? AccessibilityStatus::success
                                                      : AccessibilityStatus::selectionKept;
}

}  // namespace desktop
