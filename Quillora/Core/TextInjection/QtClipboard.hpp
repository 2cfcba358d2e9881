#pragma once
// The desktop's clipboard through Qt (QGuiApplication::clipboard()). Qt shows one item: the
// formats of the current clipboard owner. Use it on the main thread of a running
// QGuiApplication; without one the clipboard cannot be read and writes do nothing. An
// empty clipboard reads as no items.
//
// X11 has a second board of the same kind, the primary selection (the text last selected,
// which middle-click and Shift+Insert paste in terminals): a QtClipboard made for it serves
// that one instead.

#include "Platform/Desktop/Clipboard.hpp"

namespace quillora {

class QtClipboard : public desktop::Clipboard {
public:
    enum class Board { clipboard, primarySelection };

    explicit QtClipboard(Board board = Board::clipboard) : board_(board) {}

    /// Whether this desktop has the board (the primary selection exists on X11 only).
    bool isSupported() const;

    std::optional<std::vector<desktop::ClipboardItem>> readItems() override;
    std::optional<std::string> string(std::string_view type) override;
    void clearContents() override;
    void setString(const std::string& text, std::string_view type) override;
    void writeItem(const desktop::ClipboardItem& item) override;

private:
    Board board_;
};

}  // namespace quillora
