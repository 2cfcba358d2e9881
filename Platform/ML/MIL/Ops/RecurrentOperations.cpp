// lstm: one layer, forward or bidirectional, gates in the order input, forget, output, cell.
// gru: one layer, forward or reverse, gates in the order reset, output (candidate), update.
// rnn: one layer, forward or reverse.

#include <algorithm>

#include "Platform/ML/MIL/Kernels/MatrixProduct.hpp"
#include "Platform/ML/MIL/Kernels/Recurrent.hpp"
#include "Platform/ML/MIL/Ops/OperationSupport.hpp"

namespace ml::mil::ops {

namespace {

using kernels::Activation;
using kernels::ActivationFunction;

ActivationFunction activationNamed(const OperationContext& context, const char* input, const char* fallback) {
    const std::string name = context.string(input, fallback);
    if (name == "sigmoid") return {Activation::sigmoid};
    if (name == "tanh") return {Activation::tanh};
    if (name == "relu") return {Activation::relu};
    if (name == "linear") return {Activation::linear, 1.0f, 0.0f};
    // "hard_sigmoid" is the defined name; "sigmoid_hard", the name of the standalone operation,
    // is accepted too.
    if (name == "hard_sigmoid" || name == "sigmoid_hard") return {Activation::hardSigmoid, 0.2f, 0.5f};
    if (name == "scaled_tanh") return {Activation::scaledTanh, 1.0f, 1.0f};
    context.fail(std::string(input) + " \"" + name + "\" is not supported");
}

// A float operand of `count` values, or nullopt when it is absent and not required.
std::optional<FloatOperand> floatOperand(const OperationContext& context, const std::string& name, std::int64_t count,
                                         bool required) {
    const Tensor* t = context.find(name);
    if (!t || !*t) {
        if (required) context.fail("input \"" + name + "\" is missing");
        return std::nullopt;
    }
    if (t->count() != count)
        context.fail(name + " " + kernels::dimsText(t->shape()) + " needs " + std::to_string(count) + " values");
    return FloatOperand(*t);
}

struct DirectionOperands {
    std::optional<FloatOperand> weightIh, weightHh, bias, peephole;
    kernels::LstmWeights weights() const {
        return {weightIh ? weightIh->data() : nullptr, weightHh ? weightHh->data() : nullptr,
                bias ? bias->data() : nullptr, peephole ? peephole->data() : nullptr};
    }
};

DirectionOperands direction(const OperationContext& context, const std::string& suffix, std::int64_t inputSize,
                            std::int64_t hidden) {
    DirectionOperands d;
    d.weightIh = floatOperand(context, "weight_ih" + suffix, 4 * hidden * inputSize, true);
    d.weightHh = floatOperand(context, "weight_hh" + suffix, 4 * hidden * hidden, true);
    d.bias = floatOperand(context, "bias" + suffix, 4 * hidden, false);
    d.peephole = floatOperand(context, "peephole" + suffix, 3 * hidden, false);
    return d;
}

// What gru and rnn share: one direction, forward or reverse, and either every step's state or
// the last one as the first result.
struct SingleDirection {
    bool reverse = false;
    bool outputSequence = false;
};

SingleDirection singleDirection(const OperationContext& context) {
    const std::string directionName = context.string("direction", "forward");
    if (directionName != "forward" && directionName != "reverse")
        context.fail("direction \"" + directionName + "\" is not supported (forward or reverse)");
    return {directionName == "reverse", context.boolean("output_sequence", false)};
}

// Runs the T steps of a single-direction layer in time order, or reversed: step(t) turns the
// state h ([B, H]) into the one after step t. The results are every step's state at its time
// index (or the last state alone) and the final state.
template <typename Step>
void runSteps(OperationContext& context, SingleDirection layer, std::int64_t T, std::int64_t B, std::int64_t H,
              const std::vector<float>& h, Step step) {
    Tensor output = context.makeOutput(0, {layer.outputSequence ? T : 1, B, H});
    Tensor finalH = context.makeOutput(1, {B, H});
    for (std::int64_t n = 0; n < T; ++n) {
        const std::int64_t t = layer.reverse ? T - 1 - n : n;
        step(t);
        if (layer.outputSequence) std::copy(h.begin(), h.end(), output.floats() + t * B * H);
    }
    if (!layer.outputSequence) std::copy(h.begin(), h.end(), output.floats());
    std::copy(h.begin(), h.end(), finalH.floats());
    context.setOutput(0, std::move(output));
    context.setOutput(1, std::move(finalH));
}

void runLstm(OperationContext& context) {
    const Tensor& x = context.input("x");
    if (x.rank() != 3) context.fail("x must be [T, B, I]");
    const Tensor& weightHh = context.input("weight_hh");
    if (weightHh.rank() != 2 || weightHh.shape()[0] % 4 != 0) context.fail("weight_hh must be [4H, H]");
    kernels::LstmOptions options;
    options.steps = x.shape()[0];
    options.batch = x.shape()[1];
    options.inputSize = x.shape()[2];
    options.hiddenSize = weightHh.shape()[0] / 4;
    const std::string directionName = context.string("direction", "forward");
    if (directionName == "bidirectional") options.bidirectional = true;
    else if (directionName != "forward" && directionName != "reverse")
        context.fail("direction \"" + directionName + "\" is not supported");
    options.outputSequence = context.boolean("output_sequence", false);
    options.recurrentActivation = activationNamed(context, "recurrent_activation", "sigmoid");
    options.cellActivation = activationNamed(context, "cell_activation", "tanh");
    options.activation = activationNamed(context, "activation", "tanh");
    if (context.has("clip")) options.clip = static_cast<float>(context.number("clip"));

    const std::int64_t H = options.hiddenSize, B = options.batch, T = options.steps;
    const std::int64_t width = H * (options.bidirectional ? 2 : 1);
    const DirectionOperands forward = direction(context, "", options.inputSize, H);
    std::optional<DirectionOperands> backward;
    if (options.bidirectional) backward = direction(context, "_back", options.inputSize, H);

    auto initial = [&](const char* name) -> std::optional<FloatOperand> {
        const Tensor* t = context.find(name);
        if (!t || !*t) return std::nullopt;
        if (t->count() != B * width)
            context.fail(std::string(name) + " " + kernels::dimsText(t->shape()) + " needs [" + std::to_string(B) + ", " +
                         std::to_string(width) + "]");
        return FloatOperand(*t);
    };
    const auto h0 = initial("initial_h"), c0 = initial("initial_c");

    Tensor output = context.makeOutput(0, {options.outputSequence ? T : 1, B, width});
    Tensor finalH = context.makeOutput(1, {B, width});
    Tensor finalC = context.makeOutput(2, {B, width});
    const FloatOperand input(x);
    if (directionName == "reverse") {
        // A reverse layer is the backward half of a bidirectional one, alone.
        kernels::LstmOptions reversed = options;
        reversed.bidirectional = false;
        std::vector<float> flipped(static_cast<std::size_t>(x.count()));
        const std::int64_t step = B * options.inputSize;
        for (std::int64_t t = 0; t < T; ++t)
            std::copy(input.data() + t * step, input.data() + (t + 1) * step, flipped.begin() + (T - 1 - t) * step);
        kernels::lstm(reversed, flipped.data(), h0 ? h0->data() : nullptr, c0 ? c0->data() : nullptr,
                      forward.weights(), nullptr, output.floats(), finalH.floats(), finalC.floats());
        if (options.outputSequence) {
            float* o = output.floats();
            const std::int64_t row = B * width;
            for (std::int64_t t = 0; t < T / 2; ++t)
                std::swap_ranges(o + t * row, o + (t + 1) * row, o + (T - 1 - t) * row);
        }
    } else {
        const kernels::LstmWeights back = backward ? backward->weights() : kernels::LstmWeights{};
        runKernel(context, [&] {
            kernels::lstm(options, input.data(), h0 ? h0->data() : nullptr, c0 ? c0->data() : nullptr, forward.weights(),
                          backward ? &back : nullptr, output.floats(), finalH.floats(), finalC.floats());
        });
    }
    context.setOutput(0, std::move(output));
    context.setOutput(1, std::move(finalH));
    context.setOutput(2, std::move(finalC));
}

// A GRU layer as programs store it: weight_ih [3H, I], weight_hh [3H, H] and bias [3H] with
// the gates in the order reset (r), output (o, the candidate) and update (z). By default the
// reset gate scales the state before its product (o = act(Wo x + Ro (r * h) + bo)), the
// classic form with one combined bias; with reset_after it scales the product
// (o = act(Wo x + ib_o + r * (Ro h + bo))), and input_bias then holds the input side's bias,
// which is PyTorch's layer. h' = (1 - z) * o + z * h.
void runGru(OperationContext& context) {
    const Tensor& x = context.input("x");
    if (x.rank() != 3) context.fail("x must be [T, B, I]");
    const Tensor& weightHhTensor = context.input("weight_hh");
    if (weightHhTensor.rank() != 2 || weightHhTensor.shape()[0] % 3 != 0 ||
        weightHhTensor.shape()[1] * 3 != weightHhTensor.shape()[0])
        context.fail("weight_hh must be [3H, H]");
    const std::int64_t T = x.shape()[0], B = x.shape()[1], I = x.shape()[2], H = weightHhTensor.shape()[1];
    const SingleDirection layer = singleDirection(context);
    const bool resetAfter = context.boolean("reset_after", false);
    const ActivationFunction recurrentActivation = activationNamed(context, "recurrent_activation", "sigmoid");
    const ActivationFunction activation = activationNamed(context, "activation", "tanh");
    const auto weightIh = floatOperand(context, "weight_ih", 3 * H * I, true);
    const auto weightHh = floatOperand(context, "weight_hh", 3 * H * H, true);
    const auto bias = floatOperand(context, "bias", 3 * H, false);
    const auto inputBias = floatOperand(context, "input_bias", 3 * H, false);
    const auto h0 = floatOperand(context, "initial_h", B * H, false);

    // Input side of every step at once: [T * B, 3H].
    const FloatOperand input(x);
    std::vector<float> gx(static_cast<std::size_t>(T * B * 3 * H));
    kernels::linear(input.data(), T * B, I, weightIh->data(), 3 * H, nullptr, gx.data());
    for (std::int64_t row = 0; row < T * B; ++row) {
        float* g = gx.data() + row * 3 * H;
        for (std::int64_t j = 0; j < 3 * H; ++j) {
            const bool candidate = j >= H && j < 2 * H;
            if (inputBias) g[j] += inputBias->data()[j];
            if (bias && !(resetAfter && candidate)) g[j] += bias->data()[j];
        }
    }

    std::vector<float> h(static_cast<std::size_t>(B * H), 0.0f);
    if (h0) std::copy(h0->data(), h0->data() + B * H, h.begin());
    std::vector<float> gh(static_cast<std::size_t>(B * 3 * H)), scaled(static_cast<std::size_t>(B * H)),
        candidate(static_cast<std::size_t>(B * H));
    const float* recurrent = weightHh->data();
    runSteps(context, layer, T, B, H, h, [&](std::int64_t t) {
        kernels::linear(h.data(), B, H, recurrent, 3 * H, nullptr, gh.data());
        for (std::int64_t b = 0; b < B; ++b) {
            const float* gi = gx.data() + (t * B + b) * 3 * H;
            float* g = gh.data() + b * 3 * H;
            for (std::int64_t j = 0; j < H; ++j) {
                g[j] += gi[j];                  // reset
                g[2 * H + j] += gi[2 * H + j];  // update
            }
            kernels::applyActivation(recurrentActivation, g, H);
            kernels::applyActivation(recurrentActivation, g + 2 * H, H);
        }
        if (resetAfter) {
            for (std::int64_t b = 0; b < B; ++b) {
                const float* gi = gx.data() + (t * B + b) * 3 * H;
                const float* g = gh.data() + b * 3 * H;
                for (std::int64_t j = 0; j < H; ++j)
                    candidate[b * H + j] = gi[H + j] + g[j] * (g[H + j] + (bias ? bias->data()[H + j] : 0.0f));
            }
        } else {
            for (std::int64_t i = 0; i < B * H; ++i) scaled[i] = gh[(i / H) * 3 * H + i % H] * h[i];
            kernels::linear(scaled.data(), B, H, recurrent + H * H, H, nullptr, candidate.data());
            for (std::int64_t b = 0; b < B; ++b) {
                const float* gi = gx.data() + (t * B + b) * 3 * H;
                for (std::int64_t j = 0; j < H; ++j) candidate[b * H + j] += gi[H + j];
            }
        }
        kernels::applyActivation(activation, candidate.data(), B * H);
        for (std::int64_t i = 0; i < B * H; ++i) {
            const float z = gh[(i / H) * 3 * H + 2 * H + i % H];
            h[i] = (1.0f - z) * candidate[i] + z * h[i];
        }
    });
}

// rnn: h_t = activation(W_ih x_t + W_hh h_(t-1) + bias), one layer, forward or reverse.
void runRnn(OperationContext& context) {
    const Tensor& x = context.input("x");
    if (x.rank() != 3) context.fail("x must be [T, B, I]");
    const Tensor& weightHhTensor = context.input("weight_hh");
    if (weightHhTensor.rank() != 2 || weightHhTensor.shape()[0] != weightHhTensor.shape()[1])
        context.fail("weight_hh must be [H, H]");
    const std::int64_t T = x.shape()[0], B = x.shape()[1], I = x.shape()[2], H = weightHhTensor.shape()[0];
    const SingleDirection layer = singleDirection(context);
    const ActivationFunction activation = activationNamed(context, "activation", "tanh");
    const auto weightIh = floatOperand(context, "weight_ih", H * I, true);
    const auto weightHh = floatOperand(context, "weight_hh", H * H, true);
    const auto bias = floatOperand(context, "bias", H, false);
    const auto h0 = floatOperand(context, "initial_h", B * H, true);
    const FloatOperand input(x);
    std::vector<float> gx(static_cast<std::size_t>(T * B * H));
    kernels::linear(input.data(), T * B, I, weightIh->data(), H, bias ? bias->data() : nullptr, gx.data());
    std::vector<float> h(h0->data(), h0->data() + B * H), gh(static_cast<std::size_t>(B * H));
    runSteps(context, layer, T, B, H, h, [&](std::int64_t t) {
        kernels::linear(h.data(), B, H, weightHh->data(), H, nullptr, gh.data());
        for (std::int64_t i = 0; i < B * H; ++i) gh[i] += gx[t * B * H + i];
        kernels::applyActivation(activation, gh.data(), B * H);
        h = gh;
    });
}

}  // namespace

void registerRecurrentOperations(OperationRegistry& registry) {
    registry.add("rnn", runRnn);
    registry.add("lstm", runLstm);
    registry.add("gru", runGru);
}

}  // namespace ml::mil::ops
