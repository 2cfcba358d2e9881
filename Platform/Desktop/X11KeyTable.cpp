/*
 * Translates between stored key codes and X11 keysyms from one constant table. Two hash maps are
 * built from that table on first use, one for each direction, and the two public lookups read
 * nothing else. Neither lookup needs a display: whether the current keyboard has a key for a
 * keysym is for the caller to find out. A code or keysym without a row gives an empty result, not
 * an error.
 */
#include "Platform/Desktop/X11KeyTable.hpp"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <unordered_map>

#include "Platform/Desktop/EventTap.hpp"

namespace desktop {

namespace {

// XF86XK_Fn: the header spells it through a macro that it undefines at its end.
constexpr unsigned long fnKeysym = 0x10081000 + 0x1D0;

struct Entry {
    uint16_t keyCode;
    // In order of preference: XTestSyntheticKeyboard::serverKeyCode takes the first one the server
    // has a key code for.
    std::vector<unsigned long> keysyms;
};

// Key positions of the stored numbering (a US layout's keys), their keysyms on X11.
const std::vector<Entry>& entries() {
    // Each key code and each keysym may stand here only once, since the maps built from the table
    // keep the first and silently drop a repeat. Letters are listed by their lowercase keysym
    // alone, so XK_a is found and XK_A is not.
    static const std::vector<Entry> table = {
        {0, {XK_a}}, {1, {XK_s}}, {2, {XK_d}}, {3, {XK_f}}, {4, {XK_h}}, {5, {XK_g}},
        {6, {XK_z}}, {7, {XK_x}}, {8, {XK_c}}, {9, {XK_v}}, {11, {XK_b}}, {12, {XK_q}},
        {13, {XK_w}}, {14, {XK_e}}, {15, {XK_r}}, {16, {XK_y}}, {17, {XK_t}},
        {18, {XK_1}}, {19, {XK_2}}, {20, {XK_3}}, {21, {XK_4}}, {22, {XK_6}}, {23, {XK_5}},
        {24, {XK_equal}}, {25, {XK_9}}, {26, {XK_7}}, {27, {XK_minus}}, {28, {XK_8}},
        {29, {XK_0}}, {30, {XK_bracketright}}, {31, {XK_o}}, {32, {XK_u}},
        {33, {XK_bracketleft}}, {34, {XK_i}}, {35, {XK_p}}, {36, {XK_Return}}, {37, {XK_l}},
        {38, {XK_j}}, {39, {XK_apostrophe}}, {40, {XK_k}}, {41, {XK_semicolon}},
        {42, {XK_backslash}}, {43, {XK_comma}}, {44, {XK_slash}}, {45, {XK_n}}, {46, {XK_m}},
        {47, {XK_period}}, {48, {XK_Tab}}, {49, {XK_space}}, {50, {XK_grave}},
        {51, {XK_BackSpace}}, {53, {XK_Escape}},
        // Modifier keys. Command is the Super (Windows) key; Option is Alt, and on the right
        // also AltGr, which many layouts put there instead of Alt_R.
        {54, {XK_Super_R}}, {55, {XK_Super_L}}, {56, {XK_Shift_L}}, {57, {XK_Caps_Lock}},
        {58, {XK_Alt_L}}, {59, {XK_Control_L}}, {60, {XK_Shift_R}},
        {61, {XK_Alt_R, XK_ISO_Level3_Shift}}, {62, {XK_Control_R}}, {63, {fnKeysym}},
        // Function keys. Common evdev keymaps give F13 to F18 launcher names.
        {122, {XK_F1}}, {120, {XK_F2}}, {99, {XK_F3}}, {118, {XK_F4}}, {96, {XK_F5}},
        {97, {XK_F6}}, {98, {XK_F7}}, {100, {XK_F8}}, {101, {XK_F9}}, {109, {XK_F10}},
        {103, {XK_F11}}, {111, {XK_F12}}, {105, {XK_F13, XF86XK_Tools}},
        {107, {XK_F14, XF86XK_Launch5}}, {113, {XK_F15, XF86XK_Launch6}},
        {106, {XK_F16, XF86XK_Launch7}}, {64, {XK_F17, XF86XK_Launch8}},
        {79, {XK_F18, XF86XK_Launch9}}, {80, {XK_F19}}, {90, {XK_F20}},
        // Navigation and editing keys.
        {114, {XK_Insert, XK_Help}}, {115, {XK_Home}}, {116, {XK_Prior}}, {117, {XK_Delete}},
        {119, {XK_End}}, {121, {XK_Next}}, {123, {XK_Left}}, {124, {XK_Right}},
        {125, {XK_Down}}, {126, {XK_Up}},
        // Keypad.
        {65, {XK_KP_Decimal}}, {67, {XK_KP_Multiply}}, {69, {XK_KP_Add}}, {71, {XK_Num_Lock}},
        {75, {XK_KP_Divide}}, {76, {XK_KP_Enter}}, {78, {XK_KP_Subtract}}, {81, {XK_KP_Equal}},
        {82, {XK_KP_0}}, {83, {XK_KP_1}}, {84, {XK_KP_2}}, {85, {XK_KP_3}}, {86, {XK_KP_4}},
        {87, {XK_KP_5}}, {88, {XK_KP_6}}, {89, {XK_KP_7}}, {91, {XK_KP_8}}, {92, {XK_KP_9}},
    };
    return table;
}

// The values point into the table of entries(), which is never changed after it is built, so they
// stay valid.
const std::unordered_map<uint16_t, const Entry*>& byKeyCode() {
    static const auto map = [] {
        std::unordered_map<uint16_t, const Entry*> result;
        for (const Entry& entry : entries()) result.emplace(entry.keyCode, &entry);
        return result;
    }();
    return map;
}

const std::unordered_map<unsigned long, uint16_t>& byKeysym() {
    static const auto map = [] {
        std::unordered_map<unsigned long, uint16_t> result;
        for (const Entry& entry : entries()) {
            // Every alternative leads back to the same key: XK_Alt_R and XK_ISO_Level3_Shift both
            // give 61.
            for (unsigned long keysym : entry.keysyms) result.emplace(keysym, entry.keyCode);
        }
        return result;
    }();
    return map;
}

}  // namespace

const std::vector<unsigned long>& X11KeyTable::keysyms(uint16_t keyCode) {
    // Static because the function returns a reference, which must outlive the call for an unknown
    // code too.
    static const std::vector<unsigned long> none;
    // The table has a single Fn row, so both Fn codes are looked up there. The way back is not
    // symmetric: 0xFFFF gives the XF86Fn keysym, and keyCode() turns that into 63.
    if (keyCode == fnKeyCode) keyCode = fnModifierKeyCode;
    auto found = byKeyCode().find(keyCode);
    return found == byKeyCode().end() ? none : found->second->keysyms;
}

std::optional<uint16_t> X11KeyTable::keyCode(unsigned long keysym) {
    auto found = byKeysym().find(keysym);
    if (found == byKeysym().end()) return std::nullopt;
    return found->second;
}

}  // namespace desktop
