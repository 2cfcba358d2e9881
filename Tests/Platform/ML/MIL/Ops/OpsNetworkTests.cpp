// Whole small networks written as ML Program bundles and run through ml::Model: a mel front
// end, a conformer block, a two-layer LSTM prediction network and a joint ending in argmax.
// Each matches its PyTorch reference (tools/mil_ops_reference.py) within 1e-4. Weights and
// inputs come from a small generator that the reference script repeats exactly.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <numbers>
#include <sstream>

#include "OpsFixture.hpp"
#include "SeededValues.hpp"
#include "Platform/ML/DictionaryFeatureProvider.hpp"
#include "Platform/ML/MIL/ProgramWriter.hpp"
#include "Platform/ML/Model.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace ml::mil::testing {
namespace {

std::vector<float> absolute(std::vector<float> v) {
    for (auto& x : v) x = std::fabs(x);
    return v;
}

std::vector<float> plusOne(std::vector<float> v) {
    for (auto& x : v) x += 1.0f;
    return v;
}

std::map<std::string, Tensor> expectedOutputs(const std::string& network) {
    std::ifstream file(std::string(MIL_OPS_FIXTURES) + "/networks.txt");
    std::map<std::string, Tensor> outputs;
    std::string text;
    bool inside = false;
    while (std::getline(file, text)) {
        std::istringstream line(text);
        std::string kind;
        line >> kind;
        if (kind == "network") {
            std::string label;
            line >> label;
            inside = label == network;
        } else if (kind == "out" && inside) {
            std::string name, dtypeName, dims;
            line >> name >> dtypeName >> dims;
            Shape shape;
            std::stringstream d(dims.substr(1, dims.size() - 2));
            std::string part;
            while (std::getline(d, part, ',')) shape.push_back(std::stoll(part));
            const DType dtype = *dtypeFromName(dtypeName);
            std::vector<double> values;
            double v;
            while (line >> v) values.push_back(v);
            if (isFloat(dtype)) {
                outputs[name] = Tensor::fromFloats(std::vector<float>(values.begin(), values.end()), shape, dtype);
            } else {
                outputs[name] = Tensor::fromInts(std::vector<std::int64_t>(values.begin(), values.end()), shape, dtype);
            }
        }
    }
    return outputs;
}

MultiArray array(const std::vector<float>& values, Shape shape) {
    MultiArray a(shape, MultiArrayDataType::float32);
    std::copy(values.begin(), values.end(), a.data<float>());
    return a;
}

void expectOutputsMatch(const DictionaryFeatureProvider& result, const std::string& network) {
    const auto expected = expectedOutputs(network);
    ASSERT_FALSE(expected.empty()) << network;
    for (const auto& [name, value] : expected) {
        SCOPED_TRACE(network + " output " + name);
        const FeatureValue* feature = result.find(name);
        ASSERT_NE(feature, nullptr);
        const auto produced = feature->multiArrayValue();
        ASSERT_TRUE(produced.has_value());
        const DType dtype = value.kind() == StorageKind::float32 ? DType::fp32 : DType::int32;
        const Tensor actual = Tensor::fromMultiArray(*produced, dtype);
        EXPECT_EQ(compareTensors(actual, value, 1e-4, 0.0), "");
    }
}

using Inline = InlineValue;

// ---- mel front end -------------------------------------------------------------------------

TEST(OpsNetworks, MelFrontEndMatchesTheStftReference) {
    constexpr std::int64_t nFft = 32, hop = 8, mels = 8, samples = 128, bins = nFft / 2 + 1;
    constexpr std::int64_t frames = samples / hop + 1;
    Lcg g(1);
    const auto audio = g.values(samples, 2.0);
    const auto filters = absolute(g.values(mels * bins, 1.0));
    // Rows 0..bins-1 the real part of the windowed DFT, the next bins rows the imaginary part.
    std::vector<float> basis(static_cast<std::size_t>(2 * bins * nFft));
    for (std::int64_t k = 0; k < bins; ++k)
        for (std::int64_t n = 0; n < nFft; ++n) {
            const double window = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * n / nFft);
            const double angle = 2 * std::numbers::pi * k * n / nFft;
            basis[k * nFft + n] = static_cast<float>(window * std::cos(angle));
            basis[(bins + k) * nFft + n] = static_cast<float>(-window * std::sin(angle));
        }
    ProgramWriter w;
    w.addInput("audio", {1, 1, samples});
    const auto dft = w.addConstant("dft", basis, {2 * bins, 1, nFft});
    const auto fb = w.addConstant("filters", filters, {mels, bins});
    const auto padded = w.addOperation(
        "pad", {{"x", "audio"}, {"pad", Inline::integers({nFft / 2, nFft / 2})}, {"mode", Inline::string("reflect")}},
        ResultType{"padded", DType::fp32, {1, 1, samples + nFft}});
    const auto spectrum = w.addOperation(
        "conv", {{"x", padded}, {"weight", dft}, {"strides", Inline::integers({hop})}, {"pad_type", Inline::string("valid")}},
        ResultType{"spectrum", DType::fp32, {1, 2 * bins, frames}});
    const auto parts = w.addOperation("split", {{"x", spectrum}, {"num_splits", Inline::integer(2)}, {"axis", Inline::integer(1)}},
                                      std::vector<ResultType>{{"re", DType::fp32, {1, bins, frames}}, {"im", DType::fp32, {1, bins, frames}}});
    const auto re2 = w.addOperation("square", {{"x", parts[0]}}, ResultType{"re2", DType::fp32, {1, bins, frames}});
    const auto im2 = w.addOperation("square", {{"x", parts[1]}}, ResultType{"im2", DType::fp32, {1, bins, frames}});
    const auto power = w.addOperation("add", {{"x", re2}, {"y", im2}}, ResultType{"power", DType::fp32, {1, bins, frames}});
    const auto mel = w.addOperation("matmul", {{"x", fb}, {"y", power}}, ResultType{"melpower", DType::fp32, {1, mels, frames}});
    const auto floored = w.addOperation("add", {{"x", mel}, {"y", Inline::scalar(std::ldexp(1.0, -24))}},
                                        ResultType{"floored", DType::fp32, {1, mels, frames}});
    w.addOperation("log", {{"x", floored}}, ResultType{"mel", DType::fp32, {1, mels, frames}});
    w.addOutput("mel");
    testsupport::ScratchFolder scratch;
    const Model model = Model::load(w.writeBundle(scratch / "Mel.mlmodelc"));
    const auto result = model.prediction(DictionaryFeatureProvider{{"audio", FeatureValue::makeMultiArray(array(audio, {1, 1, samples}))}});
    expectOutputsMatch(result, "mel_front_end");
}

// ---- conformer block -----------------------------------------------------------------------

class ConformerWriter {
public:
    static constexpr std::int64_t D = 8, H = 2, K = 5, FF = 16, T = 6;

    explicit ConformerWriter(ProgramWriter& w) : w_(w) {}

    std::string weight(std::vector<float> values, Shape shape) {
        return w_.addConstant("w" + std::to_string(counter_++), values, std::move(shape));
    }
    std::string op(const std::string& type, std::vector<NamedOperand> inputs, Shape shape) {
        return w_.addOperation(type, std::move(inputs), ResultType{"v" + std::to_string(counter_++), DType::fp32, std::move(shape)});
    }
    std::string layerNorm(Lcg& g, const std::string& x, Shape shape) {
        const auto gamma = weight(plusOne(g.values(D, 0.25)), {D});
        const auto beta = weight(g.values(D, 0.25), {D});
        return op("layer_norm", {{"x", x}, {"gamma", gamma}, {"beta", beta}, {"axes", Inline::integers({-1})}}, std::move(shape));
    }
    std::string linear(Lcg& g, const std::string& x, std::int64_t in, std::int64_t out, Shape shape) {
        const auto wt = weight(g.values(out * in), {out, in});
        const auto b = weight(g.values(out), {out});
        return op("linear", {{"x", x}, {"weight", wt}, {"bias", b}}, std::move(shape));
    }
    std::string halfStepFeedForward(Lcg& g, const std::string& x) {
        const auto y = layerNorm(g, x, {1, T, D});
        const auto wide = linear(g, y, D, FF, {1, T, FF});
        const auto act = op("silu", {{"x", wide}}, {1, T, FF});
        const auto back = linear(g, act, FF, D, {1, T, D});
        const auto half = op("mul", {{"x", back}, {"y", Inline::scalar(0.5)}}, {1, T, D});
        return op("add", {{"x", x}, {"y", half}}, {1, T, D});
    }

private:
    ProgramWriter& w_;
    int counter_ = 0;
};

TEST(OpsNetworks, ConformerBlockMatchesItsReference) {
    using C = ConformerWriter;
    const std::int64_t D = C::D, H = C::H, K = C::K, T = C::T, dh = D / H;
    Lcg g(2);
    const auto input = g.values(T * D, 2.0);
    ProgramWriter w;
    C c(w);
    w.addInput("x", {1, T, D});
    auto x = c.halfStepFeedForward(g, "x");
    // Self-attention.
    const auto y = c.layerNorm(g, x, {1, T, D});
    auto heads = [&](const std::string& v) {
        const auto split = c.op("reshape", {{"x", v}, {"shape", Inline::integers({1, T, H, dh})}}, {1, T, H, dh});
        return c.op("transpose", {{"x", split}, {"perm", Inline::integers({0, 2, 1, 3})}}, {1, H, T, dh});
    };
    const auto q = heads(c.linear(g, y, D, D, {1, T, D}));
    const auto k = heads(c.linear(g, y, D, D, {1, T, D}));
    const auto v = heads(c.linear(g, y, D, D, {1, T, D}));
    const auto scores = c.op("matmul", {{"x", q}, {"y", k}, {"transpose_y", Inline::boolean(true)}}, {1, H, T, T});
    const auto scaled = c.op("mul", {{"x", scores}, {"y", Inline::scalar(1.0 / std::sqrt(double(dh)))}}, {1, H, T, T});
    const auto weights = c.op("softmax", {{"x", scaled}}, {1, H, T, T});
    const auto context = c.op("matmul", {{"x", weights}, {"y", v}}, {1, H, T, dh});
    const auto merged = c.op("transpose", {{"x", context}, {"perm", Inline::integers({0, 2, 1, 3})}}, {1, T, H, dh});
    const auto flat = c.op("reshape", {{"x", merged}, {"shape", Inline::integers({1, T, D})}}, {1, T, D});
    x = c.op("add", {{"x", x}, {"y", c.linear(g, flat, D, D, {1, T, D})}}, {1, T, D});
    // Convolution module.
    const auto normed = c.layerNorm(g, x, {1, T, D});
    const auto channels = c.op("transpose", {{"x", normed}, {"perm", Inline::integers({0, 2, 1})}}, {1, D, T});
    const auto pw1w = c.weight(g.values(2 * D * D), {2 * D, D, 1});
    const auto pw1b = c.weight(g.values(2 * D), {2 * D});
    const auto expanded = c.op("conv", {{"x", channels}, {"weight", pw1w}, {"bias", pw1b}}, {1, 2 * D, T});
    const auto halves = w.addOperation("split", {{"x", expanded}, {"num_splits", Inline::integer(2)}, {"axis", Inline::integer(1)}},
                                       std::vector<ResultType>{{"glu_a", DType::fp32, {1, D, T}}, {"glu_b", DType::fp32, {1, D, T}}});
    const auto gate = c.op("sigmoid", {{"x", halves[1]}}, {1, D, T});
    const auto glu = c.op("mul", {{"x", halves[0]}, {"y", gate}}, {1, D, T});
    const auto dww = c.weight(g.values(D * K), {D, 1, K});
    const auto dwb = c.weight(g.values(D), {D});
    const auto depthwise = c.op("conv", {{"x", glu}, {"weight", dww}, {"bias", dwb}, {"groups", Inline::integer(D)},
                                         {"pad_type", Inline::string("same")}}, {1, D, T});
    const auto mean = c.weight(g.values(D), {D});
    const auto variance = c.weight(plusOne(absolute(g.values(D))), {D});
    const auto bnGamma = c.weight(plusOne(g.values(D, 0.25)), {D});
    const auto bnBeta = c.weight(g.values(D, 0.25), {D});
    const auto bn = c.op("batch_norm", {{"x", depthwise}, {"mean", mean}, {"variance", variance}, {"gamma", bnGamma}, {"beta", bnBeta}},
                         {1, D, T});
    const auto act = c.op("silu", {{"x", bn}}, {1, D, T});
    const auto pw2w = c.weight(g.values(D * D), {D, D, 1});
    const auto pw2b = c.weight(g.values(D), {D});
    const auto projected = c.op("conv", {{"x", act}, {"weight", pw2w}, {"bias", pw2b}}, {1, D, T});
    const auto back = c.op("transpose", {{"x", projected}, {"perm", Inline::integers({0, 2, 1})}}, {1, T, D});
    x = c.op("add", {{"x", x}, {"y", back}}, {1, T, D});
    x = c.halfStepFeedForward(g, x);
    const auto gamma = c.weight(plusOne(g.values(D, 0.25)), {D});
    const auto beta = c.weight(g.values(D, 0.25), {D});
    w.addOperation("layer_norm", {{"x", x}, {"gamma", gamma}, {"beta", beta}, {"axes", Inline::integers({-1})}},
                   ResultType{"y", DType::fp32, {1, T, D}});
    w.addOutput("y");
    testsupport::ScratchFolder scratch;
    const Model model = Model::load(w.writeBundle(scratch / "Conformer.mlmodelc"));
    const auto result = model.prediction(DictionaryFeatureProvider{{"x", FeatureValue::makeMultiArray(array(input, {1, T, D}))}});
    expectOutputsMatch(result, "conformer_block");
}

// ---- prediction network --------------------------------------------------------------------

TEST(OpsNetworks, TwoLayerLstmPredictionNetworkMatchesItsReference) {
    constexpr std::int64_t V = 10, E = 6, Hd = 8, U = 4;
    Lcg g(3);
    ProgramWriter w;
    w.addInput("tokens", {1, U}, DType::int32);
    w.addInput("h_in", {2, 1, Hd});
    w.addInput("c_in", {2, 1, Hd});
    const auto embedding = w.addConstant("embedding", g.values(V * E, 1.0), {V, E});
    std::vector<std::string> layerWeights;
    for (int layer = 0; layer < 2; ++layer) {
        const std::int64_t size = layer == 0 ? E : Hd;
        const std::string suffix = std::to_string(layer);
        layerWeights.push_back(w.addConstant("w_ih" + suffix, g.values(4 * Hd * size), {4 * Hd, size}));
        layerWeights.push_back(w.addConstant("w_hh" + suffix, g.values(4 * Hd * Hd), {4 * Hd, Hd}));
        layerWeights.push_back(w.addConstant("b" + suffix, g.values(4 * Hd), {4 * Hd}));
    }
    const auto h0 = g.values(2 * Hd, 1.0), c0 = g.values(2 * Hd, 1.0);
    const auto embedded = w.addOperation("gather", {{"x", embedding}, {"indices", "tokens"}}, ResultType{"embedded", DType::fp32, {1, U, E}});
    std::string sequence = w.addOperation("transpose", {{"x", embedded}, {"perm", Inline::integers({1, 0, 2})}},
                                          ResultType{"steps", DType::fp32, {U, 1, E}});
    std::vector<std::string> hs, cs;
    for (int layer = 0; layer < 2; ++layer) {
        const std::string suffix = std::to_string(layer);
        const auto h = w.addOperation("gather", {{"x", "h_in"}, {"indices", Inline::integer(layer)}, {"axis", Inline::integer(0)}},
                                      ResultType{"h" + suffix, DType::fp32, {1, Hd}});
        const auto c = w.addOperation("gather", {{"x", "c_in"}, {"indices", Inline::integer(layer)}, {"axis", Inline::integer(0)}},
                                      ResultType{"c" + suffix, DType::fp32, {1, Hd}});
        const auto results = w.addOperation(
            "lstm",
            {{"x", sequence}, {"initial_h", h}, {"initial_c", c}, {"weight_ih", layerWeights[3 * layer]},
             {"weight_hh", layerWeights[3 * layer + 1]}, {"bias", layerWeights[3 * layer + 2]},
             {"output_sequence", Inline::boolean(true)}},
            std::vector<ResultType>{{"seq" + suffix, DType::fp32, {U, 1, Hd}},
                                    {"hn" + suffix, DType::fp32, {1, Hd}},
                                    {"cn" + suffix, DType::fp32, {1, Hd}}});
        sequence = results[0];
        hs.push_back(results[1]);
        cs.push_back(results[2]);
    }
    w.addOperation("transpose", {{"x", sequence}, {"perm", Inline::integers({1, 0, 2})}}, ResultType{"decoder", DType::fp32, {1, U, Hd}});
    w.addOperation("stack", {{"values", Operand::tuple(hs)}, {"axis", Inline::integer(0)}}, ResultType{"h_out", DType::fp32, {2, 1, Hd}});
    w.addOperation("stack", {{"values", Operand::tuple(cs)}, {"axis", Inline::integer(0)}}, ResultType{"c_out", DType::fp32, {2, 1, Hd}});
    w.addOutput("decoder");
    w.addOutput("h_out");
    w.addOutput("c_out");
    testsupport::ScratchFolder scratch;
    const Model model = Model::load(w.writeBundle(scratch / "Decoder.mlmodelc"));
    MultiArray tokens({1, U}, MultiArrayDataType::int32);
    const std::int32_t ids[] = {3, 0, 9, 3};
    std::copy(std::begin(ids), std::end(ids), tokens.data<std::int32_t>());
    const auto result = model.prediction(DictionaryFeatureProvider{{"tokens", FeatureValue::makeMultiArray(tokens)},
                                                                   {"h_in", FeatureValue::makeMultiArray(array(h0, {2, 1, Hd}))},
                                                                   {"c_in", FeatureValue::makeMultiArray(array(c0, {2, 1, Hd}))}});
    expectOutputsMatch(result, "prediction_network");
}

// ---- joint ---------------------------------------------------------------------------------

TEST(OpsNetworks, JointEndingInArgmaxMatchesItsReference) {
    constexpr std::int64_t T = 3, U = 2, De = 8, Dp = 8, J = 12, V = 7;
    Lcg g(4);
    const auto encoder = g.values(T * De, 2.0), decoder = g.values(U * Dp, 2.0);
    ProgramWriter w;
    w.addInput("encoder", {1, T, De});
    w.addInput("decoder", {1, U, Dp});
    const auto we = w.addConstant("we", g.values(J * De), {J, De});
    const auto be = w.addConstant("be", g.values(J), {J});
    const auto wp = w.addConstant("wp", g.values(J * Dp), {J, Dp});
    const auto bp = w.addConstant("bp", g.values(J), {J});
    const auto wo = w.addConstant("wo", g.values(V * J), {V, J});
    const auto bo = w.addConstant("bo", g.values(V), {V});
    const auto e = w.addOperation("linear", {{"x", "encoder"}, {"weight", we}, {"bias", be}}, ResultType{"e", DType::fp32, {1, T, J}});
    const auto p = w.addOperation("linear", {{"x", "decoder"}, {"weight", wp}, {"bias", bp}}, ResultType{"p", DType::fp32, {1, U, J}});
    const auto e4 = w.addOperation("expand_dims", {{"x", e}, {"axes", Inline::integers({2})}}, ResultType{"e4", DType::fp32, {1, T, 1, J}});
    const auto p4 = w.addOperation("expand_dims", {{"x", p}, {"axes", Inline::integers({1})}}, ResultType{"p4", DType::fp32, {1, 1, U, J}});
    const auto sum = w.addOperation("add", {{"x", e4}, {"y", p4}}, ResultType{"sum", DType::fp32, {1, T, U, J}});
    const auto hidden = w.addOperation("relu", {{"x", sum}}, ResultType{"hidden", DType::fp32, {1, T, U, J}});
    const auto logits = w.addOperation("linear", {{"x", hidden}, {"weight", wo}, {"bias", bo}}, ResultType{"logits", DType::fp32, {1, T, U, V}});
    w.addOperation("reduce_argmax", {{"x", logits}, {"axis", Inline::integer(-1)}}, ResultType{"token", DType::int32, {1, T, U}});
    w.addOutput("logits");
    w.addOutput("token");
    testsupport::ScratchFolder scratch;
    const Model model = Model::load(w.writeBundle(scratch / "Joint.mlmodelc"));
    const auto result = model.prediction(DictionaryFeatureProvider{{"encoder", FeatureValue::makeMultiArray(array(encoder, {1, T, De}))},
                                                                   {"decoder", FeatureValue::makeMultiArray(array(decoder, {1, U, Dp}))}});
    expectOutputsMatch(result, "joint");
}

// ---- compressed weights in the older dialect -------------------------------------------------

InlineValue shaped(InlineValue value, Shape shape) {
    value.type.shape = std::move(shape);
    return value;
}

TEST(OpsNetworks, CompressedWeightsGivenAsAttributesExpandAtLoadAndFeedTheProgram) {
    // The iOS 16 forms pass every operand as an attribute in brackets; the loader evaluates
    // them once, and linear layers then use the expanded fp32 weights.
    const std::vector<std::int64_t> quantized = {-3, 0, 5, 127, 2, -128, 7, 1, 0, 9, -9, 4};
    const std::vector<float> scales = {0.5f, 0.25f, 2.0f};
    const std::vector<std::int64_t> zeroPoints = {1, -2, 0};
    const std::vector<float> palette = {-1.5f, 0.0f, 0.75f, 3.0f};
    const std::vector<std::int64_t> indices = {0, 3, 1, 2, 2, 2, 3, 0, 1, 1, 0, 3};  // 2 bits each
    std::vector<std::int64_t> packed(3, 0);
    for (std::size_t i = 0; i < indices.size(); ++i) packed[i / 4] |= indices[i] << (2 * (i % 4));
    ProgramWriter w(Dialect::v1_0);
    w.addInput("x", {1, 4});
    const auto dequantized = w.addOperation(
        "constexpr_affine_dequantize", {}, ResultType{"wq", DType::fp32, {3, 4}},
        {{"quantized_data", shaped(Inline::integers(quantized, DType::int8), {3, 4})},
         {"scale", Inline::floats(scales, {3})},
         {"zero_point", Inline::integers(zeroPoints, DType::int8)},
         {"axis", Inline::integer(0)}});
    const auto paletted = w.addOperation("constexpr_lut_to_dense", {}, ResultType{"wl", DType::fp32, {3, 4}},
                                         {{"indices", Inline::integers(packed, DType::uint8)},
                                          {"lut", Inline::floats(palette, {4})},
                                          {"shape", Inline::integers({3, 4}, DType::uint32)}});
    w.addOperation("linear", {{"x", "x"}, {"weight", dequantized}}, ResultType{"yq", DType::fp32, {1, 3}});
    w.addOperation("linear", {{"x", "x"}, {"weight", paletted}}, ResultType{"yl", DType::fp32, {1, 3}});
    w.addOutput("yq");
    w.addOutput("yl");
    testsupport::ScratchFolder scratch;
    const Model model = Model::load(w.writeBundle(scratch / "Compressed.mlmodelc"));
    const std::vector<float> x = {1.0f, -2.0f, 0.5f, 4.0f};
    const auto result = model.prediction(DictionaryFeatureProvider{{"x", FeatureValue::makeMultiArray(array(x, {1, 4}))}});
    for (int row = 0; row < 3; ++row) {
        double expectedQ = 0, expectedL = 0;
        for (int k = 0; k < 4; ++k) {
            expectedQ += scales[row] * double(quantized[row * 4 + k] - zeroPoints[row]) * x[k];
            expectedL += palette[static_cast<std::size_t>(indices[row * 4 + k])] * x[k];
        }
        EXPECT_NEAR(result.find("yq")->multiArrayValue()->floatValue(row), expectedQ, 1e-4) << "row " << row;
        EXPECT_NEAR(result.find("yl")->multiArrayValue()->floatValue(row), expectedL, 1e-4) << "row " << row;
    }
}

TEST(OpsNetworks, BlockwiseScaledFourBitWeightsFromTheWeightFileFeedALinearLayer) {
    // The iOS 18 form: operands as inputs, the 4-bit data packed low nibble first in the blob.
    const std::vector<int> data = {-8, -1, 0, 7, 3, -4, 5, -2};
    const std::vector<float> scales = {0.5f, -0.25f, 2.0f, 1.0f};  // blocks of [1, 2]
    const std::vector<float> offsets = {1.0f, 0.0f, -1.0f, 2.0f};
    std::string packed(data.size() / 2, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        packed[i / 2] = static_cast<char>(packed[i / 2] | ((data[i] & 0xF) << (4 * (i % 2))));
    ProgramWriter w(Dialect::v1_3);
    w.addInput("x", {1, 4});
    const auto raw = w.addRawConstant("data", DType::int4, {2, 4}, packed);
    const auto scale = w.addConstant("scale", scales, {2, 2});
    const auto offset = w.addConstant("offset", offsets, {2, 2});
    const auto weight = w.addOperation("constexpr_blockwise_shift_scale", {{"data", raw}, {"scale", scale}, {"offset", offset}},
                                       ResultType{"weight", DType::fp32, {2, 4}});
    w.addOperation("linear", {{"x", "x"}, {"weight", weight}}, ResultType{"y", DType::fp32, {1, 2}});
    w.addOutput("y");
    testsupport::ScratchFolder scratch;
    const Model model = Model::load(w.writeBundle(scratch / "Blockwise.mlmodelc"));
    const std::vector<float> x = {1.0f, -2.0f, 0.5f, 4.0f};
    const auto result = model.prediction(DictionaryFeatureProvider{{"x", FeatureValue::makeMultiArray(array(x, {1, 4}))}});
    for (int row = 0; row < 2; ++row) {
        double expected = 0;
        for (int k = 0; k < 4; ++k) {
            const int block = row * 2 + k / 2;
            expected += scales[block] * (data[row * 4 + k] - offsets[block]) * x[k];
        }
        EXPECT_NEAR(result.find("y")->multiArrayValue()->floatValue(row), expected, 1e-4) << "row " << row;
    }
}

TEST(OpsNetworks, ProductsThatCanNeverFitOrDeclareOtherShapesFailAtLoad) {
    const struct {
        const char* label;
        std::function<void(ProgramWriter&)> build;
        const char* fragment;
    } cases[] = {
        {"linear weight of another width",
         [](ProgramWriter& w) {
             const auto weight = w.addConstant("w", std::vector<float>(15, 0.5f), {3, 5});
             w.addOperation("linear", {{"x", "x"}, {"weight", weight}}, ResultType{"y", DType::fp32, {1, 3}});
         },
         "does not take x"},
        {"matmul declaring the wrong shape",
         [](ProgramWriter& w) {
             const auto y = w.addConstant("m", std::vector<float>(12, 0.5f), {4, 3});
             w.addOperation("matmul", {{"x", "x"}, {"y", y}}, ResultType{"y", DType::fp32, {1, 4}});
         },
         "declares result 0 as tensor<fp32, [1, 4]> but computes tensor<fp32, [1, 3]>"},
        {"conv with same padding declaring valid's length",
         [](ProgramWriter& w) {
             const auto r = w.addOperation("reshape", {{"x", "x"}, {"shape", Inline::integers({1, 1, 4})}},
                                           ResultType{"r", DType::fp32, {1, 1, 4}});
             const auto weight = w.addConstant("k", std::vector<float>{1, 1, 1}, {1, 1, 3});
             w.addOperation("conv", {{"x", r}, {"weight", weight}, {"pad_type", Inline::string("same")}},
                            ResultType{"y", DType::fp32, {1, 1, 2}});
         },
         "computes tensor<fp32, [1, 1, 4]>"},
        {"conv with more input channels than x",
         [](ProgramWriter& w) {
             const auto r = w.addOperation("reshape", {{"x", "x"}, {"shape", Inline::integers({1, 2, 2})}},
                                           ResultType{"r", DType::fp32, {1, 2, 2}});
             const auto weight = w.addConstant("k", std::vector<float>(3, 1.0f), {1, 3, 1});
             w.addOperation("conv", {{"x", r}, {"weight", weight}}, ResultType{"y", DType::fp32, {1, 1, 2}});
         },
         "input channels"},
        {"conv_transpose with stride 2 declaring stride 1's length",
         [](ProgramWriter& w) {
             const auto r = w.addOperation("reshape", {{"x", "x"}, {"shape", Inline::integers({1, 1, 4})}},
                                           ResultType{"r", DType::fp32, {1, 1, 4}});
             const auto weight = w.addConstant("k", std::vector<float>{1, 1, 1}, {1, 1, 3});
             w.addOperation("conv_transpose", {{"x", r}, {"weight", weight}, {"strides", Inline::integers({2})}},
                            ResultType{"y", DType::fp32, {1, 1, 6}});
         },
         "computes tensor<fp32, [1, 1, 9]>"},
        {"conv_transpose whose weight takes other input channels",
         [](ProgramWriter& w) {
             const auto r = w.addOperation("reshape", {{"x", "x"}, {"shape", Inline::integers({1, 2, 2})}},
                                           ResultType{"r", DType::fp32, {1, 2, 2}});
             const auto weight = w.addConstant("k", std::vector<float>(3, 1.0f), {3, 1, 1});
             w.addOperation("conv_transpose", {{"x", r}, {"weight", weight}}, ResultType{"y", DType::fp32, {1, 1, 2}});
         },
         "does not take 2 input channels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ProgramWriter w;
        w.addInput("x", {1, 4});
        c.build(w);
        w.addOutput("y");
        testsupport::ScratchFolder scratch;
        const auto bundle = w.writeBundle(scratch / "Bad.mlmodelc");
        try {
            Model::load(bundle);
            ADD_FAILURE() << "loaded";
        } catch (const std::exception& error) {
            EXPECT_NE(std::string(error.what()).find(c.fragment), std::string::npos) << error.what();
        }
    }
}

}  // namespace
}  // namespace ml::mil::testing
