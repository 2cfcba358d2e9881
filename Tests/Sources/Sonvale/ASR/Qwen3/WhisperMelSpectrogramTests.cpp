// The log-mel front end of the second recogniser: frame counts, the floor, the filterbank's
// empty filters, and agreement with a double-precision numpy reference
// (tools/whisper_mel_reference.py, committed as Fixtures/whisper_mel_*.f32).

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "Sonvale/ASR/Qwen3/WhisperMelSpectrogram.hpp"

namespace {

using sonvale::WhisperMelSpectrogram;
using Rows = std::vector<std::vector<float>>;

std::vector<float> readFloats(const std::filesystem::path& file) {
    std::vector<float> values(std::filesystem::file_size(file) / sizeof(float));
    std::ifstream(file, std::ios::binary)
        .read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
    return values;
}

std::size_t framesOf(const Rows& rows) { return rows.empty() ? 0 : rows.front().size(); }

TEST(WhisperMelSpectrogram, OneFramePerHopWithoutCentring) {
    WhisperMelSpectrogram mel;
    struct Row {
        std::size_t samples;
        std::size_t rows;
        std::size_t frames;
    };
    for (const auto& row : {Row{0, 0, 0}, Row{159, 0, 0}, Row{160, 128, 1}, Row{399, 128, 2}, Row{16000, 128, 100},
                            Row{16159, 128, 100}}) {
        SCOPED_TRACE(row.samples);
        const Rows result = mel.compute(std::vector<float>(row.samples, 0.25f));
        EXPECT_EQ(result.size(), row.rows);
        EXPECT_EQ(framesOf(result), row.frames);
        for (const auto& bin : result) EXPECT_EQ(bin.size(), row.frames);
    }
}

TEST(WhisperMelSpectrogram, SilenceSitsAtTheLogFloorEverywhere) {
    WhisperMelSpectrogram mel;
    for (const auto& bin : mel.compute(std::vector<float>(1600, 0.0f))) {
        for (float value : bin) ASSERT_EQ(value, -1.5f);
    }
}

TEST(WhisperMelSpectrogram, QuietFramesAreRaisedToEightDecadesBelowTheLoudest) {
    // One loud stretch in silence: frames that see none of it sit exactly at the floor.
    std::vector<float> audio(3200, 0.0f);
    for (std::size_t i = 1600; i < 1760; ++i) audio[i] = std::sin(0.3f * static_cast<float>(i));
    WhisperMelSpectrogram mel;
    const Rows result = mel.compute(audio);
    ASSERT_EQ(framesOf(result), 20u);
    float loudest = -INFINITY;
    for (const auto& bin : result) loudest = std::max(loudest, *std::max_element(bin.begin(), bin.end()));
    const float floor = ((loudest * 4.0f - 4.0f) - 8.0f + 4.0f) / 4.0f;  // back to log10, 8 down, rescaled
    EXPECT_GT(loudest, (-2.0f + 4.0f) / 4.0f);
    for (const auto& bin : result) {
        EXPECT_NEAR(bin[0], floor, 1e-5f);   // frame 0 ends at sample 399
        EXPECT_NEAR(bin[19], floor, 1e-5f);  // frame 19 starts at 3040
    }
    // The loud frames hold values above the floor in the bins the tone reaches.
    EXPECT_GT(result[36][9], floor + 1.0f);  // about 764 Hz, in frame 9
}

TEST(WhisperMelSpectrogram, SamplesTooLoudForSinglePrecisionStayNumbers) {
    // Finite samples whose power overflows a float: the loud frames sit at most at the log of
    // the largest float, and the silent ones at eight decades below the loudest value.
    const float largestRow = (std::log10(std::numeric_limits<float>::max()) + 4.0f) / 4.0f;
    for (float amplitude : {1e18f, 1e20f, 1e30f, std::numeric_limits<float>::max()}) {
        SCOPED_TRACE(amplitude);
        std::vector<float> audio(3200, 0.0f);
        for (std::size_t i = 1600; i < 1760; ++i) audio[i] = amplitude * std::sin(0.3f * static_cast<float>(i));
        WhisperMelSpectrogram mel;
        const Rows result = mel.compute(audio);
        ASSERT_EQ(framesOf(result), 20u);
        float loudest = -INFINITY;
        for (const auto& bin : result) {
            for (float value : bin) {
                ASSERT_TRUE(std::isfinite(value));
                loudest = std::max(loudest, value);
            }
        }
        EXPECT_LE(loudest, largestRow + 1e-5f);
        EXPECT_GT(loudest, (36.0f + 4.0f) / 4.0f);
        for (const auto& bin : result) EXPECT_NEAR(bin[0], loudest - 2.0f, 1e-5f);  // silence: 8 decades down
    }
}

TEST(WhisperMelSpectrogram, FiltersNarrowerThanTheBinSpacingStayEmpty) {
    const Rows filters = WhisperMelSpectrogram::createMelFilterbank(400, 128, 16000, 0.0f, 8000.0f);
    ASSERT_EQ(filters.size(), 128u);
    std::vector<std::size_t> empty;
    for (std::size_t i = 0; i < filters.size(); ++i) {
        ASSERT_EQ(filters[i].size(), 201u);
        if (std::all_of(filters[i].begin(), filters[i].end(), [](float w) { return w == 0.0f; })) empty.push_back(i);
    }
    EXPECT_EQ(empty, (std::vector<std::size_t>{0, 3, 6, 13}));

    // Their rows carry the floor value: M - 8 once the loudest value M is above -2.
    std::vector<float> audio(8000);
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = 0.5f * std::sin(0.05f * static_cast<float>(i) * (1.0f + i / 8000.0f));
    WhisperMelSpectrogram mel;
    const Rows result = mel.compute(audio);
    float loudest = -INFINITY;
    for (const auto& bin : result) loudest = std::max(loudest, *std::max_element(bin.begin(), bin.end()));
    for (std::size_t i : empty) {
        for (float value : result[i]) ASSERT_NEAR(value, loudest - 2.0f, 1e-5f) << i;
    }
}

TEST(WhisperMelSpectrogram, PeriodicHannWindow) {
    EXPECT_TRUE(WhisperMelSpectrogram::createPeriodicHannWindow(0).empty());
    const auto window = WhisperMelSpectrogram::createPeriodicHannWindow(400);
    ASSERT_EQ(window.size(), 400u);
    EXPECT_EQ(window[0], 0.0f);
    EXPECT_NEAR(window[200], 1.0f, 1e-7f);
    EXPECT_NEAR(window[100], 0.5f, 1e-6f);
    EXPECT_NEAR(window[399], window[1], 1e-6f);  // periodic: the divisor is 400, not 399
    EXPECT_GT(window[399], 0.0f);
}

TEST(WhisperMelSpectrogram, MatchesTheDoublePrecisionReference) {
    const std::filesystem::path fixtures = QWEN3_FIXTURES;
    const std::vector<float> audio = readFloats(fixtures / "whisper_mel_audio.f32");
    const std::vector<float> expected = readFloats(fixtures / "whisper_mel_expected.f32");
    ASSERT_EQ(audio.size(), 4800u);
    ASSERT_EQ(expected.size(), 128u * 30u);
    WhisperMelSpectrogram mel;
    const Rows result = mel.compute(audio);
    ASSERT_EQ(result.size(), 128u);
    ASSERT_EQ(framesOf(result), 30u);
    double worst = 0;
    for (std::size_t i = 0; i < 128; ++i) {
        for (std::size_t t = 0; t < 30; ++t) worst = std::max(worst, std::abs(double(result[i][t]) - expected[i * 30 + t]));
    }
    // Single against double precision, in log10 units divided by 4.
    EXPECT_LT(worst, 2e-4);
}

}  // namespace
