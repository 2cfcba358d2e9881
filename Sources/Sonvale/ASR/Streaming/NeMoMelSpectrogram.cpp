#include "Sonvale/ASR/Streaming/NeMoMelSpectrogram.hpp"

#include <algorithm>
#include <cmath>

#include "Platform/DSP/ForwardDft.hpp"
#include "Platform/DSP/Matrix.hpp"
#include "Platform/DSP/Vector.hpp"

namespace sonvale {
namespace {

constexpr int kBins = 257;
constexpr int kBands = 128;
// The window sits centred in the transform: (512 - 400) / 2 zeros on each side.
constexpr int kWindowOffset = 56;
constexpr int kHalfTransform = 256;

// Slaney mel scale in single precision, with the constants rounded as the models expect.
float hertzToMel(float f) {
    if (f < 1000.0f) return f / 66.666664f;
    return 15.000001f + std::log(f / 1000.0f) / 0.068751775f;
}

float melToHertz(float m) {
    if (m >= 15.000001f) return 1000.0f * std::exp((m - 15.000001f) * 0.068751775f);
    return m * 66.666664f;
}

void logInPlace(float* values, std::size_t n, float guard) {
    for (std::size_t i = 0; i < n; ++i) values[i] = std::log(values[i] + guard);
}

}  // namespace

NeMoMelSpectrogram::NeMoMelSpectrogram()
    : hannWindow_(createHannWindow(winLength, false)),
      melFilterbank_(createMelFilterbank(nFFT, nMels, sampleRate, fMin, fMax)),
      fftSetup_(std::make_unique<dsp::ForwardDft>(static_cast<std::size_t>(nFFT))),
      frame_(static_cast<std::size_t>(nFFT), 0.0f) {
    melFilterbankFlat_.reserve(static_cast<std::size_t>(nMels) * kBins);
    for (const auto& row : melFilterbank_) melFilterbankFlat_.insert(melFilterbankFlat_.end(), row.begin(), row.end());
}

NeMoMelSpectrogram::~NeMoMelSpectrogram() = default;

std::vector<float> NeMoMelSpectrogram::createHannWindow(int length, bool periodic) {
    std::vector<float> window(static_cast<std::size_t>(std::max(length, 0)));
    if (length == 0) return window;
    const float denominator = static_cast<float>(periodic ? length : length - 1);
    for (int k = 0; k < length; ++k) {
        // The literal 6.283185 (not the nearest float to 2 pi) is part of the trained front end.
        const float phase = (static_cast<float>(k) * 6.283185f) / denominator;
        window[static_cast<std::size_t>(k)] = 0.5f * (1.0f - std::cos(phase));
    }
    return window;
}

std::vector<std::vector<float>> NeMoMelSpectrogram::createMelFilterbank(int nFFT, int nMels, int sampleRate,
                                                                        float fMin, float fMax) {
    const float melMin = hertzToMel(fMin);
    const float melMax = hertzToMel(fMax);
    std::vector<float> hz(static_cast<std::size_t>(nMels + 2));
    for (int i = 0; i < nMels + 2; ++i) {
        const float mel = melMin + (static_cast<float>(i) * (melMax - melMin)) / static_cast<float>(nMels + 1);
        hz[static_cast<std::size_t>(i)] = melToHertz(mel);
    }
    const int bins = nFFT / 2 + 1;
    std::vector<float> binHz(static_cast<std::size_t>(bins));
    for (int k = 0; k < bins; ++k)
        binHz[static_cast<std::size_t>(k)] = (static_cast<float>(sampleRate) * static_cast<float>(k)) / static_cast<float>(nFFT);

    std::vector<std::vector<float>> bank(static_cast<std::size_t>(nMels), std::vector<float>(static_cast<std::size_t>(bins), 0.0f));
    for (int m = 0; m < nMels; ++m) {
        const float left = hz[static_cast<std::size_t>(m)];
        const float centre = hz[static_cast<std::size_t>(m + 1)];
        const float right = hz[static_cast<std::size_t>(m + 2)];
        // Slaney normalisation: every triangle has the same area.
        const float scale = 2.0f / (right - left);
        for (int k = 0; k < bins; ++k) {
            const float f = binHz[static_cast<std::size_t>(k)];
            float weight = 0.0f;
            if (f >= left && f < centre) {
                weight = scale * (f - left) / (centre - left);
            } else if (f >= centre && f <= right) {
                weight = scale * (right - f) / (right - centre);
            }
            bank[static_cast<std::size_t>(m)][static_cast<std::size_t>(k)] = weight;
        }
    }
    return bank;
}

const std::vector<float>& NeMoMelSpectrogram::centredPowerSpectra(std::span<const float> audio,
                                                                  float lastAudioSample, int numFrames) {
    const std::size_t n = audio.size();
    // Padded signal: 256 zeros, the preemphasised samples, 256 zeros.
    std::vector<float> padded(n + static_cast<std::size_t>(nFFT), 0.0f);
    float* p = padded.data() + kHalfTransform;
    p[0] = audio[0] - preemph * lastAudioSample;
    for (std::size_t k = 1; k < n; ++k) p[k] = audio[k - 1] * (-preemph) + audio[k];

    powerSpectra_.resize(static_cast<std::size_t>(numFrames) * kBins);
    const float* window = hannWindow_.data();
    float* frame = frame_.data();
    const long paddedLength = static_cast<long>(padded.size());
    for (int i = 0; i < numFrames; ++i) {
        dsp::clear(frame, frame_.size());
        const long start = static_cast<long>(i) * hopLength + kWindowOffset;
        const long available = std::min<long>(winLength, paddedLength - start);
        const float* source = padded.data() + start;
        for (long j = 0; j < available; ++j) frame[kWindowOffset + j] = source[j] * window[j];
        fftSetup_->powerSpectrum(frame, powerSpectra_.data() + static_cast<std::size_t>(i) * kBins);
    }
    return powerSpectra_;
}

void NeMoMelSpectrogram::releaseSpareScratch(int frames) {
    // A streaming caller converts pieces of about one size every few milliseconds and keeps
    // its spectra from call to call; one long conversion (a whole recording) must not leave
    // spectra of its length behind for the rest of the front end's life. So the scratch stays
    // while it holds at most four times what the smaller of the last two calls needed, and is
    // given back otherwise: after a call far longer than the one before it, or once calls
    // have become far shorter than the room held.
    const auto needed = static_cast<std::size_t>(frames);
    if (powerSpectra_.capacity() > 4 * std::min(needed, previousFrames_) * kBins) std::vector<float>().swap(powerSpectra_);
    previousFrames_ = needed;
}

NeMoMelSpectrogram::FlatResult NeMoMelSpectrogram::computeFlat(std::span<const float> audio,
                                                               float lastAudioSample) {
    FlatResult result;
    if (audio.empty()) return result;  // no sample to centre a frame on
    const int numFrames = static_cast<int>((audio.size() + 112) / 160) + 1;
    const auto& power = centredPowerSpectra(audio, lastAudioSample, numFrames);
    result.mel.resize(static_cast<std::size_t>(kBands) * static_cast<std::size_t>(numFrames));
    // Band-major: filterbank (128 x 257) times the transposed frame-major spectra.
    dsp::matrixMultiplyTransposedB(melFilterbankFlat_.data(), power.data(), result.mel.data(), kBands,
                                   static_cast<std::size_t>(numFrames), kBins);
    logInPlace(result.mel.data(), result.mel.size(), logZeroGuard);
    releaseSpareScratch(numFrames);
    result.melLength = numFrames;
    result.numFrames = numFrames;
    return result;
}

NeMoMelSpectrogram::FlatResult NeMoMelSpectrogram::computeFlatTransposed(std::span<const float> audio,
                                                                         float lastAudioSample) {
    FlatResult result;
    if (audio.size() < static_cast<std::size_t>(hopLength)) {
        result.mel.assign(kBands, 0.0f);
        result.melLength = 0;
        result.numFrames = 1;
        return result;
    }
    const int numFrames = static_cast<int>(audio.size() / static_cast<std::size_t>(hopLength));
    const auto& power = centredPowerSpectra(audio, lastAudioSample, numFrames);
    result.mel.resize(static_cast<std::size_t>(kBands) * static_cast<std::size_t>(numFrames));
    // Frame-major: spectra (frames x 257) times the transposed filterbank.
    dsp::matrixMultiplyTransposedB(power.data(), melFilterbankFlat_.data(), result.mel.data(),
                                   static_cast<std::size_t>(numFrames), kBands, kBins);
    logInPlace(result.mel.data(), result.mel.size(), logZeroGuard);
    releaseSpareScratch(numFrames);
    result.melLength = numFrames;
    result.numFrames = numFrames;
    return result;
}

NeMoMelSpectrogram::BatchResult NeMoMelSpectrogram::compute(std::span<const float> audio) {
    BatchResult result;
    const long n = static_cast<long>(audio.size());
    if (n == 0) return result;
    const long frames = (n - winLength) / hopLength + 1;  // truncated toward zero
    if (frames < 1) return result;

    std::vector<std::vector<float>> bands(kBands, std::vector<float>(static_cast<std::size_t>(frames)));
    std::vector<float> frame(static_cast<std::size_t>(nFFT));
    std::vector<float> power(kBins);
    for (long i = 0; i < frames; ++i) {
        std::fill(frame.begin(), frame.end(), 0.0f);
        for (long j = 0; j < winLength; ++j) {
            const long index = i * hopLength + j;
            if (index < n) frame[static_cast<std::size_t>(j)] = audio[static_cast<std::size_t>(index)] * hannWindow_[static_cast<std::size_t>(j)];
        }
        fftSetup_->powerSpectrum(frame.data(), power.data());
        for (int m = 0; m < kBands; ++m) {
            const float energy = dsp::dot(melFilterbank_[static_cast<std::size_t>(m)].data(), power.data(), kBins);
            bands[static_cast<std::size_t>(m)][static_cast<std::size_t>(i)] = std::log(std::max(energy, 1e-10f));
        }
    }
    result.mel.push_back(std::move(bands));
    result.melLength = static_cast<int>(frames);
    return result;
}

}  // namespace sonvale
