// One attention step of the second recogniser's decoder at its published size (width 1024,
// 16 query heads and 8 key-value heads of 128, a cache of 512 positions held in the model's
// state) with random weights, run as an ML Program through ml::Model, against the same matrix
// products called directly with cblas_sgemm on buffers of the same sizes. The step is the
// costliest one, with the cache full: RMS norm, the q/k/v projections, per-head norms, rotary
// positions, the new key and value written into the state, grouped attention over all 512
// positions, the output projection and the residual. Both sides run on one BLAS thread and are
// timed in CPU time of this thread, alternating, round after round; the ratio is
// interpreter / sgemm (min, median, max over rounds), once with the attention composed of
// matmul and softmax and once as the fused operation.
//
//   build/bench/sonvale_bench --benchmark_filter=AttentionDecoderStep

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <vector>

#include "Platform/ML/DictionaryFeatureProvider.hpp"
#include "Platform/ML/MIL/ProgramWriter.hpp"
#include "Platform/ML/Model.hpp"
#include "RatioRounds.hpp"

// This call belongs to OpenBLAS and not to the standard CBLAS interface, so the program has to be
// linked against OpenBLAS.
extern "C" void openblas_set_num_threads(int threads);

// The cases of this file, apart from those of the other files of the benchmark program.
namespace attention_decoder_step_bench {

using ml::mil::DType;
using ml::mil::InlineValue;
using ml::mil::Operand;
using ml::mil::ProgramWriter;
using ml::mil::ResultType;

// The queries are 16 * 128 = 2048 wide in total, twice the model's width, while keys and values
// are 8 * 128 = 1024 wide.
constexpr std::int64_t width = 1024, queryHeads = 16, keyValueHeads = 8, headWidth = 128, cache = 512;
// 16 / 8 = 2 query heads share each key-value head; the division must come out even for the
// reshapes below to hold.
constexpr std::int64_t group = queryHeads / keyValueHeads;

// Adds operations to one ProgramWriter under names it makes up. Constants (c0, c1) and results
// (v2, v3) draw on a single counter, so no two of its names clash. Each helper returns the name of
// its result, which the next one takes as an operand, and the caller states each result's shape.
class StepWriter {
public:
    // Random values lie within offset ± scale. They come from the generator in call order, so the
    // same sequence of calls gives the same weights.
    std::string constant(ml::Shape shape, float scale, float offset = 0.0f) {
        std::int64_t count = 1;
        for (auto d : shape) count *= d;
        std::vector<float> values(static_cast<std::size_t>(count));
        std::uniform_real_distribution<float> d(-scale, scale);
        for (auto& v : values) v = offset + d(rng_);
        return w.addConstant("c" + std::to_string(next_++), values, std::move(shape));
    }
    std::string op(const std::string& type, std::vector<ml::mil::NamedOperand> inputs, ml::Shape shape,
                   DType dtype = DType::fp32) {
        return w.addOperation(type, std::move(inputs), ResultType{"v" + std::to_string(next_++), dtype, std::move(shape)});
    }
    // Divides x by the root of its mean square over the last axis, then multiplies by gain values
    // between 0.9 and 1.1. For a last axis of {3, 4} the mean square is 12.5 and the factor 0.283,
    // which gives about {0.85, 1.13} before the gain. The epsilon keeps an all-zero vector from
    // dividing by zero.
    std::string rmsNorm(const std::string& x, ml::Shape shape) {
        ml::Shape reduced = shape;
        reduced.back() = 1;
        const auto gamma = constant({shape.back()}, 0.1f, 1.0f);
        const auto meanSquare = op("reduce_mean", {{"x", op("square", {{"x", x}}, shape)}, {"axes", InlineValue::integers({-1})},
                                                   {"keep_dims", InlineValue::boolean(true)}},
                                   reduced);
        const auto scale = op("rsqrt", {{"x", meanSquare}, {"epsilon", InlineValue::scalar(1e-6)}}, reduced);
        return op("mul", {{"x", op("mul", {{"x", x}, {"y", scale}}, shape)}, {"y", gamma}}, shape);
    }
    // [1, 1, heads * 128] -> [1, heads, 1, 128], normed and (for queries and keys) rotated.
    std::string heads(const std::string& h, std::int64_t count, bool normedAndRotated) {
        // 1 / sqrt(1024) = 0.03125. With weights this small, a sum over 1024 normed inputs stays
        // near the size of one input instead of growing with the width.
        const float scale = 1.0f / std::sqrt(static_cast<float>(width));
        const auto flat = op("linear", {{"x", h}, {"weight", constant({count * headWidth, width}, scale)}}, {1, 1, count * headWidth});
        auto split = op("reshape", {{"x", flat}, {"shape", InlineValue::integers({1, 1, count, headWidth})}}, {1, 1, count, headWidth});
        // The norm runs over the last axis, now 128 long, so each head is normed on its own.
        if (normedAndRotated) split = rmsNorm(split, {1, 1, count, headWidth});
        const ml::Shape shape{1, count, 1, headWidth}, half{1, count, 1, headWidth / 2};
        const auto perHead = op("transpose", {{"x", split}, {"perm", InlineValue::integers({0, 2, 1, 3})}}, shape);
        // Values leave here: position goes into the queries and keys that are compared, not into
        // what is read out.
        if (!normedAndRotated) return perHead;
        // The rotation pairs element i with element i + 64, so the last axis is cut into two
        // halves of 64.
        const auto halves = w.addOperation("split", {{"x", perHead}, {"num_splits", InlineValue::integer(2)}, {"axis", InlineValue::integer(-1)}},
                                           std::vector<ResultType>{{"v" + std::to_string(next_++), DType::fp32, half},
                                                                   {"v" + std::to_string(next_++), DType::fp32, half}});
        const auto negated = op("mul", {{"x", halves[1]}, {"y", InlineValue::scalar(-1.0)}}, half);
        const auto turned = op("concat", {{"axis", InlineValue::integer(-1)}, {"values", Operand::tuple({negated, halves[0]})}}, shape);
        // The turned vector is the negated second half followed by the first. Element 0 becomes x0
        // * cos0 - x64 * sin0, and element 64 becomes x64 * cos64 + x0 * sin64. The names "cos"
        // and "sin" must already be in the program when this is called.
        return op("add", {{"x", op("mul", {{"x", perHead}, {"y", "cos"}}, shape)}, {"y", op("mul", {{"x", turned}, {"y", "sin"}}, shape)}},
                  shape);
    }

    // Public, because writeStep adds the inputs, states, named constants and output to it
    // directly.
    ProgramWriter w;

private:
    std::mt19937 rng_{17};
    int next_ = 0;
};

// fused: the attention as the one scaled_dot_product_attention operation a newer converter
// emits, instead of matmul, softmax, matmul.
std::filesystem::path writeStep(const std::filesystem::path& bundle, bool fused) {
    // Each call starts a new writer with the same seed and asks for its constants in the same
    // order, so the composed and the fused program hold equal weights and differ only in the
    // attention.
    StepWriter s;
    auto& w = s.w;
    w.addInput("hidden_states", {1, 1, width});
    w.addInput("position_cos", {1, 1, headWidth});
    w.addInput("position_sin", {1, 1, headWidth});
    w.addInput("attention_mask", {1, 1, 1, cache});
    w.addState("key_cache", {1, keyValueHeads, cache, headWidth}, DType::fp32);
    w.addState("value_cache", {1, keyValueHeads, cache, headWidth}, DType::fp32);
    const ml::Shape rows{1, 1, 1, headWidth};
    // The added axis makes [1, 1, 128] into [1, 1, 1, 128], which broadcasts over the head axis.
    // Both tables are needed before the first call of heads.
    w.addOperation("expand_dims", {{"x", "position_cos"}, {"axes", InlineValue::integers({1})}}, ResultType{"cos", DType::fp32, rows});
    w.addOperation("expand_dims", {{"x", "position_sin"}, {"axes", InlineValue::integers({1})}}, ResultType{"sin", DType::fp32, rows});
    // Only the projections see the normed input; the residual at the end adds hidden_states as it
    // came in.
    const auto h = s.rmsNorm("hidden_states", {1, 1, width});
    const auto q = s.heads(h, queryHeads, true);
    const auto k = s.heads(h, keyValueHeads, true);
    const auto v = s.heads(h, keyValueHeads, false);

    // The new row goes to position E - 1, E the mask's length, as the recogniser feeds it.
    const auto one = [](std::int64_t value) { return InlineValue::integers({value}); };
    // Takes the second entry of the input's shape, the number of positions fed: 1 here.
    const auto fed = s.op("slice_by_index", {{"x", s.op("shape", {{"x", "hidden_states"}}, {3}, DType::int32)}, {"begin", one(1)}, {"end", one(2)}},
                          {1}, DType::int32);
    // Takes the last entry of the mask's shape: 512 here, so past comes to 512 - 1 = 511.
    const auto seen = s.op("slice_by_index", {{"x", s.op("shape", {{"x", "attention_mask"}}, {4}, DType::int32)}, {"begin", one(3)}, {"end", one(4)}},
                           {1}, DType::int32);
    const auto past = s.op("sub", {{"x", seen}, {"y", fed}}, {1}, DType::int32);
    w.addIntegerConstant("zeros2", {0, 0}, {2});
    w.addIntegerConstant("zero", {0}, {1});
    w.addIntegerConstant("batch_heads", {1, keyValueHeads}, {2});
    w.addIntegerConstant("head_width", {headWidth}, {1});
    w.addIntegerConstant("origin", {0, 0, 0, 0}, {4});
    // With these sizes begin is {0, 0, 511, 0} and end, which is exclusive, is {1, 8, 512, 128}: a
    // region of [1, 8, 1, 128], exactly the shape of the new key or value.
    const auto begin = s.op("concat", {{"axis", InlineValue::integer(0)}, {"values", Operand::tuple({"zeros2", past, "zero"})}}, {4}, DType::int32);
    const auto end = s.op("concat", {{"axis", InlineValue::integer(0)}, {"values", Operand::tuple({"batch_heads", seen, "head_width"})}}, {4},
                          DType::int32);
    const ml::Shape cacheShape{1, keyValueHeads, cache, headWidth};
    // Puts the new row into one cache and returns the rows the attention reads. The rows are taken
    // from the updated tensor, so the new position is among them. The mask's length sets the
    // position, so repeated steps overwrite row 511 and each does the same amount of work.
    auto cached = [&](const std::string& state, const std::string& row) {
        const auto before = s.op("read_state", {{"input", state}}, cacheShape);
        const auto after = s.op("slice_update", {{"x", before}, {"update", row}, {"begin", begin}, {"end", end}}, cacheShape);
        w.addOperation("write_state", {{"data", after}, {"input", state}}, std::vector<ResultType>{});
        // Cuts from the origin to end, which with a full cache is all 512 rows.
        const auto seenRows = s.op("slice_by_index", {{"x", after}, {"begin", "origin"}, {"end", end}}, cacheShape);
        // The new axis of length 1 broadcasts over the two queries of a group, so keys and values
        // are not repeated for each query head.
        return s.op("expand_dims", {{"x", seenRows}, {"axes", InlineValue::integers({2})}}, {1, keyValueHeads, 1, cache, headWidth});
    };
    const auto keys = cached("key_cache", k);
    const auto values = cached("value_cache", v);

    const ml::Shape grouped{1, keyValueHeads, group, 1, headWidth}, scores{1, keyValueHeads, group, 1, cache};
    // Neighbouring query heads fall into one group: query head 5 becomes place 1 in the group of
    // key-value head 2.
    const auto queries = s.op("reshape", {{"x", q}, {"shape", InlineValue::integers({1, keyValueHeads, group, 1, headWidth})}}, grouped);
    std::string context;
    if (fused) {
        context = s.op("scaled_dot_product_attention",
                       {{"query", queries}, {"key", keys}, {"value", values}, {"attn_mask", "attention_mask"}}, grouped);
    } else {
        // One query row of 128 against 512 key rows, transposed, gives one row of 512 scores.
        const auto products = s.op("matmul", {{"x", queries}, {"y", keys}, {"transpose_y", InlineValue::boolean(true)}}, scores);
        // Dividing by sqrt(128), about 11.3, keeps the scores' spread from growing with the head
        // width, which would push the softmax towards a single position.
        const auto scaled = s.op("real_div", {{"x", products}, {"y", InlineValue::scalar(std::sqrt(double(headWidth)))}}, scores);
        // The mask is added before the softmax, so 0 leaves a position as it is and a large
        // negative number takes its weight to almost nothing.
        const auto weights = s.op("softmax", {{"x", s.op("add", {{"x", scaled}, {"y", "attention_mask"}}, scores)}, {"axis", InlineValue::integer(-1)}},
                                  scores);
        context = s.op("matmul", {{"x", weights}, {"y", values}}, grouped);
    }
    // Undoes the grouping: [1, 8, 2, 1, 128] becomes 16 heads again, in the order the queries had.
    const auto byHead = s.op("reshape", {{"x", context}, {"shape", InlineValue::integers({1, queryHeads, 1, headWidth})}}, {1, queryHeads, 1, headWidth});
    // The heads move next to their widths, so the last reshape joins them into one row of 2048.
    const auto merged = s.op("reshape", {{"x", s.op("transpose", {{"x", byHead}, {"perm", InlineValue::integers({0, 2, 1, 3})}}, {1, 1, queryHeads, headWidth})},
                                         {"shape", InlineValue::integers({1, 1, queryHeads * headWidth})}},
                             {1, 1, queryHeads * headWidth});
    // The same rule as in heads, but for 2048 inputs: about 0.022.
    const float scale = 1.0f / std::sqrt(static_cast<float>(queryHeads * headWidth));
    const auto projected = s.op("linear", {{"x", merged}, {"weight", s.constant({width, queryHeads * headWidth}, scale)}}, {1, 1, width});
    w.addOperation("add", {{"x", "hidden_states"}, {"y", projected}}, ResultType{"output", DType::fp32, {1, 1, width}});
    w.addOutput("output");
    return w.writeBundle(bundle);
}

// The step's matrix products, in the same shapes, each on its own buffers of the sizes the
// program reads (weights and the two caches), so both sides stream the same memory.
class SgemmOnly {
public:
    // Sizes every buffer up front, results included, so run() allocates nothing. The seed is
    // fixed, so the contents are the same in each run of the program.
    SgemmOnly() {
        std::mt19937 rng(18);
        std::uniform_real_distribution<float> d(-0.03f, 0.03f);
        auto fill = [&](std::vector<float>& v, std::int64_t count) {
            v.resize(static_cast<std::size_t>(count));
            for (auto& x : v) x = d(rng);
        };
        fill(hidden_, width);
        // 2048 rows of 1024 floats, 8 MiB, the largest weight together with wo_.
        fill(wq_, queryHeads * headWidth * width);
        fill(wk_, keyValueHeads * headWidth * width);
        fill(wv_, keyValueHeads * headWidth * width);
        fill(wo_, width * queryHeads * headWidth);
        // Laid out head by head, 512 rows of 128 floats each, like the model's state.
        fill(keys_, keyValueHeads * cache * headWidth);
        fill(values_, keyValueHeads * cache * headWidth);
        fill(q_, queryHeads * headWidth);
        fill(k_, keyValueHeads * headWidth);
        fill(v_, keyValueHeads * headWidth);
        fill(scores_, queryHeads * cache);
        fill(context_, queryHeads * headWidth);
        fill(out_, width);
    }
    // Does the products in the order of the step: three projections, two products per key-value
    // head, and the output projection. Nothing is done between them, so the scores go into the
    // second product without scaling or softmax, and k_ and v_ are computed for their cost alone.
    void run() {
        // Computes c = a * b, with a of m x k and c of m x n, all row-major. With transB, b is
        // stored as n rows of k, otherwise as k rows of n, which decides its leading dimension.
        // Beta is 0, so what c held before does not count.
        auto gemm = [](bool transB, std::int64_t m, std::int64_t n, std::int64_t k, const float* a, const float* b, float* c) {
            cblas_sgemm(CblasRowMajor, CblasNoTrans, transB ? CblasTrans : CblasNoTrans, int(m), int(n), int(k), 1.0f, a, int(k), b,
                        transB ? int(k) : int(n), 0.0f, c, int(n));
        };
        gemm(true, 1, queryHeads * headWidth, width, hidden_.data(), wq_.data(), q_.data());
        gemm(true, 1, keyValueHeads * headWidth, width, hidden_.data(), wk_.data(), k_.data());
        gemm(true, 1, keyValueHeads * headWidth, width, hidden_.data(), wv_.data(), v_.data());
        for (std::int64_t head = 0; head < keyValueHeads; ++head) {  // the group's queries against its head's cache
            // For head 3 the queries start at 3 * 2 * 128 = 768, its cached keys at 3 * 512 * 128
            // = 196608 and its scores at 3 * 2 * 512 = 3072.
            gemm(true, group, cache, headWidth, q_.data() + head * group * headWidth, keys_.data() + head * cache * headWidth,
                 scores_.data() + head * group * cache);
            // The 2 x 512 scores times the head's 512 x 128 values give the group's two context
            // rows.
            gemm(false, group, headWidth, cache, scores_.data() + head * group * cache, values_.data() + head * cache * headWidth,
                 context_.data() + head * group * headWidth);
        }
        gemm(true, 1, width, queryHeads * headWidth, context_.data(), wo_.data(), out_.data());
        // Marks the result as used, so the compiler cannot drop the products.
        benchmark::DoNotOptimize(out_.data());
    }

private:
    std::vector<float> hidden_, wq_, wk_, wv_, wo_, keys_, values_, q_, k_, v_, scores_, context_, out_;
};

// Holds what the timed code needs, made once: both programs written to a temporary folder and
// loaded, a state for each, the inputs they share and the buffers of the direct products.
struct StepFixture {
    StepFixture() {
        std::string pattern = (std::filesystem::temp_directory_path() / "decoderstepbench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        folder = pattern;
        model.emplace(ml::Model::load(writeStep(folder / "DecoderStep.mlmodelc", false)));
        // Each model gets a state of its own, so the two variants do not write into one another's
        // caches.
        state.emplace(model->makeState());
        fusedModel.emplace(ml::Model::load(writeStep(folder / "FusedDecoderStep.mlmodelc", true)));
        fusedState.emplace(fusedModel->makeState());
        std::mt19937 rng(19);
        std::normal_distribution<float> d;
        for (std::int64_t i = 0; i < hidden.count(); ++i) hidden.data<float>()[i] = d(rng);
        for (std::int64_t i = 0; i < headWidth; ++i) {
            // One angle per element, in steps of 0.1; the multiplications cost the same whatever
            // the angles are.
            cos.data<float>()[i] = std::cos(0.1f * static_cast<float>(i));
            sin.data<float>()[i] = std::sin(0.1f * static_cast<float>(i));
        }
    }
    ~StepFixture() { std::filesystem::remove_all(folder); }

    std::filesystem::path folder;
    std::optional<ml::Model> model, fusedModel;
    std::optional<ml::State> state, fusedState;
    ml::MultiArray hidden{{1, 1, width}, ml::MultiArrayDataType::float32};
    ml::MultiArray cos{{1, 1, headWidth}, ml::MultiArrayDataType::float32};
    ml::MultiArray sin{{1, 1, headWidth}, ml::MultiArrayDataType::float32};
    ml::MultiArray mask{{1, 1, 1, cache}, ml::MultiArrayDataType::float32};  // every position seen
    SgemmOnly sgemm;
};

void BM_AttentionDecoderStepAgainstSgemm(benchmark::State& state) {
    // Must come before any timing: work on other BLAS threads would be missing from this thread's
    // CPU time.
    openblas_set_num_threads(1);  // both sides on this thread, so its CPU time holds all their work
    // Static, so writing and loading the programs happens once, outside the loop, even if the
    // function is entered again.
    static StepFixture fixture;
    // The names must match those writeStep gives to addInput.
    const ml::DictionaryFeatureProvider inputs{{"hidden_states", fixture.hidden},
                                               {"position_cos", fixture.cos},
                                               {"position_sin", fixture.sin},
                                               {"attention_mask", fixture.mask}};
    auto reference = [&] { fixture.sgemm.run(); };
    auto step = [&] {
        auto result = fixture.model->prediction(inputs, *fixture.state);
        benchmark::DoNotOptimize(result);
    };
    auto fusedStep = [&] {
        auto result = fixture.fusedModel->prediction(inputs, *fixture.fusedState);
        benchmark::DoNotOptimize(result);
    };
    for (auto _ : state) {
        // Sets the composed step against the direct products; the fused one follows with the same
        // reference, so the two ratios can be compared.
        benchratio::report(state, "decoder_step_per_sgemm", benchratio::rounds(reference, step, benchratio::defaultRounds, 40));
        benchratio::report(state, "fused_decoder_step_per_sgemm",
                           benchratio::rounds(reference, fusedStep, benchratio::defaultRounds, 40));
    }
}
// One iteration is enough, because the loop's body already repeats the work in rounds of its own.
BENCHMARK(BM_AttentionDecoderStepAgainstSgemm)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace attention_decoder_step_bench
