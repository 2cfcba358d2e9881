// The recogniser on ML Program bundles: the four networks written as model.mil programs with
// random weights (a linear mel front end, a strided convolution encoder with layer norm, a
// two-layer LSTM prediction network, a joint ending in argmax), with the feature names and
// shapes the recogniser uses, in the model cache. Loading runs them through the interpreter.

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "Platform/ML/MIL/ProgramWriter.hpp"
#include "Platform/ML/Model.hpp"
#include "RecognizerHarness.hpp"
#include "Sonvale/ASR/AsrManager.hpp"
#include "Sonvale/ASR/AsrModels.hpp"
#include "Sonvale/ModelNames.hpp"
#include "Tests/Support/Asr/AsrSyntheticModels.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace {

namespace fs = std::filesystem;
using ml::mil::DType;
using ml::mil::InlineValue;
using ml::mil::Operand;
using ml::mil::ProgramWriter;

// The programs have fixed shapes, so these constants must agree across all four. 240000 is a
// multiple of the hop, which lets the samples be reshaped into frames without a remainder.
constexpr std::int64_t samples = 240000;
constexpr std::int64_t hop = 160;
constexpr std::int64_t melFrames = samples / hop;  // 1500
constexpr std::int64_t melBins = 80;
// 1500 mel frames in steps of 8 give 187.5, rounded up to 188. The padding of the encoder's
// convolution and its length output must both arrive at this number.
constexpr std::int64_t encoderFrames = 188;
constexpr std::int64_t encoderWidth = 1024;
constexpr std::int64_t hidden = 640;
constexpr std::int64_t tokens = 8193;  // 8192 pieces and blank
// The duration bins follow the tokens in the joint's output, which therefore has 8193 + 5 = 8198
// values.
constexpr std::int64_t durations = 5;

class RandomWeights {
public:
    // Draws from -1 to 1 and divides by the square root of the number of inputs summed per output,
    // so the size of a sum does not grow with the layer width. With a fanIn of 1 the full range is
    // kept; with 640 the limit is about 0.04.
    std::vector<float> operator()(std::int64_t count, std::int64_t fanIn) {
        std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
        const float scale = 1.0f / std::sqrt(static_cast<float>(fanIn));
        std::vector<float> values(static_cast<std::size_t>(count));
        for (auto& value : values) value = uniform(random_) * scale;
        return values;
    }

private:
    // The fixed seed makes the weights repeatable. They also depend on the order of the calls, so
    // reordering the constants or the network writers changes every weight drawn afterwards.
    std::mt19937 random_{2024};
};

InlineValue ints(std::vector<std::int64_t> values) { return InlineValue::integers(std::move(values)); }

// length -> ceil(length / divisor) in integers, through fp32 (exact for these sizes).
std::string ceilDivide(ProgramWriter& writer, const std::string& length, std::int64_t divisor, const std::string& prefix) {
    // Adding divisor - 1 turns the later truncation into rounding up. For 1500 and 8: 1507 / 8 =
    // 188.375, which becomes 188; for 1496 it is 1503 / 8 = 187.875, which becomes 187.
    auto padded = writer.addOperation("add", {{"x", length}, {"y", InlineValue::integer(divisor - 1)}},
                                      {prefix + "_padded", DType::int32, {1}});
    auto asFloat = writer.addOperation("cast", {{"x", padded}, {"dtype", InlineValue::string("fp32")}},
                                       {prefix + "_float", DType::fp32, {1}});
    auto scaled = writer.addOperation("mul", {{"x", asFloat}, {"y", InlineValue::scalar(1.0 / static_cast<double>(divisor))}},
                                      {prefix + "_scaled", DType::fp32, {1}});
    // The cast to int32 drops the fraction, which is rounding down for lengths that are not
    // negative. The result carries the bare prefix as its name, so callers can declare it as an
    // output.
    return writer.addOperation("cast", {{"x", scaled}, {"dtype", InlineValue::string("int32")}}, {prefix, DType::int32, {1}});
}

void writePreprocessor(const fs::path& folder, RandomWeights& random) {
    // Names its dialect explicitly, while the other three programs take the writer's default.
    ProgramWriter writer(ml::mil::Dialect::v1_0);
    writer.addInput("audio_signal", {1, samples});
    writer.addInput("audio_length", {1}, DType::int32);
    // Cuts the signal into 1500 frames of 160 samples that do not overlap, so one matrix product
    // can filter them all.
    auto frames = writer.addOperation("reshape", {{"x", "audio_signal"}, {"shape", ints({1, melFrames, hop})}},
                                      {"frames", DType::fp32, {1, melFrames, hop}});
    auto w = writer.addConstant("filters", random(melBins * hop, hop), {melBins, hop}, DType::fp16);
    // For silent samples the projection is the bias alone. Random values keep the squared result
    // away from 0, whose logarithm would be minus infinity.
    auto b = writer.addConstant("filters_bias", random(melBins, 1), {melBins});
    auto projected = writer.addOperation("linear", {{"x", frames}, {"weight", w}, {"bias", b}},
                                         {"projected", DType::fp32, {1, melFrames, melBins}});
    // Squaring removes the sign, since the logarithm that follows is not defined for negative
    // values.
    auto power = writer.addOperation("square", {{"x", projected}}, {"power", DType::fp32, {1, melFrames, melBins}});
    auto logPower = writer.addOperation("log", {{"x", power}}, {"log_power", DType::fp32, {1, melFrames, melBins}});
    // The encoder expects the bins before the frames, so {1, 1500, 80} becomes {1, 80, 1500}.
    writer.addOperation("transpose", {{"x", logPower}, {"perm", ints({0, 2, 1})}}, {"mel", DType::fp32, {1, melBins, melFrames}});
    // Full-length audio gives (240000 + 159) / 160, truncated to 1500, the frame count of the mel
    // output.
    ceilDivide(writer, "audio_length", hop, "mel_length");
    writer.addOutput("mel");
    writer.addOutput("mel_length");
    writer.writeBundle(folder / std::string(sonvale::ModelNames::ASR::preprocessorFile));
}

void writeEncoder(const fs::path& folder, RandomWeights& random) {
    ProgramWriter writer;
    writer.addInput("mel", {1, melBins, melFrames});
    writer.addInput("mel_length", {1}, DType::int32);
    // The weight is ordered as output channels, input channels, kernel width. One output sums 80
    // bins over 8 frames, hence a fan-in of 640.
    auto w = writer.addConstant("subsample_weight", random(encoderWidth * melBins * 8, melBins * 8), {encoderWidth, melBins, 8},
                                DType::fp16);
    auto b = writer.addConstant("subsample_bias", random(encoderWidth, 1), {encoderWidth});
    // Kernel and stride are both 8, so the windows do not overlap. The 4 frames of padding at the
    // end give (1500 + 4 - 8) / 8 + 1 = 188 steps; without them the last half window would be
    // dropped and 187 would remain.
    auto conv = writer.addOperation("conv",
                                    {{"x", "mel"}, {"weight", w}, {"bias", b}, {"strides", ints({8})},
                                     {"pad_type", InlineValue::string("custom")}, {"pad", ints({0, 4})},
                                     {"dilations", ints({1})}, {"groups", InlineValue::integer(1)}},
                                    {"subsampled", DType::fp32, {1, encoderWidth, encoderFrames}});
    // Layer norm works on the last axis here, so the channels are moved there first and moved back
    // before the output.
    auto timeMajor = writer.addOperation("transpose", {{"x", conv}, {"perm", ints({0, 2, 1})}},
                                         {"time_major", DType::fp32, {1, encoderFrames, encoderWidth}});
    // A gain of 1 and an offset of 0 leave the normalised values as they are.
    auto gamma = writer.addConstant("norm_gamma", std::vector<float>(encoderWidth, 1.0f), {encoderWidth});
    auto beta = writer.addConstant("norm_beta", std::vector<float>(encoderWidth, 0.0f), {encoderWidth});
    // The result is declared fp16, so the normalisation and the relu after it give half-precision
    // values; the cast further down returns to fp32 for the output.
    auto normed = writer.addOperation("layer_norm", {{"x", timeMajor}, {"axes", ints({-1})}, {"gamma", gamma}, {"beta", beta}},
                                      {"normed", DType::fp16, {1, encoderFrames, encoderWidth}});
    auto activated = writer.addOperation("relu", {{"x", normed}}, {"activated", DType::fp16, {1, encoderFrames, encoderWidth}});
    auto widened = writer.addOperation("cast", {{"x", activated}, {"dtype", InlineValue::string("fp32")}},
                                       {"widened", DType::fp32, {1, encoderFrames, encoderWidth}});
    writer.addOperation("transpose", {{"x", widened}, {"perm", ints({0, 2, 1})}},
                        {"encoder", DType::fp32, {1, encoderWidth, encoderFrames}});
    // Turns the number of valid mel frames into encoder steps with the same rounding as the
    // convolution: 1500 gives 188.
    ceilDivide(writer, "mel_length", 8, "encoder_length");
    writer.addOutput("encoder");
    writer.addOutput("encoder_length");
    writer.writeBundle(folder / std::string(sonvale::ModelNames::ASR::encoderFile));
}

void writeDecoder(const fs::path& folder, RandomWeights& random) {
    ProgramWriter writer;
    writer.addInput("targets", {1, 1}, DType::int32);
    writer.addInput("target_length", {1}, DType::int32);
    writer.addInput("h_in", {2, 1, hidden});
    writer.addInput("c_in", {2, 1, hidden});
    // A lookup picks a single row and sums nothing, so the fan-in is 1. The table has 8193 rows,
    // which makes the blank id 8192 a valid index as well.
    auto table = writer.addConstant("embedding", random(tokens * hidden, 1), {tokens, hidden}, DType::fp16);
    auto embedded = writer.addOperation("gather", {{"x", table}, {"indices", "targets"}, {"axis", InlineValue::integer(0)}},
                                        {"embedded", DType::fp32, {1, 1, hidden}});
    // Holds the input of the next layer: first the embedding, then the output sequence of the
    // layer before.
    std::string sequence = embedded;
    std::vector<std::string> hs;
    std::vector<std::string> cs;
    for (int layer = 0; layer < 2; ++layer) {
        const std::string n = std::to_string(layer);
        // The end index is exclusive: layer 1 takes {1, 0, 0} to {2, 1, 640}, its own row of the
        // state that was passed in.
        auto h0 = writer.addOperation("slice_by_index",
                                      {{"x", "h_in"}, {"begin", ints({layer, 0, 0})}, {"end", ints({layer + 1, 1, hidden})}},
                                      {"h0_slice_" + n, DType::fp32, {1, 1, hidden}});
        auto c0 = writer.addOperation("slice_by_index",
                                      {{"x", "c_in"}, {"begin", ints({layer, 0, 0})}, {"end", ints({layer + 1, 1, hidden})}},
                                      {"c0_slice_" + n, DType::fp32, {1, 1, hidden}});
        // The slice still has a leading axis of size 1; it is removed because the lstm takes its
        // initial state as {1, 640}.
        auto h0s = writer.addOperation("squeeze", {{"x", h0}, {"axes", ints({0})}}, {"h0_" + n, DType::fp32, {1, hidden}});
        auto c0s = writer.addOperation("squeeze", {{"x", c0}, {"axes", ints({0})}}, {"c0_" + n, DType::fp32, {1, hidden}});
        // The input, forget, output and cell parts of an LSTM share one matrix, so there are 4 *
        // 640 = 2560 rows. The recurrent weight and the bias follow the same layout.
        auto wih = writer.addConstant("w_ih_" + n, random(4 * hidden * hidden, hidden), {4 * hidden, hidden}, DType::fp16);
        auto whh = writer.addConstant("w_hh_" + n, random(4 * hidden * hidden, hidden), {4 * hidden, hidden}, DType::fp16);
        auto bias = writer.addConstant("b_" + n, random(4 * hidden, hidden), {4 * hidden});
        auto results = writer.addOperation(
            "lstm",
            {{"x", sequence}, {"initial_h", h0s}, {"initial_c", c0s}, {"weight_ih", wih}, {"weight_hh", whh}, {"bias", bias},
             {"output_sequence", InlineValue::boolean(true)}, {"direction", InlineValue::string("forward")}},
            {{"seq_" + n, DType::fp32, {1, 1, hidden}}, {"h_" + n, DType::fp32, {1, hidden}}, {"c_" + n, DType::fp32, {1, hidden}}});
        // The three results come back in the order they were declared: the sequence, the final
        // hidden state and the final cell state.
        sequence = results[0];
        hs.push_back(results[1]);
        cs.push_back(results[2]);
    }
    // Stacking the two {1, 640} states restores {2, 1, 640}, the shape of h_in and c_in, so the
    // outputs of one step can be passed in as the state of the next.
    writer.addOperation("stack", {{"values", Operand::tuple(hs)}, {"axis", InlineValue::integer(0)}}, {"h_out", DType::fp32, {2, 1, hidden}});
    writer.addOperation("stack", {{"values", Operand::tuple(cs)}, {"axis", InlineValue::integer(0)}}, {"c_out", DType::fp32, {2, 1, hidden}});
    // The sequence is ordered step, batch, width. The permutation makes it {1, 640, 1}, the shape
    // the joint declares for decoder_step.
    writer.addOperation("transpose", {{"x", sequence}, {"perm", ints({1, 2, 0})}}, {"decoder", DType::fp32, {1, hidden, 1}});
    writer.addOutput("decoder");
    writer.addOutput("h_out");
    writer.addOutput("c_out");
    writer.writeBundle(folder / std::string(sonvale::ModelNames::ASR::decoderFile));
}

void writeJoint(const fs::path& folder, RandomWeights& random) {
    ProgramWriter writer;
    // The joint sees one encoder frame and one prediction-network output at a time, so the search
    // over frames lies outside the network.
    writer.addInput("encoder_step", {1, encoderWidth, 1});
    writer.addInput("decoder_step", {1, hidden, 1});
    auto encoderRow = writer.addOperation("transpose", {{"x", "encoder_step"}, {"perm", ints({0, 2, 1})}},
                                          {"encoder_row", DType::fp32, {1, 1, encoderWidth}});
    auto decoderRow = writer.addOperation("transpose", {{"x", "decoder_step"}, {"perm", ints({0, 2, 1})}},
                                          {"decoder_row", DType::fp32, {1, 1, hidden}});
    auto we = writer.addConstant("joint_enc_w", random(hidden * encoderWidth, encoderWidth), {hidden, encoderWidth}, DType::fp16);
    auto be = writer.addConstant("joint_enc_b", random(hidden, 1), {hidden});
    auto wd = writer.addConstant("joint_pred_w", random(hidden * hidden, hidden), {hidden, hidden}, DType::fp16);
    auto bd = writer.addConstant("joint_pred_b", random(hidden, 1), {hidden});
    // The encoder frame has 1024 values and the decoder output 640; both are projected to 640 so
    // that they can be added.
    auto fromEncoder = writer.addOperation("linear", {{"x", encoderRow}, {"weight", we}, {"bias", be}}, {"from_encoder", DType::fp32, {1, 1, hidden}});
    auto fromDecoder = writer.addOperation("linear", {{"x", decoderRow}, {"weight", wd}, {"bias", bd}}, {"from_decoder", DType::fp32, {1, 1, hidden}});
    auto sum = writer.addOperation("add", {{"x", fromEncoder}, {"y", fromDecoder}}, {"joint_sum", DType::fp32, {1, 1, hidden}});
    auto activated = writer.addOperation("relu", {{"x", sum}}, {"joint_hidden", DType::fp32, {1, 1, hidden}});
    // One matrix scores tokens and durations together: rows 0 to 8192 are tokens, rows 8193 to
    // 8197 are duration bins.
    auto wo = writer.addConstant("joint_out_w", random((tokens + durations) * hidden, hidden), {tokens + durations, hidden}, DType::fp16);
    auto bo = writer.addConstant("joint_out_b", random(tokens + durations, 1), {tokens + durations});
    auto logits = writer.addOperation("linear", {{"x", activated}, {"weight", wo}, {"bias", bo}},
                                      {"logits", DType::fp32, {1, 1, tokens + durations}});
    auto tokenLogits = writer.addOperation("slice_by_index", {{"x", logits}, {"begin", ints({0, 0, 0})}, {"end", ints({1, 1, tokens})}},
                                           {"token_logits", DType::fp32, {1, 1, tokens}});
    auto durationLogits = writer.addOperation(
        "slice_by_index", {{"x", logits}, {"begin", ints({0, 0, tokens})}, {"end", ints({1, 1, tokens + durations})}},
        {"duration_logits", DType::fp32, {1, 1, durations}});
    // The softmax covers the token scores alone, so the duration scores do not affect the reported
    // probability.
    auto probabilities = writer.addOperation("softmax", {{"x", tokenLogits}, {"axis", InlineValue::integer(-1)}},
                                             {"probabilities", DType::fp32, {1, 1, tokens}});
    writer.addOperation("reduce_max", {{"x", probabilities}, {"axes", ints({-1})}, {"keep_dims", InlineValue::boolean(true)}},
                        {"token_prob", DType::fp32, {1, 1, 1}});
    // Taken from the raw scores. Softmax keeps their order, so this index belongs to the
    // probability found by reduce_max.
    writer.addOperation("reduce_argmax", {{"x", tokenLogits}, {"axis", InlineValue::integer(-1)}, {"keep_dims", InlineValue::boolean(true)}},
                        {"token_id", DType::int32, {1, 1, 1}});
    // The index counts from the start of the slice, so it is a bin from 0 to 4 and not a row of
    // the joint matrix.
    writer.addOperation("reduce_argmax", {{"x", durationLogits}, {"axis", InlineValue::integer(-1)}, {"keep_dims", InlineValue::boolean(true)}},
                        {"duration", DType::int32, {1, 1, 1}});
    writer.addOutput("token_id");
    writer.addOutput("token_prob");
    writer.addOutput("duration");
    writer.writeBundle(folder / std::string(sonvale::ModelNames::ASR::jointFile));
}

TEST(AsrMilBundles, TheRecogniserTranscribesWithProgramBundlesFromTheModelCache) {
    testsupport::ScratchFolder scratch;
    const fs::path folder = testsupport::asr::defaultParakeetFolder(sonvale::AsrModelVersion::v3);
    // One generator serves all four networks in turn, so the order of the next four calls is part
    // of what fixes the weights.
    RandomWeights random;
    writePreprocessor(folder, random);
    writeEncoder(folder, random);
    writeDecoder(folder, random);
    writeJoint(folder, random);
    // Covers the 8192 pieces; the blank, id 8192, has no text of its own.
    testsupport::asr::writeVocabulary(folder, testsupport::asr::numberedVocabulary(8192));
    // Confirms that each required model is present as an ML Program and that no model.json lies
    // beside it, so the transcriptions below cannot come from the other model format.
    for (auto name : sonvale::ModelNames::ASR::requiredModels()) {
        ASSERT_TRUE(fs::exists(folder / std::string(name) / "model.mil")) << name;
        EXPECT_FALSE(fs::exists(folder / std::string(name) / "model.json")) << name;
    }

    sonvale::AsrManager manager;
    // No folder is passed, so this also checks that the bundles lie where the cache lookup expects
    // them.
    manager.initialize(sonvale::AsrModels::loadFromCache());
    const auto audio = asrtest::twoWords();
    const sonvale::ASRResult first = manager.transcribe(audio, sonvale::AudioSource::microphone);
    // Equal text also needs both calls to start from the same decoder state, since the LSTM values
    // carry over from step to step.
    const sonvale::ASRResult again = manager.transcribe(audio, sonvale::AudioSource::microphone);
    EXPECT_EQ(first.text, again.text);  // the same networks on the same audio
    // Random weights still emit tokens: the joint's argmax reaches the vocabulary's pieces.
    EXPECT_FALSE(first.text.empty());
    // rfind with position 0 matches only at the start, so this tests whether the text begins with
    // "w", as the numbered pieces do.
    EXPECT_EQ(first.text.rfind("w", 0), 0u) << first.text;
    EXPECT_GT(first.duration, 0.0);
    EXPECT_GE(first.confidence, 0.1f);

    // The networks compute from their inputs: different audio gives another encoder output.
    auto encoder = ml::Model::load(folder / std::string(sonvale::ModelNames::ASR::encoderFile));
    // The encoder is loaded directly here, and its program name shows that the model.mil file was
    // the one used.
    EXPECT_EQ(encoder.programName(), "model.mil");
    ml::MultiArray mel({1, melBins, melFrames}, ml::MultiArrayDataType::float32);
    ml::MultiArray melLength({1}, ml::MultiArrayDataType::int32);
    melLength.setValue(0, 1500);
    auto silent = encoder.prediction(ml::DictionaryFeatureProvider({{"mel", ml::FeatureValue(mel)}, {"mel_length", ml::FeatureValue(melLength)}}));
    // The first prediction has already returned, so the same array can be refilled for the second;
    // the length stays the same and only the mel values differ.
    mel.fill(0.5);
    auto loud = encoder.prediction(ml::DictionaryFeatureProvider({{"mel", ml::FeatureValue(mel)}, {"mel_length", ml::FeatureValue(melLength)}}));
    const auto silentValues = silent.featureValue("encoder")->multiArrayPointer()->toFloatVector();
    const auto loudValues = loud.featureValue("encoder")->multiArrayPointer()->toFloatVector();
    // 1024 channels times 188 steps make 192512 values.
    EXPECT_EQ(silentValues.size(), static_cast<std::size_t>(encoderWidth * encoderFrames));
    EXPECT_NE(silentValues, loudValues);
    // The reported length follows from the 1500 passed in, (1500 + 7) / 8 truncated, and equals
    // the number of steps in the encoder output.
    EXPECT_EQ(silent.featureValue("encoder_length")->multiArrayPointer()->value(0), 188);
}

}  // namespace
