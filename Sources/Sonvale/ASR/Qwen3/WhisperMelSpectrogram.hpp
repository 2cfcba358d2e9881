#pragma once
// The 128-bin log-mel spectrogram the audio encoder was trained on: 25 ms frames every 10 ms
// (no centring, no padding before the first sample), periodic Hann window, power spectrum,
// area-normalised triangular mel filters, log10 with a floor 8 below the loudest value of the
// whole call, then (x + 4) / 4. Calls on one instance must not overlap: they share work buffers.

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace dsp {
class ForwardDft;
}

namespace sonvale {

class WhisperMelSpectrogram {
public:
    WhisperMelSpectrogram();
    ~WhisperMelSpectrogram();
    WhisperMelSpectrogram(const WhisperMelSpectrogram&) = delete;
    WhisperMelSpectrogram& operator=(const WhisperMelSpectrogram&) = delete;

    /// 128 rows (one per mel bin, lowest first) of one value per frame; floor(n / 160) frames,
    /// samples past the end of the audio reading as 0. No rows below 160 samples. A frame of
    /// finite samples too loud for single precision counts as the loudest a float can hold.
    std::vector<std::vector<float>> compute(std::span<const float> audio);

    /// w[n] = 0.5 (1 - cos(2 pi n / length)) in single precision; empty for length 0.
    static std::vector<float> createPeriodicHannWindow(std::size_t length);
    /// nMels rows of nFFT / 2 + 1 weights: triangles between mel-spaced points from fMin to
    /// fMax, each scaled by 2 / (its width in Hz). Filters narrower than the bin spacing can
    /// hold no bin and stay all zero.
    static std::vector<std::vector<float>> createMelFilterbank(int nFFT, int nMels, int sampleRate, float fMin,
                                                               float fMax);

    const std::vector<float>& hannWindow() const { return hannWindow_; }
    /// 128 x 201, row-major: filter i at i * 201.
    const std::vector<float>& melFilterbankFlat() const { return melFilterbankFlat_; }

    const int nFFT = 400;         // samples per frame (25 ms)
    static constexpr int hopLength = 160;  // samples between frame starts (10 ms)
    const int nMels = 128;        // mel bins per frame
    const int sampleRate = 16000;  // Hz of the input samples

private:
    std::vector<float> hannWindow_;
    std::vector<float> melFilterbankFlat_;
    // The direct transform of the frames, taken with an FFT: the same power spectrum within
    // single-precision rounding at a fraction of a dense 201 x 400 product per frame.
    std::unique_ptr<dsp::ForwardDft> dft_;
    std::vector<float> windowedFrame_;  // 400 samples of one frame
    std::vector<float> powerSpec_;      // frames x 201, grown as needed
    std::vector<float> melFrames_;      // frames x 128, grown as needed
};

}  // namespace sonvale
