/*
 * Checks the JSON text that keeps an output device's UID together with a saved volume. Valid
 * records go through serialized() and back through parse(), and must compare equal to what went
 * in. Handwritten texts then go to parse() alone, which gives an empty result for whatever breaks
 * the format or its bounds.
 */
#include "Quillora/Core/Audio/VolumeDuckRecord.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace quillora {
namespace {

// The float saved is the float read back, whatever its digits.
TEST(VolumeDuckRecordTests, ARecordReadsBackExactly) {
    // The quote and backslash need JSON escapes, and the umlaut takes more than one byte in UTF-8.
    // The last volume is the float right after 0.05f: printed with six digits it would read back
    // as 0.05f and the comparison would fail.
    const VolumeDuckRecord records[] = {
        {0.8f, "alsa_output.pci-0000_00_1f.3.analog-stereo"},
        {0.73f, "bluez_sink.00_1B_66_A1_B2_C3.a2dp_sink"},
        {1.53f, "a \"quoted\" \\ name"},
        {0.0f, "Bürolautsprecher"},
        {VolumeDuckRecord::loudestVolume, std::string(VolumeDuckRecord::longestUID, 'x')},
        {std::nextafter(0.05f, 1.0f), "output-7"},
    };
    for (const auto& record : records) {
        const std::string text = record.serialized();
        EXPECT_EQ(text.back(), '\n');
        EXPECT_EQ(VolumeDuckRecord::parse(text), record) << text;
    }
    // Pins the exact bytes, member order and final newline included. The long fraction is 0.8f
    // widened to double, since 0.8 has no exact float.
    EXPECT_EQ(VolumeDuckRecord({0.8f, "nul"}).serialized(), "{\"deviceUID\":\"nul\",\"savedVolume\":0.800000011920929}\n");
}

TEST(VolumeDuckRecordTests, OnlyARecordWithinItsBoundsIsTaken) {
    const std::string longest(VolumeDuckRecord::longestUID, 'u');
    const auto withUID = [](const std::string& uid) { return R"({"savedVolume":0.5,"deviceUID":")" + uid + "\"}"; };
    const auto withVolume = [](const std::string& volume) {
        return R"({"deviceUID":"nul","savedVolume":)" + volume + "}";
    };
    // Spaces after the closing brace mean nothing in JSON, so this text reaches the size limit
    // exactly while its content stays valid. One more space can then be refused for size alone.
    std::string padded = withVolume("0.5");
    padded += std::string(VolumeDuckRecord::largestFile - padded.size(), ' ');
    struct Case {
        const char* name;
        std::string text;
        bool taken;
    };
    // Bounds are tested from both sides: 4 is taken, and 4.000001, still above 4 as a float, is
    // not. 1e400 lies past the largest double, about 1.8e308. Unknown members are ignored rather
    // than refused.
    const Case cases[] = {
        {"a whole number", withVolume("1"), true},
        {"silent", withVolume("0"), true},
        {"the loudest", withVolume("4"), true},
        {"past the loudest", withVolume("4.000001"), false},
        {"negative", withVolume("-0.01"), false},
        {"beyond a double", withVolume("1e400"), false},
        {"a text volume", withVolume("\"0.5\""), false},
        {"no volume", R"({"deviceUID":"nul"})", false},
        {"no device", R"({"savedVolume":0.5})", false},
        {"a number for the device", R"({"savedVolume":0.5,"deviceUID":7})", false},
        {"the longest UID", withUID(longest), true},
        {"a UID one byte longer", withUID(longest + "u"), false},
        {"an empty UID", withUID(""), false},
        {"a NUL in the UID", withUID(R"(nul\u0000.monitor)"), false},
        {"a line break in the UID", withUID(R"(a\nb)"), false},
        {"a DEL in the UID", withUID(R"(a\u007fb)"), false},
        {"more members", R"({"savedVolume":0.5,"deviceUID":"nul","duckLevel":0.05})", true},
        {"the largest file", padded, true},
        {"one byte more", padded + " ", false},
        {"a list", R"([0.5,"nul"])", false},
        {"not JSON", "savedVolume=0.5", false},
        {"nested past the bound", std::string(300, '[') + std::string(300, ']'), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VolumeDuckRecord::parse(c.text).has_value(), c.taken) << c.name;
    }
}

}  // namespace
}  // namespace quillora
