#pragma once
// The desktop's clipboard through Qt (QGuiApplication::clipboard()). Qt shows one item: the
// formats of the current clipboard owner. Use it on the main thread of a running
// QGuiApplication; without one the clipboard cannot be read and writes do nothing. An
// empty clipboard reads as no items.

#include "Platform/Desktop/Clipboard.hpp"

namespace quillora {

class QtClipboard : public desktop::Clipboard {
public:
    std::optional<std::vector<desktop::ClipboardItem>> readItems() override;
    std::optional<std::string> string(std::string_view type) override;
    void clearContents() override;
    void setString(const std::string& text, std::string_view type) override;
    void writeItem(const desktop::ClipboardItem& item) override;
};

}  // namespace quillora
