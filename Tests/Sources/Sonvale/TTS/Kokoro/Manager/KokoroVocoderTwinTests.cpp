// A real network behind the Kokoro synthesiser: a small vocoder (embedded ids shifted by the
// voice vector, transposed-convolution upsampling with a snake residual, leaky activations, a
// pitch that drives nine sine and cosine harmonics offset by "random_phases") written with the
// MIL writer as both model variants, published on the fake hub, then downloaded, warmed up,
// loaded and run by KokoroTtsManager as a user's first synthesis does.
//
// What is compared is each chunk's samples in the detailed result: the model's "audio" up to
// its "audio_length_samples", divided by the peak of the joined audio. The PyTorch twin
// (tools/mil_family_twins.py, fixture Fixtures/kokoro-vocoder.txt) reproduces that division;
// every other step is the identity here: each text is one chunk (no crossfade), both outputs are
// far below the 5-second model's trimming range, speed is 1 and de-essing is off.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include <nlohmann/json.hpp>

#include "Sonvale/TTS/Kokoro/Manager/KokoroTtsManager.hpp"
#include "Tests/Platform/ML/MIL/Families/FamilyNetwork.hpp"
#include "Tests/Platform/ML/MIL/Ops/OpsFixture.hpp"
#include "Tests/Sources/Sonvale/TTS/Kokoro/Assets/KokoroAssetsTestSupport.hpp"
#include "Tests/Sources/Sonvale/TTS/Kokoro/Support/KokoroHubFixture.hpp"

namespace {

namespace fs = std::filesystem;
using ml::mil::DType;
using ml::mil::Operand;
using ml::Shape;
using Inline = ml::mil::InlineValue;
using Variant = sonvale::ModelNames::TTS::Variant;

// Sizes shared with the twin (KOK in tools/mil_family_twins.py).
constexpr std::int64_t vocabularyRows = 128, E = 8, D = 16, C0 = 16, C1 = 8, C2 = 4, U = 16, harmonics = 9;
constexpr double sampleRate = 24000.0;
constexpr std::int64_t shortTokens = 16, longTokens = 40;
// The voice file holds a vector under each of these id counts.
constexpr std::int64_t voiceCounts[] = {4, 12, 24};

/// The vocoder for `tokens` input ids, its weights drawn as the twin draws them.
fs::path writeVocoder(const fs::path& bundle, std::int64_t tokens) {
    ml::mil::testing::FamilyNetwork n(17);
    auto& w = n.writer();
    const std::int64_t T = tokens, S = U * T;
    w.addInput("input_ids", {1, T}, DType::int32);
    w.addInput("attention_mask", {1, T}, DType::int32);
    w.addInput("ref_s", {1, D});
    w.addInput("random_phases", {1, harmonics});

    const auto table = n.weight({vocabularyRows, E}, 1.0);
    const auto styleWeight = n.weight({E, D}, 0.5), styleBias = n.weight({E}, 0.5);
    const auto preWeight = n.weight({C0, E, 3}, 0.5), preBias = n.weight({C0}, 0.5);
    const auto pitchWeight = n.weight({1, C0, 1}, 0.5), pitchBias = n.weight({1}, 0.5);
    const auto up1Weight = n.weight({C0, C1, 8}, 0.5), up1Bias = n.weight({C1}, 0.5);
    const auto alpha = n.magnitude({1, C1, 1}, 1.0, 1.0f);
    const auto resWeight = n.weight({C1, C1, 3}, 0.5), resBias = n.weight({C1}, 0.5);
    const auto up2Weight = n.weight({C1, C2, 8}, 0.5), up2Bias = n.weight({C2}, 0.5);
    const auto sourceWeight = n.weight({C2, 2 * harmonics, 1}, 0.5);
    const auto postWeight = n.weight({1, C2, 7}, 2.0), postBias = n.weight({1}, 0.5);

    // Text features: the ids' rows plus the voice's projection, silenced where the mask is 0.
    const Shape perToken{1, T, E};
    const auto embedded = n.op("gather", {{"x", table}, {"indices", "input_ids"}, {"axis", Inline::integer(0)}}, perToken);
    const auto mask = n.op("cast", {{"x", "attention_mask"}, {"dtype", Inline::string("fp32")}}, {1, T});
    const auto style = n.reshape(n.linear("ref_s", styleWeight, {1, E}, styleBias), {1, 1, E}, {1, 1, E});
    const auto masked = n.binary("mul", n.binary("add", embedded, style, perToken),
                                 n.op("expand_dims", {{"x", mask}, {"axes", Inline::integers({-1})}}, {1, T, 1}), perToken);
    const Shape features{1, C0, T};
    const auto x = n.leakyRelu(n.conv(n.transpose(masked, {0, 2, 1}, {1, E, T}), preWeight, preBias, {1, 1}, features),
                               0.1, features);

    // The harmonic source: a pitch between 80 and 300 Hz per id, held for its U samples, its
    // running phase times 1 ... 9 plus each harmonic's random phase, as sines and cosines.
    const Shape single{1, 1, S}, perHarmonic{1, harmonics, S};
    const auto pitch = n.binary("add", n.binary("mul", n.unary("sigmoid", n.conv(x, pitchWeight, pitchBias, {}, {1, 1, T}), {1, 1, T}),
                                                Inline::scalar(220.0), {1, 1, T}),
                                Inline::scalar(80.0), {1, 1, T});
    const auto held = n.op("upsample_nearest_neighbor", {{"x", pitch}, {"scale_factor_width", Inline::scalar(double(U))}}, single);
    const auto step = n.binary("real_div", n.binary("mul", held, Inline::scalar(2.0 * std::numbers::pi), single),
                               Inline::scalar(sampleRate), single);
    const auto phase = n.op("cumsum", {{"x", step}, {"axis", Inline::integer(-1)}}, single);
    std::vector<float> orders;
    for (int k = 1; k <= harmonics; ++k) orders.push_back(float(k));
    const auto angles = n.binary("add", n.binary("mul", phase, n.constant(orders, {1, harmonics, 1}), perHarmonic),
                                 n.reshape("random_phases", {1, harmonics, 1}, {1, harmonics, 1}), perHarmonic);
    const Shape both{1, 2 * harmonics, S};
    const auto source = n.binary("mul",
                                 n.op("concat", {{"axis", Inline::integer(1)},
                                                 {"values", Operand::tuple({n.unary("sin", angles, perHarmonic),
                                                                            n.unary("cos", angles, perHarmonic)})}},
                                      both),
                                 Inline::scalar(0.1), both);

    // Upsampling: x4, a snake residual (x + sin(alpha x)^2 / alpha), x4.
    auto transposed = [&](const std::string& input, const std::string& weight, const std::string& bias, const Shape& shape) {
        return n.op("conv_transpose", {{"x", input}, {"weight", weight}, {"bias", bias}, {"strides", Inline::integers({4})},
                                       {"pad_type", Inline::string("custom")}, {"pad", Inline::integers({2, 2})}},
                    shape);
    };
    const Shape middle{1, C1, 4 * T}, last{1, C2, S};
    auto u = transposed(x, up1Weight, up1Bias, middle);
    const auto wave = n.unary("square", n.unary("sin", n.binary("mul", alpha, u, middle), middle), middle);
    const auto snake = n.binary("add", u, n.binary("real_div", wave, alpha, middle), middle);
    u = n.binary("add", u, n.conv(snake, resWeight, resBias, {2, 2}, middle, {}, {2}), middle);
    u = transposed(n.leakyRelu(u, 0.1, middle), up2Weight, up2Bias, last);
    u = n.leakyRelu(n.binary("add", u, n.conv(source, sourceWeight, {}, {}, last), last), 0.1, last);
    const auto waveform = n.unary("tanh", n.conv(u, postWeight, postBias, {3, 3}, single), single);
    n.named("audio", "reshape", {{"x", waveform}, {"shape", Inline::integers({1, S})}}, {1, S});

    // U samples for every id the mask lets through.
    const auto kept = n.op("reduce_sum", {{"x", mask}, {"axes", Inline::integers({1})}}, {1});
    n.named("audio_length_samples", "cast",
            {{"x", n.binary("mul", kept, Inline::scalar(double(U)), {1})}, {"dtype", Inline::string("int32")}}, {1},
            DType::int32);
    w.addOutput("audio");
    w.addOutput("audio_length_samples");
    return w.writeBundle(bundle);
}

/// The voice file: one vector of width D under each count, drawn as the twin draws them.
nlohmann::json vocoderVoice() {
    ml::mil::testing::Lcg generator(18);
    nlohmann::json voice = nlohmann::json::object();
    for (auto count : voiceCounts) voice[std::to_string(count)] = generator.values(D, 1.0);
    return voice;
}

class KokoroVocoderTwinTest : public ::testing::Test, protected kokorotest::KokoroHubFixture {
protected:
    void SetUp() override {
        const fs::path staging = scratch.path() / "staging";
        writeVocoder(staging / std::string(Variant(Variant::fiveSecond).fileName()), shortTokens);
        writeVocoder(staging / std::string(Variant(Variant::fifteenSecond).fileName()), longTokens);
        kokorotest::writeG2PFiles(staging);
        kokorotest::publishFolder(hub, staging);
        hub.addFile(kokorotest::hubRepo, "voices/af_vocoder.json", vocoderVoice().dump());
    }
};

TEST_F(KokoroVocoderTwinTest, ManagerSynthesisMatchesTheTwin) {
    sonvale::KokoroTtsManager manager({.defaultVoice = "af_vocoder"});
    manager.initialize();
    // The warm-up ran both real networks on zeros without a failure.
    EXPECT_EQ(logs.countStartingWith("Warm-up prediction failed", "TtsModels"), 0u);
    EXPECT_TRUE(fs::exists(kokoroFolder() / "kokoro_21_5s.mlmodelc" / "model.mil"));

    struct Case {
        const char* label;
        const char* text;
        Variant variant;
        int ids;
    };
    // 13 ids fit the 5-second model's 16 tokens; 24 are promoted to the 15-second model.
    const Case cases[] = {{"short", "hello world", Variant::fiveSecond, 13},
                          {"long", "good day to you kokoro", Variant::fifteenSecond, 24}};
    const auto twin = ml::mil::testing::readReferenceCaseFile(fs::path(KOKORO_VOCODER_FIXTURES) / "kokoro-vocoder.txt");
    ASSERT_EQ(twin.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.label);
        ASSERT_EQ(twin[i].label, c.label);
        const auto result = manager.synthesizeDetailed({.text = c.text});
        ASSERT_EQ(result.chunks.size(), 1u);
        const auto& chunk = result.chunks[0];
        EXPECT_EQ(chunk.variant, c.variant);
        EXPECT_EQ(chunk.tokenCount, c.ids);

        const auto& expected = twin[i].expected.at(0);
        const auto produced = ml::mil::testing::floatArray(chunk.samples, {static_cast<std::int64_t>(chunk.samples.size())});
        EXPECT_EQ(ml::mil::testing::differenceFromTwin(produced, expected), "");
        const double largest = ml::mil::testing::largestDifference(produced, expected);
        ::testing::Test::RecordProperty(std::string(c.label) + "_largest_difference", ml::mil::testing::differenceText(largest));

        // The WAV data carries the same audio at 16 bits (full scale 32767, truncated).
        const auto wav = kokorotest::wavSamples(result.audio);
        const auto values = expected.toFloats();
        ASSERT_EQ(wav.size(), values.size());
        for (std::size_t s = 0; s < wav.size(); ++s) {
            ASSERT_NEAR(wav[s], values[s] * 32767.0, 1e-4 * 32767.0 + 1.0) << "sample " << s;
        }
    }
}

}  // namespace
