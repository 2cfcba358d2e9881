/*
 * Checks the generation steps of the PocketTTS synthesizer one by one: the seeded random numbers,
 * cache prefill, transformer step, flow decoding and the rule that ends a chunk. The tests pass
 * voice rows and embeddings to static synthesizer functions that run on synthetic models, and a
 * trace shared with those models records what the predictions received. Tests also write to the
 * trace beforehand, to plan a logit or leave out an output. Prefill produces the cache state that
 * the transformer step then moves on, and that step's output feeds flow decoding. Expected numbers
 * come from a reference file, a second generator with the same seed, or hand calculation.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <random>

#include <nlohmann/json.hpp>

#include "Platform/Log/OsLog.hpp"
#include "PocketTtsSyntheticModels.hpp"

namespace sonvale {

// The private array builders, reached as the synthesis loop reaches them.
struct PocketTtsSynthesizerGenerationSteps {
    // Starts at 0 and takes 1024 values, so callers pass at least one full row.
    static ml::MultiArray row(const std::vector<float>& values) {
        return PocketTtsSynthesizer::createConditioningToken(values, 0, 1024);
    }
    static ml::MultiArray nanSequence() { return PocketTtsSynthesizer::createNaNSequence(); }
    static ml::MultiArray bos(const std::vector<float>& values) { return PocketTtsSynthesizer::createBosEmbedding(values); }
};

}  // namespace sonvale

using namespace testsupport;
using sonvale::PocketTtsSynthesizer;
using sonvale::PocketTTSError;
using sonvale::SeededRNG;
using Steps = sonvale::PocketTtsSynthesizerGenerationSteps;
using ::testing::ElementsAreArray;

namespace {

// The reference file keeps 64-bit words as hexadecimal text. Base 16 reads them with or without a
// 0x prefix, and text that does not start with a hex number throws.
std::uint64_t hexWord(const nlohmann::json& value) { return std::stoull(value.get<std::string>(), nullptr, 16); }

TEST(SeededRNGTest, MatchesTheIndependentReferenceBitForBit) {
    std::ifstream in(std::string(POCKETTTS_FIXTURE_DIR) + "/seeded-rng.json");
    ASSERT_TRUE(in) << "fixture missing";
    const auto reference = nlohmann::json::parse(in);
    for (const auto& entry : reference["seeds"]) {
        const std::uint64_t seed = hexWord(entry["seed"]);
        SCOPED_TRACE(entry["seed"].get<std::string>());
        // Each reference sequence starts from the fresh seed, so the words, the uniforms and the
        // noise each get a generator of their own.
        SeededRNG words(seed);
        // The state is compared before the first draw, which tests the seeding apart from the
        // stepping.
        for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(words.state()[i], hexWord(entry["state"][i]));
        for (const auto& expected : entry["next"]) EXPECT_EQ(words.next(), hexWord(expected));
        SeededRNG uniforms(seed);
        for (const auto& expected : entry["uniform0"]) EXPECT_EQ(uniforms.uniform(0.0f), expected.get<float>());
        // Noise goes through the C library's logf and cosf: equal to within a few units in the last place.
        SeededRNG noise(seed);
        const auto values = noise.gaussianNoise(32, 0.7f);
        ASSERT_EQ(values.size(), 32u);
        // The margin grows with the value: 4e-6 near 0 and 8e-6 at a magnitude of 1.
        for (std::size_t i = 0; i < values.size(); ++i)
            EXPECT_NEAR(values[i], entry["noise07"][i].get<float>(), 4e-6f * (1.0f + std::fabs(values[i]))) << i;
    }
    // The state words of seed 0 are the first four outputs of SplitMix64 from 0.
    EXPECT_EQ(SeededRNG(0).state(), (std::array<std::uint64_t, 4>{0xE220A8397B1DCDAFull, 0x6E789E6AA1B965F4ull,
                                                                   0x06C45D188009454Full, 0xF88BB8A8724C81ECull}));
}

TEST(SeededRNGTest, UniformDrawsStayInTheClosedIntervalAndNoiseTakesTwoDrawsPerValue) {
    SeededRNG rng(9);
    for (int i = 0; i < 10000; ++i) {
        // The lower bound is the smallest positive float. Noise takes the logarithm of such a
        // draw, and the logarithm of 0 is not finite.
        const float u1 = rng.uniform(std::numeric_limits<float>::denorm_min());
        ASSERT_GT(u1, 0.0f);
        ASSERT_LE(u1, 1.0f);
    }
    SeededRNG a(5), b(5);
    // 32 values at two draws each use up 64 words, so the other generator is moved on by 64 calls
    // before the two are compared.
    a.gaussianNoise(32, 0.7f);
    for (int i = 0; i < 64; ++i) b.next();  // no redraw is likely in 64 draws; the streams stay together
    EXPECT_EQ(a.next(), b.next());
    // Meeting this concept is what lets the generator be passed to the standard library's
    // distributions and shuffles.
    static_assert(std::uniform_random_bit_generator<SeededRNG>);
    SeededRNG c(5), d(5);
    EXPECT_EQ(c(), d.next());
    // Temperature 0 gives silence, whatever the draws.
    for (float value : SeededRNG(3).gaussianNoise(32, 0.0f)) EXPECT_EQ(value, 0.0f);
}

class PocketGenerationTest : public ::testing::Test {
protected:
    ScratchFolder scratch_;
    PocketModels models_{scratch_.path() / "pocket-tts"};
    // Refers to the trace owned by `models_`, and `models_` takes its folder from `scratch_`, so
    // the three have to stay declared in this order.
    PocketTrace& trace_ = *models_.trace;
};

TEST_F(PocketGenerationTest, PrefillFeedsThePromptThenTheTokensAndHandsTheCachesOnWithoutCopying) {
    auto sink = std::make_shared<oslog::CapturingSink>();
    // The sink stays installed until it is replaced, so the test puts nullptr back at its end.
    oslog::setSink(sink);
    const auto empty = PocketTtsSynthesizer::emptyKVCacheState();
    ASSERT_EQ(empty.caches.size(), 6u);
    ASSERT_EQ(empty.positions.size(), 6u);
    EXPECT_EQ(empty.caches[0].shape(), (ml::Shape{2, 1, 512, 16, 64}));
    EXPECT_EQ(empty.positions[5].floatValue(0), 0.0f);

    std::vector<std::vector<float>> embeddings;
    for (int token = 0; token < 12; ++token) {
        embeddings.emplace_back(1024, 0.0f);
        // The first value marks the row. Tokens count up from 1000 and prompt rows down from -1,
        // so the trace shows which input each prediction received.
        embeddings.back()[0] = 1000.0f + token;
    }
    const auto state = PocketTtsSynthesizer::prefillKVCache(pocketVoice(125), embeddings, models_.condStep);

    std::vector<float> expected;
    for (int row = 0; row < 125; ++row) expected.push_back(-(row + 1.0f));
    for (int token = 0; token < 12; ++token) expected.push_back(1000.0f + token);
    EXPECT_THAT(trace_.conditioningFirstValues, ElementsAreArray(expected));  // 137 predictions, prompt first
    EXPECT_EQ(state.positions[0].floatValue(0), 137.0f);
    // Six caches made once and passed from prediction to prediction as the same arrays.
    EXPECT_EQ(trace_.cacheInputs.size(), 6u);
    // Together with the count of 6 this shows that the returned caches are the very arrays the
    // predictions were given. A copy at any of the 137 steps would have added another address.
    for (const auto& cache : state.caches) EXPECT_TRUE(trace_.cacheInputs.contains(cache.dataPointer()));
    bool logged = false;
    for (const auto& record : sink->records()) logged |= record.message == "KV cache prefilled to position 137";
    EXPECT_TRUE(logged);

    // Emptied so that the last record below can only come from the second prefill.
    sink->clear();
    // No rows and no embeddings is valid input: no prediction runs, and the positions stay at 0.
    const auto nothing = PocketTtsSynthesizer::prefillKVCache({}, {}, models_.condStep);
    EXPECT_EQ(nothing.positions[0].floatValue(0), 0.0f);
    ASSERT_FALSE(sink->records().empty());
    EXPECT_EQ(sink->records().back().message, "KV cache prefilled to position 0");
    oslog::setSink(nullptr);
}

/// Three prompt rows holding a NaN and an infinity, and a NaN in a fourth row past the length.
sonvale::PocketTtsVoiceData nonFinitePrompt() {
    auto voice = pocketVoice(4);
    voice.promptLength = 3;
    voice.audioPrompt[5] = std::numeric_limits<float>::quiet_NaN();
    // Index 3 * 1024 - 1 is the last value of row 2, the last row that counts. The NaN on the next
    // line sits one index further, in row 3, so the check has to report 2 values and not 3.
    voice.audioPrompt[3 * 1024 - 1] = std::numeric_limits<float>::infinity();
    voice.audioPrompt[3 * 1024] = std::numeric_limits<float>::quiet_NaN();
    return voice;
}

/// Three text embeddings, the second holding a NaN and the third an infinity.
std::vector<std::vector<float>> nonFiniteEmbeddings() {
    std::vector<std::vector<float>> rows(3, std::vector<float>(1024, 0.5f));
    rows[1][7] = std::numeric_limits<float>::quiet_NaN();
    // The last column of the last row. Together with the NaN in row 1 it shows that the count runs
    // across all embeddings and does not stop at the first bad one.
    rows[2][1023] = -std::numeric_limits<float>::infinity();
    return rows;
}

TEST_F(PocketGenerationTest, InputsShorterThanTheirRowsAreRefusedBeforeAnyPrediction) {
    const struct {
        const char* name;
        // Values and row count are stored apart and can disagree: 2 * 1024 - 1 gives 2047 values
        // for 2 rows, one too few.
        sonvale::PocketTtsVoiceData voice;
        std::vector<std::vector<float>> embeddings;
        const char* message;
    } cases[] = {
        {"prompt", {std::vector<float>(2 * 1024 - 1), 2}, {}, "Voice prompt of 2047 values is shorter than its 2 rows of 1024"},
        {"embedding", pocketVoice(1), {std::vector<float>(1024), std::vector<float>(1000)},
         "Text embedding of 1000 values where 1024 are needed"},
        // A negative length would run no row and leave the cache's room reckoned from it too large.
        {"negative length", {std::vector<float>(3 * 1024), -600}, {}, "Voice prompt of -600 rows"},
        {"not finite", nonFinitePrompt(), {}, "Voice prompt holds 2 values that are not finite numbers"},
        // Rows of the text embedding table spread through the cache the same way.
        {"embedding not finite", pocketVoice(1), nonFiniteEmbeddings(),
         "Text embedding holds 2 values that are not finite numbers"},
    };
    for (const auto& c : cases) {
        try {
            PocketTtsSynthesizer::prefillKVCache(c.voice, c.embeddings, models_.condStep);
            ADD_FAILURE() << c.name;
        } catch (const PocketTTSError& error) {
            EXPECT_EQ(error.text(), c.message);
        }
    }
    // Checked after all the cases: the inputs are examined as a whole beforehand, so even the
    // valid row in front of a bad embedding was not run.
    EXPECT_TRUE(trace_.conditioningFirstValues.empty());
    EXPECT_THROW(Steps::bos(std::vector<float>(31)), PocketTTSError);
    // The first step of every chunk reads the beginning-of-sequence embedding.
    std::vector<float> bos(32, 0.25f);
    // Index 31 is the last value read, so the check has to reach the end of the embedding.
    bos[31] = std::numeric_limits<float>::quiet_NaN();
    try {
        Steps::bos(bos);
        ADD_FAILURE() << "NaN beginning-of-sequence embedding";
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.text(), "Beginning-of-sequence embedding holds 1 value that is not a finite number");
    }
    bos.resize(33);  // a value past the 32 read does not count
    bos[31] = 0.25f;
    bos[32] = std::numeric_limits<float>::infinity();
    EXPECT_EQ(Steps::bos(bos).shape(), (ml::Shape{32}));
}

TEST_F(PocketGenerationTest, TransformerStepReturnsItsOutputAndLogitAndAdvancesEveryLayer) {
    // The synthetic flowlm_step answers with this logit, which lets the test recognise it in the
    // result.
    trace_.plannedLogits = {-3.5f};
    auto state = PocketTtsSynthesizer::prefillKVCache(pocketVoice(2), {}, models_.condStep);
    const auto bos = Steps::bos(std::vector<float>(32, 0.25f));
    EXPECT_EQ(bos.shape(), (ml::Shape{32}));
    // Two prompt rows have put every position at 2. The synthetic model gives back the position it
    // received as its first output value, hence 2.0 below, and the step then leaves all positions
    // at 3.
    const auto result = PocketTtsSynthesizer::runFlowLMStep(Steps::nanSequence(), bos, state, models_.flowlmStep);
    EXPECT_EQ(result.eosLogit, -3.5f);
    EXPECT_EQ(result.transformerOut.floatValue(0), 2.0f);
    for (const auto& position : state.positions) EXPECT_EQ(position.floatValue(0), 3.0f);
    ASSERT_EQ(trace_.sequences.size(), 1u);
    // NaN compares unequal to itself, so the bits are compared instead. 0x7FC00000 is the plain
    // quiet NaN of a 32-bit float.
    for (float value : trace_.sequences[0]) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &value, 4);
        EXPECT_EQ(bits, 0x7FC00000u);
    }
}

TEST_F(PocketGenerationTest, MissingOutputsAreNamed) {
    // Each row leaves one named output out of a model's answer. The `condStep` flag picks the
    // function to run, and the message has to say which output of which model is absent.
    const struct {
        const char* leaveOut;
        bool condStep;
        const char* message;
    } cases[] = {
        {"new_cache_5_internal_tensor_assign_2", true, "Missing cond_step cache output: new_cache_5_internal_tensor_assign_2"},
        {"var_2365", true, "Missing cond_step position output: var_2365"},
        {"input", false, "Missing flowlm_step transformer output"},
        {"var_2582", false, "Missing flowlm_step EOS logit"},
        {"new_cache_internal_tensor_assign_2", false, "Missing flowlm_step cache output: new_cache_internal_tensor_assign_2"},
        {"var_458", false, "Missing flowlm_step position output: var_458"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.leaveOut);
        trace_.leaveOut = c.leaveOut;
        // A new state for each case, so none depends on what a failed step before it may have
        // changed.
        auto state = PocketTtsSynthesizer::emptyKVCacheState();
        try {
            if (c.condStep)
                PocketTtsSynthesizer::runCondStep(Steps::row(std::vector<float>(1024, 1.0f)), state, models_.condStep);
            else
                PocketTtsSynthesizer::runFlowLMStep(Steps::nanSequence(), Steps::bos(std::vector<float>(32)), state,
                                                    models_.flowlmStep);
            ADD_FAILURE() << "no error";
        } catch (const PocketTTSError& error) {
            EXPECT_EQ(error.errorCase(), PocketTTSError::Case::processingFailed);
            EXPECT_EQ(error.text(), c.message);
        }
    }
    // Replaces the name left over from the last case, so flowlm_step is complete again and only
    // the flow decoder lacks an output.
    trace_.leaveOut = "velocity";
    SeededRNG rng(1);
    auto state = PocketTtsSynthesizer::emptyKVCacheState();
    const auto step = PocketTtsSynthesizer::runFlowLMStep(Steps::nanSequence(), Steps::bos(std::vector<float>(32)),
                                                          state, models_.flowlmStep);
    try {
        PocketTtsSynthesizer::flowDecode(step.transformerOut, 8, 0.7f, models_.flowDecoder, rng);
        ADD_FAILURE() << "no error";
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.text(), "Missing flow decoder velocity output");
    }
}

TEST_F(PocketGenerationTest, FlowDecodingIntegratesTheVelocityFromTheSeededNoise) {
    auto state = PocketTtsSynthesizer::prefillKVCache(pocketVoice(4), {}, models_.condStep);
    const auto step = PocketTtsSynthesizer::runFlowLMStep(Steps::nanSequence(), Steps::bos(std::vector<float>(32)),
                                                          state, models_.flowlmStep);
    const float first = step.transformerOut.floatValue(0);  // 4, the position it was given

    // No steps: the scaled noise itself, and no prediction.
    SeededRNG zeroSteps(11), noiseOnly(11);
    // With 0 steps nothing is added to the noise, so the result must equal the draws of a second
    // generator with the same seed.
    EXPECT_EQ(PocketTtsSynthesizer::flowDecode(step.transformerOut, 0, 0.7f, models_.flowDecoder, zeroSteps),
              noiseOnly.gaussianNoise(32, 0.7f));
    EXPECT_TRUE(trace_.times.empty());

    for (float temperature : {0.0f, 0.7f}) {
        SCOPED_TRACE(temperature);
        // Cleared for each temperature, so that the count of 8 below covers one decoding only.
        trace_.times.clear();
        SeededRNG rng(11), reference(11);
        // Drawn from a twin generator with the same seed. At temperature 0 this is all zeros, and
        // the result is the integrated velocity alone.
        std::vector<float> expected = reference.gaussianNoise(32, temperature);
        const float dt = 1.0f / 8.0f;
        // Repeats the integration by hand: step k covers the time from k/8 to (k+1)/8, takes the
        // velocity at the end of that span and adds it times 0.125. Multiples of 1/8 are exact in
        // a float, which allows the times to be compared for equality.
        for (int k = 0; k < 8; ++k)
            for (int i = 0; i < 32; ++i)
                expected[static_cast<std::size_t>(i)] += PocketModels::velocity(first, i, (k + 1) * dt) * dt;
        EXPECT_EQ(PocketTtsSynthesizer::flowDecode(step.transformerOut, 8, temperature, models_.flowDecoder, rng),
                  expected);
        ASSERT_EQ(trace_.times.size(), 8u);
        for (int k = 0; k < 8; ++k) {
            EXPECT_EQ(trace_.times[static_cast<std::size_t>(k)].first, k * dt);
            EXPECT_EQ(trace_.times[static_cast<std::size_t>(k)].second, (k + 1) * dt);
        }
    }
}

// Frames a chunk yields under the end-of-speech rule: steps before the one that ends it, within the budget.
int framesUnderTheRule(const std::vector<std::pair<int, float>>& logitsAtSteps, int framesAfterEos, int budget) {
    PocketTtsSynthesizer::EndOfSpeechRule rule(1, framesAfterEos);
    int frames = 0;
    for (int step = 0; step < budget; ++step) {
        // Steps without a planned logit get -10, well below the threshold of -4.
        float logit = -10.0f;
        for (const auto& [at, value] : logitsAtSteps)
            if (at == step) logit = value;
        // Asked before the frame is counted, so the step that ends the chunk yields none. With the
        // end of speech at step 40 and 1 frame after it, steps 0 to 42 count and step 43 ends the
        // chunk: 43 frames.
        if (rule.endsAt(step, logit)) break;
        ++frames;
    }
    return frames;
}

TEST(PocketEndOfSpeechRuleTest, ChunksEndFramesAfterTheFirstLogitAboveTheThreshold) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Where the budget is large enough, the frame count is the step of the first logit above the
    // threshold plus `framesAfterEos` plus 2: 40 + 3 + 2 gives 45, and 10 + 1 + 2 gives 13.
    // Otherwise the budget itself is the result.
    const struct {
        const char* name;
        std::vector<std::pair<int, float>> logits;
        int framesAfterEos;
        int budget;
        int frames;
    } cases[] = {
        {"long chunk, end at 40", {{40, 0.0f}}, 1, 100, 43},
        {"short chunk, end at 40", {{40, 0.0f}}, 3, 100, 45},
        {"never above: the whole budget", {}, 1, 37, 37},
        {"short chunk, end at step 0", {{0, 5.0f}}, 3, 100, 5},
        {"exactly the threshold is not the end", {{10, -4.0f}}, 1, 30, 30},
        {"just above it is", {{10, -3.99f}}, 1, 30, 13},
        {"a NaN logit is never the end", {{10, nan}}, 1, 30, 30},
        {"later logits are not examined", {{10, 0.0f}, {11, -10.0f}, {20, 9.0f}}, 1, 30, 13},
        {"the budget ends the chunk first", {{40, 0.0f}}, 1, 42, 42},
        {"a budget of 0 runs no step", {{0, 0.0f}}, 1, 0, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(framesUnderTheRule(c.logits, c.framesAfterEos, c.budget), c.frames) << c.name;

    PocketTtsSynthesizer::EndOfSpeechRule rule(2, 1);
    auto sink = std::make_shared<oslog::CapturingSink>();
    oslog::setSink(sink);
    EXPECT_FALSE(rule.endsAt(0, -5.0f));
    // The logit is above the threshold, but the answer is still false: this step is only noted as
    // the end of speech, and the chunk runs on for its remaining frames.
    EXPECT_FALSE(rule.endsAt(1, -1.0f));
    EXPECT_EQ(rule.eosStep(), 1);
    // The sink is put back before the ASSERT, which leaves the test function when it fails.
    oslog::setSink(nullptr);
    ASSERT_EQ(sink->records().size(), 1u);
    EXPECT_EQ(sink->records()[0].message, "Chunk 2 EOS at step 1");
}

}  // namespace
