// lstm: one layer, forward or bidirectional, gates in the order input, forget, output, cell.

#include <algorithm>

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
    if (name == "sigmoid_hard") return {Activation::hardSigmoid, 0.2f, 0.5f};
    if (name == "scaled_tanh") return {Activation::scaledTanh, 1.0f, 1.0f};
    context.fail(std::string(input) + " \"" + name + "\" is not supported");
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
    auto read = [&](const std::string& name, std::int64_t count, bool required) -> std::optional<FloatOperand> {
        const Tensor* t = context.find(name + suffix);
        if (!t || !*t) {
            if (required) context.fail("input \"" + name + suffix + "\" is missing");
            return std::nullopt;
        }
        if (t->count() != count)
            context.fail(name + suffix + " " + kernels::dimsText(t->shape()) + " needs " + std::to_string(count) + " values");
        return FloatOperand(*t);
    };
    d.weightIh = read("weight_ih", 4 * hidden * inputSize, true);
    d.weightHh = read("weight_hh", 4 * hidden * hidden, true);
    d.bias = read("bias", 4 * hidden, false);
    d.peephole = read("peephole", 3 * hidden, false);
    return d;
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

}  // namespace

void registerRecurrentOperations(OperationRegistry& registry) { registry.add("lstm", runLstm); }

}  // namespace ml::mil::ops
