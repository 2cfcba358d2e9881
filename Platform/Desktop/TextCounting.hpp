#pragma once
// How the program that owns a text counts in it, for the accessibility service's insert call
// and the caret placed after what it inserted. The service's own contract counts offsets in
// characters (code points) and the length of an inserted text in bytes of UTF-8; the toolkits
// behind ATK take it so. Qt's bridge counts offsets in UTF-16 units and cuts or pads the
// inserted text to `length` UTF-16 units: handed the byte count of "café", it inserts the
// four letters and one unit of whatever its memory held after them.

#include <string_view>

namespace desktop {

enum class TextCounting {
    service,     // offsets in code points, an inserted text's length in UTF-8 bytes
    utf16Units,  // offsets and lengths in UTF-16 units (Qt)
};

/// The counting of a program whose accessibility bridge gives this toolkit name (the
/// application's "ToolkitName"); the service's own for a name it does not know.
TextCounting textCountingOf(std::string_view toolkitName);

/// The `length` to hand the insert call with `text` (UTF-8), so that the whole text and
/// nothing more goes in.
int insertLength(std::string_view text, TextCounting counting);

/// How far past the insertion point the end of `text` (UTF-8) lies, in the program's offsets.
int offsetLength(std::string_view text, TextCounting counting);

}  // namespace desktop
