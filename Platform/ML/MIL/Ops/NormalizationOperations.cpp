// The normalisations: layer_norm, batch_norm, instance_norm, l2_norm and local_response_norm.

#include <algorithm>
#include <cmath>

#include <numeric>

#include "Platform/ML/MIL/Kernels/Normalization.hpp"
#include "Platform/ML/MIL/Ops/OperationSupport.hpp"

namespace ml::mil::ops {

namespace {

// Rescales a float tensor by statistics or energy taken over a group of its elements, the group
// being what sets the five operations apart. Each runner checks the shape of x, reads its
// parameters, creates an output of the same shape, fills it and hands it to the context. Layer and
// batch normalisation prepare optional scale and shift operands and pass the arithmetic on to
// kernels, while the other three loop here and sum in double before narrowing to float. Those
// loops treat the data as contiguous and row-major, so a group or plane is found by multiplying
// its number by its size.
void runLayerNorm(OperationContext& context) {
    const Tensor& x = context.input("x");
    std::vector<std::size_t> axes;
    if (context.has("axes")) {
        axes = axesOf(context, context.integers("axes"), x.rank());
    } else {
        // Without axes the whole tensor is one group: the list becomes 0, 1, ... rank - 1.
        axes.resize(x.rank());
        std::iota(axes.begin(), axes.end(), std::size_t{0});
    }
    // Number of elements normalised together, and so the size gamma and beta must have. For x =
    // [2, 3, 4] and axes [1, 2] it is 12.
    std::int64_t normalised = 1;
    for (auto a : axes) normalised *= x.shape()[a];
    const Tensor* gammaTensor = context.find("gamma");
    const Tensor* betaTensor = context.find("beta");
    // Both tests are needed: the pointer may be null, and the tensor it points to may itself test
    // false. Either way the input counts as not given.
    for (const Tensor* t : {gammaTensor, betaTensor})
        if (t && *t && t->count() != normalised)
            context.fail("gamma and beta need " + std::to_string(normalised) + " values, one per normalised element");
    // The operands are held here, outside the kernel call, so that the pointers passed to it stay
    // valid while it runs.
    std::optional<FloatOperand> gamma, beta;
    if (gammaTensor && *gammaTensor) gamma.emplace(*gammaTensor);
    if (betaTensor && *betaTensor) beta.emplace(*betaTensor);
    const auto epsilon = static_cast<float>(context.number("epsilon", 1e-5));
    Tensor out = context.makeOutput(0, x.shape());
    const FloatOperand values(x);
    runKernel(context, [&] {
        kernels::layerNorm(values.data(), x.shape(), axes, gamma ? gamma->data() : nullptr,
                           beta ? beta->data() : nullptr, epsilon, out.floats());
    });
    context.setOutput(0, std::move(out));
}

// Unlike the other runners, this takes mean and variance as inputs instead of working them out
// from x, with one value of each per index of axis 1.
void runBatchNorm(OperationContext& context) {
    const Tensor& x = context.input("x");
    if (x.rank() < 2) context.fail("x needs a channel axis");
    const std::int64_t channels = x.shape()[1];
    // Fetches one per-channel input and checks its length. An absent optional input comes back as
    // nullopt, and an absent required one goes to context.fail.
    auto perChannel = [&](const char* name, bool required) -> std::optional<FloatOperand> {
        const Tensor* t = context.find(name);
        if (!t || !*t) {
            if (required) context.fail(std::string("input \"") + name + "\" is missing");
            return std::nullopt;
        }
        if (t->count() != channels)
            context.fail(std::string(name) + " needs " + std::to_string(channels) + " values, one per channel");
        return FloatOperand(*t);
    };
    const auto mean = perChannel("mean", true), variance = perChannel("variance", true);
    const auto gamma = perChannel("gamma", false), beta = perChannel("beta", false);
    const auto epsilon = static_cast<float>(context.number("epsilon", 1e-5));
    Tensor out = context.makeOutput(0, x.shape());
    const FloatOperand values(x);
    // mean and variance are dereferenced without a test because they were requested as required;
    // gamma and beta may be empty and then become null pointers.
    kernels::batchNorm(values.data(), x.shape(), mean->data(), variance->data(), gamma ? gamma->data() : nullptr,
                       beta ? beta->data() : nullptr, epsilon, out.floats());
    context.setOutput(0, std::move(out));
}

// l2_norm normalises over the last three axes (all axes when x has fewer), each leading index on
// its own: x / sqrt(sum of x^2 + epsilon), epsilon 1e-6 by default. (PyTorch's F.normalize
// divides by max(norm, epsilon) instead; the two differ only for norms near epsilon.)
void runL2Norm(OperationContext& context) {
    const Tensor& x = context.input("x");
    if (x.rank() < 1) context.fail("x needs at least one axis");
    const auto epsilon = context.number("epsilon", 1e-6);
    const std::size_t normalisedAxes = std::min<std::size_t>(3, x.rank());
    std::int64_t group = 1;
    // Multiplies the trailing axes into the group size: x = [8, 64, 32, 32] has groups of 65536
    // elements and 8 of them.
    for (std::size_t d = x.rank() - normalisedAxes; d < x.rank(); ++d) group *= x.shape()[d];
    Tensor out = context.makeUninitializedOutput(0, x.shape());  // every element is written
    const FloatOperand values(x);
    // A zero-sized trailing axis makes the group empty; this avoids dividing by it and skips the
    // loop.
    const std::int64_t groups = group == 0 ? 0 : x.count() / group;
    for (std::int64_t g = 0; g < groups; ++g) {
        const float* in = values.data() + g * group;
        float* dst = out.floats() + g * group;
        double sum = 0;
        for (std::int64_t i = 0; i < group; ++i) sum += static_cast<double>(in[i]) * in[i];
        // epsilon sits under the root, so a group of zeros is multiplied by 1000 at the default
        // and stays zero. For the values 3 and 4 the sum is 25, the scale about 0.2 and the
        // results about 0.6 and 0.8.
        const auto scale = static_cast<float>(1.0 / std::sqrt(sum + epsilon));
        for (std::int64_t i = 0; i < group; ++i) dst[i] = in[i] * scale;
    }
    context.setOutput(0, std::move(out));
}

void runInstanceNorm(OperationContext& context) {
    const Tensor& x = context.input("x");
    if (x.rank() < 3) context.fail("x must be [N, C, *spatial]");
    const std::int64_t channels = x.shape()[1];
    const auto epsilon = context.number("epsilon", 1e-5);
    // An empty vector stands for an input that was not given, which later means a scale of 1 or a
    // shift of 0.
    std::vector<float> gamma, beta;
    if (context.has("gamma")) gamma = context.input("gamma").toFloats();
    if (context.has("beta")) beta = context.input("beta").toFloats();
    if ((!gamma.empty() && static_cast<std::int64_t>(gamma.size()) != channels) ||
        (!beta.empty() && static_cast<std::int64_t>(beta.size()) != channels))
        context.fail("gamma and beta need one value per channel (" + std::to_string(channels) + ")");
    Tensor out = context.makeUninitializedOutput(0, x.shape());
    if (out.kind() != StorageKind::float32) context.fail("the result must be a float tensor");
    const FloatOperand values(x);
    // Each (sample, channel) plane is normalised over its spatial axes alone, with the biased variance.
    const std::int64_t plane = channels == 0 || x.shape()[0] == 0 ? 0 : x.count() / (x.shape()[0] * channels);
    // Samples and channels are walked as one flat count. For x = [2, 3, 4, 5] there are 6 planes
    // of 20 elements, and plane 4 is sample 1, channel 1.
    const std::int64_t planes = x.shape()[0] * channels;
    for (std::int64_t p = 0; p < planes; ++p) {
        const float* in = values.data() + p * plane;
        float* result = out.floats() + p * plane;
        double mean = 0.0;
        for (std::int64_t i = 0; i < plane; ++i) mean += in[i];
        // The lower bound of 1 avoids 0 / 0 when a spatial axis is empty; such a plane has nothing
        // to write.
        mean /= static_cast<double>(std::max<std::int64_t>(plane, 1));
        double variance = 0.0;
        // Needs a second pass, since the deviations are taken from the finished mean.
        for (std::int64_t i = 0; i < plane; ++i) variance += (in[i] - mean) * (in[i] - mean);
        variance /= static_cast<double>(std::max<std::int64_t>(plane, 1));
        // Recovers the channel from the flat plane number. The loop only runs when channels is
        // above zero, so the remainder is defined.
        const std::int64_t c = p % channels;
        // Folds gamma into the scale so that each element needs one multiplication and one
        // addition. In a plane of equal values the variance is 0, epsilon keeps the root above
        // zero, and the results equal the shift.
        const double scale = (gamma.empty() ? 1.0 : gamma[c]) / std::sqrt(variance + epsilon);
        const double shift = beta.empty() ? 0.0 : beta[c];
        for (std::int64_t i = 0; i < plane; ++i) result[i] = static_cast<float>((in[i] - mean) * scale + shift);
    }
    context.setOutput(0, std::move(out));
}

// local_response_norm across channels: x / (k + alpha / size * sum of x^2 over the channels
// c - size/2 .. c + (size-1)/2)^beta, as PyTorch's LocalResponseNorm places its window.
void runLocalResponseNorm(OperationContext& context) {
    const Tensor& x = context.input("x");
    if (x.rank() < 3) context.fail("x must be [N, C, *spatial]");
    const std::int64_t size = context.integer("size");
    if (size < 1) context.fail("size must be positive");
    const double alpha = context.number("alpha", 1e-4), beta = context.number("beta", 0.75), k = context.number("k", 1.0);
    const std::int64_t n = x.shape()[0], channels = x.shape()[1];
    // Elements per channel of one sample, which is also the distance between the same position in
    // neighbouring channels.
    const std::int64_t inner = n * channels == 0 ? 0 : x.count() / (n * channels);
    Tensor out = context.makeUninitializedOutput(0, x.shape());
    if (out.kind() != StorageKind::float32) context.fail("the result must be a float tensor");
    const FloatOperand values(x);
    const float* in = values.data();
    for (std::int64_t b = 0; b < n; ++b)
        for (std::int64_t c = 0; c < channels; ++c)
            for (std::int64_t i = 0; i < inner; ++i) {
                double sum = 0.0;
                // The window is cut off at the first and last channel. With size 5, channel 0 of 8
                // sums channels 0 to 2; with the even size 4, channel 3 sums 1 to 4, reaching one
                // further back than forward.
                for (std::int64_t j = std::max<std::int64_t>(c - size / 2, 0); j <= std::min(c + (size - 1) / 2, channels - 1); ++j) {
                    const double v = in[(b * channels + j) * inner + i];
                    sum += v * v;
                }
                const std::int64_t at = (b * channels + c) * inner + i;
                // Divides by the full size even where the window was cut off. The sums read from
                // `in` and never from the output, so channels already written do not affect their
                // neighbours.
                out.floats()[at] = static_cast<float>(in[at] / std::pow(k + alpha / static_cast<double>(size) * sum, beta));
            }
    context.setOutput(0, std::move(out));
}

}  // namespace

// The runners are in an unnamed namespace, so other source files reach them only through the names
// registered here.
void registerNormalizationOperations(OperationRegistry& registry) {
    registry.add("local_response_norm", runLocalResponseNorm);
    registry.add("layer_norm", runLayerNorm);
    registry.add("batch_norm", runBatchNorm);
    registry.add("l2_norm", runL2Norm);
    registry.add("instance_norm", runInstanceNorm);
}

}  // namespace ml::mil::ops
