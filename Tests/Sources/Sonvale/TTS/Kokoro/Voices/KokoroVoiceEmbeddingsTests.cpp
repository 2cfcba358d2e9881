/*
 * Checks how a voice name and a phoneme count become a style vector. The JSON of a voice is looked
 * for in the working folder and then in the model cache, parsed once and kept per voice; the count
 * then selects a vector, whose length must equal the width the caller expects. A voice that is
 * missing or damaged falls back to af_heart, but a wrong length or an invalid name is an error at
 * once. Because the caches and the working folder belong to the whole process, the fixture resets
 * both around each test. The last test uses real voice files and is skipped where they are absent.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Sonvale/TTS/Kokoro/Assets/KokoroModelCache.hpp"
#include "Sonvale/TTS/Kokoro/Assets/Resources/TtsResourceDownloader.hpp"
#include "Sonvale/TTS/Kokoro/Pipeline/Inference/KokoroSynthesisContext.hpp"
#include "Sonvale/TTS/Kokoro/Voices/KokoroVoiceEmbeddings.hpp"
#include "Sonvale/TTS/TTSError.hpp"
#include "Tests/Sources/Sonvale/HubTestSupport.hpp"
#include "Tests/Sources/Sonvale/TTS/Kokoro/Support/KokoroSpeaker.hpp"
#include "Tests/Sources/Sonvale/TTS/Kokoro/Support/RealKokoroVoices.hpp"
#include "Tests/Sources/Sonvale/TTS/Kokoro/Support/ErrorText.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace {

namespace fs = std::filesystem;
namespace synth = sonvale::KokoroSynthesizer;
using sonvale::TTSError;
using Json = nlohmann::json;

using kokorotest::errorOf;

TEST(VoiceEmbeddingLayout, ChoosesTheVectorForThePhonemeCount) {
    // The entry "x" is no vector, so the choice has to pass over it.
    const Json byLength = Json::parse(R"({"10":[1.0],"20":[2.0],"40":[4.0],"x":"not a vector"})");
    struct Case {
        const char* name;
        Json json;
        int count;
        std::optional<std::vector<float>> expected;
    };
    // A bare array serves every count. In an object, "embedding" or the voice's own name comes
    // before the lengths; otherwise the largest length not above the count wins, so with 10, 20
    // and 40 a count of 25 takes 20 and 100 takes 40. The key "+20" reads as 20, but "2 0" is no
    // number, which leaves 10. A float ends near 3.4e38, so 1e39 makes its vector unusable instead
    // of turning into infinity. With no usable key, as for "twenty", another usable vector of the
    // object is taken.
    const Case cases[] = {
        {"bare array", Json::parse("[0.5,1.5]"), 99, std::vector<float>{0.5f, 1.5f}},
        {"empty array", Json::parse("[]"), 3, std::vector<float>{}},
        {"array with a string", Json::parse(R"([1,"2"])"), 3, std::nullopt},
        {"number beyond float", Json::parse("[0.5,1e39]"), 3, std::nullopt},
        {"length entry beyond float ignored", Json::parse(R"({"10":[1],"20":[-4e38]})"), 20, std::vector<float>{1}},
        {"embedding beats lengths", Json::parse(R"({"embedding":[9],"20":[2]})"), 20, std::vector<float>{9}},
        {"voice name", Json::parse(R"({"af_test":[7],"20":[2]})"), 20, std::vector<float>{7}},
        {"exact length", byLength, 20, std::vector<float>{2}},
        {"largest smaller length", byLength, 25, std::vector<float>{2}},
        {"beyond every length", byLength, 100, std::vector<float>{4}},
        {"signed key", Json::parse(R"({"+20":[2],"10":[1]})"), 20, std::vector<float>{2}},
        {"blank inside a key", Json::parse(R"({"2 0":[2],"10":[1]})"), 20, std::vector<float>{1}},
        {"number in words", Json::parse(R"({"twenty":[2]})"), 20, std::vector<float>{2}},
        {"unusable length entry ignored", Json::parse(R"({"20":["a"],"10":[1]})"), 20, std::vector<float>{1}},
        {"no usable vector", Json::parse(R"({"20":"x","embedding":{}})"), 20, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The name passed here equals the key of the "voice name" case, so it has no effect on the
        // others.
        EXPECT_EQ(synth::parseVoiceEmbeddingVector(c.json, "af_test", c.count), c.expected);
    }
    // Below every length: one of the object's usable vectors.
    auto below = synth::parseVoiceEmbeddingVector(byLength, "af_test", 5);
    // Stops the test before the empty optional would be dereferenced. The check accepts each of
    // the three vectors, as the choice among them is left open.
    ASSERT_TRUE(below);
    EXPECT_TRUE(*below == std::vector<float>{1} || *below == std::vector<float>{2} || *below == std::vector<float>{4});
}

// Gives each test empty voice caches and a working folder of its own, with helpers to write voice
// files. The working folder is a setting of the whole process, so these tests cannot share a
// process with others running at the same time.
class VoiceEmbeddingTest : public ::testing::Test {
protected:
    void SetUp() override {
        synth::clearVoiceEmbeddingCachesForTesting();
        // Must be taken before the folder changes, since TearDown returns to it.
        previous = fs::current_path();
        fs::create_directories(scratch.path() / "work");
        fs::current_path(scratch.path() / "work");
    }
    void TearDown() override {
        // The process leaves the scratch folder here, before the scratch member is destroyed.
        fs::current_path(previous);
        synth::clearVoiceEmbeddingCachesForTesting();
    }
    // The voice folder of the model cache, which is searched after the working folder.
    fs::path voices() const { return scratch.path() / "home" / ".cache" / "sonvale" / "Models" / "kokoro" / "voices"; }
    void writeVoice(const fs::path& folder, const std::string& name, const Json& json) {
        fs::create_directories(folder);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement and the next read sees all of it. An existing file is replaced.
        std::ofstream(folder / (name + ".json")) << json.dump();
    }
    // A vector of equal values, by default as wide as the 4 that most tests ask for. Its norm is
    // then twice the value: 2 gives sqrt(4 * 4) = 4.
    static Json vector(float value, int width = 4) { return Json(std::vector<float>(width, value)); }

    testsupport::ScratchFolder scratch;
    hubtest::LogCapture logs;
    fs::path previous;
};

TEST_F(VoiceEmbeddingTest, WorkingFolderCopyWinsAndVectorsAreCachedPerCount) {
    writeVoice(voices(), "bf_emma", vector(1));
    // Each copy holds other values, so the result tells which file and which length it came from:
    // 1 is the model cache, 2 and 3 are the working folder.
    writeVoice(scratch.path() / "work" / "voices", "bf_emma", Json{{"10", vector(2)}, {"20", vector(3)}});
    auto ten = synth::fetchVoiceEmbeddingData("bf_emma", 10, 4);
    EXPECT_EQ(ten.voiceID, "bf_emma");
    EXPECT_EQ(ten.vector, std::vector<float>(4, 2));
    EXPECT_FLOAT_EQ(ten.l2Norm, 4);
    EXPECT_TRUE(logs.has("Loaded voice embedding: bf_emma, dim=4, l2norm=4.000", "KokoroSynthesizer"));

    // The file is read once; a second count is chosen from the cached payload.
    fs::remove_all(scratch.path() / "work" / "voices");
    // A count of 25 takes the entry for 20. A second search of the disk would now find just the
    // model cache copy and return 1.
    EXPECT_EQ(synth::fetchVoiceEmbeddingData("bf_emma", 25, 4).vector, std::vector<float>(4, 3));
    EXPECT_EQ(synth::fetchVoiceEmbeddingData("bf_emma", 10, 4).vector, std::vector<float>(4, 2));
    // Both calls after the removal report a reuse, also the one that repeats the count of 10.
    EXPECT_EQ(logs.countStartingWith("Reusing cached voice embedding: bf_emma", "KokoroSynthesizer"), 2u);

    // The vector of a chunk is chosen by the number of its input ids. Two chunks of 30 ids share
    // one entry, so three chunks need two vectors.
    std::vector<synth::ChunkEntry> entries(3);
    entries[0].inputIds.resize(30);
    entries[1].inputIds.resize(30);
    entries[2].inputIds.resize(50);
    writeVoice(voices(), "am_adam", Json{{"30", vector(0.5)}, {"50", vector(1.5)}});
    auto prepared = synth::prepareVoiceEmbeddingCache("am_adam", entries, 4);
    ASSERT_EQ(prepared.size(), 2u);
    EXPECT_EQ(prepared.at(30).vector, std::vector<float>(4, 0.5));
    EXPECT_EQ(prepared.at(50).vector, std::vector<float>(4, 1.5));
    // Without chunks there is no count to prepare, and the result is empty instead of an error.
    EXPECT_TRUE(synth::prepareVoiceEmbeddingCache("am_adam", {}, 4).empty());
}

TEST_F(VoiceEmbeddingTest, MissingVoiceFallsBackToTheRecommendedOne) {
    writeVoice(voices(), "af_heart", vector(1));
    auto data = synth::fetchVoiceEmbeddingData("xx_missing", 10, 4);
    // The result carries the name of the voice in use, not the one asked for, so a caller can tell
    // that a fallback took place.
    EXPECT_EQ(data.voiceID, "af_heart");
    EXPECT_TRUE(logs.has("Voice embedding for xx_missing not found; falling back to af_heart", "KokoroSynthesizer"));

    // A damaged file is not skipped for the next place: the voice falls back too.
    writeVoice(scratch.path() / "work", "bf_bad", Json::array());
    // Replaces the valid file just written with text that does not parse.
    std::ofstream(scratch.path() / "work" / "bf_bad.json") << "{broken";
    EXPECT_EQ(synth::fetchVoiceEmbeddingData("bf_bad", 10, 4).voiceID, "af_heart");
    EXPECT_EQ(logs.countStartingWith("Failed to load voice embedding for bf_bad: ", "KokoroSynthesizer"), 1u);
}

// A voice file larger than any real one (one byte over the limit, or a device without end) is
// refused as a damaged one, never read whole, and nothing is cached for the voice.
TEST_F(VoiceEmbeddingTest, AVoiceFileLargerThanAnyIsRefusedUnread) {
    const fs::path sparse = voices() / "bf_huge.json";
    testsupport::writeSparseFile(sparse, synth::largestVoiceEmbeddingFile + 1);
    const fs::path device = voices() / "bf_zero.json";
    // create_symlink makes no parent folders, so voices() has to exist by now.
    fs::create_symlink("/dev/zero", device);
    for (const auto& [voice, file] : {std::pair{"bf_huge", sparse}, std::pair{"bf_zero", device}}) {
        SCOPED_TRACE(voice);
        try {
            // The candidate file is passed directly, which leaves out the fallback to af_heart
            // that would otherwise hide the error.
            synth::cachedVoiceEmbeddingPayload(voice, {file});
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "The data couldn\u2019t be read because it isn\u2019t in the correct format.");
        }
        // A refused file must leave no entry, or later calls would take the voice as loaded.
        EXPECT_FALSE(synth::hasCachedVoiceEmbeddingPayload(voice));
    }
}

// A copy in the synthesis cache that the download check read is parsed once: the reader takes
// the check's parse (a later change of the file is not read), and its first use still reports
// the load. A copy in the working folder comes first, so the check's parse is not taken for it;
// a damaged copy the hub cannot mend leaves nothing cached, and the reader falls back as usual.
TEST_F(VoiceEmbeddingTest, TheDownloadChecksParseServesTheReader) {
    testsupport::FakeHub hub;
    auto environment = hub.useAsModelHub();
    writeVoice(voices(), "bf_emma", Json{{"10", vector(2)}});
    // The file is already there and valid, so the check has nothing to download; its parse stays
    // in the cache for the reader.
    synth::ensureVoiceEmbeddingFile("bf_emma");
    EXPECT_TRUE(synth::hasCachedVoiceEmbeddingPayload("bf_emma"));
    writeVoice(voices(), "bf_emma", Json{{"10", vector(3)}});
    // The file now says 3, so a result of 2 can only come from the parse made by the check.
    EXPECT_EQ(synth::fetchVoiceEmbeddingData("bf_emma", 10, 4).vector, std::vector<float>(4, 2));
    // A count of 12 takes the entry for 10. The call before it was the first use and logged a
    // load, so this is the one reuse counted below.
    EXPECT_EQ(synth::fetchVoiceEmbeddingData("bf_emma", 12, 4).vector, std::vector<float>(4, 2));
    EXPECT_TRUE(logs.has("Loaded voice embedding: bf_emma, dim=4, l2norm=4.000", "KokoroSynthesizer"));
    EXPECT_EQ(logs.countStartingWith("Reusing cached voice embedding: bf_emma", "KokoroSynthesizer"), 1u);

    writeVoice(voices(), "am_adam", vector(1));
    writeVoice(scratch.path() / "work" / "voices", "am_adam", vector(5));
    // The check looks at the copy in the model cache (1), while the reader prefers the one in the
    // working folder (5). Caching the check's parse here would give the reader the wrong vector.
    synth::ensureVoiceEmbeddingFile("am_adam");
    EXPECT_FALSE(synth::hasCachedVoiceEmbeddingPayload("am_adam"));
    EXPECT_EQ(synth::fetchVoiceEmbeddingData("am_adam", 10, 4).vector, std::vector<float>(4, 5));

    writeVoice(voices(), "af_heart", vector(1));
    // A web page saved under the voice's name exists as a file but is no JSON, so its presence
    // alone must not satisfy the check.
    std::ofstream(voices() / "bf_bad.json") << "<html>sign in</html>";
    synth::ensureVoiceEmbeddingFile("bf_bad");  // the hub has no such voice: only a warning
    EXPECT_FALSE(synth::hasCachedVoiceEmbeddingPayload("bf_bad"));
    EXPECT_EQ(synth::fetchVoiceEmbeddingData("bf_bad", 10, 4).voiceID, "af_heart");
    // The single request is for bf_bad; the other voices had usable files and never reached the
    // hub.
    EXPECT_EQ(hub.fileRequests().size(), 1u);
}

TEST_F(VoiceEmbeddingTest, FailuresNameWhatWasTried) {
    auto cwdVoices = (fs::current_path() / "voices").string();
    // af_heart is itself the fallback, so the message lists one voice. For xx_missing below it
    // lists both, and the path is that of the voice tried last.
    EXPECT_EQ(errorOf([] { synth::fetchVoiceEmbeddingData("af_heart", 10, 4); }),
              "Model Voice embedding unavailable for af_heart; checked " + cwdVoices + "/af_heart.json not found");
    EXPECT_EQ(errorOf([] { synth::fetchVoiceEmbeddingData("xx_missing", 10, 4); }),
              "Model Voice embedding unavailable for xx_missing, af_heart; checked " + cwdVoices +
                  "/af_heart.json not found");
    // An empty array parses as a vector of length 0, so it is the width check that refuses it, not
    // the parser.
    writeVoice(voices(), "af_empty", Json::array());
    EXPECT_EQ(errorOf([] { synth::fetchVoiceEmbeddingData("af_empty", 10, 256); }),
              "Model Voice embedding for af_empty has unexpected length (expected 256, got 0) not found");
    // No fallback for a wrong length, and the same answer again from the cache.
    EXPECT_EQ(errorOf([] { synth::fetchVoiceEmbeddingData("af_empty", 10, 256); }),
              "Model Voice embedding for af_empty has unexpected length (expected 256, got 0) not found");
}

TEST_F(VoiceEmbeddingTest, VoiceNamesThatCouldLeaveTheirFolderAreRefused) {
    // A file the traversal would reach: it must never be read.
    writeVoice(scratch.path(), "secret", vector(1));
    writeVoice(voices(), "af_heart", vector(1));
    // From the working folder "../secret" names the file written above. The name is checked before
    // a path is built from it, so the absolute path, the inner ".." and the empty name get the
    // same error.
    for (const char* name : {"../secret", "../../secret", "/etc/passwd", "voices/../af_heart", ""}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(errorOf([&] { synth::fetchVoiceEmbeddingData(name, 10, 4); }),
                  "Processing failed: Invalid voice name '" + std::string(name) +
                      "': only letters, digits and '_' are allowed");
    }
    // No fallback is logged although af_heart is present: an invalid name ends the call and is not
    // treated as a missing voice.
    EXPECT_EQ(logs.countStartingWith("Voice embedding for ", "KokoroSynthesizer"), 0u);
}

TEST_F(VoiceEmbeddingTest, SingleVectorAsArrayOfTheModelsWidth) {
    // The width comes from the loaded model, so the call fails when no model cache is in effect.
    EXPECT_EQ(errorOf([] { synth::loadVoiceEmbedding("af_heart", 3); }),
              "Processing failed: KokoroSynthesizer requires a model cache context. Use KokoroTtsManager or "
              "withModelCache(_:operation:).");
    // Registers the program that the bundle names, so it has to exist before the model is loaded.
    // Being declared first, it is also destroyed after the model and the cache.
    kokorospeaker::Speaker speaker;
    // The bundle takes 8 tokens and a reference of width 4. The empty braces make a null Json,
    // which the helper writes as an empty parameter object.
    auto model = kokorospeaker::load(scratch.path() / "models", sonvale::ModelNames::TTS::Variant::fifteenSecond, 8, {}, 4);
    auto cache = std::make_shared<sonvale::KokoroModelCache>();
    cache->registerPreloadedModels(sonvale::TtsModels({{sonvale::ModelNames::TTS::Variant::fifteenSecond, model}}));
    writeVoice(voices(), "af_heart", Json::array({0.25, 0.5, 0.75, 1.0}));
    // The cache applies to the call inside the lambda. The file holds a bare array, so the count
    // of 3 does not affect the choice, and the result gains a leading dimension of 1 to fit the
    // ref_s input.
    auto array = synth::withModelCache(cache, [] { return synth::loadVoiceEmbedding("af_heart", 3); });
    EXPECT_EQ(array.shape(), (ml::Shape{1, 4}));
    EXPECT_EQ(array.toFloatVector(), (std::vector<float>{0.25f, 0.5f, 0.75f, 1.0f}));
}

TEST_F(VoiceEmbeddingTest, RealVoicesThroughTheHub) {
    auto real = kokorovoices::realVoicesFolder();
    if (!real) GTEST_SKIP() << kokorovoices::missingMessage;
    testsupport::FakeHub hub;
    auto environment = hub.useAsModelHub();
    for (const char* name : {"bf_emma", "zm_yunyang"}) {
        hub.addFile("Veyrant/kokoro-82m-coreml", std::string("voices/") + name + ".json",
                    testsupport::readFile(*real / (std::string(name) + ".json")));
        // Fetches the file from the fake hub into the model cache, where the reader finds it
        // later.
        sonvale::TtsResourceDownloader::ensureVoiceEmbedding(name);
    }
    auto raw = Json::parse(testsupport::readFile(*real / "bf_emma.json"));
    // One entry per count; the comparisons below look their keys up in this object, so the test
    // stops here if the file has another layout.
    ASSERT_EQ(raw.size(), 510u);
    struct Case {
        int count;
        const char* key;
    };
    // A count of 600 lies beyond the last key and takes the vector for 510.
    for (auto [count, key] : {Case{1, "1"}, Case{20, "20"}, Case{510, "510"}, Case{600, "510"}}) {
        SCOPED_TRACE(count);
        auto data = synth::fetchVoiceEmbeddingData("bf_emma", count, 256);
        EXPECT_EQ(data.voiceID, "bf_emma");
        EXPECT_EQ(data.vector, raw[key].get<std::vector<float>>());
        // Rules out a vector of zeros, which would pass the finite check below.
        EXPECT_GT(data.l2Norm, 0.1f);
        EXPECT_TRUE(std::all_of(data.vector.begin(), data.vector.end(), [](float v) { return std::isfinite(v); }));
    }
    // Neighbouring lengths and other voices have other styles.
    EXPECT_NE(synth::fetchVoiceEmbeddingData("bf_emma", 20, 256).vector,
              synth::fetchVoiceEmbeddingData("bf_emma", 21, 256).vector);
    EXPECT_NE(synth::fetchVoiceEmbeddingData("bf_emma", 20, 256).vector,
              synth::fetchVoiceEmbeddingData("zm_yunyang", 20, 256).vector);
    // A model of another reference width does not take them.
    EXPECT_EQ(errorOf([] { synth::fetchVoiceEmbeddingData("zm_yunyang", 20, 128); }),
              "Model Voice embedding for zm_yunyang has unexpected length (expected 128, got 256) not found");
}

}  // namespace
