/*
 * Checks how a hotkey configuration is turned into stored text and into the name shown to the
 * user. The text is two decimal numbers, key code and modifiers, joined by a colon; parsing must
 * restore both or give nothing. The display name comes from the key name table, with modifiers in
 * front and a numbered fallback for codes without a name. The last test compares that table with
 * the keys that X11 can deliver, so the two must be kept in step.
 */
#include "Quillora/Core/Hotkey/HotkeyConfig.hpp"

#include <gtest/gtest.h>

#include <set>

#include "Platform/Desktop/X11KeyTable.hpp"

namespace quillora {
namespace {

TEST(HotkeyConfigTests, DefaultIsTheFnKeyWithShortInterval) {
    HotkeyConfig config = HotkeyConfig::defaultConfig();
    // The Fn key has a code of its own at the top of the 16-bit range, hence 65535 in the text
    // below.
    EXPECT_EQ(config.keyCode, 0xFFFF);
    EXPECT_EQ(config.modifiers, 0u);
    EXPECT_DOUBLE_EQ(config.doubleTapInterval, 0.3);
    EXPECT_FALSE(config.mouseButton.has_value());
    EXPECT_EQ(config.serialized(), "65535:0");
    EXPECT_EQ(config.displayName(), "Fn");
}

TEST(HotkeyConfigTests, SerializedTextHoldsKeyCodeAndModifiersOnly) {
    struct Case {
        HotkeyConfig config;
        const char* text;
    };
    // Modifiers are written as one decimal number: 1179648 is 0x120000, a bit for each of the two
    // flags. UINT64_MAX shows that all 64 bits survive. The intervals differ from 0.3, so reading
    // back 0.3 proves that they were not stored.
    const Case cases[] = {
        {{61, 0, 0.3, std::nullopt}, "61:0"},  // right Option, no modifiers
        {{79, ModifierFlags::command | ModifierFlags::shift, 0.45, std::nullopt}, "79:1179648"},
        {{0, UINT64_MAX, 0.2, std::nullopt}, "0:18446744073709551615"},
        {{HotkeyConfig::fnKeyCode, 0, 0.5, std::nullopt}, "65535:0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.config.serialized(), c.text);
        auto back = HotkeyConfig::fromSerialized(c.text);
        // Stops the test here on a failed parse, as the lines below dereference the result.
        ASSERT_TRUE(back.has_value()) << c.text;
        EXPECT_EQ(back->keyCode, c.config.keyCode) << c.text;
        EXPECT_EQ(back->modifiers, c.config.modifiers) << c.text;
        // The interval is not part of the text: it always reads back as the default.
        EXPECT_DOUBLE_EQ(back->doubleTapInterval, 0.3) << c.text;
        EXPECT_FALSE(back->mouseButton.has_value()) << c.text;
    }
}

TEST(HotkeyConfigTests, ParsingDropsEmptyPiecesBetweenSeparators) {
    struct Case {
        const char* text;
        std::uint16_t keyCode;
        std::uint64_t modifiers;
    };
    // Splitting "12::3" gives 12, an empty piece and 3; without the empty one, two numbers remain.
    // Leading zeros do not mean octal: "0010" is 10, not 8.
    const Case cases[] = {
        {"12::3", 12, 3},
        {":12:3", 12, 3},
        {"12:3:", 12, 3},
        {"007:0010", 7, 10},
        {"65535:0", 0xFFFF, 0},
    };
    for (const auto& c : cases) {
        auto config = HotkeyConfig::fromSerialized(c.text);
        ASSERT_TRUE(config.has_value()) << c.text;
        EXPECT_EQ(config->keyCode, c.keyCode) << c.text;
        EXPECT_EQ(config->modifiers, c.modifiers) << c.text;
    }
}

TEST(HotkeyConfigTests, MalformedTextGivesNoConfiguration) {
    // Exactly two pieces must remain, so ":" and "12" have too few and "12:3:4" too many. Each
    // piece must be digits only: signs, spaces, points and hex prefixes are refused. 65536 and
    // 18446744073709551616 are each one past the largest value that fits.
    const char* cases[] = {
        "",        ":",       "12",         "12:abc", "12:3:4",   "abc:3",
        "70000:0",  // key code does not fit 16 bits
        "65536:0", "1:18446744073709551616",  // modifiers do not fit 64 bits
        "-1:0",    "1:-3",    " 1:0",       "1: 0",   "1.0:0",    "0x10:0",
    };
    for (const char* text : cases) {
        EXPECT_FALSE(HotkeyConfig::fromSerialized(text).has_value()) << '"' << text << '"';
    }
}

TEST(HotkeyConfigTests, DisplayNameUsesThePcKeyboardsNames) {
    struct Case {
        std::uint16_t keyCode;
        std::uint64_t modifiers;
        const char* name;
    };
    using namespace ModifierFlags;
    // Modifiers come out as Ctrl, Alt, Shift, Super, whatever order the flags are combined in. Fn
    // stands alone, even when other flags are set with it.
    const Case cases[] = {
        {79, command | shift, "Shift+Super+F18"},
        {200, option, "Alt+Key 200"},
        {61, 0, "Right Alt"},
        {62, 0, "Right Ctrl"},
        {54, 0, "Right Super"},
        {55, 0, "Left Super"},
        {58, 0, "Left Alt"},
        {101, control, "Ctrl+F9"},
        {49, control | option | shift | command, "Ctrl+Alt+Shift+Super+Space"},
        {43, command, "Super+,"},
        {36, 0, "Enter"},
        {51, 0, "Backspace"},
        {117, 0, "Delete"},
        {116, shift, "Shift+Page Up"},
        {126, 0, "Up Arrow"},
        {92, 0, "Keypad 9"},
        {42, 0, "\\"},
        {10, 0, "Key 10"},  // no key of the numbering
        {63, function, "Fn"},  // the Fn flag is no modifier of its own
        {0xFFFF, command | shift, "Fn"},
    };
    for (const auto& c : cases) {
        HotkeyConfig config{c.keyCode, c.modifiers, 0.3, std::nullopt};
        EXPECT_EQ(config.displayName(), c.name) << c.keyCode;
    }
}

TEST(HotkeyConfigTests, EveryKeyTheDesktopCanWatchHasItsOwnName) {
    const auto& names = HotkeyConfig::keyNames();
    std::set<std::string> distinct;
    for (const auto& [code, name] : names) {
        EXPECT_FALSE(name.empty()) << code;
        for (const char* glyph : {"⌘", "⌥", "⇧", "^", "←", "→", "↑", "↓"}) {
            EXPECT_EQ(name.find(glyph), std::string::npos) << "a Mac symbol for " << code;
        }
        // Equal names collapse into one entry, so a shared name leaves the set smaller than the
        // table.
        distinct.insert(name);
    }
    EXPECT_EQ(distinct.size(), names.size()) << "two key codes share a name";
    // A key the tap can watch on X11 shows its name, never "Key <code>".
    for (std::uint16_t code = 0; code < 128; ++code) {
        // The check runs one way only: a watchable key needs a name, but a named key may lack a
        // keysym.
        if (!desktop::X11KeyTable::keysyms(code).empty()) {
            EXPECT_EQ(names.count(code), 1u) << code;
        }
    }
}

}  // namespace
}  // namespace quillora
