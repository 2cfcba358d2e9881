/*
 * Turns audio samples into normalised log-mel rows. The constructor prepares the window, the
 * flattened filters and the transform once, and each call of compute reuses them. It windows and
 * transforms frame by frame, applies the filters to all spectra in one product, and scales last,
 * because the floor depends on the loudest value of the whole call. Buffers are sized from the
 * constants below but the filters from nFFT and nMels, so the two must agree: 201 is 400 / 2 + 1.
 */
#include "Sonvale/ASR/Qwen3/WhisperMelSpectrogram.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Platform/DSP/ForwardDft.hpp"
#include "Platform/DSP/Matrix.hpp"
#include "Platform/DSP/Vector.hpp"

namespace sonvale {
namespace {

constexpr std::size_t kBins = 201;
constexpr std::size_t kMels = 128;
constexpr std::size_t kFrameLength = 400;
constexpr std::size_t kHop = WhisperMelSpectrogram::hopLength;
constexpr float kLogFloor = 1e-10f;
constexpr float kDynamicRange = 8.0f;  // decades kept below the loudest value

// The two conversions are inverses, so points evenly spaced in mel can be turned back into Hz; 0
// Hz is 0 mel.
float hertzToMel(float f) { return 2595.0f * std::log10(1.0f + f / 700.0f); }
float melToHertz(float m) { return 700.0f * (std::pow(10.0f, m / 2595.0f) - 1.0f); }

}  // namespace

WhisperMelSpectrogram::WhisperMelSpectrogram()
    : hannWindow_(createPeriodicHannWindow(kFrameLength)),
      dft_(std::make_unique<dsp::ForwardDft>(kFrameLength)),
      windowedFrame_(kFrameLength, 0.0f) {
    melFilterbankFlat_.reserve(kMels * kBins);
    for (const auto& row : createMelFilterbank(nFFT, nMels, sampleRate, 0.0f, 8000.0f)) {
        melFilterbankFlat_.insert(melFilterbankFlat_.end(), row.begin(), row.end());
    }
}

// Defined here, where ForwardDft is a complete type, as the unique_ptr needs to delete it.
WhisperMelSpectrogram::~WhisperMelSpectrogram() = default;

std::vector<float> WhisperMelSpectrogram::createPeriodicHannWindow(std::size_t length) {
    std::vector<float> window(length);
    const float n = static_cast<float>(length);
    for (std::size_t k = 0; k < length; ++k) {
        // Dividing by the length, not length - 1, makes the window periodic: with 400 samples it
        // is 0 at k = 0 and peaks at k = 200, and the closing zero is left out.
        window[k] = 0.5f * (1.0f - std::cos(2.0f * static_cast<float>(M_PI) * static_cast<float>(k) / n));
    }
    return window;
}

std::vector<std::vector<float>> WhisperMelSpectrogram::createMelFilterbank(int nFFT, int nMels, int sampleRate,
                                                                           float fMin, float fMax) {
    const std::size_t bins = static_cast<std::size_t>(nFFT / 2 + 1);
    std::vector<float> binHertz(bins);
    for (std::size_t k = 0; k < bins; ++k) {
        binHertz[k] = static_cast<float>(sampleRate) * static_cast<float>(k) / static_cast<float>(nFFT);
    }
    const float melMin = hertzToMel(fMin), melMax = hertzToMel(fMax);
    // Filter i spans points i to i + 2 and peaks at i + 1, so neighbours overlap and two extra
    // points are needed for the outer edges.
    const std::size_t points = static_cast<std::size_t>(nMels) + 2;
    std::vector<float> pointHertz(points);
    for (std::size_t i = 0; i < points; ++i) {
        pointHertz[i] = melToHertz(melMin + (melMax - melMin) * static_cast<float>(i) / static_cast<float>(nMels + 1));
    }
    std::vector<std::vector<float>> filters(static_cast<std::size_t>(nMels), std::vector<float>(bins, 0.0f));
    for (std::size_t i = 0; i < filters.size(); ++i) {
        const float lowerWidth = pointHertz[i + 1] - pointHertz[i];
        const float upperWidth = pointHertz[i + 2] - pointHertz[i + 1];
        // Height 2 / width gives every triangle an area of 1 over Hz.
        const float area = 2.0f / (pointHertz[i + 2] - pointHertz[i]);
        for (std::size_t k = 0; k < bins; ++k) {
            const float rising = (binHertz[k] - pointHertz[i]) / lowerWidth;
            const float falling = (pointHertz[i + 2] - binHertz[k]) / upperWidth;
            // The smaller slope is the triangle's side at this bin; outside the triangle it is
            // negative and becomes 0.
            filters[i][k] = std::max(0.0f, std::min(rising, falling)) * area;
        }
    }
    return filters;
}

std::vector<std::vector<float>> WhisperMelSpectrogram::compute(std::span<const float> audio) {
    const std::size_t samples = audio.size();
    if (samples < kHop) return {};
    // With 1000 samples there are 6 frames; the last starts at 800 and has 200 real samples. Each
    // start leaves at least one hop, so samples - start cannot wrap.
    const std::size_t frames = samples / kHop;

    powerSpec_.resize(frames * kBins);
    for (std::size_t t = 0; t < frames; ++t) {
        const std::size_t start = t * kHop;
        const std::size_t available = std::min(kFrameLength, samples - start);
        const bool finite = dsp::allFinite(audio.subspan(start, available));
        for (std::size_t n = 0; n < available; ++n) windowedFrame_[n] = audio[start + n] * hannWindow_[n];
        // The buffer still holds the previous frame, so the unused tail must be cleared.
        std::fill(windowedFrame_.begin() + static_cast<std::ptrdiff_t>(available), windowedFrame_.end(), 0.0f);
        float* power = powerSpec_.data() + t * kBins;
        dft_->powerSpectrum(windowedFrame_.data(), power);
        // Finite samples of some 1e18 and more overflow the transform: an infinite power (or a
        // NaN from infinite partial sums) would turn every filter into NaN, since a filter's
        // zero weights times infinity are NaN. Such a bin is as loud as a float can say.
        if (finite) {
            for (std::size_t k = 0; k < kBins; ++k) {
                // The negated test is also true for NaN, which a plain greater-than would miss.
                if (!(power[k] <= std::numeric_limits<float>::max())) power[k] = std::numeric_limits<float>::max();
            }
        }
    }

    // Every frame's mel energies in one product: (frames x 201) times the filters' transpose.
    melFrames_.resize(frames * kMels);
    dsp::matrixMultiplyTransposedB(powerSpec_.data(), melFilterbankFlat_.data(), melFrames_.data(), frames, kMels,
                                   kBins);

    float loudest = -std::numeric_limits<float>::infinity();
    for (float& value : melFrames_) {
        // The upper bound is needed because the weighted sum of capped powers can itself overflow
        // to infinity.
        value = std::log10(std::clamp(value, kLogFloor, std::numeric_limits<float>::max()));
        loudest = std::max(loudest, value);
    }
    const float floor = loudest - kDynamicRange;

    std::vector<std::vector<float>> rows(kMels, std::vector<float>(frames));
    for (std::size_t t = 0; t < frames; ++t) {
        const float* frame = melFrames_.data() + t * kMels;
        // If the loudest value is 2, the floor is -6: an entry of -9 is raised to -6 and gives
        // -0.5, while the loudest gives 1.5.
        for (std::size_t i = 0; i < kMels; ++i) rows[i][t] = (std::max(frame[i], floor) + 4.0f) / 4.0f;
    }
    return rows;
}

}  // namespace sonvale
