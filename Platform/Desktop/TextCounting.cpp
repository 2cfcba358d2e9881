#include "Platform/Desktop/TextCounting.hpp"

namespace desktop {

namespace {

// Counted from the lead bytes: every byte that does not continue a sequence starts a code
// point, and a four-byte sequence is a pair of UTF-16 units.
int codePoints(std::string_view text) {
    int count = 0;
    for (unsigned char byte : text) count += (byte & 0xC0) != 0x80 ? 1 : 0;
    return count;
}

int utf16Units(std::string_view text) {
    int count = 0;
    for (unsigned char byte : text) {
        if ((byte & 0xC0) != 0x80) ++count;
        if (byte >= 0xF0) ++count;
    }
    return count;
}

}  // namespace

TextCounting textCountingOf(std::string_view toolkitName) {
    return toolkitName == "Qt" ? TextCounting::utf16Units : TextCounting::service;
}

int insertLength(std::string_view text, TextCounting counting) {
    return counting == TextCounting::utf16Units ? utf16Units(text) : static_cast<int>(text.size());
}

int offsetLength(std::string_view text, TextCounting counting) {
    return counting == TextCounting::utf16Units ? utf16Units(text) : codePoints(text);
}

}  // namespace desktop
