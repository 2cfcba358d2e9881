// The two diarization families as ML Program bundles, run by the diarizer's own pieces: a
// sinc-filter front end with a bidirectional LSTM and a powerset head through the
// segmentation processor, and a residual convolutional embedding with statistics pooling over
// a frame mask through the embedding extractor. Each matches its PyTorch twin within 1e-4.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "FamilyNetwork.hpp"
#include "Platform/ML/Model.hpp"
#include "Sonvale/Diarizer/Extraction/EmbeddingExtractor.hpp"
#include "Sonvale/Diarizer/Segmentation/SegmentationProcessor.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace ml::mil::testing {
namespace {

using Inline = InlineValue;

// ---- segmentation ---------------------------------------------------------------------------

constexpr std::int64_t kChunk = 1600, kGiven = 1500, kFilters = 8, kKernel = 31, kHalf = kKernel / 2;
// A valid convolution with 31 taps at stride 5: (1600 - 31) / 5 is 313 in integer division, plus 1
// for the first position.
constexpr std::int64_t kSincFrames = (kChunk - kKernel) / 5 + 1;  // 314
// 314 / 3 gives 104, the 5-tap convolution without padding leaves 100, and 100 / 3 gives 33.
// Integer division drops the incomplete last window, as valid pooling does.
constexpr std::int64_t kFrames = ((kSincFrames / 3) - 4) / 3;     // 33 after two pools and a 5-tap conv
constexpr std::int64_t kHidden = 8, kClasses = 7;
constexpr double kSampleRate = 16000;

struct Segmenter {
    std::filesystem::path bundle;
    std::vector<float> audio;  // the kGiven samples the processor is given
};

// Band-pass filters built in the program from their two learnt frequencies per filter, as a
// converter leaves them when the frequencies stay parameters: windowed differences of sines,
// the centre tap, the mirrored half, normalised by the band.
std::string sincFilters(FamilyNetwork& n, const std::string& lowParameter, const std::string& bandParameter) {
    std::vector<float> positions, window;
    // Only the 15 positions before the centre are listed, from i - 15 = -15 up to -1. Position 0
    // is left out because the taps are divided by the position further down.
    for (std::int64_t i = 0; i < kHalf; ++i) {
        positions.push_back(static_cast<float>(2.0 * std::numbers::pi * static_cast<double>(i - kHalf) / kSampleRate));
        // Half of a Hamming taper, from 0.08 at the outermost tap to about 0.98 beside the centre,
        // which itself stays unscaled.
        window.push_back(static_cast<float>(0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / kKernel)));
    }
    const Shape column{kFilters, 1}, half{kFilters, kHalf};
    const auto grid = n.constant(positions, {1, kHalf});
    const auto hann = n.constant(window, {1, kHalf});
    // The absolute value lets the parameter take either sign, and the 50 keeps the lower edge off
    // zero. With parameters -1000 and 2000, low is 1050, raised is 1050 + 50 + 2000 = 3100 and the
    // band is 2050.
    const auto low = n.binary("add", n.unary("abs", lowParameter, column), Inline::scalar(50.0), column);
    const auto raised = n.binary("add", n.binary("add", low, Inline::scalar(50.0), column), n.unary("abs", bandParameter, column), column);
    // The upper edge may not pass half the sample rate, 8000, so the clip can narrow a band that
    // starts high.
    const auto high = n.op("clip", {{"x", raised}, {"alpha", Inline::scalar(50.0)}, {"beta", Inline::scalar(kSampleRate / 2)}}, column);
    const auto band = n.binary("sub", high, low, column);
    const auto difference = n.binary("sub", n.unary("sin", n.binary("mul", high, grid, half), half),
                                     n.unary("sin", n.binary("mul", low, grid, half), half), half);
    // Dividing by half the position makes the taps tend to 2 * (high - low) as the position nears
    // zero, which is the value written directly as the centre tap.
    const auto left = n.binary("mul", n.binary("real_div", difference, n.binary("real_div", grid, Inline::scalar(2.0), {1, kHalf}), half),
                               hann, half);
    const auto centre = n.binary("mul", band, Inline::scalar(2.0), column);
    // With the mask flags set, the zero begin and end are ignored, and stride -1 walks the second
    // axis from its last element to its first. The tap beside the centre thus comes first, which
    // makes the filter symmetric.
    const auto right = n.op("slice_by_index",
                            {{"x", left}, {"begin", Inline::integers({0, 0})}, {"end", Inline::integers({0, 0})},
                             {"stride", Inline::integers({1, -1})}, {"begin_mask", Inline::booleans({true, true})},
                             {"end_mask", Inline::booleans({true, true})}},
                            half);
    const auto taps = n.op("concat", {{"axis", Inline::integer(1)}, {"values", Operand::tuple({left, centre, right})}},
                           {kFilters, kKernel});
    // Twice the band is also the centre tap, so that tap becomes 1 and wide and narrow filters get
    // a comparable scale.
    const auto scaled = n.binary("real_div", taps, n.binary("mul", band, Inline::scalar(2.0), column), {kFilters, kKernel});
    return n.reshape(scaled, {kFilters, 1, kKernel}, {kFilters, 1, kKernel});
}

// The caller passes the length before pooling, and the result has length / 3 frames. The two
// weights drawn here advance the generator, so the place of each call among the other draws
// matters.
std::string normalisedActivation(FamilyNetwork& n, const std::string& x, std::int64_t channels, std::int64_t length) {
    const Shape shape{1, channels, length / 3};
    const auto pooled = n.op("max_pool", {{"x", x}, {"kernel_sizes", Inline::integers({3})}, {"strides", Inline::integers({3})},
                                          {"pad_type", Inline::string("valid")}},
                             shape);
    const auto gamma = n.weight({channels}, 0.5, 1.0f);
    const auto beta = n.weight({channels}, 0.5);
    const auto normed = n.op("instance_norm", {{"x", pooled}, {"gamma", gamma}, {"beta", beta}, {"epsilon", Inline::scalar(1e-5)}}, shape);
    return n.leakyRelu(normed, 0.01, shape);
}

// Draws the audio first and then the weights from one seeded stream, so moving, adding or resizing
// a draw changes the values after it and breaks the match with the twin. The operations between
// the draws take nothing from the stream.
Segmenter writeSegmenter(const std::filesystem::path& folder) {
    FamilyNetwork n(23);
    Segmenter result;
    for (double scale : {0.05, 4.0, 0.5}) {  // quiet, loud and middling stretches
        const auto part = n.draw(kGiven / 3, scale);
        result.audio.insert(result.audio.end(), part.begin(), part.end());
    }
    auto& w = n.writer();
    w.addInput("audio", {1, 1, kChunk});
    const auto waveGamma = n.weight({1}, 0.5, 1.0f);
    const auto waveBeta = n.weight({1}, 0.5);
    const auto wave = n.op("instance_norm", {{"x", "audio"}, {"gamma", waveGamma}, {"beta", waveBeta}}, {1, 1, kChunk});
    // Both parameters are drawn as named values before the call, since C++ leaves the evaluation
    // order of function arguments open and nested draws could swap.
    const auto lowParameter = n.weight({kFilters, 1}, 4096.0);
    const auto bandParameter = n.weight({kFilters, 1}, 4096.0);
    const auto filters = sincFilters(n, lowParameter, bandParameter);
    // The filters are the result of operations, not a constant, so the convolution takes a
    // computed weight. The empty lists mean no bias input and valid padding.
    const auto sinc = n.conv(wave, filters, {}, {}, {1, kFilters, kSincFrames}, {5});
    auto x = normalisedActivation(n, n.unary("abs", sinc, {1, kFilters, kSincFrames}), kFilters, kSincFrames);
    const auto convWeight = n.weight({8, kFilters, 5}, 0.5);
    const auto convBias = n.weight({8}, 0.5);
    x = n.conv(x, convWeight, convBias, {}, {1, 8, kSincFrames / 3 - 4});
    x = normalisedActivation(n, x, 8, kSincFrames / 3 - 4);

    // The LSTM takes time first, then batch, then features, so {1, 8, 33} becomes {33, 1, 8}. The
    // transpose after it puts the batch first again for the head.
    const auto sequence = n.transpose(x, {2, 0, 1}, {kFrames, 1, 8});
    std::vector<NamedOperand> lstm{{"x", sequence},
                                   {"direction", Inline::string("bidirectional")},
                                   {"output_sequence", Inline::boolean(true)}};
    // The empty suffix names the forward weights and _back the reverse ones. Each direction draws
    // input weights, recurrent weights and bias in that order, with 4 * 8 = 32 rows for the three
    // gates and the cell input stacked together.
    for (const std::string suffix : {"", "_back"}) {
        lstm.push_back({"weight_ih" + suffix, n.weight({4 * kHidden, 8}, 0.5)});
        lstm.push_back({"weight_hh" + suffix, n.weight({4 * kHidden, kHidden}, 0.5)});
        lstm.push_back({"bias" + suffix, n.weight({4 * kHidden}, 0.5)});
    }
    // The results are the whole sequence, the last hidden state and the last cell state, each 2 *
    // 8 = 16 wide because both directions are joined. Only the sequence goes on to the head.
    const auto states = n.ops("lstm", lstm, {{kFrames, 1, 2 * kHidden}, {1, 2 * kHidden}, {1, 2 * kHidden}});
    const auto framesFirst = n.transpose(states[0], {1, 0, 2}, {1, kFrames, 2 * kHidden});
    const auto hiddenWeight = n.weight({16, 2 * kHidden}, 2.0);
    const auto hiddenBias = n.weight({16}, 0.5);
    const auto hidden = n.leakyRelu(n.linear(framesFirst, hiddenWeight, {1, kFrames, 16}, hiddenBias), 0.01, {1, kFrames, 16});
    const auto classWeight = n.weight({kClasses, 16}, 2.0);
    const auto classBias = n.weight({kClasses}, 0.5);
    const auto scores = n.linear(hidden, classWeight, {1, kFrames, kClasses}, classBias);
    // Subtracting the log of the summed exponentials is a log-softmax, so each frame holds
    // log-probabilities. Seven equal scores of 0 give a total of ln 7, about 1.95, and -1.95 for
    // each class.
    const auto total = n.op("reduce_log_sum_exp", {{"x", scores}, {"axes", Inline::integers({-1})}, {"keep_dims", Inline::boolean(true)}},
                            {1, kFrames, 1});
    // The output takes a fixed name instead of a generated one, because the test looks it up as
    // segments.
    n.named("segments", "sub", {{"x", scores}, {"y", total}}, {1, kFrames, kClasses});
    w.addOutput("segments");
    result.bundle = w.writeBundle(folder / "Segmentation.mlmodelc");
    return result;
}

// Checks the raw scores within a tolerance and the decoded speakers exactly. The twin supplies the
// scores as its first tensor and the speakers as its second.
TEST(FamilyArchitectures, SincFrontEndWithBidirectionalLstmSegmentsLikeItsTwin) {
    testsupport::ScratchFolder scratch;
    const Segmenter segmenter = writeSegmenter(scratch.path());
    const Model model = Model::load(segmenter.bundle);
    const auto twin = twinOutputs("segmentation");
    ASSERT_EQ(twin.size(), 2u);

    // The processor pads the 1500 samples to its chunk of 1600 with zeros, as the twin did.
    const sonvale::SegmentationProcessor processor;
    const auto result = processor.getSegments(segmenter.audio, model, kChunk);
    const auto scores = result.featureProvider.multiArray("segments");
    ASSERT_TRUE(scores.has_value());
    EXPECT_EQ(differenceFromTwin(*scores, twin[0]), "");
    RecordProperty("largest_difference", differenceText(largestDifference(*scores, twin[0])));

    // The powerset decoding of the same scores gives the twin's arg-max speakers.
    ASSERT_EQ(result.segments.size(), 1u);
    // A wrong frame count must end the test here, as the loop below indexes each frame.
    ASSERT_EQ(static_cast<std::int64_t>(result.segments[0].size()), kFrames);
    // The twin's speakers lie flat, three per frame: frame 2, speaker 1 is element 2 * 3 + 1 = 7.
    const auto speakers = twin[1].toFloats();
    for (std::int64_t f = 0; f < kFrames; ++f) {
        for (std::int64_t s = 0; s < 3; ++s) {
            EXPECT_EQ(result.segments[0][f][s], speakers[f * 3 + s]) << "frame " << f << " speaker " << s;
        }
    }
}

// ---- speaker embedding ----------------------------------------------------------------------

constexpr std::int64_t kWindow = 160000, kClip = 80000, kMaskFrames = 500, kFrameSamples = 320, kBins = 16;
constexpr std::int64_t kRows = 3, kC1 = 4, kC2 = 8, kDim = 256;

struct Embedder {
    std::filesystem::path bundle;
    std::vector<float> clip;
    std::vector<float> mask;
};

// Normalises with a stored mean and variance, not with statistics of the current input. The draws
// must stay in the order mean, variance, gamma, beta.
std::string batchNorm(FamilyNetwork& n, const std::string& x, std::int64_t channels, const Shape& shape) {
    const auto mean = n.weight({channels}, 0.5);
    // A magnitude plus 1 keeps each variance at 1 or more, so dividing by its root stays well
    // defined.
    const auto variance = n.magnitude({channels}, 0.5, 1.0f);
    const auto gamma = n.weight({channels}, 0.25, 1.0f);
    const auto beta = n.weight({channels}, 0.25);
    return n.op("batch_norm", {{"x", x}, {"mean", mean}, {"variance", variance}, {"gamma", gamma}, {"beta", beta}}, shape);
}

// conv 3x3 (padding 1) or 1x1, then batch normalisation.
std::string convNorm(FamilyNetwork& n, const std::string& x, std::int64_t in, std::int64_t out, std::int64_t kernel,
                     std::int64_t stride, const Shape& shape) {
    // The kernel is drawn ahead of the normalisation values, which batchNorm draws in its own
    // body.
    const auto weight = n.weight({out, in, kernel, kernel}, 0.5);
    const std::vector<std::int64_t> pad = kernel == 3 ? std::vector<std::int64_t>{1, 1, 1, 1} : std::vector<std::int64_t>{};
    return batchNorm(n, n.conv(x, weight, {}, pad, shape, {stride, stride}), out, shape);
}

Embedder writeEmbedder(const std::filesystem::path& folder) {
    FamilyNetwork n(12);
    Embedder result;
    result.clip = n.draw(kClip, 1.0);
    // The mask has entries for the window's 500 frames, though the clip covers only 80000 / 320 =
    // 250 of them.
    result.mask = n.draw(kMaskFrames, 2.0);
    // Pooling weights must not be negative, or their sum could cancel to near zero and the
    // weighted variance could turn negative under the root.
    for (auto& v : result.mask) v = std::fabs(v);
    auto& w = n.writer();
    w.addInput("waveform", {kRows, kWindow});
    w.addInput("mask", {kRows, kMaskFrames});
    const Shape frames{kRows, kMaskFrames, kBins};
    const auto projection = n.weight({kBins, kFrameSamples}, 0.25);
    // 500 frames of 320 samples fill the window of 160000 exactly, so the frames do not overlap.
    const auto framed = n.reshape("waveform", {kRows, kMaskFrames, kFrameSamples}, {kRows, kMaskFrames, kFrameSamples});
    // Adding 1 to the absolute value keeps the logarithm's argument at 1 or above, so silence
    // gives 0 and not minus infinity.
    const auto energy = n.binary("add", n.unary("abs", n.linear(framed, projection, frames), frames), Inline::scalar(1.0), frames);
    const auto logs = n.unary("log", energy, frames);
    const auto average = n.op("reduce_mean", {{"x", logs}, {"axes", Inline::integers({1})}, {"keep_dims", Inline::boolean(true)}},
                              {kRows, 1, kBins});
    const auto centred = n.binary("sub", logs, average, frames);
    const auto image = n.op("expand_dims", {{"x", n.transpose(centred, {0, 2, 1}, {kRows, kBins, kMaskFrames})}, {"axes", Inline::integers({1})}},
                            {kRows, 1, kBins, kMaskFrames});

    const Shape full{kRows, kC1, kBins, kMaskFrames}, half{kRows, kC2, kBins / 2, kMaskFrames / 2};
    auto x = n.unary("relu", convNorm(n, image, 1, kC1, 3, 1, full), full);
    auto y = n.unary("relu", convNorm(n, x, kC1, kC1, 3, 1, full), full);
    // The block's input is added back unchanged, which works because both convolutions keep 4
    // channels and the full size.
    x = n.unary("relu", n.binary("add", convNorm(n, y, kC1, kC1, 3, 1, full), x, full), full);
    // Stride 2 with padding 1 halves both axes: (16 + 2 - 3) / 2 + 1 = 8 bins and (500 + 2 - 3) /
    // 2 + 1 = 250 frames.
    y = n.unary("relu", convNorm(n, x, kC1, kC2, 3, 2, half), half);
    y = convNorm(n, y, kC2, kC2, 3, 1, half);
    // Channels and size change in this block, so the shortcut needs its own 1x1 convolution; (16 -
    // 1) / 2 + 1 = 8 and (500 - 1) / 2 + 1 = 250 match the main path. Its weights are drawn after
    // those of the main path.
    const auto shortcut = convNorm(n, x, kC1, kC2, 1, 2, half);
    x = n.unary("relu", n.binary("add", y, shortcut, half), half);

    // Statistics pooling over time, each frame weighted by the mask (every second mask frame,
    // as the blocks halved the time axis).
    const std::int64_t channels = kC2 * kBins / 2, steps = kMaskFrames / 2;
    const Shape features{kRows, channels, steps}, column{kRows, channels, 1};
    const auto flat = n.reshape(x, {kRows, channels, steps}, features);
    // Takes mask frames 0, 2 and so on up to 498, one weight for each of the 250 steps.
    const auto strided = n.op("slice_by_index", {{"x", "mask"}, {"begin", Inline::integers({0, 0})}, {"end", Inline::integers({kRows, kMaskFrames})},
                                                 {"stride", Inline::integers({1, 2})}},
                              {kRows, steps});
    const auto weights = n.op("expand_dims", {{"x", strided}, {"axes", Inline::integers({1})}}, {kRows, 1, steps});
    auto sum = [&](const std::string& v, const Shape& shape) {
        return n.op("reduce_sum", {{"x", v}, {"axes", Inline::integers({2})}, {"keep_dims", Inline::boolean(true)}}, shape);
    };
    // The small term keeps the divisions defined when the weights of a row are all zero.
    const auto total = n.binary("add", sum(weights, {kRows, 1, 1}), Inline::scalar(1e-8), {kRows, 1, 1});
    // Mean and variance are both divided by the total weight: values 2 and 6 with weights 1 and 3
    // give a mean of 20 / 4 = 5 and a variance of (1 * 9 + 3 * 1) / 4 = 3.
    const auto mean = n.binary("real_div", sum(n.binary("mul", flat, weights, features), column), total, column);
    const auto spread = n.unary("square", n.binary("sub", flat, mean, features), features);
    const auto variance = n.binary("real_div", sum(n.binary("mul", weights, spread, features), column), total, column);
    const auto deviation = n.unary("sqrt", n.binary("add", variance, Inline::scalar(1e-5), column), column);
    // Means come first and deviations second, 64 + 64 = 128 values per row, and the columns of the
    // output weight depend on that order.
    const auto stats = n.op("concat", {{"axis", Inline::integer(1)}, {"values", Operand::tuple({mean, deviation})}}, {kRows, 2 * channels, 1});
    const auto pooled = n.op("squeeze", {{"x", stats}, {"axes", Inline::integers({2})}}, {kRows, 2 * channels});
    const auto outWeight = n.weight({kDim, 2 * channels}, 0.25);
    const auto outBias = n.weight({kDim}, 0.25);
    n.named("embedding", "linear", {{"x", pooled}, {"weight", outWeight}, {"bias", outBias}}, {kRows, kDim});
    w.addOutput("embedding");
    result.bundle = w.writeBundle(folder / "Embedding.mlmodelc");
    return result;
}

// Sends one ordinary and one nearly silent mask over the same clip. The first embedding is
// compared with the twin, the second must be exactly zero.
TEST(FamilyArchitectures, ResidualEmbeddingWithStatisticsPoolingEmbedsLikeItsTwin) {
    testsupport::ScratchFolder scratch;
    const Embedder embedder = writeEmbedder(scratch.path());
    const auto twin = twinOutputs("embedding");
    ASSERT_EQ(twin.size(), 1u);

    // A half-window clip: the extractor repeats it, and the mask frames it covers, to fill the
    // window; a nearly silent mask gets zeros without a prediction.
    sonvale::EmbeddingExtractor extractor(Model::load(embedder.bundle));
    // 500 values of 1e-4 add up to only 0.05.
    const std::vector<float> quiet(kMaskFrames, 1e-4f);
    const auto embeddings = extractor.getEmbeddings(embedder.clip, {embedder.mask, quiet}, 10.0f);
    ASSERT_EQ(embeddings.size(), 2u);
    // The plain vector gets the shape {1, 256} for the comparison; floatArray throws if it holds
    // another number of values.
    const MultiArray produced = floatArray(embeddings[0], {1, kDim});
    EXPECT_EQ(differenceFromTwin(produced, twin[0]), "");
    RecordProperty("largest_difference", differenceText(largestDifference(produced, twin[0])));
    EXPECT_EQ(embeddings[1], std::vector<float>(kDim, 0.0f));
}

}  // namespace
}  // namespace ml::mil::testing
