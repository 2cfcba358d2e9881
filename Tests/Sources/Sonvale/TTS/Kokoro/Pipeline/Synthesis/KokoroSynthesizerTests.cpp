/*
 * The tests go from choosing a model variant and building chunk entries to whole synthesis calls
 * against a fake hub and synthetic speaker models. In the pipeline tests a request runs inside two
 * nested contexts, lexicon assets and model cache, and its chunks are predicted concurrently, then
 * joined, normalized and written as WAV data. The speaker records the calls its models receive,
 * which lets a test compare ids, voice vectors and concurrency with the returned chunks. Models
 * must be registered through the cache before a request runs. Calls and logs add up within a test,
 * so several checks compare counts before and after.
 */
#include <gtest/gtest.h>

#include "Sonvale/TTS/Kokoro/Assets/KokoroModelCache.hpp"
#include "Sonvale/TTS/Kokoro/Assets/Resources/LexiconAssetManager.hpp"
#include "Sonvale/TTS/Kokoro/Pipeline/Inference/KokoroModelUtilities.hpp"
#include "Sonvale/TTS/Kokoro/Pipeline/Inference/KokoroSynthesisContext.hpp"
#include "Sonvale/TTS/Kokoro/Pipeline/Synthesis/KokoroAudioAssembly.hpp"
#include "Sonvale/TTS/Kokoro/Pipeline/Synthesis/KokoroSynthesizer.hpp"
#include "Sonvale/TTS/TTSError.hpp"
#include "Tests/Sources/Sonvale/TTS/Kokoro/Support/ErrorText.hpp"
#include "Tests/Sources/Sonvale/TTS/Kokoro/Support/KokoroHubFixture.hpp"
#include "Tests/Sources/Sonvale/TTS/Kokoro/Support/RealKokoroVoices.hpp"

namespace {

namespace synth = sonvale::KokoroSynthesizer;
using kokorotest::errorOf;
using kokorotest::letterId;
using Variant = sonvale::ModelNames::TTS::Variant;

TEST(KokoroVariantChoice, ShortModelUpToSeventyOneIds) {
    // A row expects either a variant or the full text of the error, and the type held by the last
    // field decides which check runs.
    struct Case {
        int n;
        synth::TokenCapacities capacities;
        std::optional<Variant> preference;
        std::variant<Variant, const char*> expected;
    };
    // Without a preference the short model serves counts up to 71 or its own capacity, whichever
    // is lower: with capacity 60, a count of 60 stays short and 61 moves to the long model. With a
    // preference only the capacity of that model counts, so 124 ids are accepted by a 5-second
    // model although 124 is above 71, and 125 fails instead of being moved to the other model.
    const Case cases[] = {
        {71, {124, 249}, std::nullopt, Variant::fiveSecond},
        {72, {124, 249}, std::nullopt, Variant::fifteenSecond},
        {60, {60, 249}, std::nullopt, Variant::fiveSecond},
        {61, {60, 249}, std::nullopt, Variant::fifteenSecond},
        {249, {124, 249}, std::nullopt, Variant::fifteenSecond},
        {250, {124, 249}, std::nullopt, "Processing failed: Chunk token count 250 exceeds supported capacities (short=124, long=249)"},
        {124, {124, 124}, Variant::fiveSecond, Variant::fiveSecond},
        {125, {124, 124}, Variant::fiveSecond, "Processing failed: Chunk token count 125 exceeds 5s capacity 124"},
        {3, {124, 249}, Variant::fifteenSecond, Variant::fifteenSecond},
        {250, {249, 249}, Variant::fifteenSecond, "Processing failed: Chunk token count 250 exceeds 15s capacity 249"},
    };
    hubtest::LogCapture logs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        if (auto* variant = std::get_if<Variant>(&c.expected)) {
            EXPECT_EQ(synth::selectVariant(c.n, c.preference, c.capacities), *variant);
        } else {
            EXPECT_EQ(errorOf([&] { synth::selectVariant(c.n, c.preference, c.capacities); }), std::get<const char*>(c.expected));
        }
    }
    // Written by the row with 61 ids. The capture has to exist before the loop, as it is the
    // loop's calls that log.
    EXPECT_TRUE(logs.has("Promoting chunk to Kokoro 15s variant: token count 61 exceeds short threshold=60 (short "
                         "capacity=60, long capacity=249)",
                         "KokoroSynthesizer"));
}

TEST(KokoroChunkEntries, IdsFramedByZerosAndTemplatesFromTheChunks) {
    hubtest::LogCapture logs;
    // There is no entry for "q", so that phoneme is logged and dropped from the first chunk
    // without failing it.
    std::unordered_map<std::string, std::int32_t> vocabulary{{"a", 5}, {"b", 6}};
    sonvale::TextChunk first{.words = {"ab"}, .atoms = {"ab"}, .phonemes = {"a", "q", "b"}, .totalFrames = 0,
                             .pauseAfterMs = 0, .text = "ab"};
    sonvale::TextChunk second{.words = {"b", "a"}, .atoms = {"b", "a", "."}, .phonemes = {"b", "a", "b", "a"},
                              .totalFrames = 0, .pauseAfterMs = 250, .text = "b a."};
    // With capacities 5 and 10 the first chunk has 2 known phonemes + 2 framing zeros = 4 ids and
    // fits the short model. The second has 4 + 2 = 6 and needs the long one.
    auto entries = synth::buildChunkEntries({first, second}, vocabulary, std::nullopt, {5, 10});
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].inputIds, (std::vector<std::int32_t>{0, 5, 6, 0}));
    EXPECT_EQ(entries[0].templateInfo.variant, Variant::fiveSecond);
    // The target is the capacity of the chosen model, while the token count is the number of ids
    // before padding.
    EXPECT_EQ(entries[0].templateInfo.targetTokens, 5);
    EXPECT_EQ(entries[0].templateInfo.tokenCount, 4);
    EXPECT_EQ(entries[1].inputIds.size(), 6u);
    EXPECT_EQ(entries[1].templateInfo.variant, Variant::fifteenSecond);
    EXPECT_EQ(entries[1].templateInfo.index, 1);
    // Counted from the words, not from the atoms, where the full stop would make it 3.
    EXPECT_EQ(entries[1].templateInfo.wordCount, 2);
    EXPECT_EQ(entries[1].templateInfo.atoms, second.atoms);
    EXPECT_EQ(entries[1].templateInfo.pauseAfterMs, 250);
    EXPECT_TRUE(logs.has("Missing phoneme in vocab: 'q'", "KokoroSynthesizer"));
    EXPECT_TRUE(logs.has("Text split into 2 chunks", "KokoroSynthesizer"));
    synth::buildChunkEntries({first}, vocabulary, std::nullopt, {5, 10});
    EXPECT_TRUE(logs.has("Text fits in single chunk", "KokoroSynthesizer"));
}

class KokoroPipelineTest : public ::testing::Test, protected kokorotest::KokoroHubFixture {
protected:
    // Replaces the cache as a whole, so a later run in the same test sees only the models
    // registered last.
    void useModels(const sonvale::TtsModels& models) {
        cache = std::make_shared<sonvale::KokoroModelCache>();
        cache->registerPreloadedModels(models);
    }
    // Synthesis finds its assets and models through the surrounding contexts rather than through
    // parameters, so both must be open while it runs. FailuresEndTheWholeCall shows what happens
    // without them.
    synth::SynthesisResult run(synth::SynthesisRequest request) {
        return synth::withLexiconAssets(assets, [&] {
            return synth::withModelCache(cache, [&] { return synth::synthesizeDetailed(request); });
        });
    }

    std::shared_ptr<sonvale::KokoroModelCache> cache;
    std::shared_ptr<sonvale::LexiconAssetManager> assets = std::make_shared<sonvale::LexiconAssetManager>();
    // Every word is in the fixture's lexicon, and the 62 characters are too many for one chunk of
    // at most 40 ids.
    const std::string text = "hello world good day to you hello world good day to you kokoro";
};

TEST_F(KokoroPipelineTest, ChunksArePredictedTogetherAndJoinedInTextOrder) {
    useModels(models(24, 40, {{"samplesPerId", 30}}));
    auto first = run({.text = text, .voice = "af_heart"});
    const auto chunkCount = first.chunks.size();
    ASSERT_GE(chunkCount, 3u);

    // Again with models that hold every prediction until as many as may run at once have
    // started: all the chunks, up to the machine's cores.
    const int together = std::min(static_cast<int>(chunkCount), synth::maximumConcurrentPredictions());
    speaker.calls();
    useModels(models(24, 40, {{"samplesPerId", 30}, {"gather", together}}));
    auto result = run({.text = text, .voice = "af_heart"});
    EXPECT_EQ(speaker.mostAtOnce(), together);
    // Identical bytes from a run with forced overlap show that the order in which predictions
    // finish does not reach the audio.
    EXPECT_EQ(result.audio, first.audio);

    // Every chunk got its own ids, framed by zeros and padded to its model's token length,
    // and the voice vector of its id count.
    std::size_t joinedLength = 0;
    for (std::size_t i = 0; i < chunkCount; ++i) {
        const auto& chunk = result.chunks[i];
        EXPECT_EQ(chunk.index, static_cast<int>(i));
        // Rebuilds the expected ids from the chunk's words, since the lexicon spells each word
        // letter by letter. "good day" gives 0, four letters, the space id 99, three letters and
        // 0: 10 ids.
        std::vector<std::int32_t> ids{0};
        for (const auto& word : chunk.words) {
            // Beyond the leading zero there is something only after the first word, so no space is
            // put in front of that one.
            if (!ids.empty() && ids.size() > 1) ids.push_back(letterId(' '));
            for (char c : word) ids.push_back(letterId(static_cast<char>(std::tolower(c))));
        }
        ids.push_back(0);
        bool found = false;
        for (const auto& call : speaker.calls()) {
            // A shorter call (another chunk's smaller variant) cannot be this chunk's.
            if (call.ids.size() < ids.size()) continue;
            // Only the front is compared, because the rest of the call is padding. The closing 0
            // is part of the comparison, so a longer chunk that begins with the same words does
            // not match: it has a letter or a space there.
            std::vector<std::int32_t> sent(call.ids.begin(), call.ids.begin() + static_cast<long>(ids.size()));
            if (sent != ids) continue;
            found = true;
            EXPECT_EQ(call.ids.size(), chunk.variant == Variant::fiveSecond ? 24u : 40u);
            // The fixture's vector for length n starts with n / 100, so this value tells which
            // length was looked up. The framing zeros count: "hello" alone would be 7 ids and
            // 0.07.
            EXPECT_FLOAT_EQ(call.ref[0], static_cast<float>(ids.size()) / 100.0f);
        }
        EXPECT_TRUE(found) << chunk.text;
        EXPECT_EQ(chunk.tokenCount, static_cast<int>(ids.size()));
        EXPECT_EQ(chunk.samples.size(), ids.size() * 30);
        // Pauses of 0 between the chunker's chunks: every join is a crossfade of up to 192 samples.
        joinedLength += chunk.samples.size() - (i == 0 ? 0 : std::min<std::size_t>(192, chunk.samples.size()));
    }
    auto samples = kokorotest::wavSamples(result.audio);
    EXPECT_EQ(samples.size(), joinedLength);
    EXPECT_EQ(std::string(result.audio.begin(), result.audio.begin() + 4), "RIFF");
    // Peak normalization brings the loudest sample to 1, which becomes the top of the 16-bit
    // range.
    EXPECT_EQ(*std::max_element(samples.begin(), samples.end()), 32767);

    ASSERT_TRUE(result.diagnostics);
    const auto& diagnostics = *result.diagnostics;
    // Counted as 4-byte floats before encoding, so it is about twice the size of the 16-bit WAV
    // data.
    EXPECT_EQ(diagnostics.audioSampleBytes, static_cast<std::int64_t>(4 * joinedLength));
    EXPECT_EQ(diagnostics.outputWavBytes, static_cast<std::int64_t>(result.audio.size()));
    // The one extra entry is the case-sensitive "Kokoro", which the fixture adds beside its
    // lower-case words.
    EXPECT_EQ(diagnostics.lexiconEntryCount, static_cast<std::int64_t>(lexiconWords.size() + 1));
    // Footprints are reported for the variants this call used, so a loaded model that got no chunk
    // has none.
    std::set<Variant> used;
    for (const auto& chunk : result.chunks) used.insert(chunk.variant);
    EXPECT_EQ(diagnostics.variantFootprints.size(), used.size());
    EXPECT_TRUE(logs.has("Text split into " + std::to_string(chunkCount) + " chunks", "KokoroSynthesizer"));
    // One total per call, and this test has made two.
    EXPECT_EQ(logs.countStartingWith("Total model prediction time: ", "KokoroSynthesizer"), 2u);
}

// A long text (a chapter read aloud) has many more chunks than the machine has cores: they
// are predicted a core's worth at a time, never all at once, and join as they would one by one.
TEST_F(KokoroPipelineTest, ALongTextRunsNoMorePredictionsAtOnceThanCores) {
    const int cores = synth::maximumConcurrentPredictions();
    std::string longText;
    // The text grows with the core count, so that the chunks outnumber the cores more than twice
    // on whatever machine runs the test.
    for (int i = 0; i < cores + 2; ++i) longText += text + " ";
    useModels(models(24, 40, {{"samplesPerId", 30}}));
    auto plain = run({.text = longText, .voice = "af_heart"});
    ASSERT_GT(plain.chunks.size(), static_cast<std::size_t>(2 * cores));

    // Every prediction waits a moment for all the others: only a core's worth may come.
    const auto before = speaker.calls().size();
    // The number to gather is set to all the chunks, which can never be in flight together. Each
    // prediction therefore holds its place until its wait runs out, and the highest overlap seen
    // is the limit itself.
    useModels(models(24, 40, {{"samplesPerId", 30},
                              {"gather", static_cast<int>(plain.chunks.size())},
                              // long enough for every worker to start on a loaded two-core machine
                              {"gatherWaitMs", 400}}));
    auto held = run({.text = longText, .voice = "af_heart"});
    EXPECT_EQ(speaker.mostAtOnce(), cores);
    // The difference leaves out the calls of the plain run. Equality means no chunk was predicted
    // twice or skipped while waiting for a place.
    EXPECT_EQ(speaker.calls().size() - before, plain.chunks.size());
    EXPECT_EQ(held.audio, plain.audio);
}

TEST_F(KokoroPipelineTest, PeakDeEssingAndSpeedReachTheChunkDetails) {
    useModels(models(24, 40, {{"samplesPerId", 30}}));
    auto plain = run({.text = text, .voice = "af_heart"});
    auto deEssed = run({.text = text, .voice = "af_heart", .deEss = true});
    ASSERT_EQ(plain.chunks.size(), deEssed.chunks.size());
    float peak = 0;
    for (const auto& chunk : plain.chunks) {
        for (float v : chunk.samples) peak = std::max(peak, std::fabs(v));
    }
    // Not exactly 1, because the divisor is the peak of the joined audio, and a crossfade can
    // change the loudest sample of a chunk there.
    EXPECT_NEAR(peak, 1.0f, 0.05f);
    for (std::size_t i = 0; i < plain.chunks.size(); ++i) {
        auto expected = plain.chunks[i].samples;
        // An empty joined vector lets deEss run on a single chunk. Its input is the already
        // normalized chunk, so the match also fixes the order: peak division first, de-essing
        // after it.
        std::vector<float> ignored;
        std::vector<std::vector<float>> one{expected};
        synth::deEss(ignored, one);
        EXPECT_EQ(deEssed.chunks[i].samples, one[0]) << i;
    }

    // 1.5 times as fast: the crossfaded whole is resampled, not the chunks laid end to end.
    auto fast = run({.text = text, .voice = "af_heart", .voiceSpeed = 1.5f});
    const auto plainLength = kokorotest::wavSamples(plain.audio).size();
    const auto fastLength = kokorotest::wavSamples(fast.audio).size();
    // Resampling the chunks laid end to end would leave 192 / 1.5 = 128 extra samples for each
    // full crossfade, far outside a tolerance of 4.
    EXPECT_NEAR(static_cast<double>(fastLength), plainLength / 1.5, 4);
    EXPECT_EQ(fast.diagnostics->audioSampleBytes, static_cast<std::int64_t>(4 * fastLength));
    EXPECT_EQ(fast.diagnostics->outputWavBytes, static_cast<std::int64_t>(fast.audio.size()));
    // The chunk details are resampled too, each by itself, so they keep the same speed as the
    // joined audio.
    EXPECT_NEAR(static_cast<double>(fast.chunks[0].samples.size()), plain.chunks[0].samples.size() / 1.5, 4);
    // Within the band around 1 that counts as no change, so the whole WAV data must be identical.
    auto same = run({.text = text, .voice = "af_heart", .voiceSpeed = 1.005f});
    EXPECT_EQ(same.audio, plain.audio);
}

// A lexicon word written with a combining accent in the lexicon file, or in the text, is the
// same word as one written with the accented letter: it is spoken from the lexicon.
TEST_F(KokoroPipelineTest, AccentedWordsAreSpokenFromTheLexiconWhateverTheirSpelling) {
    useModels(models(24, 40, {{"samplesPerId", 10}}));
    run({.text = "hello", .voice = "af_heart"});  // the data files are on disk from here on
    const std::string composed = "caf\u00e9";
    const std::string decomposed = "cafe\u0301";
    for (const auto& [inFile, inText] : {std::pair{decomposed, composed}, std::pair{composed, decomposed}}) {
        SCOPED_TRACE(inFile + " / " + inText);
        auto lexicon = kokorotest::lexiconJson(lexiconWords);
        // The phonemes are plain letters, because the vocabulary holds only a to z and the space.
        // An accented phoneme would have no id.
        lexicon["lower"][inFile] = {"k", "a", "f", "e"};
        // Overwrites the file the first run put on disk. The path has to be the one kokoroFolder()
        // names, since the load below reads it from there.
        scratch.write("home/.cache/sonvale/Models/kokoro/us_lexicon_cache.json", lexicon.dump());
        std::unordered_set<std::string> letters{" "};
        for (char c = 'a'; c <= 'z'; ++c) letters.insert(std::string(1, c));
        // The first run used the lexicon without this word, so the rewritten file is loaded
        // explicitly before the next run.
        ASSERT_TRUE(synth::lexiconCache().loadFromCache(kokoroFolder() / "us_lexicon_cache.json", letters));

        const auto before = speaker.calls().size();
        auto result = run({.text = "hello " + inText, .voice = "af_heart"});
        ASSERT_EQ(result.chunks.size(), 1u);
        // Matching ignores how the accent is written, but the chunk reports the word in the
        // spelling of the text.
        EXPECT_EQ(result.chunks[0].words, (std::vector<std::string>{"hello", inText}));
        const auto calls = speaker.calls();
        ASSERT_EQ(calls.size(), before + 1);
        const auto& ids = calls.back().ids;
        // The word's entry gives k, a, f, e as 110, 100, 105, 104. With "hello", the space and the
        // two zeros that makes 12 ids, and what follows them in the call is padding.
        const std::vector<std::int32_t> spoken{0, letterId('h'), letterId('e'), letterId('l'), letterId('l'),
                                               letterId('o'), letterId(' '), letterId('k'), letterId('a'),
                                               letterId('f'), letterId('e'), 0};
        EXPECT_EQ(std::vector<std::int32_t>(ids.begin(), ids.begin() + static_cast<long>(spoken.size())), spoken);
    }
}

TEST_F(KokoroPipelineTest, FailuresEndTheWholeCall) {
    // With neither context open the lexicon assets are asked for first. The next check opens that
    // one alone and gets as far as the model cache.
    EXPECT_EQ(errorOf([&] { synth::synthesizeDetailed({.text = text, .voice = "af_heart"}); }),
              "Processing failed: KokoroSynthesizer requires lexicon assets context. Use KokoroTtsManager or "
              "withLexiconAssets(_:operation:).");
    EXPECT_EQ(errorOf([&] {
                  synth::withLexiconAssets(assets, [&] { return synth::synthesizeDetailed({.text = text, .voice = "af_heart"}); });
              }),
              "Processing failed: KokoroSynthesizer requires a model cache context. Use KokoroTtsManager or "
              "withModelCache(_:operation:).");

    useModels(models(24, 40, {{"samplesPerId", 10}}));
    EXPECT_EQ(errorOf([&] { run({.text = "!!! ...", .voice = "af_heart"}); }),
              "Processing failed: No valid words found in text");
    // With the 5-second model requested the chunker works to its length; only a word longer than
    // that alone fails.
    run({.text = text, .voice = "af_heart", .variantPreference = Variant::fiveSecond});
    // 26 letters + 2 framing zeros = 28 ids. The chunker can divide a text between words but not
    // inside one, and the requested variant rules out moving to the 40-token model.
    EXPECT_EQ(errorOf([&] {
                  run({.text = "abcdefghijklmnopqrstuvwxyz", .voice = "af_heart", .variantPreference = Variant::fiveSecond});
              }),
              "Processing failed: Chunk token count 28 exceeds 5s capacity 24");
    // The name becomes part of a file name in the voices folder and of the path requested from the
    // hub, so anything beyond letters, digits and '_' ends the call.
    EXPECT_EQ(errorOf([&] { run({.text = text, .voice = "../secret"}); }),
              "Processing failed: Invalid voice name '../secret': only letters, digits and '_' are allowed");

    useModels(models(24, 40, {{"fail", true}}));
    auto before = speaker.calls().size();
    // The model's own exception type reaches the caller even though the predictions run
    // concurrently.
    EXPECT_THROW(run({.text = text, .voice = "af_heart"}), ml::ModelError);
    // Only a lower bound holds: other chunks may already have started by the time the first
    // failure is noticed.
    EXPECT_GE(speaker.calls().size(), before + 1);

    // Audio without any level is not a failure: the call still returns WAV data, with every sample
    // 0.
    useModels(models(24, 40, {{"constant", true}}));
    auto silent = run({.text = "hello", .voice = "af_heart"});
    auto samples = kokorotest::wavSamples(silent.audio);
    EXPECT_TRUE(std::all_of(samples.begin(), samples.end(), [](std::int16_t v) { return v == 0; }));
}

// Called on its own, the pipeline fetches a voice that is not on disk; a caller that has already
// made sure of the voice's file (the manager) is not second-guessed, so a voice that could not
// be had costs no further request and falls back.
TEST_F(KokoroPipelineTest, TheVoiceFileIsFetchedUnlessTheCallerHasEnsuredIt) {
    useModels(models(24, 40, {{"samplesPerId", 10}}));
    // The first call below does not fetch its voice, so the fallback voice has to be on disk
    // already.
    scratch.write("home/.cache/sonvale/Models/kokoro/voices/af_heart.json", kokorotest::voiceJson().dump());
    // Counts requests for this one file by its full path, so the vocabulary, lexicon and other
    // voices do not disturb the numbers.
    const auto emmaRequests = [&] {
        std::size_t count = 0;
        for (const auto& request : hub.fileRequests()) {
            count += request.path == "/Veyrant/kokoro-82m-coreml/resolve/main/voices/bf_emma.json";
        }
        return count;
    };
    const auto fallbacks = [&] {
        return logs.countStartingWith("Voice embedding for bf_emma not found; falling back to af_heart",
                                      "KokoroSynthesizer");
    };
    run({.text = "hello", .voice = "bf_emma", .voiceFileEnsured = true});
    EXPECT_EQ(emmaRequests(), 0u);
    EXPECT_EQ(fallbacks(), 1u);
    EXPECT_FALSE(std::filesystem::exists(kokoroFolder() / "voices" / "bf_emma.json"));

    // The same voice again without the caller's promise: now the file is fetched, once, and used.
    run({.text = "hello", .voice = "bf_emma"});
    EXPECT_EQ(emmaRequests(), 1u);
    // Still the one from the first call. The earlier fallback must not be remembered for this
    // voice, or the fetched file would go unused.
    EXPECT_EQ(fallbacks(), 1u);
    EXPECT_TRUE(std::filesystem::exists(kokoroFolder() / "voices" / "bf_emma.json"));
}

TEST_F(KokoroPipelineTest, RealVoiceVectorsChosenByTheChunkLength) {
    auto real = kokorovoices::realVoicesFolder();
    // The real voice files are not part of every checkout or machine, so their absence skips the
    // test instead of failing it.
    if (!real) GTEST_SKIP() << kokorovoices::missingMessage;
    hub.addFile(kokorotest::hubRepo, "voices/bf_isabella.json", testsupport::readFile(*real / "bf_isabella.json"));
    auto folder = scratch.path() / "real";
    // The fixture's models() builds speakers for vectors of width 4. Real voices have 256 values,
    // so this test loads its own pair with that width.
    cache = std::make_shared<sonvale::KokoroModelCache>();
    cache->registerPreloadedModels(sonvale::TtsModels(
        {{Variant::fiveSecond, kokorospeaker::load(folder, Variant::fiveSecond, 24, {{"samplesPerId", 10}}, 256)},
         {Variant::fifteenSecond, kokorospeaker::load(folder, Variant::fifteenSecond, 40, {{"samplesPerId", 10}}, 256)}}));
    auto result = run({.text = text, .voice = "bf_isabella"});
    auto raw = nlohmann::json::parse(testsupport::readFile(*real / "bf_isabella.json"));
    ASSERT_FALSE(speaker.calls().empty());
    for (const auto& call : speaker.calls()) {
        // The mask is 1 for real ids and 0 for padding, so its sum is the length before padding,
        // which is also the key of the vector in the voice file.
        std::size_t ids = 0;
        for (auto m : call.mask) ids += m;
        EXPECT_EQ(call.ref, raw[std::to_string(ids)].get<std::vector<float>>()) << ids;
    }
    // One prediction per chunk, so the loop above has checked the vector of every chunk.
    EXPECT_EQ(result.chunks.size(), speaker.calls().size());
}

}  // namespace
