// One conformer layer at the published recogniser's size (width 1024, 8 heads, convolution
// kernel 9, feed-forward 4096, 188 frames) with random weights, run as an ML Program through
// ml::Model, against the same matrix products called directly with cblas_sgemm. Each round
// times both back to back; the counters give the ratio interpreter / sgemm (min, median, max
// over rounds).
//
//   build/bench/sonvale_bench --benchmark_filter=ConformerLayer

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <vector>

#include "Platform/ML/DictionaryFeatureProvider.hpp"
#include "Platform/ML/MIL/ProgramWriter.hpp"
#include "Platform/ML/Model.hpp"

// The cases of this file, apart from those of the other files of the benchmark program.
namespace conformer_layer_bench {

using ml::mil::DType;
using ml::mil::InlineValue;
using ml::mil::ProgramWriter;
using ml::mil::ResultType;

// Both sides take their shapes from these sizes, so changing one alters the ML Program and the
// direct products together. The ratio only means something while the two stay in step: an
// operation with a matrix product added to the layer needs its counterpart in the sgemm run.
constexpr std::int64_t width = 1024, headCount = 8, kernel = 9, hidden = 4096, frames = 188;
// headCount must divide width exactly. Here 1024 / 8 = 128; a remainder would be dropped by the
// integer division, and the reshape into heads would no longer hold as many values as its input.
constexpr std::int64_t headWidth = width / headCount;

// Writes the layer: half-step feed-forward, self-attention, convolution module, half-step
// feed-forward, final layer norm.
class LayerWriter {
public:
    explicit LayerWriter(ProgramWriter& writer) : w_(writer) {}

    // count must equal the product of shape, which is not checked here. Values are drawn around
    // offset, so scale 0.1 with offset 1 gives 0.9 to 1.1. The draws come from one generator
    // shared by the whole layer, so adding or moving a constant changes the weights of those after
    // it.
    std::string constant(std::int64_t count, ml::Shape shape, float scale, float offset = 0.0f) {
        std::vector<float> values(static_cast<std::size_t>(count));
        std::uniform_real_distribution<float> d(-scale, scale);
        for (auto& v : values) v = offset + d(rng_);
        return w_.addConstant("c" + std::to_string(next_++), values, std::move(shape));
    }
    // Returns the result's name, which callers pass on as an operand. Nested calls are evaluated
    // as arguments first, so an operand is written before the operation that reads it. The shape
    // is the caller's statement, not worked out here.
    std::string op(const std::string& type, std::vector<ml::mil::NamedOperand> inputs, ml::Shape shape) {
        return w_.addOperation(type, std::move(inputs), ResultType{"v" + std::to_string(next_++), DType::fp32, std::move(shape)});
    }
    std::string norm(const std::string& x) {
        return op("layer_norm", {{"x", x}, {"gamma", constant(width, {width}, 0.1f, 1.0f)},
                                 {"beta", constant(width, {width}, 0.1f)}, {"axes", InlineValue::integers({-1})}},
                  {1, frames, width});
    }
    std::string linear(const std::string& x, std::int64_t in, std::int64_t out, ml::Shape shape) {
        // Keeps the spread of the output from growing with the input width. For in = 1024 the
        // weights lie within 1/32, so a sum of 1024 products has about a third of the variance of
        // a zero-mean input.
        const float scale = 1.0f / std::sqrt(static_cast<float>(in));
        return op("linear", {{"x", x}, {"weight", constant(out * in, {out, in}, scale)}, {"bias", constant(out, {out}, 0.1f)}},
                  std::move(shape));
    }
    std::string feedForward(const std::string& x) {
        const auto up = linear(norm(x), width, hidden, {1, frames, hidden});
        const auto down = linear(op("silu", {{"x", up}}, {1, frames, hidden}), hidden, width, {1, frames, width});
        return op("add", {{"x", x}, {"y", op("mul", {{"x", down}, {"y", InlineValue::scalar(0.5)}}, {1, frames, width})}},
                  {1, frames, width});
    }
    std::string attention(const std::string& x) {
        const auto y = norm(x);
        // Cuts the 1024 values of each frame into 8 runs of 128, then moves the head axis ahead of
        // the frames so that matmul treats each head as a separate 188 x 128 matrix.
        auto heads = [&](const std::string& v) {
            const auto split = op("reshape", {{"x", v}, {"shape", InlineValue::integers({1, frames, headCount, headWidth})}},
                                  {1, frames, headCount, headWidth});
            return op("transpose", {{"x", split}, {"perm", InlineValue::integers({0, 2, 1, 3})}}, {1, headCount, frames, headWidth});
        };
        const auto q = heads(linear(y, width, width, {1, frames, width}));
        const auto k = heads(linear(y, width, width, {1, frames, width}));
        const auto v = heads(linear(y, width, width, {1, frames, width}));
        // With y transposed, each head multiplies 188 x 128 by 128 x 188, giving one score for
        // every pair of frames.
        const auto scores = op("matmul", {{"x", q}, {"y", k}, {"transpose_y", InlineValue::boolean(true)}},
                               {1, headCount, frames, frames});
        // The factor is 1 / sqrt(128), about 0.088. It offsets the growth of a dot product over
        // 128 values, which would otherwise push softmax towards a single frame.
        const auto scaled = op("mul", {{"x", scores}, {"y", InlineValue::scalar(1.0 / std::sqrt(double(headWidth)))}},
                               {1, headCount, frames, frames});
        const auto context = op("matmul", {{"x", op("softmax", {{"x", scaled}}, {1, headCount, frames, frames})}, {"y", v}},
                                {1, headCount, frames, headWidth});
        // The same permutation undoes itself. It has to come before the reshape, which only
        // regroups neighbouring values and would otherwise join frames of one head instead of the
        // heads of one frame.
        const auto merged = op("transpose", {{"x", context}, {"perm", InlineValue::integers({0, 2, 1, 3})}},
                               {1, frames, headCount, headWidth});
        const auto flat = op("reshape", {{"x", merged}, {"shape", InlineValue::integers({1, frames, width})}}, {1, frames, width});
        return op("add", {{"x", x}, {"y", linear(flat, width, width, {1, frames, width})}}, {1, frames, width});
    }
    std::string convolution(const std::string& x) {
        // The convolutions run along the last axis, so channels go before frames here and are
        // swapped back before the residual add.
        const auto channels = op("transpose", {{"x", norm(x)}, {"perm", InlineValue::integers({0, 2, 1})}}, {1, width, frames});
        const float scale = 1.0f / std::sqrt(static_cast<float>(width));
        // With a kernel of 1 this is a plain matrix product, 2048 x 1024 weights by 1024 x 188
        // values. The doubled channels feed the two halves of the gate below.
        const auto expanded = op("conv", {{"x", channels}, {"weight", constant(2 * width * width, {2 * width, width, 1}, scale)},
                                          {"bias", constant(2 * width, {2 * width}, 0.1f)}},
                                 {1, 2 * width, frames});
        // Calls the writer directly because op handles a single result. The two result names are
        // fixed, not numbered, so a second convolution module in the same program would repeat
        // them.
        const auto halves = w_.addOperation("split", {{"x", expanded}, {"num_splits", InlineValue::integer(2)}, {"axis", InlineValue::integer(1)}},
                                            std::vector<ResultType>{{"glu_a", DType::fp32, {1, width, frames}},
                                                                    {"glu_b", DType::fp32, {1, width, frames}}});
        const auto glu = op("mul", {{"x", halves[0]}, {"y", op("sigmoid", {{"x", halves[1]}}, {1, width, frames})}}, {1, width, frames});
        // With groups equal to width, each channel has its own filter of 9 values. Padding "same"
        // keeps the 188 frames; without it 180 would remain and the residual add would not fit.
        // This convolution has no counterpart among the sgemm calls, so its cost counts on the
        // layer's side alone.
        const auto depthwise = op("conv", {{"x", glu}, {"weight", constant(width * kernel, {width, 1, kernel}, 0.3f)},
                                           {"bias", constant(width, {width}, 0.1f)}, {"groups", InlineValue::integer(width)},
                                           {"pad_type", InlineValue::string("same")}},
                                  {1, width, frames});
        // The variance is drawn from 0.9 to 1.1, which keeps it positive for the square root it is
        // divided by.
        const auto bn = op("batch_norm", {{"x", depthwise}, {"mean", constant(width, {width}, 0.1f)},
                                          {"variance", constant(width, {width}, 0.1f, 1.0f)},
                                          {"gamma", constant(width, {width}, 0.1f, 1.0f)}, {"beta", constant(width, {width}, 0.1f)}},
                           {1, width, frames});
        const auto projected = op("conv", {{"x", op("silu", {{"x", bn}}, {1, width, frames})},
                                           {"weight", constant(width * width, {width, width, 1}, scale)},
                                           {"bias", constant(width, {width}, 0.1f)}},
                                  {1, width, frames});
        const auto back = op("transpose", {{"x", projected}, {"perm", InlineValue::integers({0, 2, 1})}}, {1, frames, width});
        return op("add", {{"x", x}, {"y", back}}, {1, frames, width});
    }

private:
    // Held by reference, so the writer must outlive this object.
    ProgramWriter& w_;
    std::mt19937 rng_{7};
    int next_ = 0;
};

// The matrix products of the layer, in the same shapes, on buffers of the same sizes.
class SgemmOnly {
public:
    SgemmOnly() {
        std::mt19937 rng(8);
        std::uniform_real_distribution<float> d(-0.05f, 0.05f);
        for (auto* v : {&a_, &b_, &c_}) {
            v->resize(static_cast<std::size_t>(std::max(frames * hidden, 2 * width * width)));
            for (auto& x : *v) x = d(rng);
        }
    }
    void run() {
        // Computes an m x n result from an m x k left matrix. The leading dimensions are row
        // lengths, so the right matrix has rows of k when transposed and of n otherwise. Beta is
        // 0, so each call overwrites c_ and no product feeds the next.
        auto gemm = [&](bool transB, std::int64_t m, std::int64_t n, std::int64_t k) {
            cblas_sgemm(CblasRowMajor, CblasNoTrans, transB ? CblasTrans : CblasNoTrans, int(m), int(n), int(k), 1.0f,
                        a_.data(), int(k), b_.data(), transB ? int(k) : int(n), 0.0f, c_.data(), int(n));
        };
        for (int half = 0; half < 2; ++half) {  // the two feed-forward modules
            gemm(true, frames, hidden, width);
            gemm(true, frames, width, hidden);
        }
        for (int projection = 0; projection < 4; ++projection) gemm(true, frames, width, width);  // q, k, v, out
        for (int head = 0; head < headCount; ++head) {
            gemm(true, frames, frames, headWidth);   // scores
            gemm(false, frames, headWidth, frames);  // context
        }
        // Here the weights are the left matrix and the channels-by-frames data the right, so
        // nothing is transposed, unlike the linear layers.
        gemm(false, 2 * width, frames, width);  // pointwise convolutions
        gemm(false, width, frames, width);
        benchmark::DoNotOptimize(c_.data());
    }

private:
    std::vector<float> a_, b_, c_;
};

struct LayerFixture {
    LayerFixture() {
        std::string pattern = (std::filesystem::temp_directory_path() / "conformerbench-XXXXXX").string();
        // mkdtemp replaces the X characters in place, which is why the pattern is a modifiable
        // string and is copied to folder only afterwards.
        if (!mkdtemp(pattern.data())) std::abort();
        folder = pattern;
        ProgramWriter writer;
        writer.addInput("x", {1, frames, width});
        LayerWriter layer(writer);
        auto x = layer.feedForward("x");
        x = layer.attention(x);
        x = layer.convolution(x);
        x = layer.feedForward(x);
        // Written without op so that the result gets the fixed name "y", which addOutput refers
        // to.
        writer.addOperation("layer_norm", {{"x", x}, {"axes", InlineValue::integers({-1})}}, ResultType{"y", DType::fp32, {1, frames, width}});
        writer.addOutput("y");
        model.emplace(ml::Model::load(writer.writeBundle(folder / "Conformer.mlmodelc")));
        input = ml::MultiArray({1, frames, width}, ml::MultiArrayDataType::float32);
        std::mt19937 rng(9);
        std::normal_distribution<float> d;
        for (std::int64_t i = 0; i < input.count(); ++i) input.data<float>()[i] = d(rng);
    }
    ~LayerFixture() { std::filesystem::remove_all(folder); }

    std::filesystem::path folder;
    std::optional<ml::Model> model;
    ml::MultiArray input;
    SgemmOnly sgemm;
};

double secondsOf(auto&& body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ConformerLayerAgainstSgemm(benchmark::State& state) {
    // Static, so the weights, bundle and model are built once, on the first call and outside the
    // timed loop.
    static LayerFixture fixture;
    std::vector<double> ratios, interpreted, direct;
    for (auto _ : state) {
        const double reference = secondsOf([&] { fixture.sgemm.run(); });
        const double layer = secondsOf([&] {
            auto result = fixture.model->prediction(
                ml::DictionaryFeatureProvider{{"x", ml::FeatureValue::makeMultiArray(fixture.input)}});
            benchmark::DoNotOptimize(result);
        });
        direct.push_back(reference);
        interpreted.push_back(layer);
        // Divided per round, so the median ratio need not equal the quotient of the medians: layer
        // times 30, 40, 20 over 10, 20, 20 give ratios 3, 2, 1 with median 2, while the medians
        // give 30 / 20 = 1.5.
        ratios.push_back(layer / reference);
        // Manual timing reports only what is set here, so the benchmark's own time leaves out the
        // sgemm run.
        state.SetIterationTime(layer);
    }
    // Takes the vector by value because it sorts it, leaving the caller's in round order. It needs
    // at least one round; with 15, index 7 is the true middle, with seven values on either side.
    auto stats = [&](std::vector<double> v, const std::string& name, double scale) {
        std::sort(v.begin(), v.end());
        state.counters[name + "_min"] = v.front() * scale;
        state.counters[name + "_median"] = v[v.size() / 2] * scale;
        state.counters[name + "_max"] = v.back() * scale;
    };
    stats(ratios, "ratio", 1.0);
    stats(interpreted, "layer_ms", 1e3);
    stats(direct, "sgemm_ms", 1e3);
}
// The fixed count stops the library from choosing its own number of rounds, and being odd it gives
// an exact median.
BENCHMARK(BM_ConformerLayerAgainstSgemm)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

}  // namespace conformer_layer_bench
