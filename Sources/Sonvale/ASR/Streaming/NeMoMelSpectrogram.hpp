#pragma once
// Log-mel features of 16 kHz mono audio in the exact form the end-of-utterance encoder and the
// streaming diarizer were trained on: preemphasis, centred 512-point STFT of a 400-sample
// symmetric Hann window, power spectrum, Slaney mel filterbank, natural log with a small guard.
// Every setting is fixed. Calls on one instance must not overlap (they share scratch buffers).

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace dsp {
class ForwardDft;
}

namespace sonvale {

class NeMoMelSpectrogram {
public:
    /// Flat features: `mel` in the layout of the operation, `melLength` valid frames, `numFrames`.
    struct FlatResult {
        std::vector<float> mel;
        int melLength = 0;
        int numFrames = 0;
    };
    /// Batch-shaped features: mel[0][band][frame] (one batch entry), empty when no frame fits.
    struct BatchResult {
        std::vector<std::vector<std::vector<float>>> mel;
        int melLength = 0;
    };

    NeMoMelSpectrogram();
    ~NeMoMelSpectrogram();
    NeMoMelSpectrogram(const NeMoMelSpectrogram&) = delete;
    NeMoMelSpectrogram& operator=(const NeMoMelSpectrogram&) = delete;

    /// Band-major (band m of frame i at m * numFrames + i); numFrames = (n + 112) / 160 + 1.
    /// `lastAudioSample` is the predecessor of audio[0] for the preemphasis. No samples: no frames.
    FlatResult computeFlat(std::span<const float> audio, float lastAudioSample);
    /// Frame-major (band m of frame i at i * 128 + m); numFrames = n / 160. Below one hop it
    /// returns one all-zero frame with melLength 0, computing nothing.
    FlatResult computeFlatTransposed(std::span<const float> audio, float lastAudioSample);
    /// Uncentred frames without preemphasis: (n - 400) / 160 + 1 frames, ln(max(v, 1e-10)).
    BatchResult compute(std::span<const float> audio);

    const std::vector<std::vector<float>>& getFilterbank() const { return melFilterbank_; }
    const std::vector<float>& getHannWindow() const { return hannWindow_; }

    const int sampleRate = 16000;    // Hz of the input samples
    const int nFFT = 512;            // points of the transform; 257 power bins
    const int hopLength = 160;       // samples between frame centres (10 ms)
    const int winLength = 400;       // samples under the window (25 ms), centred in the transform
    const int nMels = 128;           // mel bands per frame
    const float fMin = 0.0f;         // Hz of the lowest filter edge
    const float fMax = 8000.0f;      // Hz of the highest filter edge
    const float preemph = 0.97f;     // x[k] - preemph * x[k-1] before framing
    const float logZeroGuard = 5.9604645e-8f;  // 2^-24, added before the log so silence stays finite

private:
    static std::vector<float> createHannWindow(int length, bool periodic);
    static std::vector<std::vector<float>> createMelFilterbank(int nFFT, int nMels, int sampleRate, float fMin,
                                                               float fMax);
    /// Power spectra of every centred frame, frame-major (numFrames x 257).
    const std::vector<float>& centredPowerSpectra(std::span<const float> audio, float lastAudioSample,
                                                  int numFrames);
    /// After a flat call of `frames` frames: gives back scratch far larger than the calls need.
    void releaseSpareScratch(int frames);

    std::vector<float> hannWindow_;
    std::vector<std::vector<float>> melFilterbank_;
    std::vector<float> melFilterbankFlat_;  // 128 x 257 row-major
    std::unique_ptr<dsp::ForwardDft> fftSetup_;
    std::vector<float> frame_;         // 512 scratch samples of one frame
    std::vector<float> powerSpectra_;  // numFrames x 257 scratch, grown as needed
    std::size_t previousFrames_ = 0;   // frames the last flat call needed
};

}  // namespace sonvale
