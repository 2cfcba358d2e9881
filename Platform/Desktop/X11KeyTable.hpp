#pragma once
// The stored key codes (the numbering of hotkey configurations) and the X11 keysyms that
// stand for the same keys. A key may have several keysyms: the right Option key is Alt_R on
// some layouts and ISO_Level3_Shift (AltGr) on others; F13 to F18 carry XF86 names on the
// common evdev keymaps. Keysyms are Xlib's KeySym values (unsigned long).

#include <cstdint>
#include <optional>
#include <vector>

namespace desktop {

class X11KeyTable {
public:
    /// The keysyms of a stored key code, the usual one first; empty for an unknown code.
    /// The Fn key (0xFFFF, and the Fn key code 63) is XF86Fn.
    static const std::vector<unsigned long>& keysyms(uint16_t keyCode);

    /// The stored key code of a keysym, when the table knows it (XF86Fn gives 63).
    static std::optional<uint16_t> keyCode(unsigned long keysym);
};

}  // namespace desktop
