// A text decoder step as the second recogniser runs it: RMS norms, rotary positions given as
// cosine and sine rows, grouped-query attention (composed of matmul and softmax, or the fused
// operation), and the keys and values of every position kept in the model's state and written
// at the positions the mask's length names. Run through ml::Model with a state across a
// prefill and two steps, and behind the recogniser itself (encoder, embedding table,
// vocabulary, greedy choice). Matches its PyTorch twin within 1e-4, and the twin's greedy
// tokens.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "FamilyNetwork.hpp"
#include "Platform/DSP/HalfFloat.hpp"
#include "Platform/ML/DictionaryFeatureProvider.hpp"
#include "Platform/ML/Model.hpp"
#include "Sonvale/ASR/Qwen3/Qwen3AsrManager.hpp"
#include "Sonvale/ASR/Qwen3/Qwen3RoPE.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace ml::mil::testing {
namespace {

using Inline = InlineValue;
// Marks the axes whose length changes from call to call: the rows fed and the positions the mask
// covers.
constexpr std::int64_t kAny = unknownDimension;
// G is 4 / 2 = 2 query heads per key-value head. The head width dh is independent of the model
// width W, so the query projection widens 32 values to 4 x 128 = 512.
constexpr std::int64_t W = 32, Hq = 4, Hkv = 2, G = Hq / Hkv, dh = 128, FF = 64, V = 64, kCache = 512;
// Added to a score before the softmax, it pushes that position's weight down to zero.
constexpr float kMasked = -1000000000.0f;

/// How the program spells attention: matmul, softmax, matmul; or the one fused operation a
/// newer converter emits.
enum class AttentionForm { composed, fused };

// Writes a one-layer decoder as a model bundle. Every operation returns the name of its result,
// and later operations take those names as operands, so the order of the calls is the order of the
// program. The network is held by reference and must outlive the writer; the tests go on drawing
// their inputs from it after write.
class DecoderWriter {
public:
    explicit DecoderWriter(FamilyNetwork& n, AttentionForm form = AttentionForm::composed) : n_(n), form_(form) {}

    std::filesystem::path write(const std::filesystem::path& bundle) {
        auto& w = n_.writer();
        w.addInput("hidden_states", {1, kAny, W});
        w.addInput("position_cos", {1, kAny, dh});
        w.addInput("position_sin", {1, kAny, dh});
        w.addInput("attention_mask", {1, 1, kAny, kAny});
        // The escaped bytes are the UTF-8 multiplication sign. The numbers in these texts repeat
        // W, dh and the cache length by hand, so they have to change together with the constants.
        w.setInputFlexibility("hidden_states", "1 \xC3\x97 1...512 \xC3\x97 32");
        w.setInputFlexibility("position_cos", "1 \xC3\x97 1...512 \xC3\x97 128");
        w.setInputFlexibility("position_sin", "1 \xC3\x97 1...512 \xC3\x97 128");
        w.setInputFlexibility("attention_mask", "1 \xC3\x97 1 \xC3\x97 1...512 \xC3\x97 1...512");
        // The caches are sized by the two key-value heads, not the four query heads, with room for
        // 512 positions each.
        w.addState("key_cache", {1, Hkv, kCache, dh}, DType::fp32);
        w.addState("value_cache", {1, Hkv, kCache, dh}, DType::fp32);

        // Weights in the twin's order.
        const auto n1 = n_.weight({W}, 0.25, 1.0f);
        // Weights are shaped outputs by inputs, so this one is 512 x 32.
        const auto wq = n_.weight({Hq * dh, W}, 0.25);
        const auto wk = n_.weight({Hkv * dh, W}, 0.25);
        const auto wv = n_.weight({Hkv * dh, W}, 0.25);
        // One gain per element of a head, shared by all heads.
        const auto qn = n_.weight({dh}, 0.25, 1.0f);
        const auto kn = n_.weight({dh}, 0.25, 1.0f);
        const auto wo = n_.weight({W, Hq * dh}, 0.25);
        const auto n2 = n_.weight({W}, 0.25, 1.0f);
        const auto gate = n_.weight({FF, W}, 0.25);
        const auto up = n_.weight({FF, W}, 0.25);
        const auto down = n_.weight({W, FF}, 0.25);
        const auto nf = n_.weight({W}, 0.25, 1.0f);
        const auto head = n_.weight({V, W}, 0.25);

        const Shape model{1, kAny, W};
        const auto x = std::string("hidden_states");
        const auto h = rmsNorm(x, n1, model);
        // Queries and keys are normed per head and rotated by position; the values below are only
        // split into heads.
        const auto q = rotate(headsOf(n_.linear(h, wq, {1, kAny, Hq * dh}), Hq, qn));
        const auto k = rotate(headsOf(n_.linear(h, wk, {1, kAny, Hkv * dh}), Hkv, kn));
        const auto v = n_.transpose(n_.reshape(n_.linear(h, wv, {1, kAny, Hkv * dh}), {1, -1, Hkv, dh}, {1, kAny, Hkv, dh}),
                                    {0, 2, 1, 3}, {1, Hkv, kAny, dh});

        // The new rows go to positions E - L ..< E, E the mask's last axis and L the rows fed.
        const auto one = [](std::int64_t value) { return Inline::integers({value}); };
        // Takes element 1 of the shape [1, L, 32], the number of rows fed, while the program runs.
        const auto fed = n_.op("slice_by_index", {{"x", n_.op("shape", {{"x", x}}, {3}, DType::int32)}, {"begin", one(1)}, {"end", one(2)}},
                               {1}, DType::int32);
        // Element 3 of the mask's shape [1, 1, L, E] is the number of positions seen, cached ones
        // included.
        const auto seen = n_.op("slice_by_index", {{"x", n_.op("shape", {{"x", "attention_mask"}}, {4}, DType::int32)}, {"begin", one(3)},
                                                   {"end", one(4)}},
                                {1}, DType::int32);
        // The first free cache position. A prefill of 5 rows gives 5 - 5 = 0; the step after it
        // feeds 1 row under a mask of length 6 and gives 5.
        const auto past = n_.op("sub", {{"x", seen}, {"y", fed}}, {1}, DType::int32);
        w.addIntegerConstant("zeros2", {0, 0}, {2});
        w.addIntegerConstant("zero", {0}, {1});
        w.addIntegerConstant("batch_heads", {1, Hkv}, {2});
        w.addIntegerConstant("width", {dh}, {1});
        w.addIntegerConstant("origin", {0, 0, 0, 0}, {4});
        // Together with end this frames the block to write: [0, 0, past, 0] up to [1, 2, seen,
        // 128]. For the first step after a prefill of 5 that is position 5 alone, in both heads.
        const auto begin = n_.op("concat", {{"axis", Inline::integer(0)}, {"values", Operand::tuple({"zeros2", past, "zero"})}}, {4},
                                 DType::int32);
        const auto end = n_.op("concat", {{"axis", Inline::integer(0)}, {"values", Operand::tuple({"batch_heads", seen, "width"})}}, {4},
                               DType::int32);
        const Shape cacheShape{1, Hkv, kCache, dh}, seenRows{1, Hkv, kAny, dh};
        // Adds the new rows to one cache and returns all rows up to the present. The returned rows
        // are cut from the updated tensor, so a step also attends to its own row, and the updated
        // tensor goes back to the state for the next prediction.
        auto cached = [&](const std::string& state, const std::string& rows) {
            const auto before = n_.op("read_state", {{"input", state}}, cacheShape);
            const auto after = n_.op("slice_update", {{"x", before}, {"update", rows}, {"begin", begin}, {"end", end}}, cacheShape);
            w.addOperation("write_state", {{"data", after}, {"input", state}}, std::vector<ResultType>{});
            // Cutting at the end of what was written keeps the unused cache positions out of the
            // attention.
            const auto rowsSoFar = n_.op("slice_by_index", {{"x", after}, {"begin", "origin"}, {"end", end}}, seenRows);
            // The added axis of length 1 broadcasts over the G query heads of a group, so keys and
            // values need not be repeated.
            return n_.op("expand_dims", {{"x", rowsSoFar}, {"axes", Inline::integers({2})}}, {1, Hkv, 1, kAny, dh});
        };
        const auto keys = cached("key_cache", k);
        const auto values = cached("value_cache", v);

        // Each key-value head serves G consecutive query heads.
        const Shape grouped{1, Hkv, G, kAny, dh}, scoresShape{1, Hkv, G, kAny, kAny};
        // Query heads 0 and 1 fall into group 0 and heads 2 and 3 into group 1, each group facing
        // the key-value head of the same index.
        const auto queries = n_.reshape(q, {1, Hkv, G, -1, dh}, grouped);
        std::string context;
        if (form_ == AttentionForm::fused) {
            // Scaling, masking and softmax happen inside this one operation, so it has to give the
            // same result as the five operations of the other branch.
            context = n_.op("scaled_dot_product_attention",
                            {{"query", queries}, {"key", keys}, {"value", values}, {"attn_mask", "attention_mask"}}, grouped);
        } else {
            const auto products = n_.op("matmul", {{"x", queries}, {"y", keys}, {"transpose_y", Inline::boolean(true)}}, scoresShape);
            const auto scaled = n_.binary("real_div", products, Inline::scalar(std::sqrt(double(dh))), scoresShape);
            // The mask [1, 1, L, E] lines up from the right with the scores [1, 2, 2, L, E], so
            // one mask serves all heads.
            const auto masked = n_.binary("add", scaled, "attention_mask", scoresShape);
            const auto weights = n_.op("softmax", {{"x", masked}, {"axis", Inline::integer(-1)}}, scoresShape);
            context = n_.op("matmul", {{"x", weights}, {"y", values}}, grouped);
        }
        // Folds the groups back into four heads, moves the rows in front of the heads, and joins
        // each row's heads into 4 x 128 = 512 values for the output projection.
        const auto merged = n_.reshape(n_.transpose(n_.reshape(context, {1, Hq, -1, dh}, {1, Hq, kAny, dh}), {0, 2, 1, 3}, {1, kAny, Hq, dh}),
                                       {1, -1, Hq * dh}, {1, kAny, Hq * dh});
        // The attention output is added to the input as it was before the norm; the feed-forward
        // part below does the same with y.
        auto y = n_.binary("add", x, n_.linear(merged, wo, model), model);
        const auto h2 = rmsNorm(y, n2, model);
        const auto gated = n_.binary("mul", n_.unary("silu", n_.linear(h2, gate, {1, kAny, FF}), {1, kAny, FF}),
                                     n_.linear(h2, up, {1, kAny, FF}), {1, kAny, FF});
        y = n_.binary("add", y, n_.linear(gated, down, model), model);
        // Keeps the last row alone, whatever the number of rows fed. The end mask makes the slice
        // ignore the end of 0 on that axis and run to the last row.
        const auto lastRow = n_.op("slice_by_index", {{"x", y}, {"begin", Inline::integers({0, -1, 0})}, {"end", Inline::integers({1, 0, W})},
                                                      {"end_mask", Inline::booleans({false, true, false})}},
                                   {1, 1, W});
        // The norm works on each row by itself, so applying it after the cut gives the same logits
        // with less work.
        n_.named("logits", "linear", {{"x", rmsNorm(lastRow, nf, {1, 1, W})}, {"weight", head}}, {1, 1, V});
        w.addOutput("logits");
        return w.writeBundle(bundle);
    }

private:
    // Computes x / sqrt(mean(x^2) + 1e-6) * gamma along the last axis. For a row (3, 4) the mean
    // square is 12.5, so the row becomes about (0.85, 1.13) before the gain. The epsilon keeps a
    // row of zeros finite.
    std::string rmsNorm(const std::string& x, const std::string& gamma, const Shape& shape) {
        Shape reduced = shape;
        reduced.back() = 1;
        const auto meanSquare = n_.op("reduce_mean", {{"x", n_.unary("square", x, shape)}, {"axes", Inline::integers({-1})},
                                                      {"keep_dims", Inline::boolean(true)}},
                                      reduced);
        const auto scale = n_.op("rsqrt", {{"x", meanSquare}, {"epsilon", Inline::scalar(1e-6)}}, reduced);
        return n_.binary("mul", n_.binary("mul", x, scale, shape), gamma, shape);
    }
    // [1, L, heads * dh] -> [1, heads, L, dh], each head RMS-normed.
    std::string headsOf(const std::string& flat, std::int64_t heads, const std::string& gamma) {
        const Shape split{1, kAny, heads, dh};
        return n_.transpose(rmsNorm(n_.reshape(flat, {1, -1, heads, dh}, split), gamma, split), {0, 2, 1, 3}, {1, heads, kAny, dh});
    }
    // z cos + rotate_half(z) sin, the rows broadcast over the heads.
    std::string rotate(const std::string& z) {
        // The head axis is left open because the same code rotates four query heads and two key
        // heads.
        const Shape rows{1, 1, kAny, dh}, shape{1, kAny, kAny, dh}, half{1, kAny, kAny, dh / 2};
        const auto cos = n_.op("expand_dims", {{"x", "position_cos"}, {"axes", Inline::integers({1})}}, rows);
        const auto sin = n_.op("expand_dims", {{"x", "position_sin"}, {"axes", Inline::integers({1})}}, rows);
        const auto halves = n_.ops("split", {{"x", z}, {"num_splits", Inline::integer(2)}, {"axis", Inline::integer(-1)}}, {half, half});
        // For z split into halves (a, b) this is (-b, a), so the sum below gives (a cos - b sin, b
        // cos + a sin).
        const auto turned = n_.op("concat", {{"axis", Inline::integer(-1)},
                                             {"values", Operand::tuple({n_.binary("mul", halves[1], Inline::scalar(-1.0), half), halves[0]})}},
                                  shape);
        return n_.binary("add", n_.binary("mul", z, cos, shape), n_.binary("mul", turned, sin, shape), shape);
    }

    FamilyNetwork& n_;
    AttentionForm form_;
};

MultiArray positionRows(const std::vector<float>& values, std::int64_t rows) { return floatArray(values, {1, rows, dh}); }

// A causal mask for a first call: row i may see columns 0 to i, and later ones are masked. It is
// square because nothing is cached yet, which makes the decoder's write position come out as 0.
MultiArray prefillMask(std::int64_t length) {
    std::vector<float> mask(static_cast<std::size_t>(length * length), 0.0f);
    for (std::int64_t i = 0; i < length; ++i)
        for (std::int64_t j = i + 1; j < length; ++j) mask[i * length + j] = kMasked;
    return floatArray(mask, {1, 1, length, length});
}

TEST(FamilyArchitectures, GroupedAttentionDecoderKeepsItsCacheInStateLikeItsTwin) {
    constexpr std::int64_t prefill = 5;
    const auto twin = twinOutputs("decoder");
    ASSERT_EQ(twin.size(), 3u);
    const sonvale::Qwen3RoPE rope;
    testsupport::ScratchFolder scratch;
    for (const auto form : {AttentionForm::composed, AttentionForm::fused}) {
        const std::string label = form == AttentionForm::fused ? "fused" : "composed";
        SCOPED_TRACE(label);
        // Each form gets a new network built with the same number and drawn from in the same
        // order, since both are compared with the same twin outputs.
        FamilyNetwork n(14);
        const Model model = Model::load(DecoderWriter(n, form).write(scratch / (label + ".mlmodelc")));
        ASSERT_TRUE(model.isStateful());
        // Drawn after the decoder's weights, and in the order prompt, first step, second step;
        // moving a draw would change the values that follow it.
        const auto prompt = n.draw(prefill * W, 2.0);
        const auto first = n.draw(W, 2.0);
        const auto second = n.draw(W, 2.0);

        // One state serves all three predictions of a form, and a new one is made for the next
        // form.
        const State state = model.makeState();
        const auto [cos, sin] = rope.computeRange(0, prefill);
        auto result = model.prediction(DictionaryFeatureProvider{{"hidden_states", floatArray(prompt, {1, prefill, W})},
                                                                  {"position_cos", positionRows(cos, prefill)},
                                                                  {"position_sin", positionRows(sin, prefill)},
                                                                  {"attention_mask", prefillMask(prefill)}},
                                       state);
        ASSERT_TRUE(result.multiArray("logits").has_value());
        EXPECT_EQ(differenceFromTwin(*result.multiArray("logits"), twin[0]), "");
        double largest = largestDifference(*result.multiArray("logits"), twin[0]);

        // Each step sees every cached position and adds its own.
        const std::vector<float>* steps[] = {&first, &second};
        for (std::int64_t s = 0; s < 2; ++s) {
            SCOPED_TRACE(s);
            // The steps stand at positions 5 and 6, right after the prompt's 0 to 4.
            const auto [stepCos, stepSin] = rope.compute(prefill + s);
            // The mask is all zeros because a single new row may see everything before it. Its
            // length still matters: 6 and then 7 tell the decoder where to write.
            result = model.prediction(DictionaryFeatureProvider{{"hidden_states", floatArray(*steps[s], {1, 1, W})},
                                                                {"position_cos", positionRows(stepCos, 1)},
                                                                {"position_sin", positionRows(stepSin, 1)},
                                                                {"attention_mask", floatArray(std::vector<float>(prefill + s + 1, 0.0f),
                                                                                              {1, 1, 1, prefill + s + 1})}},
                                      state);
            EXPECT_EQ(differenceFromTwin(*result.multiArray("logits"), twin[1 + s]), "");
            largest = std::max(largest, largestDifference(*result.multiArray("logits"), twin[1 + s]));
        }
        RecordProperty(label + "_largest_difference", differenceText(largest));

        // The cache holds the seven positions written and nothing past them.
        const auto keys = state.multiArray("key_cache")->toFloatVector();
        for (std::int64_t head = 0; head < Hkv; ++head) {
            // Position 6 is the last one written and position 7 the first one untouched, so the
            // pair catches a write that is one row off in either direction.
            for (std::int64_t position : {std::int64_t{6}, std::int64_t{7}}) {
                // The flat index follows the shape [1, heads, 512, 128]: head 1, position 6 starts
                // at (512 + 6) * 128 = 66304.
                const auto row = keys.begin() + (head * kCache + position) * dh;
                const bool written = std::any_of(row, row + dh, [](float value) { return value != 0.0f; });
                EXPECT_EQ(written, position < 7) << "head " << head << " position " << position;
            }
        }
    }
}

// ---- behind the second recogniser ------------------------------------------------------------

constexpr std::int64_t kMelColumns = 100, kFramesPerWindow = 13;

// Every eighth mel column through a projection: 13 frames of the decoder's width per window.
void writeEncoder(const std::vector<float>& projection, const std::filesystem::path& bundle) {
    FamilyNetwork n(0);
    auto& w = n.writer();
    w.addInput("mel_input", {1, 128, kMelColumns});
    const auto weight = n.constant(projection, {W, 128});
    // A stride of 8 over 100 columns takes columns 0, 8, and so on to 96, which makes 13 frames.
    const auto columns = n.op("slice_by_index", {{"x", "mel_input"}, {"begin", Inline::integers({0, 0, 0})},
                                                 {"end", Inline::integers({1, 128, kMelColumns})}, {"stride", Inline::integers({1, 1, 8})}},
                              {1, 128, kFramesPerWindow});
    // Frames move in front of the mel rows so that the projection works on the 128 values of one
    // frame and gives 32, the decoder's input width.
    n.named("audio_features", "linear", {{"x", n.transpose(columns, {0, 2, 1}, {1, kFramesPerWindow, 128})}, {"weight", weight}},
            {1, kFramesPerWindow, W});
    w.addOutput("audio_features");
    w.writeBundle(bundle);
}

TEST(FamilyArchitectures, TheSecondRecogniserGeneratesTheTwinsGreedyTokensWithThisDecoder) {
    testsupport::ScratchFolder scratch;
    const auto folder = scratch.path() / "set";
    std::filesystem::create_directories(folder);
    FamilyNetwork n(15);
    DecoderWriter(n).write(folder / "qwen3_asr_decoder_stateful.mlmodelc");
    // The draws go on from the decoder's weights: mel values, then the encoder's projection, then
    // the embedding table. This order has to stay as it is for the values to stay the same.
    const auto melValues = n.draw(128 * kMelColumns, 2.0);
    writeEncoder(n.draw(W * 128, 0.25), folder / "qwen3_asr_audio_encoder.mlmodelc");
    // The embedding table in half precision; every prompt id but the audio frames lies outside it.
    const auto table = n.draw(V * W, 2.0);
    // The file starts with two 32-bit integers, 64 rows and 32 columns, followed by 2048 half
    // floats row by row: 8 + 4096 bytes in all.
    std::string bytes(8, '\0');
    const std::int32_t header[2] = {V, W};
    std::memcpy(bytes.data(), header, 8);
    for (float value : table) {
        const std::uint16_t half = dsp::floatToHalf(value);
        bytes.append(reinterpret_cast<const char*>(&half), 2);
    }
    // The temporary stream closes at the end of the statement, so the table is complete before
    // loadModels reads the folder; the vocabulary is written the same way.
    std::ofstream(folder / "qwen3_asr_embeddings.bin", std::ios::binary) << bytes;
    // Token i reads " w<i>".
    std::string vocabulary = "{";
    // The escaped bytes are the UTF-8 form of the letter that byte-level vocabularies use for a
    // leading space.
    for (std::int64_t id = 0; id < V; ++id) vocabulary += (id ? ", " : "") + std::string("\"\xC4\xA0w") + std::to_string(id) + "\": " + std::to_string(id);
    std::ofstream(folder / "vocab.json") << vocabulary << "}";

    sonvale::Qwen3AsrManager manager;
    // The dimensions given here are the same 64 and 32 that the table's header carries.
    manager.loadModels(folder, ComputeUnits::cpuOnly, {V, W});
    sonvale::Qwen3AsrManager::MelSpectrogram mel(128, std::vector<float>(kMelColumns));
    for (std::int64_t r = 0; r < 128; ++r)
        for (std::int64_t c = 0; c < kMelColumns; ++c) mel[r][c] = melValues[r * kMelColumns + c];

    const auto twin = twinOutputs("recogniser");
    ASSERT_EQ(twin.size(), 1u);
    const auto ids = twin[0].toFloats();
    std::string expected;
    // The first word is expected without its leading space: ids 5 and 12 would read "w5 w12".
    for (float id : ids) expected += (expected.empty() ? "w" : " w") + std::to_string(static_cast<int>(id));
    EXPECT_EQ(manager.transcribe(mel, std::nullopt, static_cast<std::int64_t>(ids.size())), expected);
}

}  // namespace
}  // namespace ml::mil::testing
