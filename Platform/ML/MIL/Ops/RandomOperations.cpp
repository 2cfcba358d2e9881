// random_uniform, random_normal, random_bernoulli and random_categorical. With a seed (any value
// but the default -1) the draws are reproducible everywhere: the 32-bit Mersenne Twister, whose
// sequence the C++ standard fixes, seeded with the seed's low 32 bits, and our own transforms of
// its outputs (the standard library's distributions differ between implementations):
//   uniform u = (draw >> 8) / 2^24 in [0, 1), 24 bits as many as a float holds;
//   normal = sqrt(-2 ln u1) cos(2 pi u2) with u1 = ((draw >> 8) + 1) / 2^24 in (0, 1], one
//   value per pair of draws; bernoulli = 1 when u < prob; categorical: the first class whose
//   running probability exceeds u times the total. Without a seed each run draws afresh.

#include <cmath>
#include <numbers>
#include <random>

#include "Platform/ML/MIL/Ops/OperationSupport.hpp"

namespace ml::mil::ops {

namespace {

class Draws {
public:
    explicit Draws(const OperationContext& context) {
        const std::int64_t seed = context.integer("seed", -1);
        if (seed == -1) {
            std::random_device device;
            engine_.seed((static_cast<std::uint32_t>(device())));
        } else {
            engine_.seed(static_cast<std::uint32_t>(static_cast<std::uint64_t>(seed) & 0xFFFFFFFFu));
        }
    }
    double uniform() { return static_cast<double>(engine_() >> 8) / 16777216.0; }
    double normal() {
        const double u1 = static_cast<double>((engine_() >> 8) + 1) / 16777216.0;
        const double u2 = uniform();
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
    }

private:
    std::mt19937 engine_;
};

// The result of the shape the `shape` input names, in the declared element type.
Tensor shapedOutput(const OperationContext& context) {
    const std::vector<std::int64_t> shape = context.integers("shape");
    for (auto d : shape) {
        if (d < 0) context.fail("shape " + kernels::dimsText(shape) + " has a negative size");
    }
    return context.makeOutput(0, shape);
}

void store(Tensor& out, std::int64_t i, double value) {
    switch (out.kind()) {
        case StorageKind::float32: out.floats()[i] = static_cast<float>(value); break;
        case StorageKind::int32: out.int32s()[i] = static_cast<std::int32_t>(value); break;
        case StorageKind::int64: out.int64s()[i] = static_cast<std::int64_t>(value); break;
        case StorageKind::int8: out.int8s()[i] = static_cast<std::int8_t>(value); break;
        case StorageKind::uint8:
        case StorageKind::boolean: out.uint8s()[i] = static_cast<std::uint8_t>(value); break;
        case StorageKind::string: break;
    }
}

void runRandomUniform(OperationContext& context) {
    Tensor out = shapedOutput(context);
    if (out.kind() != StorageKind::float32) context.fail("the result must be a float tensor");
    const double low = context.number("low", 0.0), high = context.number("high", 1.0);
    Draws draws(context);
    for (std::int64_t i = 0; i < out.count(); ++i) out.floats()[i] = static_cast<float>(low + (high - low) * draws.uniform());
    context.setOutput(0, std::move(out));
}

void runRandomNormal(OperationContext& context) {
    Tensor out = shapedOutput(context);
    if (out.kind() != StorageKind::float32) context.fail("the result must be a float tensor");
    const double mean = context.number("mean", 0.0), stddev = context.number("stddev", 1.0);
    if (stddev < 0.0) context.fail("stddev must not be negative");
    Draws draws(context);
    for (std::int64_t i = 0; i < out.count(); ++i) out.floats()[i] = static_cast<float>(mean + stddev * draws.normal());
    context.setOutput(0, std::move(out));
}

void runRandomBernoulli(OperationContext& context) {
    Tensor out = shapedOutput(context);
    const double probability = context.number("prob", 0.5);
    if (!(probability >= 0.0 && probability <= 1.0)) context.fail("prob must lie in [0, 1]");
    Draws draws(context);
    for (std::int64_t i = 0; i < out.count(); ++i) store(out, i, draws.uniform() < probability ? 1.0 : 0.0);
    context.setOutput(0, std::move(out));
}

// x [..., N] holds logits (mode "logits", the default) or probabilities (mode "probs") of N
// classes; the result [..., size] holds `size` class indices drawn per row.
void runRandomCategorical(OperationContext& context) {
    const Tensor& x = context.input("x");
    const std::string mode = context.string("mode", "logits");
    if (mode != "logits" && mode != "probs") context.fail("mode must be \"logits\" or \"probs\", not \"" + mode + "\"");
    const std::int64_t size = context.integer("size", 1);
    if (x.rank() < 1 || x.shape().back() < 1) context.fail("x needs a last axis of one class or more");
    if (size < 0) context.fail("size must not be negative");
    const std::int64_t classes = x.shape().back(), rows = x.count() / classes;
    Shape shape = x.shape();
    shape.back() = size;
    Tensor out = context.makeOutput(0, shape);
    const FloatOperand values(x);
    Draws draws(context);
    std::vector<double> weights(static_cast<std::size_t>(classes));
    for (std::int64_t r = 0; r < rows; ++r) {
        const float* row = values.data() + r * classes;
        double total = 0.0, largest = row[0];
        for (std::int64_t c = 1; c < classes; ++c) largest = std::max(largest, static_cast<double>(row[c]));
        for (std::int64_t c = 0; c < classes; ++c) {
            const double weight = mode == "logits" ? std::exp(row[c] - largest) : row[c];
            if (!(weight >= 0.0) || std::isinf(weight)) context.fail("probabilities must be finite and not negative");
            weights[static_cast<std::size_t>(c)] = weight;
            total += weight;
        }
        if (!(total > 0.0)) context.fail("a row of x gives no class any probability");
        for (std::int64_t k = 0; k < size; ++k) {
            const double target = draws.uniform() * total;
            double running = 0.0;
            std::int64_t chosen = classes - 1;
            for (std::int64_t c = 0; c < classes; ++c) {
                running += weights[static_cast<std::size_t>(c)];
                if (running > target) {
                    chosen = c;
                    break;
                }
            }
            store(out, r * size + k, static_cast<double>(chosen));
        }
    }
    context.setOutput(0, std::move(out));
}

}  // namespace

void registerRandomOperations(OperationRegistry& registry) {
    registry.add("random_uniform", runRandomUniform);
    registry.add("random_normal", runRandomNormal);
    registry.add("random_bernoulli", runRandomBernoulli);
    registry.add("random_categorical", runRandomCategorical);
}

}  // namespace ml::mil::ops
