#pragma once

#include "Platform/Desktop/Clipboard.hpp"

namespace desktop {

/// An in-memory clipboard that can hold several items and can be made unreadable.
class FakeClipboard : public Clipboard {
public:
    std::vector<ClipboardItem> items;
    bool readable = true;

    /// Replaces the contents with one plain-text item.
    void holdText(const std::string& text);

    std::optional<std::vector<ClipboardItem>> readItems() override;
    std::optional<std::string> string(std::string_view type) override;
    void clearContents() override { items.clear(); }
    void setString(const std::string& text, std::string_view type) override;
    void writeItem(const ClipboardItem& item) override;
};

}  // namespace desktop
