/*
 * Pins the exact bytes AudioWAV::data returns for mono 16-bit audio. The header helper builds the
 * expected first 44 bytes independently, and pcm turns whatever follows them back into integers,
 * so header and samples can be checked together or apart. The tests cover peak scaling, odd float
 * values and the range of rates the header can hold.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Sonvale/Shared/Audio/AudioWAV.hpp"
#include "Sonvale/Shared/Error.hpp"

namespace {

using sonvale::AudioWAV;

// Numbers go out lowest byte first through shifts, so the result doesn't depend on the host's byte
// order. The RIFF size is 36 + dataSize because it leaves out its own field and the four bytes
// before it: 4 data bytes give 40.
std::vector<uint8_t> header(uint32_t rate, uint32_t byteRate, uint32_t dataSize) {
    std::vector<uint8_t> h;
    auto text = [&](const char* s) { for (int i = 0; i < 4; ++i) h.push_back(uint8_t(s[i])); };
    auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) h.push_back(uint8_t(v >> (8 * i))); };
    auto u16 = [&](uint16_t v) { h.push_back(uint8_t(v)); h.push_back(uint8_t(v >> 8)); };
    text("RIFF"); u32(36 + dataSize); text("WAVE"); text("fmt "); u32(16); u16(1); u16(1); u32(rate); u32(byteRate);
    u16(2); u16(16); text("data"); u32(dataSize);
    return h;
}

std::vector<int16_t> pcm(const std::vector<uint8_t>& wav) {
    std::vector<int16_t> out;
    // Starts after the 44 header bytes and needs two bytes per sample, so a shorter input gives an
    // empty list. The unsigned step keeps the bit pattern: 0x01, 0x80 becomes 0x8001, then -32767.
    for (size_t i = 44; i + 1 < wav.size(); i += 2) out.push_back(int16_t(uint16_t(wav[i] | (wav[i + 1] << 8))));
    return out;
}

TEST(AudioWAV, AnEmptyInputIsTheBareHeader) {
    EXPECT_EQ(AudioWAV::data({}, 24000), header(24000, 48000, 0));
}

TEST(AudioWAV, WritesTheHeaderAndLittleEndianSamples) {
    const auto wav = AudioWAV::data({0.25f, -0.5f}, 16000);
    auto expected = header(16000, 32000, 4);
    // 0.25 / 0.5 * 32767 = 16383.5 truncates to 16383 (0x3FFF); -1.0 gives -32767 (0x8001).
    expected.insert(expected.end(), {0xFF, 0x3F, 0x01, 0x80});
    EXPECT_EQ(wav, expected);
}

// The peak is the largest magnitude, with NaN left out of it: {NaN, 0.5, -0.25} scales by 0.5, so
// -0.25 gives -16383.5, cut to -16383. With an infinite peak, 0.5 / inf is 0, while inf / inf is
// NaN and comes out as 32767.
TEST(AudioWAV, NormalisesToThePeakAndQuantisesByTruncation) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        const char* name;
        std::vector<float> samples;
        std::vector<int16_t> expected;
    } cases[] = {
        {"quiet input becomes full scale", {0.001f, -0.0005f, 0.0f}, {32767, -16383, 0}},
        {"loud input is scaled down", {4.0f, -2.0f, 1.0f}, {32767, -16383, 8191}},
        {"negative peak", {-0.5f, 0.25f}, {-32767, 16383}},
        {"all zero is written without division", {0.0f, 0.0f, -0.0f}, {0, 0, 0}},
        {"NaN is written as full scale", {nan, 0.5f, -0.25f}, {32767, 32767, -16383}},
        {"only NaN", {nan, nan}, {32767, 32767}},
        {"infinity makes every finite sample silent", {inf, 0.5f, -inf}, {32767, 0, 32767}},
    };
    for (const auto& c : cases) EXPECT_EQ(pcm(AudioWAV::data(c.samples, 16000)), c.expected) << c.name;
}

TEST(AudioWAV, TruncatesTheRateAndRefusesRatesTheHeaderCannotHold) {
    const auto wav = AudioWAV::data({0.5f}, 22050.9);
    // The byte rate is taken from the rate before its fraction is dropped: 22050.9 * 2 = 44101.8
    // gives 44101, not 44100.
    EXPECT_EQ(std::vector<uint8_t>(wav.begin(), wav.begin() + 44), header(22050, 44101, 2));
    // 0.5 would truncate to a rate of 0, and 2147483648 * 2 is 2^32, one more than the 32-bit byte
    // rate field can hold.
    for (double rate : {0.0, -16000.0, 0.5, std::nan(""), 2147483648.0, std::numeric_limits<double>::infinity()})
        EXPECT_THROW(AudioWAV::data({0.5f}, rate), sonvale::Error) << rate;
    // The highest whole rate accepted: its byte rate, 4294967294, still fits in 32 bits.
    EXPECT_NO_THROW(AudioWAV::data({0.5f}, 2147483647.0));
}

}  // namespace
