#pragma once
// Unscaled forward discrete Fourier transform of a fixed length over kissfft (its headers stay
// in the .cpp). One setup per length, made once and reused; execution writes only the
// caller's arrays and the setup's own scratch, so one setup serves one thread at a time.

#include <cstddef>
#include <memory>

namespace dsp {

class ForwardDft {
public:
    /// A setup for transforms of `length` points; length must be even and at least 2.
    explicit ForwardDft(std::size_t length);
    ~ForwardDft();
    ForwardDft(const ForwardDft&) = delete;
    ForwardDft& operator=(const ForwardDft&) = delete;

    std::size_t length() const { return length_; }
    /// Number of non-redundant bins of a real input: length / 2 + 1.
    std::size_t bins() const { return length_ / 2 + 1; }

    /// Complex forward transform without scaling: X[k] = sum x[n] e^(-2 pi i k n / N).
    /// Every array holds `length` floats; input and output arrays must not overlap.
    void complexForward(const float* realIn, const float* imagIn, float* realOut, float* imagOut);

    /// The same transform of a real input (imaginary part zero), bins 0 ... length/2 only.
    /// `realOut` and `imagOut` hold bins() floats each.
    void realForward(const float* input, float* realOut, float* imagOut);

    /// power[k] = |X[k]|^2 for k = 0 ... length/2 of a real input (bins() floats).
    void powerSpectrum(const float* input, float* power);

private:
    struct Setup;
    std::size_t length_;
    std::unique_ptr<Setup> setup_;
};

}  // namespace dsp
