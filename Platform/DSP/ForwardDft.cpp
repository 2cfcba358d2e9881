/*
 * Runs kissfft transforms of one fixed length for callers that keep real and imaginary parts in
 * separate arrays. The constructor allocates the configurations and scratch vectors, and the
 * transforms reuse them without allocating; each call overwrites the scratch output, so results
 * are copied out before it returns.
 */
#include "Platform/DSP/ForwardDft.hpp"

#include <kissfft/kiss_fft.h>
#include <kissfft/kiss_fftr.h>

#include <stdexcept>
#include <vector>

namespace dsp {

struct ForwardDft::Setup {
    kiss_fft_cfg complexCfg = nullptr;
    kiss_fftr_cfg realCfg = nullptr;
    std::vector<kiss_fft_cpx> in;
    std::vector<kiss_fft_cpx> out;

    ~Setup() {
        kiss_fft_free(complexCfg);
        kiss_fftr_free(realCfg);
    }
};

ForwardDft::ForwardDft(std::size_t length) : length_(length), setup_(std::make_unique<Setup>()) {
    // kissfft's real transform works only on even lengths.
    if (length < 2 || length % 2 != 0) throw std::invalid_argument("ForwardDft: length must be even and at least 2");
    const int n = static_cast<int>(length);
    setup_->complexCfg = kiss_fft_alloc(n, 0, nullptr, nullptr);
    setup_->realCfg = kiss_fftr_alloc(n, 0, nullptr, nullptr);
    // Setup owns both configurations, so throwing here still frees the one that was allocated.
    if (setup_->complexCfg == nullptr || setup_->realCfg == nullptr) throw std::bad_alloc();
    setup_->in.resize(length);
    setup_->out.resize(length);
}

ForwardDft::~ForwardDft() = default;

void ForwardDft::complexForward(const float* realIn, const float* imagIn, float* realOut, float* imagOut) {
    for (std::size_t k = 0; k < length_; ++k) setup_->in[k] = kiss_fft_cpx{realIn[k], imagIn[k]};
    kiss_fft(setup_->complexCfg, setup_->in.data(), setup_->out.data());
    for (std::size_t k = 0; k < length_; ++k) {
        realOut[k] = setup_->out[k].r;
        imagOut[k] = setup_->out[k].i;
    }
}

void ForwardDft::realForward(const float* input, float* realOut, float* imagOut) {
    // Fills only the first bins() entries of the scratch output, 5 for a length of 8.
    kiss_fftr(setup_->realCfg, input, setup_->out.data());
    for (std::size_t k = 0; k < bins(); ++k) {
        realOut[k] = setup_->out[k].r;
        imagOut[k] = setup_->out[k].i;
    }
}

void ForwardDft::powerSpectrum(const float* input, float* power) {
    kiss_fftr(setup_->realCfg, input, setup_->out.data());
    const kiss_fft_cpx* out = setup_->out.data();
    // A bin of 3 + 4i gives 25; no root is taken and nothing is scaled.
    for (std::size_t k = 0, n = bins(); k < n; ++k) power[k] = out[k].r * out[k].r + out[k].i * out[k].i;
}

}  // namespace dsp
