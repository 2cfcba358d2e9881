// Two families without a manager of their own in the engine, run through ml::Model: a
// transformer block with relative-position attention ending in per-speaker sigmoids, and a
// vocoder stack (transposed-convolution upsampling, snake and leaky activations, a sine and
// cosine source from the pitch, magnitude and phase out). Each matches its PyTorch twin
// within 1e-4. A vocoder of this family shaped to the Kokoro model contract also runs behind
// the Kokoro synthesiser (Tests/Sources/Sonvale/TTS/Kokoro/Manager/KokoroVocoderTwinTests.cpp).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "FamilyNetwork.hpp"
#include "Platform/ML/DictionaryFeatureProvider.hpp"
#include "Platform/ML/Model.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace ml::mil::testing {
namespace {

using Inline = InlineValue;

// Pairs results with the twin by position: names[i] is checked against twin[i], so the caller must
// list the names in the order in which the twin's outputs are stored. The fatal ASSERT lines leave
// only this helper, not the calling test, so both tests call it last.
void expectTwinOutputs(const DictionaryFeatureProvider& result, const std::vector<std::string>& names,
                       const std::string& family) {
    const auto twin = twinOutputs(family);
    // Checked before the loop, since twin[i] would read past the end if the twin held fewer
    // outputs than names.
    ASSERT_EQ(twin.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(family + " " + names[i]);
        const auto produced = result.multiArray(names[i]);
        ASSERT_TRUE(produced.has_value());
        // An empty text means a match, so a failure prints the difference itself. The check is not
        // fatal: the largest difference is recorded as a test property either way.
        EXPECT_EQ(differenceFromTwin(*produced, twin[i]), "");
        ::testing::Test::RecordProperty(names[i] + "_largest_difference", differenceText(largestDifference(*produced, twin[i])));
    }
}

// ---- transformer block with relative positions ---------------------------------------------

TEST(FamilyArchitectures, RelativePositionTransformerWithSigmoidHeadsMatchesItsTwin) {
    // A head is dh = 16 / 2 = 8 wide. H must divide D, or the reshape into heads would not hold
    // all T * D values.
    constexpr std::int64_t T = 12, D = 16, H = 2, dh = D / H, R = 4, FF = 32, S = 4;
    FamilyNetwork n(13);
    const auto input = n.draw(T * D, 2.0);
    n.writer().addInput("x", {1, T, D});
    const Shape model{1, T, D}, perHead{1, H, T, dh}, square{1, H, T, T};
    // Separate statements fix the order, weight before bias; as arguments of one function call C++
    // would leave it open.
    auto projection = [&] {
        const auto weight = n.weight({D, D}, 0.5);
        const auto bias = n.weight({D}, 0.5);
        return std::pair{weight, bias};
    };
    // Projects the program input and cuts it into heads: [1, 12, 16] becomes [1, 12, 2, 8], then
    // [1, 2, 12, 8], so that matmul treats the head as a batch axis. The literal "x" is the
    // program's input, not the C++ variable x declared further down.
    auto heads = [&](const std::pair<std::string, std::string>& p) {
        const auto flat = n.linear("x", p.first, model, p.second);
        return n.transpose(n.reshape(flat, {1, T, H, dh}, {1, T, H, dh}), {0, 2, 1, 3}, perHead);
    };
    const auto pq = projection(), pk = projection(), pv = projection();
    const auto q = heads(pq), k = heads(pk), v = heads(pv);
    // One row for each clipped distance -4..4, nine in all, shared by both heads.
    const auto relative = n.weight({2 * R + 1, dh}, 0.5);

    // Key j seen from query i takes the embedding of their clipped distance.
    std::vector<std::int64_t> distance;
    // Adding R turns the distance into a row index: query 0 and key 11 give 11, clipped to 4, so
    // row 8; the diagonal is row 4; query 11 and key 0 give row 0. The query is the outer loop to
    // match the row-major {T, T} constant.
    for (std::int64_t i = 0; i < T; ++i)
        for (std::int64_t j = 0; j < T; ++j) distance.push_back(std::clamp<std::int64_t>(j - i, -R, R) + R);
    n.writer().addIntegerConstant("distance", distance, {T, T});
    // Gathering on axis 0 replaces the nine rows by the index shape, giving one 8-wide embedding
    // per query and key pair.
    const auto relativeKeys = n.op("gather", {{"x", relative}, {"indices", "distance"}, {"axis", Inline::integer(0)}}, {T, T, dh});
    // The query position becomes the batch axis, because each query has its own table of key
    // embeddings: [2, 8] times the transposed [12, 8] gives [2, 12], scores per head and key.
    const auto queriesByPosition = n.transpose(n.reshape(q, {H, T, dh}, {H, T, dh}), {1, 0, 2}, {T, H, dh});
    const auto relativeScores = n.op("matmul", {{"x", queriesByPosition}, {"y", relativeKeys}, {"transpose_y", Inline::boolean(true)}},
                                     {T, H, T});
    // Back to head, query, key order with the batch axis restored, so that it lines up with the
    // content scores.
    const auto positional = n.reshape(n.transpose(relativeScores, {1, 0, 2}, {H, T, T}), {1, H, T, T}, square);
    const auto content = n.op("matmul", {{"x", q}, {"y", k}, {"transpose_y", Inline::boolean(true)}}, square);
    // The scaling by 1 / sqrt(8), about 0.354, comes after the sum, so it covers the positional
    // part too.
    const auto scores = n.binary("mul", n.binary("add", content, positional, square), Inline::scalar(1.0 / std::sqrt(double(dh))), square);
    const auto attention = n.op("softmax", {{"x", scores}, {"axis", Inline::integer(-1)}}, square);
    // Heads and positions are swapped back before the reshape; joined directly, a row would mix
    // values of different positions.
    const auto context = n.reshape(n.transpose(n.op("matmul", {{"x", attention}, {"y", v}}, perHead), {0, 2, 1, 3}, {1, T, H, dh}),
                                   {1, T, D}, model);
    const auto po = projection();
    // Every call makes its own gamma and beta, so the two normalisations below do not share
    // weights.
    auto layerNorm = [&](const std::string& x) {
        const auto gamma = n.weight({D}, 0.25, 1.0f);
        const auto beta = n.weight({D}, 0.5);
        return n.op("layer_norm", {{"x", x}, {"gamma", gamma}, {"beta", beta}, {"axes", Inline::integers({-1})}, {"epsilon", Inline::scalar(1e-5)}},
                    model);
    };
    // The residual is added before normalising. From here on the C++ variable x stands for the
    // latest value in the chain, no longer the input.
    auto x = layerNorm(n.binary("add", "x", n.linear(context, po.first, model, po.second), model));
    const auto w1 = n.weight({FF, D}, 0.5), b1 = n.weight({FF}, 0.5);
    const auto w2 = n.weight({D, FF}, 0.5), b2 = n.weight({D}, 0.5);
    const auto wide = n.unary("relu", n.linear(x, w1, {1, T, FF}, b1), {1, T, FF});
    x = layerNorm(n.binary("add", x, n.linear(wide, w2, model, b2), model));
    const auto wh = n.weight({S, D}, 0.5), bh = n.weight({S}, 0.5);
    // A sigmoid judges each of the four speakers alone, so several may be near 1 at once; a
    // softmax would make them compete.
    n.named("speaker_probabilities", "sigmoid", {{"x", n.linear(x, wh, {1, T, S}, bh)}}, {1, T, S});
    n.writer().addOutput("speaker_probabilities");

    testsupport::ScratchFolder scratch;
    const Model loaded = Model::load(n.writer().writeBundle(scratch / "Transformer.mlmodelc"));
    const auto result = loaded.prediction(DictionaryFeatureProvider{{"x", FeatureValue::makeMultiArray(floatArray(input, {1, T, D}))}});
    expectTwinOutputs(result, {"speaker_probabilities"}, "transformer");
}

// ---- vocoder ---------------------------------------------------------------------------------

TEST(FamilyArchitectures, UpsamplingVocoderWithSineSourceMatchesItsTwin) {
    // S is 8 * T because the two upsampling stages multiply the length by 4 and by 2; f0 is given
    // at that final length.
    constexpr std::int64_t M = 8, T = 10, C0 = 16, C1 = 8, C2 = 4, S = 8 * T;
    constexpr double sampleRate = 2400.0;
    FamilyNetwork n(16);
    const auto mel = n.draw(M * T, 2.0);
    auto f0 = n.draw(S, 400.0);
    // Folds the draws into pitches of at least 100, so a draw of -50 becomes 150 and the phase
    // rises at every sample.
    for (auto& v : f0) v = 100.0f + std::fabs(v);
    auto& w = n.writer();
    w.addInput("mel", {1, M, T});
    w.addInput("f0", {1, 1, S});
    const Shape first{1, C0, T}, middle{1, C1, 4 * T}, last{1, C2, S}, pair{1, 2, S}, single{1, 1, S};
    // The output length is (length - 1) * stride + kernel - 2 * crop, and the shape passed in has
    // to agree with it.
    auto transposed = [&](const std::string& x, const std::string& weight, const std::string& bias, std::int64_t stride,
                          std::int64_t crop, const Shape& shape) {
        return n.op("conv_transpose", {{"x", x}, {"weight", weight}, {"bias", bias}, {"strides", Inline::integers({stride})},
                                       {"pad_type", Inline::string("custom")}, {"pad", Inline::integers({crop, crop})}},
                    shape);
    };
    const auto preWeight = n.weight({C0, M, 7}, 0.5), preBias = n.weight({C0}, 0.5);
    auto x = n.leakyRelu(n.conv("mel", preWeight, preBias, {3, 3}, first), 0.1, first);
    // Transposed convolutions take their weight as input channels, output channels, kernel, the
    // reverse of the plain convolutions here. The length becomes (10 - 1) * 4 + 8 - 2 * 2 = 40.
    const auto up1Weight = n.weight({C0, C1, 8}, 0.5), up1Bias = n.weight({C1}, 0.5);
    x = transposed(x, up1Weight, up1Bias, 4, 2, middle);
    // Snake: x + sin(alpha x)^2 / alpha, one alpha per channel.
    const auto alpha = n.magnitude({1, C1, 1}, 1.0, 1.0f);
    // alpha has shape [1, 8, 1] and broadcasts over time. It is also the divisor, so it must not
    // be zero.
    const auto wave = n.unary("square", n.unary("sin", n.binary("mul", alpha, x, middle), middle), middle);
    const auto snake = n.binary("add", x, n.binary("real_div", wave, alpha, middle), middle);
    const auto resWeight = n.weight({C1, C1, 3}, 0.5), resBias = n.weight({C1}, 0.5);
    // Dilation 2 spreads the three taps over five positions, so a padding of 2 on each side keeps
    // the length at 40, as the residual sum needs.
    x = n.binary("add", x, n.conv(snake, resWeight, resBias, {2, 2}, middle, {}, {2}), middle);
    const auto up2Weight = n.weight({C1, C2, 4}, 0.5), up2Bias = n.weight({C2}, 0.5);
    // Length (40 - 1) * 2 + 4 - 2 * 1 = 80, which is S.
    x = transposed(n.leakyRelu(x, 0.1, middle), up2Weight, up2Bias, 2, 1, last);

    // The harmonic source: the running phase of the pitch, as its sine and cosine.
    const auto step = n.binary("real_div", n.binary("mul", "f0", Inline::scalar(2.0 * std::numbers::pi), single),
                               Inline::scalar(sampleRate), single);
    // A steady pitch of 240 at rate 2400 adds a tenth of a turn per sample. The sum is never
    // wrapped, as sine and cosine repeat by themselves.
    const auto phase = n.op("cumsum", {{"x", step}, {"axis", Inline::integer(-1)}}, single);
    const auto source = n.op("concat", {{"axis", Inline::integer(1)},
                                        {"values", Operand::tuple({n.unary("sin", phase, single), n.unary("cos", phase, single)})}},
                             pair);
    const auto sourceWeight = n.weight({C2, 2, 1}, 0.5);
    // A kernel of one sample mixes the sine and cosine channels into the four signal channels,
    // without bias or padding.
    x = n.leakyRelu(n.binary("add", x, n.conv(source, sourceWeight, {}, {}, last), last), 0.1, last);
    const auto postWeight = n.weight({2, C2, 7}, 0.5), postBias = n.weight({2}, 0.5);
    const auto halves = n.ops("split", {{"x", n.conv(x, postWeight, postBias, {3, 3}, pair)}, {"num_splits", Inline::integer(2)},
                                        {"axis", Inline::integer(1)}},
                              {single, single});
    const auto magnitude = n.unary("exp", halves[0], single);
    // The sine keeps the angle within -1..1 radian. Its cosine is then at least 0.54, so the real
    // part is never negative.
    const auto angle = n.unary("sin", halves[1], single);
    n.named("real", "mul", {{"x", magnitude}, {"y", n.unary("cos", angle, single)}}, single);
    n.named("imag", "mul", {{"x", magnitude}, {"y", n.unary("sin", angle, single)}}, single);
    w.addOutput("real");
    w.addOutput("imag");

    testsupport::ScratchFolder scratch;
    const Model loaded = Model::load(w.writeBundle(scratch / "Vocoder.mlmodelc"));
    const auto result = loaded.prediction(DictionaryFeatureProvider{{"mel", FeatureValue::makeMultiArray(floatArray(mel, {1, M, T}))},
                                                                    {"f0", FeatureValue::makeMultiArray(floatArray(f0, single))}});
    expectTwinOutputs(result, {"real", "imag"}, "vocoder");
}

}  // namespace
}  // namespace ml::mil::testing
