// A small transformer with relative positions and sigmoid speaker heads, shaped to the
// streaming diarizer's model contract and written as an ML Program bundle with random weights,
// run by the diarizer itself over a recording long enough for the FIFO to overflow into the
// speaker cache several times and for the cache to be compressed twice. The diarizer loads the
// bundle from the model cache as it does in production; what it reports (every frame's speaker
// probabilities, the cache and FIFO it kept) matches the network's PyTorch twin
// (tools/sortformer_streaming_twin.py), which follows the same chunking and cache updates,
// within 1e-4.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numeric>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Platform/ML/ComputeUnits.hpp"
#include "Sonvale/Diarizer/Sortformer/SortformerDiarizer.hpp"
#include "Tests/Platform/ML/MIL/Families/FamilyNetwork.hpp"
#include "Tests/Platform/ML/MIL/Ops/OpsFixture.hpp"
#include "Tests/Support/FakeHub.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace {

namespace fs = std::filesystem;
using ml::mil::DType;
using ml::mil::Operand;
using ml::Shape;
using ml::mil::Tensor;
using ml::mil::testing::FamilyNetwork;
using Inline = ml::mil::InlineValue;
using sonvale::SortformerConfig;

// The contract of the default preset's bundle.
constexpr std::int64_t kMel = SortformerConfig::melFeatures, kEmb = SortformerConfig::preEncoderDims;
constexpr std::int64_t kSpeakers = SortformerConfig::numSpeakers, kSub = SortformerConfig::subsamplingFactor;
constexpr std::int64_t kChunkMel = 112, kChunkFrames = kChunkMel / kSub, kCache = 188, kFifo = 40;
constexpr std::int64_t kRows = kCache + kFifo + kChunkFrames;
// The network's own widths.
constexpr std::int64_t kFolded = 8, kWidth = 16, kHeads = 2, kHeadWidth = kWidth / kHeads, kReach = 4, kFeedForward = 32;
constexpr float kHeadBias = -6.0f;
constexpr double kGateGain = 100.0, kGateCentre = -0.1;
// The recording: stretches of seeded noise at these loudnesses, quiet and loud in turn.
const std::vector<std::pair<double, std::int64_t>> kStretches = {
    {0.02, 40000}, {1.0, 60000}, {0.2, 50000}, {2.0, 70000}, {0.05, 40000}, {0.6, 110000}};

struct TwinNetwork {
    std::vector<float> audio;
    fs::path bundle;
};

std::string lengthsOut(FamilyNetwork& n) {
    // Pre-encoder frames of the valid mel frames, rounded up.
    const auto padded = n.op("add", {{"x", "chunk_lengths"}, {"y", Inline::integer(kSub - 1)}}, {1}, DType::int32);
    return n.named("chunk_pre_encoder_lengths_out", "floor_div", {{"x", padded}, {"y", Inline::integer(kSub)}}, {1},
                   DType::int32);
}

// Row r of the result is cache frame r while r < c, FIFO frame r - c while r < c + q, then the
// chunk's frames: the valid frames of the three inputs, gathered to the front.
std::string gatherValidRows(FamilyNetwork& n, const std::string& rows) {
    std::vector<std::int64_t> positions(kRows);
    std::iota(positions.begin(), positions.end(), 0);
    const auto position = n.writer().addIntegerConstant("positions", positions, {kRows});
    const Shape column{kRows};
    auto integer = [&](const std::string& type, const Operand& x, const Operand& y) {
        return n.op(type, {{"x", x}, {"y", y}}, column, DType::int32);
    };
    auto flag = [&](const std::string& type, const Operand& x, const Operand& y) {
        return n.op(type, {{"x", x}, {"y", y}}, column, DType::boolean);
    };
    const auto cacheAndFifo = n.op("add", {{"x", "spkcache_lengths"}, {"y", "fifo_lengths"}}, {1}, DType::int32);
    const auto fifoRow = integer("add", integer("sub", position, "spkcache_lengths"), Inline::integer(kCache));
    const auto chunkRow = integer("add", integer("sub", position, cacheAndFifo), Inline::integer(kCache + kFifo));
    const auto inFifo = n.op("select", {{"cond", flag("greater_equal", position, "spkcache_lengths")}, {"a", fifoRow}, {"b", position}},
                             column, DType::int32);
    const auto source = n.op("select", {{"cond", flag("greater_equal", position, cacheAndFifo)}, {"a", chunkRow}, {"b", inFifo}},
                             column, DType::int32);
    const auto index = integer("minimum", source, Inline::integer(kRows - 1));
    return n.op("gather", {{"x", rows}, {"indices", index}, {"axis", Inline::integer(1)}}, {1, kRows, kEmb});
}

// 0 for the valid rows, -1e9 for the padding, as an additive attention mask over keys.
std::string keyMask(FamilyNetwork& n, const std::string& chunkFrames) {
    const auto cacheAndFifo = n.op("add", {{"x", "spkcache_lengths"}, {"y", "fifo_lengths"}}, {1}, DType::int32);
    const auto validRows = n.op("add", {{"x", cacheAndFifo}, {"y", chunkFrames}}, {1}, DType::int32);
    const auto valid = n.op("less", {{"x", "positions"}, {"y", validRows}}, {kRows}, DType::boolean);
    const auto mask = n.op("select", {{"cond", valid}, {"a", Inline::scalar(0.0)}, {"b", Inline::scalar(-1e9)}}, {kRows});
    return n.reshape(mask, {1, 1, 1, kRows}, {1, 1, 1, kRows});
}

// Self-attention with clipped relative positions and a key mask, then a feed-forward layer,
// each with a residual and a layer norm.
std::string transformerBlock(FamilyNetwork& n, const std::string& input, const std::string& mask) {
    const Shape model{1, kRows, kWidth}, perHead{1, kHeads, kRows, kHeadWidth}, square{1, kHeads, kRows, kRows};
    auto projection = [&] {
        const auto weight = n.weight({kWidth, kWidth}, 0.5);
        const auto bias = n.weight({kWidth}, 0.5);
        return std::pair{weight, bias};
    };
    auto heads = [&](const std::pair<std::string, std::string>& p) {
        const auto flat = n.linear(input, p.first, model, p.second);
        return n.transpose(n.reshape(flat, {1, kRows, kHeads, kHeadWidth}, {1, kRows, kHeads, kHeadWidth}), {0, 2, 1, 3}, perHead);
    };
    const auto pq = projection(), pk = projection(), pv = projection();
    const auto q = heads(pq), k = heads(pk), v = heads(pv);
    const auto relative = n.weight({2 * kReach + 1, kHeadWidth}, 0.5);

    // Key j seen from query i takes the embedding of their distance, clipped to the reach.
    const auto rowsDown = n.op("reshape", {{"x", "positions"}, {"shape", Inline::integers({kRows, 1})}}, {kRows, 1}, DType::int32);
    const auto rowsAcross = n.op("reshape", {{"x", "positions"}, {"shape", Inline::integers({1, kRows})}}, {1, kRows}, DType::int32);
    const Shape pairs{kRows, kRows};
    auto integer = [&](const std::string& type, const Operand& x, const Operand& y) {
        return n.op(type, {{"x", x}, {"y", y}}, pairs, DType::int32);
    };
    const auto distance = integer("add", integer("minimum", integer("maximum", integer("sub", rowsAcross, rowsDown),
                                                                       Inline::integer(-kReach)),
                                                 Inline::integer(kReach)),
                                  Inline::integer(kReach));
    const auto relativeKeys = n.op("gather", {{"x", relative}, {"indices", distance}, {"axis", Inline::integer(0)}},
                                   {kRows, kRows, kHeadWidth});
    const auto queriesByPosition = n.transpose(n.reshape(q, {kHeads, kRows, kHeadWidth}, {kHeads, kRows, kHeadWidth}), {1, 0, 2},
                                               {kRows, kHeads, kHeadWidth});
    const auto relativeScores = n.op("matmul", {{"x", queriesByPosition}, {"y", relativeKeys}, {"transpose_y", Inline::boolean(true)}},
                                     {kRows, kHeads, kRows});
    const auto positional = n.reshape(n.transpose(relativeScores, {1, 0, 2}, {kHeads, kRows, kRows}), {1, kHeads, kRows, kRows}, square);
    const auto content = n.op("matmul", {{"x", q}, {"y", k}, {"transpose_y", Inline::boolean(true)}}, square);
    const auto scaled = n.binary("mul", n.binary("add", content, positional, square),
                                 Inline::scalar(1.0 / std::sqrt(static_cast<double>(kHeadWidth))), square);
    const auto attention = n.op("softmax", {{"x", n.binary("add", scaled, mask, square)}, {"axis", Inline::integer(-1)}}, square);
    const auto context = n.reshape(n.transpose(n.op("matmul", {{"x", attention}, {"y", v}}, perHead), {0, 2, 1, 3},
                                               {1, kRows, kHeads, kHeadWidth}),
                                   {1, kRows, kWidth}, model);
    const auto po = projection();
    auto layerNorm = [&](const std::string& x) {
        const auto gamma = n.weight({kWidth}, 0.25, 1.0f);
        const auto beta = n.weight({kWidth}, 0.5);
        return n.op("layer_norm",
                    {{"x", x}, {"gamma", gamma}, {"beta", beta}, {"axes", Inline::integers({-1})}, {"epsilon", Inline::scalar(1e-5)}},
                    model);
    };
    auto x = layerNorm(n.binary("add", input, n.linear(context, po.first, model, po.second), model));
    const auto w1 = n.weight({kFeedForward, kWidth}, 0.5), b1 = n.weight({kFeedForward}, 0.5);
    const auto w2 = n.weight({kWidth, kFeedForward}, 0.5), b2 = n.weight({kWidth}, 0.5);
    const auto wide = n.unary("relu", n.linear(x, w1, {1, kRows, kFeedForward}, b1), {1, kRows, kFeedForward});
    return layerNorm(n.binary("add", x, n.linear(wide, w2, model, b2), model));
}

// Draws the recording and the weights in the twin's order and writes the bundle.
TwinNetwork writeTwinNetwork(const fs::path& bundle) {
    FamilyNetwork n(40);
    TwinNetwork result;
    for (const auto& [scale, count] : kStretches) {
        const auto part = n.draw(count, scale);
        result.audio.insert(result.audio.end(), part.begin(), part.end());
    }
    auto& w = n.writer();
    w.addInput("chunk", {1, kChunkMel, kMel});
    w.addInput("chunk_lengths", {1}, DType::int32);
    w.addInput("spkcache", {1, kCache, kEmb});
    w.addInput("spkcache_lengths", {1}, DType::int32);
    w.addInput("fifo", {1, kFifo, kEmb});
    w.addInput("fifo_lengths", {1}, DType::int32);

    // Pre-encoder: the mel bands projected, every 8 mel frames folded into one embedding.
    const auto wm = n.weight({kFolded, kMel}, 0.1), bm = n.weight({kFolded}, 0.5);
    const auto we = n.weight({kEmb, kFolded * kSub}, 0.5), be = n.weight({kEmb}, 0.5);
    const auto projected = n.unary("relu", n.linear("chunk", wm, {1, kChunkMel, kFolded}, bm), {1, kChunkMel, kFolded});
    const auto folded = n.reshape(projected, {1, kChunkFrames, kFolded * kSub}, {1, kChunkFrames, kFolded * kSub});
    const auto embeddings = n.named("chunk_pre_encoder_embs_out", "linear", {{"x", folded}, {"weight", we}, {"bias", be}},
                                    {1, kChunkFrames, kEmb});
    const auto chunkFrames = lengthsOut(n);

    // Encoder over the valid cache, FIFO and chunk frames.
    const auto rows = n.op("concat", {{"axis", Inline::integer(1)}, {"values", Operand::tuple({"spkcache", "fifo", embeddings})}},
                           {1, kCache + kFifo + kChunkFrames, kEmb});
    const auto gathered = gatherValidRows(n, rows);
    const auto mask = keyMask(n, chunkFrames);
    // Loud frames (a higher mean embedding) open the speaker heads, quiet ones close them.
    const Shape perRow{1, kRows, 1};
    const auto level = n.op("reduce_mean", {{"x", gathered}, {"axes", Inline::integers({-1})}, {"keep_dims", Inline::boolean(true)}},
                            perRow);
    const auto gate = n.binary("mul", n.binary("sub", level, Inline::scalar(kGateCentre), perRow), Inline::scalar(kGateGain), perRow);
    const auto wi = n.weight({kWidth, kEmb}, 0.25), bi = n.weight({kWidth}, 0.5);
    const auto encoded = transformerBlock(n, n.linear(gathered, wi, {1, kRows, kWidth}, bi), mask);
    const auto wh = n.weight({kSpeakers, kWidth}, 4.0), bh = n.weight({kSpeakers}, 0.5, kHeadBias);
    const Shape speakers{1, kRows, kSpeakers};
    const auto logits = n.binary("add", n.linear(encoded, wh, speakers, bh), gate, speakers);
    n.named("speaker_preds", "sigmoid", {{"x", logits}}, speakers);
    w.addOutput("speaker_preds");
    w.addOutput("chunk_pre_encoder_embs_out");
    w.addOutput("chunk_pre_encoder_lengths_out");
    result.bundle = w.writeBundle(bundle);
    return result;
}

// The twin's results: every frame's probabilities; cache, FIFO and silent-frame counts; the
// mean of each cache and FIFO embedding; the mean silence embedding.
std::vector<Tensor> twinResults(const std::string& label) {
    for (auto& reference : ml::mil::testing::readReferenceCaseFile(fs::path(SORTFORMER_TWIN_FIXTURES) / "streaming_twin.txt")) {
        if (reference.label == label && reference.expected.size() == 5) return std::move(reference.expected);
    }
    throw std::runtime_error("no twin results for " + label);
}

std::vector<float> frameMeans(const std::vector<float>& embeddings, std::int64_t frames) {
    std::vector<float> means;
    for (std::int64_t f = 0; f < frames; ++f) {
        double sum = 0;
        for (std::int64_t d = 0; d < kEmb; ++d) sum += embeddings[static_cast<std::size_t>(f * kEmb + d)];
        means.push_back(static_cast<float>(sum / kEmb));
    }
    return means;
}

// Expects the values to match the twin's tensor (its shape included) within 1e-4, and records
// the largest difference under `what`.
void expectTwin(const std::vector<float>& values, const Tensor& expected, const std::string& what) {
    SCOPED_TRACE(what);
    const auto produced = ml::mil::testing::floatArray(values, expected.shape());
    EXPECT_EQ(ml::mil::testing::differenceFromTwin(produced, expected), "");
    ::testing::Test::RecordProperty(what + "_largest_difference",
                                    ml::mil::testing::differenceText(ml::mil::testing::largestDifference(produced, expected)));
}

class SortformerTwinNetworkTest : public ::testing::Test {
protected:
    void SetUp() override {
        const SortformerConfig& config = SortformerConfig::defaultConfig();
        ASSERT_EQ(config.chunkMelFrames(), kChunkMel);
        ASSERT_EQ(config.spkcacheLen, kCache);
        ASSERT_EQ(config.fifoLen, kFifo);
        // Where the diarizer's loader keeps the preset's bundle after a download.
        const fs::path cache = scratch.path() / "Models";
        network = writeTwinNetwork(cache / "sortformer" / "SortformerV2.mlmodelc");
        diarizer.initialize(sonvale::SortformerModels::loadFromHuggingFace(config, cache,
                                                                           ml::ComputeUnits::cpuOnly));
        EXPECT_TRUE(hub.requests().empty());  // found in the cache, nothing downloaded
    }

    static void expectStateOfTwin(const sonvale::SortformerStreamingState& state, const std::vector<Tensor>& twin) {
        const auto counts = twin[1].toFloats();
        EXPECT_EQ(state.spkcacheLength, static_cast<std::int64_t>(counts[0]));
        EXPECT_EQ(state.fifoLength, static_cast<std::int64_t>(counts[1]));
        EXPECT_EQ(state.silenceFrameCount, static_cast<std::int64_t>(counts[2]));
        expectTwin(frameMeans(state.spkcache, state.spkcacheLength), twin[2], "cache_frame_means");
        expectTwin(frameMeans(state.fifo, state.fifoLength), twin[3], "fifo_frame_means");
        expectTwin(state.meanSilenceEmbedding, twin[4], "silence_embedding");
    }

    testsupport::ScratchFolder scratch;
    testsupport::FakeHub hub;
    std::unique_ptr<testsupport::FakeHub::EngineEnvironment> environment = hub.useAsModelHub();
    TwinNetwork network;
    sonvale::SortformerDiarizer diarizer;
};

TEST_F(SortformerTwinNetworkTest, WholeRecordingGivesTheTwinsProbabilitiesCacheAndFifo) {
    const auto twin = twinResults("whole_recording");
    const auto timeline = diarizer.processComplete(network.audio);

    // 47 chunks of 6 frames, then the last chunk's 7 look-ahead frames.
    EXPECT_EQ(timeline->numFrames(), 289);
    expectTwin(timeline->framePredictions(), twin[0], "probabilities");
    expectStateOfTwin(diarizer.state(), twin);
}

TEST_F(SortformerTwinNetworkTest, StreamedRecordingConfirmsTheTwinsProbabilitiesAndHoldsBackTheLookAhead) {
    // Handed over at once, the recording becomes mel frames in one piece, as a whole recording does.
    const auto twin = twinResults("whole_recording");
    const auto result = diarizer.processSamples(network.audio);
    ASSERT_TRUE(result.has_value());

    EXPECT_EQ(result->startFrame, 0);
    EXPECT_EQ(result->frameCount, 282);
    EXPECT_EQ(result->tentativeFrameCount, 7);
    std::vector<float> streamed = result->speakerPredictions;
    streamed.insert(streamed.end(), result->tentativePredictions.begin(), result->tentativePredictions.end());
    expectTwin(streamed, twin[0], "probabilities");
    expectStateOfTwin(diarizer.state(), twin);

    // The timeline holds the confirmed frames and shows the look-ahead apart.
    EXPECT_EQ(diarizer.timeline()->numFrames(), 282);
    EXPECT_EQ(diarizer.timeline()->framePredictions(), result->speakerPredictions);
    EXPECT_EQ(diarizer.timeline()->tentativePredictions(), result->tentativePredictions);
}

TEST_F(SortformerTwinNetworkTest, RecordingStreamedInPiecesOfAnySizeGivesTheWholeRecordingsProbabilities) {
    // However the audio is cut (single samples, one hop, pieces that are no whole number of
    // hops, seconds at a time), every mel frame sees the samples of the whole stream around it,
    // so the probabilities, cache and FIFO are those of the recording handed over at once.
    const auto twin = twinResults("whole_recording");
    for (const std::size_t piece : {std::size_t{1}, std::size_t{160}, std::size_t{4096}, std::size_t{7919},
                                    std::size_t{48000}}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece) + " samples");
        diarizer.reset();
        const std::int64_t firstFrame = diarizer.numFramesProcessed();
        std::vector<float> streamed;
        std::vector<float> tentative;
        std::int64_t nextFrame = firstFrame;
        for (std::size_t offset = 0; offset < network.audio.size(); offset += piece) {
            const std::size_t end = std::min(network.audio.size(), offset + piece);
            const auto result = diarizer.processSamples(std::span<const float>(network.audio).subspan(offset, end - offset));
            if (!result) continue;
            EXPECT_EQ(result->startFrame, nextFrame);
            nextFrame += result->frameCount;
            streamed.insert(streamed.end(), result->speakerPredictions.begin(), result->speakerPredictions.end());
            tentative = result->tentativePredictions;
        }
        EXPECT_EQ(nextFrame - firstFrame, 282);
        streamed.insert(streamed.end(), tentative.begin(), tentative.end());
        expectTwin(streamed, twin[0], "probabilities");
        expectStateOfTwin(diarizer.state(), twin);
    }
}

}  // namespace
