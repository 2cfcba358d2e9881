/*
 * Picks the default hotkey for a keyboard and converts a hotkey to its stored text, back from it,
 * and into the name shown to the user. serialized() and fromSerialized() belong together: key code
 * and modifiers survive the round trip, while the interval and the mouse button come back as
 * defaults. The displayed name is for reading only and is not parsed here.
 */
#include "Quillora/Core/Hotkey/HotkeyConfig.hpp"

#include <charconv>
#include <vector>

namespace quillora {
namespace {

// The whole text must be decimal digits and fit the type: for 16 bits "65535" reads, while "65536"
// is out of range and gives nothing, as do "+5", " 5" and an empty text. Leading zeros are
// accepted, so "007" is 7.
template <typename Unsigned>
std::optional<Unsigned> parseDecimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    Unsigned value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

HotkeyConfig HotkeyConfig::defaultConfig(desktop::EventTapProvider& keyboard) {
    HotkeyConfig config;
    // A fresh config already holds the Fn key, so only a keyboard without it needs a change.
    if (!keyboard.keyboardHasKey(fnKeyCode)) config.keyCode = rightControlKeyCode;
    return config;
}

std::optional<HotkeyConfig> HotkeyConfig::fromSerialized(std::string_view text) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    // Each round moves start past the colon found, or to size() + 1 when none is left, which ends
    // the loop. In "12::3" the rounds start at 0, 3 and 4: the first gives "12", the second finds
    // its colon at 3 and adds nothing, the third gives "3".
    while (start <= text.size()) {
        size_t colon = text.find(':', start);
        if (colon == std::string_view::npos) colon = text.size();
        if (colon > start) pieces.push_back(text.substr(start, colon - start));
        start = colon + 1;
    }
    // Only pieces with text count, so ":12:3:" passes, while "12:" and "1:2:3" do not.
    if (pieces.size() != 2) return std::nullopt;
    auto keyCode = parseDecimal<std::uint16_t>(pieces[0]);
    auto modifiers = parseDecimal<std::uint64_t>(pieces[1]);
    if (!keyCode || !modifiers) return std::nullopt;
    // The numbers are taken as they are: a key code without a name or flag bits outside
    // comparisonMask are kept, not refused.
    HotkeyConfig config;
    config.keyCode = *keyCode;
    config.modifiers = *modifiers;
    return config;
}

std::string HotkeyConfig::serialized() const {
    // Stored hotkeys depend on this order and separator; a change here must keep fromSerialized()
    // able to read the old text.
    return std::to_string(keyCode) + ":" + std::to_string(modifiers);
}

std::string HotkeyConfig::displayName() const {
    // Fn is shown alone, even when the config also holds modifiers.
    if (keyCode == fnKeyCode) return "Fn";
    std::string name;
    if (modifiers & ModifierFlags::control) name += "Ctrl+";
    if (modifiers & ModifierFlags::option) name += "Alt+";
    if (modifiers & ModifierFlags::shift) name += "Shift+";
    if (modifiers & ModifierFlags::command) name += "Super+";
    const auto& names = keyNames();
    // Code 10 has no entry, so with Shift held it shows as "Shift+Key 10".
    if (auto found = names.find(keyCode); found != names.end()) {
        name += found->second;
    } else {
        name += "Key " + std::to_string(keyCode);
    }
    return name;
}

// The map is built at the first call and shared by later ones, so callers may keep the reference.
// Codes do not follow the order of the keys (21 is "4", 22 is "6", 23 is "5"), so a name cannot be
// worked out from its neighbours.
const std::map<std::uint16_t, std::string>& HotkeyConfig::keyNames() {
    // The names printed on a PC keyboard. The stored numbering's Command key is Super and
    // its Option key Alt (Right Alt is AltGr on many layouts).
    static const std::map<std::uint16_t, std::string> names = {
        {0, "A"},         {1, "S"},           {2, "D"},           {3, "F"},            {4, "H"},
        {5, "G"},         {6, "Z"},           {7, "X"},           {8, "C"},            {9, "V"},
        {11, "B"},        {12, "Q"},          {13, "W"},          {14, "E"},           {15, "R"},
        {16, "Y"},        {17, "T"},          {18, "1"},          {19, "2"},           {20, "3"},
        {21, "4"},        {22, "6"},          {23, "5"},          {24, "="},           {25, "9"},
        {26, "7"},        {27, "-"},          {28, "8"},          {29, "0"},           {30, "]"},
        {31, "O"},        {32, "U"},          {33, "["},          {34, "I"},           {35, "P"},
        {36, "Enter"},    {37, "L"},          {38, "J"},          {39, "'"},           {40, "K"},
        {41, ";"},        {42, "\\"},        {43, ","},          {44, "/"},           {45, "N"},
        {46, "M"},        {47, "."},          {48, "Tab"},        {49, "Space"},       {50, "`"},
        {51, "Backspace"}, {53, "Escape"},    {54, "Right Super"}, {55, "Left Super"}, {56, "Left Shift"},
        {57, "Caps Lock"}, {58, "Left Alt"},  {59, "Left Ctrl"},  {60, "Right Shift"}, {61, "Right Alt"},
        {62, "Right Ctrl"}, {63, "Fn"},       {64, "F17"},        {65, "Keypad ."},    {67, "Keypad *"},
        {69, "Keypad +"}, {71, "Num Lock"},   {75, "Keypad /"},   {76, "Keypad Enter"}, {78, "Keypad -"},
        {79, "F18"},      {80, "F19"},        {81, "Keypad ="},   {82, "Keypad 0"},    {83, "Keypad 1"},
        {84, "Keypad 2"}, {85, "Keypad 3"},   {86, "Keypad 4"},   {87, "Keypad 5"},    {88, "Keypad 6"},
        {89, "Keypad 7"}, {90, "F20"},        {91, "Keypad 8"},   {92, "Keypad 9"},    {96, "F5"},
        {97, "F6"},       {98, "F7"},         {99, "F3"},         {100, "F8"},         {101, "F9"},
        {103, "F11"},     {105, "F13"},       {106, "F16"},       {107, "F14"},        {109, "F10"},
        {111, "F12"},     {113, "F15"},       {114, "Insert"},    {115, "Home"},       {116, "Page Up"},
        {117, "Delete"},  {118, "F4"},        {119, "End"},       {120, "F2"},         {121, "Page Down"},
        {122, "F1"},      {123, "Left Arrow"}, {124, "Right Arrow"}, {125, "Down Arrow"}, {126, "Up Arrow"},
    };
    return names;
}

}  // namespace quillora
