/*
 * Checks how one chunk of token ids becomes audio samples: fitting the ids to the model's length,
 * running the prediction, choosing how many samples count and cleaning them. A test loads a
 * scripted speaker model with chosen parameters into a model cache, binds that cache for the call
 * and inspects the samples, the recorded inputs and the log. The input arrays come from a pool
 * that outlives a single test, so the tests also check that arrays return to it, even after
 * failures. The last test covers the context binding itself, on one thread and across two.
 */
#include <gtest/gtest.h>

#include <thread>

#include "Sonvale/TTS/Kokoro/Assets/KokoroModelCache.hpp"
#include "Sonvale/TTS/Kokoro/Pipeline/Inference/KokoroChunkInference.hpp"
#include "Sonvale/TTS/Kokoro/Pipeline/Inference/KokoroSynthesisContext.hpp"
#include "Sonvale/TTS/TTSError.hpp"
#include "Tests/Sources/Sonvale/HubTestSupport.hpp"
#include "Tests/Sources/Sonvale/TTS/Kokoro/Support/KokoroSpeaker.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace {

namespace synth = sonvale::KokoroSynthesizer;
using sonvale::KokoroModelCache;
using sonvale::TTSError;
using sonvale::TtsModels;
using Variant = sonvale::ModelNames::TTS::Variant;
using Type = ml::MultiArrayDataType;

// Pairs a scripted speaker with a cache built for each scenario. The samples expected below follow
// one pattern: an id that is not padding gives samplesPerId samples of 0.5 + id / 1000, so id 7
// gives 0.507.
class ChunkInferenceTest : public ::testing::Test {
protected:
    std::shared_ptr<KokoroModelCache> cacheWith(Variant variant, std::int64_t tokens, nlohmann::json parameters = {}) {
        // The defaulted argument is a null JSON value, while the model parameters are meant to be
        // an object.
        if (parameters.is_null()) parameters = nlohmann::json::object();
        auto model = kokorospeaker::load(scratch.path() / "models", variant, tokens, parameters);
        auto cache = std::make_shared<KokoroModelCache>();
        cache->registerPreloadedModels(TtsModels({{variant, model}}));
        return cache;
    }
    // The cache is bound only while the lambda runs. synthesizeChunk finds it through the context
    // and not through a parameter, and throws when none is bound.
    synth::ChunkPrediction run(const std::shared_ptr<KokoroModelCache>& cache, const std::vector<std::int32_t>& ids,
                               Variant variant, int target) {
        return synth::withModelCache(cache, [&] {
            return synth::synthesizeChunk(chunk, ids, variant, target, reference);
        });
    }

    testsupport::ScratchFolder scratch;
    hubtest::LogCapture logs;
    kokorospeaker::Speaker speaker;
    sonvale::TextChunk chunk{.words = {"hello", "world"}, .atoms = {}, .phonemes = {}, .totalFrames = 0, .pauseAfterMs = 0,
                             .text = "hello world"};
    std::vector<float> reference = std::vector<float>(256, 0.5f);
};

TEST_F(ChunkInferenceTest, PadsTheIdsMasksThePaddingAndReadsTheWaveform) {
    auto cache = cacheWith(Variant::fifteenSecond, 8, {{"samplesPerId", 2}});
    auto result = run(cache, {0, 7, 9, 0}, Variant::fifteenSecond, 8);
    ASSERT_EQ(speaker.calls().size(), 1u);
    auto call = speaker.calls()[0];
    EXPECT_EQ(call.ids, (std::vector<std::int32_t>{0, 7, 9, 0, 0, 0, 0, 0}));
    EXPECT_EQ(call.mask, (std::vector<std::int32_t>{1, 1, 1, 1, 0, 0, 0, 0}));
    EXPECT_EQ(call.ref, reference);
    EXPECT_EQ(call.phases, std::vector<float>(9, 0.0f));
    // Only the four real ids are heard: 4 ids of 2 samples make 8, although the model was given 8
    // ids.
    EXPECT_EQ(result.samples, (std::vector<float>{0.5f, 0.5f, 0.507f, 0.507f, 0.509f, 0.509f, 0.5f, 0.5f}));
    EXPECT_GE(result.predictionTime, 0.0);
    EXPECT_TRUE(logs.has("input_ids length (4) below targetTokens=8 for chunk 'hello world' \u2014 padding with zeros",
                         "KokoroSynthesizer"));
    EXPECT_TRUE(logs.has("Audio range: [0.5000, 0.5090]", "KokoroSynthesizer"));
    // The four inputs went back to the pool, the phases cleared.
    auto& pool = synth::multiArrayPool();
    // The ids and the mask share one shape and type, hence two arrays. The counts are lower bounds
    // because other tests in the same process may have left arrays in the pool.
    EXPECT_GE(pool.freeCount({1, 8}, Type::int32), 2u);
    EXPECT_GE(pool.freeCount({1, 9}, Type::float32), 1u);
    EXPECT_GE(pool.freeCount({1, 256}, Type::float32), 1u);

    // A second chunk reuses the dirty id and mask arrays: nothing of the first may show.
    run(cache, {0, 5, 0}, Variant::fifteenSecond, 8);
    EXPECT_EQ(speaker.calls()[1].ids, (std::vector<std::int32_t>{0, 5, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(speaker.calls()[1].mask, (std::vector<std::int32_t>{1, 1, 1, 0, 0, 0, 0, 0}));
}

TEST_F(ChunkInferenceTest, CutsIdsBeyondTheTokenLength) {
    auto cache = cacheWith(Variant::fifteenSecond, 4, {{"samplesPerId", 1}});
    run(cache, {0, 1, 2, 3, 4, 0}, Variant::fifteenSecond, 4);
    // Cutting keeps the front, so the closing 0 is lost with the 4 before it, and no position is
    // masked out.
    EXPECT_EQ(speaker.calls()[0].ids, (std::vector<std::int32_t>{0, 1, 2, 3}));
    EXPECT_EQ(speaker.calls()[0].mask, (std::vector<std::int32_t>{1, 1, 1, 1}));
    EXPECT_TRUE(logs.has("input_ids length (6) exceeds targetTokens=4 for chunk 'hello world' \u2014 truncating",
                         "KokoroSynthesizer"));
    logs.clear();
    // Exactly the target length is neither padded nor cut, so no message about the length may
    // appear.
    run(cache, {0, 1, 2, 0}, Variant::fifteenSecond, 4);
    EXPECT_EQ(logs.countStartingWith("input_ids length", "KokoroSynthesizer"), 0u);
}

// The length output is believed only when it is a finite number above zero and below the audio's
// size; a fraction is cut off, so 150.7 gives 150. In the other cases here the whole audio is
// kept, and the odd values must not reach an integer conversion unchecked.
TEST_F(ChunkInferenceTest, ValidSampleCountFromTheLengthOutput) {
    struct Case {
        const char* name;
        nlohmann::json length;
        std::size_t expected;  // of 300 samples
    };
    const Case cases[] = {
        {"array below", {{"kind", "array"}, {"value", 150}}, 150},
        {"int64 below", {{"kind", "int64"}, {"value", 120}}, 120},
        {"double truncated", {{"kind", "double"}, {"value", 150.7}}, 150},
        {"zero", {{"kind", "array"}, {"value", 0}}, 300},
        {"negative", {{"kind", "int64"}, {"value", -5}}, 300},
        {"larger than the audio", {{"kind", "int64"}, {"value", 100000}}, 300},
        {"another feature type", {{"kind", "string"}}, 300},
        {"not a number", {{"kind", "double"}, {"value", "nan"}}, 300},
        {"infinite", {{"kind", "array"}, {"value", "inf"}}, 300},
        {"minus infinity", {{"kind", "double"}, {"value", "-inf"}}, 300},
        {"beyond 64 bits", {{"kind", "double"}, {"value", "huge"}}, 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Three ids of 100 samples give the 300 that the cases are measured against.
        auto cache = cacheWith(Variant::fifteenSecond, 3, {{"samplesPerId", 100}, {"length", c.length}});
        EXPECT_EQ(run(cache, {0, 1, 0}, Variant::fifteenSecond, 3).samples.size(), c.expected);
    }
}

TEST_F(ChunkInferenceTest, FiveSecondModelLosesItsLastFourFrames) {
    // Four frames are 2400 samples. The pairs mark both ends of the range that is trimmed: 2401
    // loses 2400 and keeps 1, 107999 keeps 105599, while 2400 and 108000 stay whole. Without the
    // lower bound a short chunk would end with no samples or a negative count.
    const std::pair<std::int64_t, std::int64_t> fiveSecond[] = {
        {2400, 2400}, {2401, 1}, {107999, 105599}, {108000, 108000}, {0, 0}};
    for (auto [count, kept] : fiveSecond) {
        EXPECT_EQ(synth::guardedSampleCount(count, Variant::fiveSecond), kept) << count;
        EXPECT_EQ(synth::guardedSampleCount(count, Variant::fifteenSecond), count) << count;
    }
    auto cache = cacheWith(Variant::fiveSecond, 3, {{"samplesPerId", 1000}});
    // 3 ids of 1000 samples make 3000, less 2400 leaves 600.
    EXPECT_EQ(run(cache, {0, 1, 0}, Variant::fiveSecond, 3).samples.size(), 600u);
}

TEST_F(ChunkInferenceTest, OtherElementTypesAndConstantSignals) {
    auto doubles = cacheWith(Variant::fifteenSecond, 3, {{"samplesPerId", 1}, {"audioType", "float64"}});
    // Id 250 gives 0.5 + 0.25. These values are exact in binary, so narrowing from double to float
    // cannot disturb the comparison.
    EXPECT_EQ(run(doubles, {0, 250, 0}, Variant::fifteenSecond, 3).samples, (std::vector<float>{0.5f, 0.75f, 0.5f}));
    auto silent = cacheWith(Variant::fifteenSecond, 3, {{"samplesPerId", 4}, {"constant", true}});
    // A constant signal is logged but not treated as an error: the 3 × 4 zeros are still returned.
    EXPECT_EQ(run(silent, {0, 1, 0}, Variant::fifteenSecond, 3).samples, std::vector<float>(12, 0.0f));
    EXPECT_TRUE(logs.has("Prediction produced constant signal (min=max=0.0).", "KokoroSynthesizer"));
}

TEST_F(ChunkInferenceTest, NonFiniteSamplesBecomeSilence) {
    // Three ids of 2 samples each: 0.5, 0.5, 0.507, 0.507, 0.5, 0.5 before the poison.
    auto cache = cacheWith(Variant::fifteenSecond, 3,
                           {{"samplesPerId", 2}, {"nonFinite", {{"1", "nan"}, {"2", "inf"}, {"5", "-inf"}}}});
    // Samples 1, 2 and 5 turn to zero in place; the count and the positions of the others stay, so
    // the timing does not shift.
    EXPECT_EQ(run(cache, {0, 7, 0}, Variant::fifteenSecond, 3).samples,
              (std::vector<float>{0.5f, 0.0f, 0.0f, 0.507f, 0.5f, 0.0f}));
    EXPECT_TRUE(logs.has("Prediction produced 3 non-finite sample(s) for chunk 'hello world'; replaced with silence",
                         "KokoroSynthesizer"));
    // The minimum is 0.0000 and not 0.5000, so the range is that of the samples after the
    // replacement.
    EXPECT_TRUE(logs.has("Audio range: [0.0000, 0.5070]", "KokoroSynthesizer"));
}

TEST_F(ChunkInferenceTest, FailuresReturnTheInputsAndSayWhy) {
    auto& pool = synth::multiArrayPool();
    auto noAudio = cacheWith(Variant::fifteenSecond, 5, {{"noAudio", true}});
    auto before = pool.freeCount({1, 5}, Type::int32);
    try {
        run(noAudio, {0, 1, 0}, Variant::fifteenSecond, 5);
        ADD_FAILURE() << "no error";
    } catch (const TTSError& error) {
        EXPECT_STREQ(error.what(), "Processing failed: Failed to extract 'audio' output. Features: [\"other\"]");
    }
    // The call takes two arrays of this shape and must give both back. Starting from an empty pool
    // that leaves 2; if 3 were free before, 3 are free again.
    EXPECT_EQ(pool.freeCount({1, 5}, Type::int32), std::max<std::size_t>(before, 2));

    auto failing = cacheWith(Variant::fifteenSecond, 6, {{"fail", true}});
    EXPECT_THROW(run(failing, {0, 1, 0}, Variant::fifteenSecond, 6), ml::ModelError);
    // Exact only as long as nothing earlier in the process has left more than two arrays of this
    // shape, so another test using six tokens could upset it.
    EXPECT_EQ(pool.freeCount({1, 6}, Type::int32), 2u);

    try {
        // The model used here throws ModelError when it runs, so receiving a TTSError shows that
        // empty ids are refused before any prediction.
        run(failing, {}, Variant::fifteenSecond, 6);
        ADD_FAILURE() << "no error";
    } catch (const TTSError& error) {
        EXPECT_STREQ(error.what(), "Processing failed: No input IDs generated for chunk: hello world");
    }
    try {
        // Called without run(), so no cache is bound.
        synth::synthesizeChunk(chunk, {0, 1, 0}, Variant::fifteenSecond, 6, reference);
        ADD_FAILURE() << "no error";
    } catch (const TTSError& error) {
        EXPECT_STREQ(error.what(), "Processing failed: KokoroSynthesizer requires a model cache context. Use "
                                   "KokoroTtsManager or withModelCache(_:operation:).");
    }
}

// A binding lasts as long as its call and restores the one before it. A new thread is handed the
// context explicitly: it is copied on the binding thread and installed by a ContextScope on the
// other.
TEST(KokoroSynthesisContext, BindingsNestAndTravelToOtherThreads) {
    auto outer = std::make_shared<KokoroModelCache>();
    auto inner = std::make_shared<KokoroModelCache>();
    EXPECT_FALSE(synth::currentContext().modelCache);
    synth::withModelCache(outer, [&] {
        EXPECT_EQ(synth::currentContext().modelCache, outer);
        synth::withModelCache(inner, [&] { EXPECT_EQ(&synth::requireModelCache(), inner.get()); });
        EXPECT_EQ(synth::currentContext().modelCache, outer);
        auto context = synth::currentContext();
        std::shared_ptr<KokoroModelCache> seen;
        std::thread([&] {
            synth::ContextScope scope(context);
            seen = synth::currentContext().modelCache;
        }).join();
        // Reading this without a lock is sound because join() has already returned.
        EXPECT_EQ(seen, outer);
        return 0;
    });
    EXPECT_FALSE(synth::currentContext().modelCache);
    EXPECT_THROW(synth::requireLexiconAssets(), TTSError);
}

}  // namespace
