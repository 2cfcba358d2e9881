/*
 * Keeps clipboard items in a plain vector that the test can also edit directly. Writes append an
 * item, so a caller that wants to replace the contents clears first; the readable switch affects
 * reads only.
 */
#include "Platform/Desktop/FakeClipboard.hpp"

namespace desktop {

void FakeClipboard::holdText(const std::string& text) {
    // Without this, the new text would be added behind the older items, and a lookup by type would
    // still find the old text first.
    clearContents();
    setString(text, plainTextType);
}

std::optional<std::vector<ClipboardItem>> FakeClipboard::readItems() {
    if (!readable) return std::nullopt;
    return items;
}

std::optional<std::string> FakeClipboard::string(std::string_view type) {
    if (!readable) return std::nullopt;
    for (const auto& item : items) {
        for (const auto& entry : item.entries) {
            if (entry.type == type) return std::string(entry.data.begin(), entry.data.end());
        }
    }
    return std::nullopt;
}

void FakeClipboard::setString(const std::string& text, std::string_view type) {
    items.push_back(ClipboardItem{{ClipboardEntry{std::string(type), {text.begin(), text.end()}}}});
}

void FakeClipboard::writeItem(const ClipboardItem& item) {
    ClipboardItem stored;
    for (const auto& entry : item.entries) {
        bool replaced = false;
        for (auto& existing : stored.entries) {
            // The data is replaced in place, so entries A=1, B=2, A=3 are stored as A=3, B=2.
            if (existing.type == entry.type) {
                existing.data = entry.data;
                replaced = true;
            }
        }
        if (!replaced) stored.entries.push_back(entry);
    }
    items.push_back(std::move(stored));
}

}  // namespace desktop
