// The log-mel front end against a double-precision reference built here from the definition
// (direct DFT, Slaney filterbank), plus its frame counts, layouts and fixed tables.

#include "Sonvale/ASR/Streaming/NeMoMelSpectrogram.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <span>
#include <vector>

#include "Tests/Support/HeapInUse.hpp"

namespace sonvale {
namespace {

constexpr int kBands = 128;
// The bins 0 to 256 of a 512-point transform of real input. At 16 kHz they lie 31.25 Hz apart, so
// the last one is 8000 Hz.
constexpr int kBins = 257;
constexpr double kPi = 3.14159265358979323846;

// Slaney scale: linear below 1000 Hz at 200/3 Hz per mel, then logarithmic with 27 mels per factor
// of 6.4. The pieces meet at 1000 Hz = mel 15, and 8000 Hz comes to about mel 45.25.
double hzToMel(double f) { return f < 1000.0 ? f / (200.0 / 3.0) : 15.0 + std::log(f / 1000.0) / (std::log(6.4) / 27.0); }
double melToHz(double m) { return m >= 15.0 ? 1000.0 * std::exp((m - 15.0) * (std::log(6.4) / 27.0)) : m * (200.0 / 3.0); }

std::vector<std::vector<double>> referenceFilterbank() {
    std::vector<double> hz(kBands + 2);
    const double melMax = hzToMel(8000.0);
    // 128 triangles need 130 edge points, equally spaced in mel. Band m runs from point m to m + 2
    // with its peak at m + 1, so each band starts at the peak of the one before it.
    for (int i = 0; i < kBands + 2; ++i) hz[i] = melToHz(i * melMax / (kBands + 1));
    std::vector<std::vector<double>> bank(kBands, std::vector<double>(kBins, 0.0));
    for (int m = 0; m < kBands; ++m) {
        // The scale gives every triangle an area of 1 over frequency, so wide high bands do not
        // outweigh narrow low ones.
        const double left = hz[m], centre = hz[m + 1], right = hz[m + 2], scale = 2.0 / (right - left);
        for (int k = 0; k < kBins; ++k) {
            const double f = 16000.0 * k / 512.0;
            if (f >= left && f < centre) bank[m][k] = scale * (f - left) / (centre - left);
            else if (f >= centre && f <= right) bank[m][k] = scale * (right - f) / (right - centre);
        }
    }
    return bank;
}

std::vector<double> referenceWindow() {
    std::vector<double> w(400);
    // Dividing by 399 makes the window symmetric with zeros at both ends; dividing by 400 would
    // give the periodic form, with a single peak at 200 and a last value above zero.
    for (int k = 0; k < 400; ++k) w[k] = 0.5 * (1.0 - std::cos(2.0 * kPi * k / 399.0));
    return w;
}

// Band energies of one 512-sample frame by a direct DFT in double precision.
std::vector<double> referenceBands(const std::vector<double>& frame, const std::vector<std::vector<double>>& bank) {
    std::vector<double> power(kBins);
    for (int k = 0; k < kBins; ++k) {
        double re = 0.0, im = 0.0;
        for (int n = 0; n < 512; ++n) {
            const double angle = -2.0 * kPi * k * n / 512.0;
            re += frame[n] * std::cos(angle);
            im += frame[n] * std::sin(angle);
        }
        // Power, not magnitude: the filterbank weights below are applied to squared values.
        power[k] = re * re + im * im;
    }
    std::vector<double> bands(kBands, 0.0);
    for (int m = 0; m < kBands; ++m)
        for (int k = 0; k < kBins; ++k) bands[m] += bank[m][k] * power[k];
    return bands;
}

// Centred log-mel frames [frame][band] of the streaming operations, by the definition.
std::vector<std::vector<double>> referenceCentred(const std::vector<float>& x, double last, int frames) {
    const auto bank = referenceFilterbank();
    const auto w = referenceWindow();
    const std::size_t n = x.size();
    // 256 zeros on either side centre frame i on sample i * 160.
    std::vector<double> padded(n + 512, 0.0);
    // The first sample is pre-emphasised against the last sample of the preceding piece, so a
    // stream cut into pieces gets the same values at the cuts as an uncut one. The input must not
    // be empty.
    padded[256] = x[0] - 0.97 * last;
    for (std::size_t k = 1; k < n; ++k) padded[256 + k] = x[k] - 0.97 * x[k - 1];
    std::vector<std::vector<double>> out;
    for (int i = 0; i < frames; ++i) {
        std::vector<double> frame(512, 0.0);
        for (int j = 0; j < 400; ++j) {
            // The 400-sample window sits in the middle of the 512-sample frame, (512 - 400) / 2 =
            // 56 from its start. Frame 0 therefore covers samples -200 to 199, and frame 1 covers
            // -40 to 359.
            const std::size_t index = static_cast<std::size_t>(i) * 160 + 56 + j;
            if (index < padded.size()) frame[56 + j] = padded[index] * w[j];
        }
        auto bands = referenceBands(frame, bank);
        // The added 2^-24 keeps the logarithm finite when a band has no energy.
        for (double& v : bands) v = std::log(v + std::pow(2.0, -24));
        out.push_back(std::move(bands));
    }
    return out;
}

// Speech-like test audio: two tones over broadband noise, so every band carries energy.
std::vector<float> testAudio(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * i / 16000.0f) +
               0.1f * std::sin(2.0f * 3.14159265f * 3100.0f * i / 16000.0f) + noise(rng);
    return x;
}

// Absolute tolerance on natural-log values: about 0.2 % in energy.
constexpr double kLogTolerance = 2e-3;

TEST(NeMoMelSpectrogram, FlatOperationsMatchDirectDftReferenceInBothLayouts) {
    NeMoMelSpectrogram mel;
    // 2560 is exactly 16 hops of 160 and 3001 is not a multiple, so a partial hop at the end is
    // covered too. One front end serves both lengths.
    for (std::size_t n : {2560u, 3001u}) {
        SCOPED_TRACE(n);
        const auto x = testAudio(n, static_cast<unsigned>(n));
        const auto flat = mel.computeFlat(x, 0.25f);
        const auto reference = referenceCentred(x, 0.25, flat.numFrames);
        ASSERT_EQ(flat.mel.size(), static_cast<std::size_t>(kBands * flat.numFrames));
        // Here the values of one band lie together, at band * frames + frame; the transposed
        // result below keeps one frame together, at frame * 128 + band.
        for (int i = 0; i < flat.numFrames; ++i)
            for (int m = 0; m < kBands; ++m)
                ASSERT_NEAR(flat.mel[m * flat.numFrames + i], reference[i][m], kLogTolerance) << "frame " << i << " band " << m;

        const auto transposed = mel.computeFlatTransposed(x, 0.25f);
        // The transposed form gives fewer frames than the flat one, 16 against 17 for 2560
        // samples, so the reference built for the flat count is long enough for both.
        ASSERT_EQ(transposed.numFrames, static_cast<int>(n / 160));
        for (int i = 0; i < transposed.numFrames; ++i)
            for (int m = 0; m < kBands; ++m)
                ASSERT_NEAR(transposed.mel[i * kBands + m], reference[i][m], kLogTolerance) << "frame " << i << " band " << m;
    }
}

TEST(NeMoMelSpectrogram, BatchComputeMatchesUncentredReferenceWithoutPreemphasis) {
    NeMoMelSpectrogram mel;
    const auto x = testAudio(1000, 7);
    const auto result = mel.compute(x);
    ASSERT_EQ(result.melLength, 4);  // (1000 - 400) / 160 + 1
    ASSERT_EQ(result.mel.size(), 1u);
    ASSERT_EQ(result.mel[0].size(), static_cast<std::size_t>(kBands));
    const auto bank = referenceFilterbank();
    const auto w = referenceWindow();
    for (int i = 0; i < 4; ++i) {
        std::vector<double> frame(512, 0.0);
        // The window starts at the frame's first sample instead of at 56. Moving it within the 512
        // samples would change only the phase of each bin, not its power.
        for (int j = 0; j < 400; ++j) frame[j] = x[i * 160 + j] * w[j];
        const auto bands = referenceBands(frame, bank);
        // This operation floors the energy at 1e-10, where the streaming ones add 2^-24, so quiet
        // bands differ between the two.
        for (int m = 0; m < kBands; ++m)
            ASSERT_NEAR(result.mel[0][m][i], std::log(std::max(bands[m], 1e-10)), kLogTolerance) << i << "/" << m;
    }
}

TEST(NeMoMelSpectrogram, FrameCountsAndLayoutsPerInputLength) {
    struct Case {
        std::size_t samples;
        int flatFrames;
        int transposedFrames;
        int transposedMelLength;
        int batchFrames;
    };
    // Flat counts follow (n + 112) / 160 + 1, so 47 samples give 1 frame and 48 give 2. Transposed
    // counts are n / 160 but at least 1, while the mel length may be 0. Batch counts follow (n -
    // 400) / 160 + 1 with division truncating towards zero: 240 gives 0, 241 gives 1.
    const Case cases[] = {
        {1, 1, 1, 0, 0},        {47, 1, 1, 0, 0},       {48, 2, 1, 0, 0},       {159, 2, 1, 0, 0},
        {160, 2, 1, 1, 0},      {240, 3, 1, 1, 0},      {241, 3, 1, 1, 1},      {400, 4, 2, 2, 1},
        {560, 5, 3, 3, 2},      {2560, 17, 16, 16, 14}, {16000, 101, 100, 100, 98},
    };
    NeMoMelSpectrogram mel;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.samples);
        const auto x = testAudio(c.samples, 3);
        const auto flat = mel.computeFlat(x, 0.0f);
        EXPECT_EQ(flat.numFrames, c.flatFrames);
        EXPECT_EQ(flat.melLength, c.flatFrames);
        EXPECT_EQ(flat.mel.size(), static_cast<std::size_t>(kBands * c.flatFrames));
        const auto transposed = mel.computeFlatTransposed(x, 0.0f);
        EXPECT_EQ(transposed.numFrames, c.transposedFrames);
        EXPECT_EQ(transposed.melLength, c.transposedMelLength);
        EXPECT_EQ(transposed.mel.size(), static_cast<std::size_t>(kBands * c.transposedFrames));
        const auto batch = mel.compute(x);
        EXPECT_EQ(batch.melLength, c.batchFrames);
        EXPECT_EQ(batch.mel.empty(), c.batchFrames == 0);
    }
}

TEST(NeMoMelSpectrogram, ShortTransposedInputIsOneFrameOfZerosNotLogarithms) {
    NeMoMelSpectrogram mel;
    const auto result = mel.computeFlatTransposed(testAudio(159, 1), 0.0f);
    // 159 / 160 leaves no whole hop, yet one frame of 128 values comes back. Computed as log-mel,
    // even silence would read about -16.6 instead of 0.
    EXPECT_EQ(result.mel, std::vector<float>(kBands, 0.0f));
}

TEST(NeMoMelSpectrogram, EmptyInputGivesNoFramesInsteadOfReadingPastTheEnd) {
    NeMoMelSpectrogram mel;
    const auto flat = mel.computeFlat({}, 0.5f);
    EXPECT_TRUE(flat.mel.empty());
    EXPECT_EQ(flat.numFrames, 0);
    EXPECT_EQ(flat.melLength, 0);
    EXPECT_TRUE(mel.compute({}).mel.empty());
    EXPECT_EQ(mel.computeFlatTransposed({}, 0.5f).melLength, 0);
}

TEST(NeMoMelSpectrogram, SilenceGivesTheLogOfTheGuardInEveryCell) {
    NeMoMelSpectrogram mel;
    const std::vector<float> silence(2560, 0.0f);
    // ln(2^-24) = -16.635532; the batch value below is ln(1e-10) = -23.02585.
    for (const auto& result : {mel.computeFlat(silence, 0.0f), mel.computeFlatTransposed(silence, 0.0f)})
        for (float v : result.mel) ASSERT_FLOAT_EQ(v, -16.635532f);
    const auto batch = mel.compute(silence);
    for (const auto& band : batch.mel[0])
        for (float v : band) ASSERT_FLOAT_EQ(v, -23.02585f);
}

TEST(NeMoMelSpectrogram, PredecessorSampleChangesOnlyTheFramesCoveringTheFirstSample) {
    NeMoMelSpectrogram mel;
    const auto x = testAudio(2560, 11);
    const auto a = mel.computeFlat(x, 0.0f);
    const auto b = mel.computeFlat(x, 0.8f);
    for (int i = 0; i < a.numFrames; ++i) {
        bool differs = false;
        // Compared exactly, without tolerance: the predecessor enters sample 0 alone, and frame 2
        // starts at sample 120, so from there on the values must be identical.
        for (int m = 0; m < kBands; ++m) differs |= a.mel[m * a.numFrames + i] != b.mel[m * b.numFrames + i];
        EXPECT_EQ(differs, i < 2) << "frame " << i;
    }
}

// One long conversion (a whole recording) needs spectra of its length: 5 minutes take 31 MB.
// Kept as scratch, they would stay with the front end for good, however short the pieces that
// follow; the pieces themselves come out the same before and after.
TEST(NeMoMelSpectrogram, ALongConversionLeavesNoScratchOfItsLengthBehind) {
    using Flat = NeMoMelSpectrogram::FlatResult (NeMoMelSpectrogram::*)(std::span<const float>, float);
    const struct {
        const char* name;
        Flat operation;
    } cases[] = {
        {"band-major", &NeMoMelSpectrogram::computeFlat},
        {"frame-major", &NeMoMelSpectrogram::computeFlatTransposed},
    };
    const auto piece = testAudio(1280, 3);  // 80 ms, as a streaming caller converts
    const std::vector<float> recording(5 * 60 * 16000, 0.25f);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NeMoMelSpectrogram mel;
        (mel.*c.operation)(piece, 0.0f);
        // The call above already allocated whatever scratch a piece needs, so the heap reading
        // that follows is a settled baseline, with this result included.
        const auto before = (mel.*c.operation)(piece, 0.0f);
        const std::size_t heapBefore = testsupport::heapInUse();
        (mel.*c.operation)(recording, 0.0f);
        // The recording's result is a discarded temporary, freed by now, so growth here is what
        // the front end kept. The 1 MiB of slack is far below the 31 MB of spectra.
        EXPECT_LT(testsupport::heapInUse(), heapBefore + 1024 * 1024);
        EXPECT_EQ((mel.*c.operation)(piece, 0.0f).mel, before.mel);
    }
}

TEST(NeMoMelSpectrogram, FixedTablesHaveTheirShapeAndValues) {
    NeMoMelSpectrogram mel;
    const auto& window = mel.getHannWindow();
    ASSERT_EQ(window.size(), 400u);
    EXPECT_EQ(window.front(), 0.0f);
    EXPECT_EQ(window.back(), 0.0f);
    // With 400 points the peak falls between 199 and 200, so both stay just below 1.
    EXPECT_NEAR(window[199], 0.99998f, 1e-5f);
    EXPECT_NEAR(window[200], 0.99998f, 1e-5f);
    const auto reference = referenceWindow();
    for (int k = 0; k < 400; ++k) ASSERT_NEAR(window[k], reference[k], 1e-6) << k;

    const auto& bank = mel.getFilterbank();
    ASSERT_EQ(bank.size(), static_cast<std::size_t>(kBands));
    const auto referenceBank = referenceFilterbank();
    for (int m = 0; m < kBands; ++m) {
        ASSERT_EQ(bank[m].size(), static_cast<std::size_t>(kBins));
        // Bin 0 is 0 Hz, where band 0 only begins to rise and the other bands have not started.
        EXPECT_EQ(bank[m][0], 0.0f) << m;
        // The tolerance grows with the weight; the fixed 1e-6 covers weights that are zero.
        for (int k = 0; k < kBins; ++k) ASSERT_NEAR(bank[m][k], referenceBank[m][k], 1e-6 + 1e-4 * referenceBank[m][k]) << m << "/" << k;
    }
}

}  // namespace
}  // namespace sonvale
