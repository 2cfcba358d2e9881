#pragma once
// The LSTM layer as ML Programs define it: sequence first, gates stored in the order
// input, forget, output, cell ("ifoz"), one combined bias, optional peepholes and clip.

#include <cstdint>
#include <optional>

namespace ml::mil::kernels {

enum class Activation { sigmoid, tanh, relu, linear, hardSigmoid, scaledTanh };

/// An activation with its parameters (hardSigmoid: min(max(alpha x + beta, 0), 1);
/// scaledTanh: alpha tanh(beta x)).
struct ActivationFunction {
    Activation kind = Activation::sigmoid;
    float alpha = 0.0f, beta = 0.0f;
};
/// Applies f in place to n values.
void applyActivation(const ActivationFunction& f, float* values, std::int64_t n);

/// The weights of one direction.
struct LstmWeights {
    const float* weightIh = nullptr;  // [4H, I]
    const float* weightHh = nullptr;  // [4H, H]
    const float* bias = nullptr;      // [4H] or nullptr
    const float* peephole = nullptr;  // [3H] (input, forget, output) or nullptr
};

struct LstmOptions {
    std::int64_t steps = 0, batch = 0, inputSize = 0, hiddenSize = 0;
    bool bidirectional = false;
    bool outputSequence = false;
    ActivationFunction recurrentActivation{Activation::sigmoid};
    ActivationFunction cellActivation{Activation::tanh};
    ActivationFunction activation{Activation::tanh};
    std::optional<float> clip;  // the cell state is kept within [-clip, clip]
};

/// x [T, B, I]; initialH, initialC [B, H * dirs] (backward half second), or nullptr for
/// zeros. Writes output [T, B, H * dirs] (or [1, B, H * dirs] with the final states when
/// outputSequence is false), finalH and finalC [B, H * dirs]. For the backward direction the
/// output at step t is its state after reading steps T-1 down to t, and its final state is
/// the one after step 0.
void lstm(const LstmOptions& options, const float* x, const float* initialH, const float* initialC,
          const LstmWeights& forward, const LstmWeights* backward, float* output, float* finalH, float* finalC);

}  // namespace ml::mil::kernels
