/*
 * Runs an LSTM over a batch of sequences, one direction at a time. The input's share of the gates
 * is computed for the whole sequence up front; the step loop then adds the share of the previous
 * hidden state, updates cell and hidden state per batch entry, and carries both to the next step.
 * The two directions share no state and write to separate halves of the last output axis, chosen
 * by a column offset.
 */
#include "Platform/ML/MIL/Kernels/Recurrent.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "Platform/ML/MIL/Kernels/Dims.hpp"
#include "Platform/ML/MIL/Kernels/Exponential.hpp"
#include "Platform/ML/MIL/Kernels/MatrixProduct.hpp"

namespace ml::mil::kernels {

// linear leaves the values as they are. For hardSigmoid with alpha 0.2 and beta 0.5, 1 maps to
// 0.7, while 3 reaches 1.1 and is cut to 1.
void applyActivation(const ActivationFunction& f, float* v, std::int64_t n) {
    switch (f.kind) {
    case Activation::sigmoid: logistic(v, v, n); return;
    case Activation::tanh:
        for (std::int64_t i = 0; i < n; ++i) v[i] = std::tanh(v[i]);
        return;
    case Activation::relu:
        for (std::int64_t i = 0; i < n; ++i) v[i] = std::max(v[i], 0.0f);
        return;
    case Activation::linear: return;
    case Activation::hardSigmoid:
        for (std::int64_t i = 0; i < n; ++i) v[i] = std::min(std::max(f.alpha * v[i] + f.beta, 0.0f), 1.0f);
        return;
    case Activation::scaledTanh:
        for (std::int64_t i = 0; i < n; ++i) v[i] = f.alpha * std::tanh(f.beta * v[i]);
        return;
    }
}

namespace {

// Runs one direction; `column` is the offset of its half in the [.., H * dirs] outputs.
void runDirection(const LstmOptions& o, const float* x, const float* initialH, const float* initialC,
                  const LstmWeights& w, bool reverse, std::int64_t column, float* output, float* finalH,
                  float* finalC) {
    const std::int64_t T = o.steps, B = o.batch, I = o.inputSize, H = o.hiddenSize;
    const std::int64_t dirs = o.bidirectional ? 2 : 1, width = H * dirs;
    // Input projections of every step in one product: [T*B, 4H].
    std::vector<float> projected(static_cast<std::size_t>(T * B * 4 * H));
    // This part does not depend on the hidden state, so it can be done before the loop. The bias
    // goes in here and must not be added again per step.
    linear(x, T * B, I, w.weightIh, 4 * H, w.bias, projected.data());
    std::vector<float> h(static_cast<std::size_t>(B * H), 0.0f), c(h.size(), 0.0f), gates(static_cast<std::size_t>(B * 4 * H));
    for (std::int64_t b = 0; b < B; ++b) {
        if (initialH) std::memcpy(&h[b * H], initialH + b * width + column, static_cast<std::size_t>(H) * sizeof(float));
        if (initialC) std::memcpy(&c[b * H], initialC + b * width + column, static_cast<std::size_t>(H) * sizeof(float));
    }
    for (std::int64_t step = 0; step < T; ++step) {
        // In reverse with T = 3 the steps read t = 2, 1, 0, and the output is stored at t, so both
        // directions line up in time.
        const std::int64_t t = reverse ? T - 1 - step : step;
        std::memcpy(gates.data(), projected.data() + t * B * 4 * H, gates.size() * sizeof(float));
        // Adds the recurrent part for the whole batch. It must run before the loop below, which
        // overwrites h with the new state.
        gemm(false, true, B, 4 * H, H, h.data(), w.weightHh, 1.0f, gates.data());
        for (std::int64_t b = 0; b < B; ++b) {
            float* g = gates.data() + b * 4 * H;
            float* gi = g;
            float* gf = g + H;
            float* go = g + 2 * H;
            float* gz = g + 3 * H;
            float* cb = c.data() + b * H;
            float* hb = h.data() + b * H;
            // The input and forget peepholes look at the previous cell state, so they come before
            // cb is updated.
            if (w.peephole) {
                for (std::int64_t k = 0; k < H; ++k) {
                    gi[k] += w.peephole[k] * cb[k];
                    gf[k] += w.peephole[H + k] * cb[k];
                }
            }
            // gi and gf lie next to each other, so one call over 2 * H values covers both.
            applyActivation(o.recurrentActivation, gi, 2 * H);  // input and forget gates
            applyActivation(o.cellActivation, gz, H);
            for (std::int64_t k = 0; k < H; ++k) {
                float cell = gf[k] * cb[k] + gi[k] * gz[k];
                if (o.clip) cell = std::min(std::max(cell, -*o.clip), *o.clip);
                cb[k] = cell;
            }
            // The output peephole looks at the new, already clipped cell state, which is why go is
            // activated only after the update.
            if (w.peephole)
                for (std::int64_t k = 0; k < H; ++k) go[k] += w.peephole[2 * H + k] * cb[k];
            applyActivation(o.recurrentActivation, go, H);
            // The activation runs on a copy, because cb must reach the next step unactivated.
            std::memcpy(hb, cb, static_cast<std::size_t>(H) * sizeof(float));
            applyActivation(o.activation, hb, H);
            for (std::int64_t k = 0; k < H; ++k) hb[k] *= go[k];
            if (o.outputSequence)
                std::memcpy(output + (t * B + b) * width + column, hb, static_cast<std::size_t>(H) * sizeof(float));
        }
    }
    // h and c now hold the state after the last step processed, or the initial state when T is 0.
    // Without outputSequence, output receives just this final h.
    for (std::int64_t b = 0; b < B; ++b) {
        std::memcpy(finalH + b * width + column, &h[b * H], static_cast<std::size_t>(H) * sizeof(float));
        std::memcpy(finalC + b * width + column, &c[b * H], static_cast<std::size_t>(H) * sizeof(float));
        if (!o.outputSequence)
            std::memcpy(output + b * width + column, &h[b * H], static_cast<std::size_t>(H) * sizeof(float));
    }
}

}  // namespace

// The forward pass fills columns 0 to H - 1 of the last axis and the backward pass the next H. The
// same initial and final arrays serve both, split by the same offset.
void lstm(const LstmOptions& options, const float* x, const float* initialH, const float* initialC,
          const LstmWeights& forward, const LstmWeights* backward, float* output, float* finalH, float* finalC) {
    runDirection(options, x, initialH, initialC, forward, false, 0, output, finalH, finalC);
    if (options.bidirectional) {
        if (!backward || !backward->weightIh || !backward->weightHh)
            throw KernelError("a bidirectional lstm needs backward weights");
        runDirection(options, x, initialH, initialC, *backward, true, options.hiddenSize, output, finalH, finalC);
    }
}

}  // namespace ml::mil::kernels
