#pragma once
// The general clipboard shared with every application. Its contents are items, each holding
// the same data in one or more types (media types such as "text/plain").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop {

struct ClipboardEntry {
    std::string type;
    std::vector<uint8_t> data;

    bool operator==(const ClipboardEntry&) const = default;
};

/// One item: its types in the order the item offers them, each with its data.
struct ClipboardItem {
    std::vector<ClipboardEntry> entries;

    bool operator==(const ClipboardItem&) const = default;
};

class Clipboard {
public:
    /// The type of plain UTF-8 text.
    static constexpr std::string_view plainTextType = "text/plain";

    virtual ~Clipboard() = default;

    /// Every item with every type whose data can be read; nullopt when the clipboard itself
    /// cannot be read.
    virtual std::optional<std::vector<ClipboardItem>> readItems() = 0;
    /// The data of one type as text; nullopt when the clipboard holds no such type or
    /// cannot be read.
    virtual std::optional<std::string> string(std::string_view type) = 0;

    /// Empties the clipboard.
    virtual void clearContents() = 0;
    /// Puts text on the clipboard under one type, as a single item.
    virtual void setString(const std::string& text, std::string_view type) = 0;
    /// Puts one item on the clipboard; a later entry of a type replaces an earlier one.
    virtual void writeItem(const ClipboardItem& item) = 0;
};

}  // namespace desktop
