/*
 * Runs whole synthesis calls, from text to samples and WAV data, against small test models whose
 * results can be worked out by hand. A call needs a model store bound by withModelStore; it takes
 * constants, models, voice and repository from it, splits the text into chunks, fills a key-value
 * cache with the voice prompt and the tokens, and then makes one latent and 1920 samples per
 * frame. Tests steer the models through a shared trace, chiefly with planned end-of-speech logits,
 * and read back from it what each model was given. Log messages go to a capturing sink, so they
 * can be checked along with the result. The last test swaps the fake store for the real one,
 * reading files from a scratch folder.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "Platform/Log/OsLog.hpp"
#include "PocketTtsSyntheticModels.hpp"
#include "Sonvale/TTS/PocketTTS/Assets/PocketTtsModelStore.hpp"

using namespace testsupport;
using sonvale::PocketTtsSynthesizer;
using sonvale::PocketTTSError;

namespace {

class PocketSynthesisTest : public ::testing::Test {
protected:
    void SetUp() override {
        writeMimiInitialState(scratch_, "pocket-tts");
        // The sink is set for the whole logging module, not for this object, so TearDown has to
        // take it out again before the next test.
        oslog::setSink(sink_);
    }
    void TearDown() override { oslog::setSink(nullptr); }

    // Binds store_ for the length of one call. The fixed default seed makes runs repeatable;
    // std::nullopt asks for fresh noise. The lambda may capture by reference because it runs
    // before withModelStore returns.
    PocketTtsSynthesizer::SynthesisResult speak(std::string_view text, std::optional<std::uint64_t> seed = 7,
                                                bool deEss = false, float temperature = 0.7f) {
        return PocketTtsSynthesizer::withModelStore(
            store_, [&] { return PocketTtsSynthesizer::synthesize(text, "alba", temperature, seed, deEss); });
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> result;
        for (const auto& record : sink_->records()) result.push_back(record.message);
        return result;
    }
    // Compares whole messages, so a changed word or number in a log line fails the test.
    bool logged(const std::string& message) const {
        const auto all = messages();
        return std::find(all.begin(), all.end(), message) != all.end();
    }

    // The order of these members matters: the models are written into scratch_, and trace_ and
    // store_ are both made from models_.
    ScratchFolder scratch_;
    PocketModels models_{scratch_ / "pocket-tts"};
    PocketTrace& trace_ = *models_.trace;
    FakePocketStore store_{models_, scratch_ / "pocket-tts"};
    std::shared_ptr<oslog::CapturingSink> sink_ = std::make_shared<oslog::CapturingSink>();
};

TEST_F(PocketSynthesisTest, WithoutABoundStoreBothFormsFailBeforeLoggingAnything) {
    try {
        PocketTtsSynthesizer::synthesize("Hello.", "alba", 0.7f, 1, false);
        ADD_FAILURE();
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.text(), "PocketTtsSynthesizer requires a model store context.");
        EXPECT_EQ(error.errorCase(), PocketTTSError::Case::processingFailed);
    }
    EXPECT_THROW(PocketTtsSynthesizer::synthesize("Hello.", pocketVoice(2), 0.7f, 1, false), PocketTTSError);
    // The store is looked up before the "synthesizing" message is written, so a call without one
    // leaves no record.
    EXPECT_TRUE(sink_->records().empty());
    // The binding ends with the operation, also when it throws.
    EXPECT_THROW(PocketTtsSynthesizer::withModelStore(store_, []() -> int { throw std::runtime_error("x"); }),
                 std::runtime_error);
    // With a binding left over from the operation that threw, this call would find a store and
    // succeed.
    EXPECT_THROW(PocketTtsSynthesizer::synthesize("Hello.", "alba", 0.7f, 1, false), PocketTTSError);
}

TEST_F(PocketSynthesisTest, ItemsTheStoreLacksAreReportedInTheOrderTheyAreRead) {
    const struct {
        const char* missing;
        const char* text;
        bool chunked;  // the chunks were logged before the failure
    } cases[] = {
        {"constants", "PocketTTS constants not loaded", false},
        {"cond_step", "PocketTTS cond_step model not loaded", true},
        {"flowlm_step", "PocketTTS flowlm_step model not loaded", true},
        {"flow_decoder", "PocketTTS flow_decoder model not loaded", true},
        {"mimi_decoder", "PocketTTS mimi_decoder model not loaded", true},
        {"repository", "PocketTTS repository not loaded", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.missing);
        sink_->clear();
        // The repository is missing in each case as well. That the other item is the one reported
        // shows it is read before the repository.
        store_.missing = {c.missing, "repository"};
        try {
            speak("Hello.");
            ADD_FAILURE();
        } catch (const PocketTTSError& error) {
            EXPECT_EQ(error.errorCase(), PocketTTSError::Case::modelNotFound);
            EXPECT_EQ(error.text(), c.text);
        }
        EXPECT_EQ(logged("PocketTTS synthesizing: 'Hello.'"), true);
        // The constants are needed before the text is split and the models after it, so the chunk
        // message tells how far the call got.
        EXPECT_EQ(logged("Split into 1 chunk(s)"), c.chunked);
    }
    // With everything present again, the unknown voice is all that can make the next call fail.
    store_.missing.clear();
    EXPECT_THROW(PocketTtsSynthesizer::withModelStore(
                     store_, [] { return PocketTtsSynthesizer::synthesize("Hi.", "nobody", 0.7f, 1, false); }),
                 PocketTTSError);
    EXPECT_TRUE(trace_.flowlmPositions.empty());
}

TEST_F(PocketSynthesisTest, ChunksRunFromTheirOwnCacheWhileTheMimiStateFlowsThroughTheCall) {
    // 26 words of 2 characters: 79 tokens with the character tokenizer, so two chunks.
    std::string text;
    for (int word = 0; word < 13; ++word) text += "ab ";
    text += "cd. ";
    for (int word = 0; word < 12; ++word) text += "ef ";
    text += "gh.";
    // Chunk 1 (13 + 1 words, long) ends 3 frames after step 4; chunk 2 after step 2.
    trace_.plannedLogits = {-5, -5, -5, -5, 1, -5, -5, -5, /* chunk 2 */ -5, -5, 2};
    const auto result = speak(text);

    EXPECT_THAT(messages(), ::testing::Contains("Split into 2 chunk(s)"));
    EXPECT_EQ(result.frameCount, 7 + 5);
    // The result carries the end step of the last chunk, not the 4 of the first.
    EXPECT_EQ(result.eosStep, 2);
    ASSERT_EQ(result.samples.size(), 12u * 1920u);
    ASSERT_EQ(trace_.decodedLatents.size(), 12u);
    // The Mimi offset counts every frame of the call: it is not reset between chunks.
    for (std::size_t frame = 0; frame < 12; ++frame)
        EXPECT_EQ(result.samples[frame * 1920], trace_.decodedLatents[frame][0] + static_cast<float>(frame)) << frame;

    // Each chunk starts from an empty cache filled with the 3 prompt rows and its tokens, then one
    // transformer step per frame plus the step that ended it; step 0 is given NaN, later steps the last latent.
    const float tokens1 = static_cast<float>(characterTokenizer().encode(
        PocketTtsSynthesizer::normalizeText(PocketTtsSynthesizer::chunkText(text, characterTokenizer(), 50)[0]).text).size());
    // Eight steps for seven frames and six for five: a chunk's closing step runs the transformer
    // but decodes nothing.
    ASSERT_EQ(trace_.flowlmPositions.size(), 8u + 6u);
    for (int step = 0; step < 8; ++step) EXPECT_EQ(trace_.flowlmPositions[static_cast<std::size_t>(step)], 3 + tokens1 + step);
    EXPECT_TRUE(std::isnan(trace_.sequences[0][0]));
    EXPECT_EQ(trace_.sequences[1], trace_.decodedLatents[0]);
    EXPECT_TRUE(std::isnan(trace_.sequences[8][0]));
    // Step 8 opens chunk 2, and step 9 gets the latent of that chunk's first frame. That is number
    // 7, not 8, because chunk 1's closing step gave no latent.
    EXPECT_EQ(trace_.sequences[9], trace_.decodedLatents[7]);
    EXPECT_EQ(trace_.conditioningFirstValues[0], -1.0f);
    // The flow decoder runs 8 times for each decoded frame, 96 in all; the two closing steps add
    // none.
    EXPECT_EQ(trace_.times.size(), 12u * 8u);
    const float tokens2 = trace_.flowlmPositions[8] - 3;  // the second chunk's cache starts empty again
    // One conditioning step per prompt row and per token, for both chunks. The voice prompt goes
    // in again for chunk 2, so its first row, marked -1, turns up a second time right after chunk
    // 1's tokens.
    EXPECT_EQ(trace_.conditioningFirstValues.size(), 3 + tokens1 + 3 + tokens2);
    EXPECT_EQ(trace_.conditioningFirstValues[3 + tokens1], -1.0f);
    // Six caches per chunk, handed from prediction to prediction without a copy: the arrays a
    // prediction is given change at most once, where the second chunk starts.
    int changes = 0;
    for (std::size_t i = 1; i < trace_.cacheInputsByPrediction.size(); ++i)
        changes += trace_.cacheInputsByPrediction[i] != trace_.cacheInputsByPrediction[i - 1];
    EXPECT_LE(changes, 1);
    EXPECT_EQ(trace_.mimiCacheInputs.size(), 1u);

    EXPECT_TRUE(logged("Chunk 1 EOS at step 4"));
    EXPECT_TRUE(logged("Chunk 2 EOS at step 2"));
    EXPECT_TRUE(logged("Chunk 1 step 0..."));
    // 12 * 1920 = 23040 samples, which at 24000 a second is 0.96 s.
    EXPECT_TRUE(logged("Audio duration: 0.96s"));
    // The voice is fetched once and serves both chunks.
    EXPECT_EQ(store_.voicesAsked, std::vector<std::string>{"alba"});
}

TEST_F(PocketSynthesisTest, AnEmptyTextIsOneShortChunkOfItsWholeBudget) {
    const auto result = speak("");
    // Normalising pads a short text with eight spaces in front, so even an empty text gives the
    // model some tokens.
    EXPECT_TRUE(logged("Chunk 1/1: '        '"));
    // No end logit is planned here, so the chunk runs until its frame budget is spent and eosStep
    // stays empty.
    EXPECT_EQ(result.frameCount, 25);
    EXPECT_EQ(result.eosStep, std::nullopt);
    EXPECT_EQ(result.samples.size(), 25u * 1920u);
}

TEST_F(PocketSynthesisTest, AFixedSeedRepeatsTheNoiseAndNoSeedDoesNot) {
    const auto first = speak("One two.", 99);
    const auto again = speak("One two.", 99);
    EXPECT_EQ(first.samples, again.samples);
    EXPECT_EQ(first.audio, again.audio);
    const auto unseeded = speak("One two.", std::nullopt);
    const auto unseededAgain = speak("One two.", std::nullopt);
    EXPECT_NE(unseeded.samples, unseededAgain.samples);
    // The seed changes the values but not the length: these models end by their logits or the
    // budget, not by the noise.
    EXPECT_EQ(unseeded.samples.size(), first.samples.size());
}

TEST_F(PocketSynthesisTest, DeEssingSoftensTheHighestFrequenciesAndKeepsTheSampleCount) {
    trace_.alternating = true;  // a tone at 12 kHz, the shelf's -3 dB point
    // Temperature 0 and the same seed make both runs decode the same latents, so the filters are
    // the one difference between them.
    const auto plain = speak("One two.", 5, false, 0.0f);
    const auto softened = speak("One two.", 5, true, 0.0f);
    ASSERT_EQ(plain.frameCount, softened.frameCount);
    ASSERT_EQ(plain.samples.size(), softened.samples.size());
    // Past the filters' start: the 80 Hz high-pass keeps 0.9897 of it, the shelf 0.7079.
    for (std::size_t at : {std::size_t{1920}, plain.samples.size() - 1}) {
        EXPECT_EQ(std::fabs(plain.samples[at]), 1.0f);
        EXPECT_NEAR(std::fabs(softened.samples[at]), 0.9897f * 0.7079f, 0.002f) << at;
    }
}

TEST_F(PocketSynthesisTest, TheWavDataIsPeakNormalisedWhileTheSamplesKeepTheirLevel) {
    const auto loud = speak("", 5, false, 0.0f);
    // Scales the decoder's output to a tenth. The samples show it, while the WAV data, divided by
    // its own peak, must come out the same byte for byte.
    trace_.level = 0.1f;
    const auto softer = speak("", 5, false, 0.0f);
    ASSERT_EQ(loud.samples.size(), softer.samples.size());
    for (std::size_t i : {std::size_t{0}, loud.samples.size() - 1})
        EXPECT_NEAR(softer.samples[i], loud.samples[i] / 10.0f, 1e-5f * std::fabs(loud.samples[i]));
    EXPECT_EQ(loud.audio, softer.audio);
}

TEST_F(PocketSynthesisTest, NonFiniteSamplesOfTheDecoderBecomeSilenceBeforeFiltersAndNormalisation) {
    const float infinity = std::numeric_limits<float>::infinity();
    for (const bool deEss : {false, true}) {
        SCOPED_TRACE(deEss ? "de-essed" : "plain");
        const auto clean = speak("One two.", 5, deEss, 0.0f);
        // Places a NaN and both infinities at samples 5, 9 and 11 of the first frame. The clean
        // run before it has the same seed and settings, so any other difference comes from how
        // these three are handled.
        trace_.firstFrameOverrides = {{5, std::numeric_limits<float>::quiet_NaN()}, {9, infinity}, {11, -infinity}};
        trace_.decodedLatents.clear();
        const auto poisoned = speak("One two.", 5, deEss, 0.0f);
        trace_.firstFrameOverrides.clear();
        trace_.decodedLatents.clear();
        ASSERT_EQ(poisoned.samples.size(), clean.samples.size());
        for (float sample : poisoned.samples) ASSERT_TRUE(std::isfinite(sample));
        // Just the plain run keeps exact zeros there: the filters spread neighbouring samples into
        // the gaps.
        if (!deEss) {
            for (std::size_t at : {5, 9, 11}) EXPECT_EQ(poisoned.samples[at], 0.0f) << at;
        }
        // The last frame, far from the poisoned samples, sounds as without them; with an infinite
        // peak or a NaN carried on by the filters it would be silence or full scale.
        EXPECT_NEAR(poisoned.samples.back(), clean.samples.back(), 1e-4f);
        EXPECT_EQ(poisoned.audio.size(), clean.audio.size());
        EXPECT_EQ(std::vector<std::uint8_t>(poisoned.audio.end() - 200, poisoned.audio.end()),
                  std::vector<std::uint8_t>(clean.audio.end() - 200, clean.audio.end()));
        EXPECT_TRUE(logged("Mimi decoder produced 3 non-finite sample(s); replaced with silence"));
    }
}

TEST_F(PocketSynthesisTest, PromptTokensAndFramesNeverRunPastTheCache) {
    // 10 words: a budget of 150 frames, more than the cache leaves after 400 prompt rows and the tokens.
    FakePocketStore longPrompt(models_, scratch_ / "pocket-tts", 400);
    std::string text;
    for (int word = 0; word < 10; ++word) text += word ? " ab" : "ab";
    const int tokens = static_cast<int>(
        characterTokenizer().encode(PocketTtsSynthesizer::normalizeText(text).text).size());
    // This bounds the tokens below 50, the chunk size, so the text stays in one chunk. 400 + 150
    // is already past 512, which makes the cap certain.
    ASSERT_LT(400 + tokens + 150, 600);
    const auto result = PocketTtsSynthesizer::withModelStore(
        longPrompt, [&] { return PocketTtsSynthesizer::synthesize(text, "alba", 0.7f, 3, false); });
    // The budget is what the cache has left: 112 positions less the tokens.
    EXPECT_EQ(result.frameCount, 512 - 400 - tokens);
    ASSERT_FALSE(trace_.flowlmPositions.empty());
    // Frames start at position 400 + tokens, and 112 - tokens of them end at 511, the last of the
    // 512. One frame more would write outside the cache.
    EXPECT_EQ(trace_.flowlmPositions.back(), 511.0f);
    const std::string warning = "Chunk 1 frame budget capped at " + std::to_string(512 - 400 - tokens) + " of 150: 400 prompt rows and " +
                                std::to_string(tokens) + " tokens fill the rest of the 512-position key-value cache";
    bool warned = false;
    for (const auto& record : sink_->records())
        warned |= record.type == oslog::LogType::error && record.message == warning;
    EXPECT_TRUE(warned) << ::testing::PrintToString(messages());

    // A prompt and tokens that fill the cache leave no frame: an error before any prediction.
    trace_.conditioningFirstValues.clear();
    // 500 rows leave 12 positions, and the character tokenizer makes more tokens than that from
    // ten words.
    FakePocketStore fullPrompt(models_, scratch_ / "pocket-tts", 500);
    try {
        PocketTtsSynthesizer::withModelStore(
            fullPrompt, [&] { return PocketTtsSynthesizer::synthesize(text, "alba", 0.7f, 3, false); });
        ADD_FAILURE();
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.text(), "Chunk 1 does not fit the key-value cache: 500 prompt rows and " + std::to_string(tokens) +
                                    " tokens leave no room of 512 positions for a frame");
    }
    EXPECT_TRUE(trace_.conditioningFirstValues.empty());
}

TEST_F(PocketSynthesisTest, TemperaturesThatMakeNoNoiseAreRefusedBeforeAnyPrediction) {
    // NaN compares false with every number, so a check for "below 0" alone would let it through;
    // infinity needs the finite test too.
    const struct {
        float temperature;
        const char* text;
    } cases[] = {
        {-0.5f, "Temperature -0.5 is not a finite number of at least 0"},
        {std::numeric_limits<float>::quiet_NaN(), "Temperature nan is not a finite number of at least 0"},
        {std::numeric_limits<float>::infinity(), "Temperature inf is not a finite number of at least 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            speak("Hello.", 7, false, c.temperature);
            ADD_FAILURE();
        } catch (const PocketTTSError& error) {
            EXPECT_EQ(error.errorCase(), PocketTTSError::Case::processingFailed);
            EXPECT_EQ(error.text(), c.text);
        }
    }
    EXPECT_TRUE(trace_.conditioningFirstValues.empty());
    trace_.plannedLogits = {1};
    // Zero is the lowest temperature accepted. The planned logit ends the chunk at step 0, and a
    // short chunk runs five more steps, hence 5 frames.
    EXPECT_EQ(speak("Hello.", 7, false, 0.0f).frameCount, 5);
}

TEST_F(PocketSynthesisTest, ACustomVoiceIsUsedAsGiven) {
    const auto result = PocketTtsSynthesizer::withModelStore(
        store_, [] { return PocketTtsSynthesizer::synthesize("Hi.", pocketVoice(5), 0.7f, 1, false); });
    EXPECT_TRUE(logged("PocketTTS synthesizing with custom voice: 'Hi.'"));
    EXPECT_TRUE(store_.voicesAsked.empty());
    // The rows of the test voice are numbered -1, -2 and so on, so entry 4 is the last of the five
    // rows given: the whole prompt went in, unchanged.
    EXPECT_EQ(trace_.conditioningFirstValues[4], -5.0f);
    EXPECT_EQ(result.samples.size(), static_cast<std::size_t>(result.frameCount) * 1920u);
}

// A constants file of the given number of floats, all zero but the first, which serves as a mark
// to recognise the data by. A count of 0 gives an empty file.
std::string floatFile(std::size_t count, float first) {
    std::vector<float> values(count, 0.0f);
    if (count) values[0] = first;
    std::string bytes(count * 4, '\0');
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

TEST(PocketSynthesisStoreTest, TheModelStoreServesSynthesisOnceLoaded) {
    ScratchFolder scratch;
    const std::string repo = "Models/pocket-tts";
    PocketModels models(scratch / repo);
    writeMimiInitialState(scratch, repo);
    // The real store, rooted at the scratch folder; the files it serves lie below that in
    // Models/pocket-tts.
    sonvale::PocketTtsModelStore store(scratch.path());
    // Binding a store does not load it: until loadIfNeeded has run, synthesis finds no constants.
    try {
        PocketTtsSynthesizer::withModelStore(
            store, [] { return PocketTtsSynthesizer::synthesize("Hi.", "alba", 0.7f, 1, false); });
        ADD_FAILURE();
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.text(), "PocketTTS constants not loaded");
    }

    scratch.write(repo + "/constants_bin/bos_emb.bin", floatFile(32, 0.25f));
    scratch.write(repo + "/constants_bin/text_embed_table.bin", floatFile(4001u * 1024u, 1000.0f));
    scratch.write(repo + "/constants_bin/tokenizer.model", characterModelFile());
    // 125 rows of 1024 values. The row count comes from the file's size and reappears below as the
    // first transformer position.
    scratch.write(repo + "/constants_bin/alba_audio_prompt.bin", floatFile(125u * 1024u, -7.0f));
    store.loadIfNeeded();
    // A logit of 0 already counts as the end of speech, while -5 does not, so the end falls on
    // step 1.
    models.trace->plannedLogits = {-5, 0};
    const auto result = PocketTtsSynthesizer::withModelStore(
        store, [] { return PocketTtsSynthesizer::synthesize("Hi.", "alba", 0.7f, 1, false); });
    EXPECT_EQ(result.frameCount, 1 + 5);  // a short chunk: the end at step 1 and five more steps
    EXPECT_EQ(result.eosStep, 1);
    ASSERT_FALSE(models.trace->conditioningFirstValues.empty());
    EXPECT_EQ(models.trace->conditioningFirstValues[0], -7.0f);  // the voice prompt from the repository
    // "Hi." is short and gets the eight spaces in front, so they count as tokens too. The first
    // step stands right after the 125 prompt rows and these tokens.
    EXPECT_EQ(models.trace->flowlmPositions[0], 125.0f + static_cast<float>(characterTokenizer().encode("        Hi.").size()));
}

}  // namespace
