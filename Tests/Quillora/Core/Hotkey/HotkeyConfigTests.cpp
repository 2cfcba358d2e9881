#include "Quillora/Core/Hotkey/HotkeyConfig.hpp"

#include <gtest/gtest.h>

#include <set>

namespace quillora {
namespace {

TEST(HotkeyConfigTests, DefaultIsTheFnKeyWithShortInterval) {
    HotkeyConfig config = HotkeyConfig::defaultConfig();
    EXPECT_EQ(config.keyCode, 0xFFFF);
    EXPECT_EQ(config.modifiers, 0u);
    EXPECT_DOUBLE_EQ(config.doubleTapInterval, 0.3);
    EXPECT_FALSE(config.mouseButton.has_value());
    EXPECT_EQ(config.serialized(), "65535:0");
    EXPECT_EQ(config.displayName(), "Fn (Globe)");
}

TEST(HotkeyConfigTests, SerializedTextHoldsKeyCodeAndModifiersOnly) {
    struct Case {
        HotkeyConfig config;
        const char* text;
    };
    const Case cases[] = {
        {{61, 0, 0.3, std::nullopt}, "61:0"},  // right Option, no modifiers
        {{79, ModifierFlags::command | ModifierFlags::shift, 0.45, std::nullopt}, "79:1179648"},
        {{0, UINT64_MAX, 0.2, std::nullopt}, "0:18446744073709551615"},
        {{HotkeyConfig::fnKeyCode, 0, 0.5, std::nullopt}, "65535:0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.config.serialized(), c.text);
        auto back = HotkeyConfig::fromSerialized(c.text);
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

TEST(HotkeyConfigTests, DisplayNameJoinsModifierGlyphsAndKeyName) {
    struct Case {
        std::uint16_t keyCode;
        std::uint64_t modifiers;
        const char* name;
    };
    using namespace ModifierFlags;
    const Case cases[] = {
        {79, command | shift, "⇧⌘F18"},
        {200, option, "⌥Key 200"},
        {61, 0, "Right ⌥"},
        {49, control | option | shift | command, "^⌥⇧⌘Space"},
        {43, command, "⌘,"},
        {47, 0, "."},
        {42, 0, "\\"},
        {10, 0, "Key 10"},  // a gap in the table
        {63, function, "Fn"},  // the Fn flag has no glyph
        {0xFFFF, command | shift, "Fn (Globe)"},
    };
    for (const auto& c : cases) {
        HotkeyConfig config{c.keyCode, c.modifiers, 0.3, std::nullopt};
        EXPECT_EQ(config.displayName(), c.name) << c.keyCode;
    }
}

TEST(HotkeyConfigTests, KeyNameTableCoversItsEightyFiveKeys) {
    const auto& names = HotkeyConfig::keyNames();
    EXPECT_EQ(names.size(), 85u);
    std::set<std::string> distinct;
    for (const auto& [code, name] : names) {
        EXPECT_FALSE(name.empty()) << code;
        distinct.insert(name);
    }
    EXPECT_EQ(distinct.size(), names.size()) << "two key codes share a name";
    const std::pair<std::uint16_t, const char*> spotChecks[] = {
        {0, "A"},       {36, "Return"}, {39, "'"},  {50, "`"},   {51, "Delete"}, {53, "Escape"},
        {54, "Right ⌘"}, {57, "Caps Lock"}, {62, "Right ^"}, {90, "F20"}, {122, "F1"}, {126, "↑"},
    };
    for (const auto& [code, name] : spotChecks) EXPECT_EQ(names.at(code), name);
    for (std::uint16_t missing : {10, 52, 64, 78, 102, 104, 127}) EXPECT_EQ(names.count(missing), 0u) << missing;
}

}  // namespace
}  // namespace quillora
