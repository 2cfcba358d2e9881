/*
 * Drives KokoroTtsManager through initialize, synthesis and cleanup against a fake hub and a
 * scratch home folder, and checks the results along with what was requested, written and logged. A
 * request first resolves its voice, then makes sure that voice's file is on disk, fetching it if
 * needed, and then goes to the synthesiser. The vocabulary, lexicon and voice caches belong to the
 * process and not to a manager, so the tests that loop over damaged files clear them for each
 * round. initialize must come before synthesis, and again after cleanup.
 */
#include <gtest/gtest.h>

#include <limits>

#include "Sonvale/TTS/Kokoro/Assets/KokoroModelCache.hpp"
#include "Sonvale/TTS/Kokoro/Constants/TtsConstants.hpp"
#include "Sonvale/TTS/Kokoro/Manager/KokoroTtsManager.hpp"
#include "Sonvale/TTS/TTSError.hpp"
#include "Tests/Sources/Sonvale/TTS/Kokoro/Support/ErrorText.hpp"
#include "Tests/Sources/Sonvale/TTS/Kokoro/Support/KokoroHubFixture.hpp"
#include "Tests/Sources/Sonvale/TTS/Kokoro/Support/CaptivePortal.hpp"

namespace {

namespace fs = std::filesystem;
using kokorotest::errorOf;
using sonvale::KokoroTtsManager;

// Joins the hub fixture's fake server, scratch folder, captured log and recorded model calls to
// the manager tests. A test may add a route for one exact voice file, which then answers in place
// of the wildcard route from SetUp.
class KokoroTtsManagerTest : public ::testing::Test, protected kokorotest::KokoroHubFixture {
protected:
    void SetUp() override {
        // Every voice of the repository exists; the requests show which one a call resolved.
        hub.route("/Veyrant/kokoro-82m-coreml/resolve/main/voices/*", [](const testsupport::FakeHub::ReceivedRequest&) {
            return testsupport::FakeHub::Reply::of(200, kokorotest::voiceJson().dump(), "application/json");
        });
    }
    // Gives the voice files asked for, in request order. The 8 skipped characters are "/voices/"
    // itself, so a target ending in /voices/am_onyx.json gives am_onyx.json; requests for other
    // files have no such part and drop out.
    std::vector<std::string> voiceRequests() const {
        std::vector<std::string> paths;
        for (const auto& request : hub.fileRequests()) {
            auto at = request.target.find("/voices/");
            if (at != std::string::npos) paths.push_back(request.target.substr(at + 8));
        }
        return paths;
    }

    sonvale::TtsModels speakerModels = models(24, 40, {{"samplesPerId", 30}});
};

TEST_F(KokoroTtsManagerTest, NothingBeforeInitialisation) {
    KokoroTtsManager manager;
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(errorOf([&] { manager.synthesize({.text = "hello"}); }), "Model Kokoro model not initialized not found");
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(KokoroTtsManagerTest, InitialisationEnsuresTheDefaultVoiceAndTheData) {
    // A blank default voice counts as not given, so the recommended voice takes its place.
    KokoroTtsManager manager({.defaultVoice = "  "});
    EXPECT_EQ(manager.defaultVoiceName(), "af_heart");
    manager.initialize(speakerModels);
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_EQ(manager.ensuredVoiceNames(), (std::set<std::string>{"af_heart"}));
    EXPECT_TRUE(fs::exists(kokoroFolder() / "us_lexicon_cache.json"));
    EXPECT_TRUE(fs::exists(kokoroFolder() / "vocab_index.json"));
    EXPECT_TRUE(fs::exists(kokoroFolder() / "voices" / "af_heart.json"));
    EXPECT_TRUE(logs.has("KokoroTtsManager initialized with provided models", "KokoroTtsManager"));

    KokoroTtsManager preloading({.defaultVoice = "bf_emma"});
    // The ensured set joins the default voice, the names passed in and af_heart, which the
    // synthesiser falls back to. The blank name is dropped instead of being refused as invalid.
    preloading.initialize(speakerModels, std::set<std::string>{" \t", "am_adam"});
    EXPECT_EQ(preloading.ensuredVoiceNames(), (std::set<std::string>{"af_heart", "am_adam", "bf_emma"}));
}

TEST_F(KokoroTtsManagerTest, VoicesByNameOrBySpeakerId) {
    const auto& voices = sonvale::TtsConstants::availableVoices();
    struct Case {
        std::int64_t id;
        const char* voice;
    };
    // An id maps to position |id| mod 54: 57 gives 3, -1 gives 1 and 61 gives 7. The largest
    // value, 2^63 - 1, gives 25. The smallest has no positive counterpart in int64, so a plain
    // negation would overflow.
    for (auto [id, voice] : {Case{3, "af_heart"}, Case{57, "af_heart"}, Case{-1, "af_aoede"}, Case{54, "af_alloy"},
                             Case{61, "af_nova"}, Case{std::numeric_limits<std::int64_t>::max(), "bm_fable"},
                             // |-2^63| = 2^63, and 2^63 mod 54 = 26.
                             Case{std::numeric_limits<std::int64_t>::min(), "bm_george"}}) {
        EXPECT_EQ(KokoroTtsManager::catalogueVoice(id), voice) << id;
    }
    EXPECT_EQ(voices[26], "bm_george");

    KokoroTtsManager manager({.defaultVoice = "bf_emma", .defaultSpeakerId = 7});
    manager.initialize(speakerModels);
    hub.clearRequests();
    // Id 7 equals defaultSpeakerId, so the default voice bf_emma is used and not catalogue entry
    // 7, af_nova. Its file came with initialize, which is why this call adds nothing to the voice
    // requests below.
    manager.synthesize({.text = "hello", .speakerId = 7});
    // A blank voice is treated as absent, so speaker id 0 decides and picks af_alloy.
    manager.synthesize({.text = "hello", .voice = " ", .speakerId = 0});
    // A given voice outranks the speaker id once its surrounding whitespace is trimmed.
    manager.synthesize({.text = "hello", .voice = " am_onyx\n", .speakerId = 0});
    manager.synthesize({.text = "hello", .speakerId = std::numeric_limits<std::int64_t>::min()});
    // A name outside the catalogue is accepted if its characters are, and is fetched from the hub
    // like the others.
    manager.synthesize({.text = "hello", .voice = "xx_custom1"});
    EXPECT_EQ(voiceRequests(), (std::vector<std::string>{"af_alloy.json", "am_onyx.json", "bm_george.json", "xx_custom1.json"}));
    EXPECT_TRUE(manager.ensuredVoiceNames().contains("xx_custom1"));
}

TEST_F(KokoroTtsManagerTest, VoiceNamesOutsideTheCharacterSetAreRefusedEverywhere) {
    KokoroTtsManager manager;
    manager.initialize(speakerModels);
    hub.clearRequests();
    // Voice names become parts of file paths and request targets, so separators, dots, spaces and
    // percent signs are refused before a request is sent.
    for (const char* name : {"../../x", "a/b", "af heart", "x%2F", "..\\x"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(errorOf([&] { manager.synthesize({.text = "hello", .voice = name}); }),
                  "Processing failed: Invalid voice name '" + std::string(name) +
                      "': only letters, digits and '_' are allowed");
        EXPECT_THROW(manager.setDefaultVoice(name, 1), sonvale::TTSError);
    }
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_EQ(manager.defaultVoiceName(), "af_heart");
    // This is where "../../x" would land if it were joined to the voices folder:
    // kokoro/voices/../../x.json is Models/x.json.
    EXPECT_FALSE(fs::exists(scratch.path() / "home" / ".cache" / "sonvale" / "Models" / "x.json"));
    // The constructor takes the name as it is; the check comes in initialize, which throws and
    // leaves the manager unavailable.
    KokoroTtsManager badDefault({.defaultVoice = "../evil"});
    EXPECT_THROW(badDefault.initialize(speakerModels), sonvale::TTSError);
    EXPECT_FALSE(badDefault.isAvailable());
}

TEST_F(KokoroTtsManagerTest, FileIsReplacedOnlyAfterSuccess) {
    const auto output = scratch.path() / "out" / "speech.wav";
    scratch.write("out/speech.wav", "old audio");
    KokoroTtsManager manager;
    // Not initialised: the old file stays.
    EXPECT_THROW(manager.synthesizeToFile({.text = "hello"}, output), sonvale::TTSError);
    EXPECT_EQ(testsupport::readFile(output), "old audio");
    manager.initialize(speakerModels);
    // A request that fails inside synthesis leaves it too.
    EXPECT_THROW(manager.synthesizeToFile({.text = " ( ) "}, output), sonvale::TTSError);
    EXPECT_THROW(manager.synthesizeToFile({.text = "hello", .voice = "../x"}, output), sonvale::TTSError);
    EXPECT_EQ(testsupport::readFile(output), "old audio");

    manager.synthesizeToFile({.text = "hello world"}, output);
    auto written = testsupport::readFile(output);
    EXPECT_EQ(written.substr(0, 4), "RIFF");
    // The file must hold byte for byte what synthesize returns for the same request.
    auto expected = manager.synthesize({.text = "hello world"});
    EXPECT_EQ(written, std::string(expected.begin(), expected.end()));
    // Listing the folder shows that no temporary or partial file is left beside the output.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(output.parent_path())) left.push_back(entry.path().filename());
    EXPECT_EQ(left, (std::vector<std::string>{"speech.wav"}));
    EXPECT_TRUE(logs.has("Saved synthesized audio to: speech.wav", "KokoroTtsManager"));
}

TEST_F(KokoroTtsManagerTest, CustomLexiconTakesEffectWithTheNextRequest) {
    KokoroTtsManager manager({.customLexicon = sonvale::TtsCustomLexicon::parse("hello = z y\n")});
    manager.initialize(speakerModels);
    // Collects the ids of the newest model call up to the first masked position, which cuts off
    // the padding.
    auto idsOfLastCall = [&] {
        auto call = speaker.calls().back();
        std::vector<std::int32_t> ids;
        for (std::size_t i = 0; i < call.ids.size() && call.mask[i]; ++i) ids.push_back(call.ids[i]);
        return ids;
    };
    manager.synthesize({.text = "hello"});
    // The entry "z y" becomes three phoneme ids, its space included, between a 0 at either end.
    EXPECT_EQ(idsOfLastCall(), (std::vector<std::int32_t>{0, kokorotest::letterId('z'), kokorotest::letterId(' '), kokorotest::letterId('y'), 0}));
    manager.setCustomLexicon(std::nullopt);
    EXPECT_FALSE(manager.currentCustomLexicon());
    manager.synthesize({.text = "hello"});
    // Seven ids are the two zeros and five phonemes, so "hello" comes from the ordinary lexicon
    // again.
    EXPECT_EQ(idsOfLastCall().size(), 7u);
}

TEST_F(KokoroTtsManagerTest, CleanupKeepsModelsAndSettings) {
    KokoroTtsManager manager({.defaultVoice = "bf_emma", .customLexicon = sonvale::TtsCustomLexicon::parse("a = b\n")});
    manager.initialize(speakerModels);
    manager.setDefaultVoice("am_adam", 4);
    // cleanup drops the availability and the record of ensured voices but keeps the settings as
    // last changed, so the next initialize resumes with am_adam and not with the bf_emma given at
    // construction.
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_TRUE(manager.ensuredVoiceNames().empty());
    EXPECT_EQ(manager.defaultVoiceName(), "am_adam");
    EXPECT_EQ(manager.defaultSpeaker(), 4);
    EXPECT_TRUE(manager.currentCustomLexicon());
    EXPECT_THROW(manager.synthesize({.text = "hello"}), sonvale::TTSError);

    hub.clearRequests();
    manager.initialize(speakerModels);
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_TRUE(hub.requests().empty());  // voice file and data already on disk, models in the cache

    // A default voice the repository cannot give leaves the previous one in place.
    hub.route("/Veyrant/kokoro-82m-coreml/resolve/main/voices/zz_none.json",
              [](const auto&) { return testsupport::FakeHub::Reply::of(404, "no"); });
    // Name and speaker id change together or not at all: the failed fetch keeps both am_adam and
    // 4.
    EXPECT_THROW(manager.setDefaultVoice("zz_none", 9), sonvale::TTSError);
    EXPECT_EQ(manager.defaultVoiceName(), "am_adam");
    EXPECT_EQ(manager.defaultSpeaker(), 4);
}

using kokorotest::captivePortalPage;

// Data files that an earlier start fetched through a captive portal (its sign-in page, answered
// with 200) are fetched again by the next start, which then speaks.
TEST_F(KokoroTtsManagerTest, DataFilesFetchedAsAPageAreReplacedOnTheNextStart) {
    const std::pair<const char*, std::string> files[] = {
        {"vocab_index.json", kokorotest::vocabularyJson().dump()},
        {"us_lexicon_cache.json", kokorotest::lexiconJson(lexiconWords).dump()},
        {"voices/af_heart.json", kokorotest::voiceJson().dump()},
    };
    // The pages are in place before the manager exists, so initialize finds files that are present
    // but unusable. A check for mere existence would keep them.
    for (const auto& [path, real] : files) {
        scratch.write("home/.cache/sonvale/Models/kokoro/" + std::string(path), captivePortalPage);
    }
    KokoroTtsManager manager;
    manager.initialize(speakerModels);
    auto audio = manager.synthesize({.text = "hello world"});
    EXPECT_EQ(std::string(audio.begin(), audio.begin() + 4), "RIFF");
    EXPECT_EQ(logs.countStartingWith("Voice embedding for af_heart", "KokoroSynthesizer"), 0u);
    for (const auto& [path, real] : files) {
        SCOPED_TRACE(path);
        EXPECT_EQ(testsupport::readFile(kokoroFolder() / path), real);
        std::size_t requests = 0;
        for (const auto& request : hub.fileRequests()) {
            requests += request.path == "/Veyrant/kokoro-82m-coreml/resolve/main/" + std::string(path);
        }
        // One request per file: the fetched copy serves both initialize and the synthesis after
        // it.
        EXPECT_EQ(requests, 1u);
    }
}

// A portal that answers every request with its page: each start asks for the damaged file a
// bounded number of times, never in a loop, and fails with the error a damaged file gives.
TEST_F(KokoroTtsManagerTest, APortalThatKeepsAnsweringCostsABoundedNumberOfRequestsPerStart) {
    std::string pagePath;
    for (const char* path : {"vocab_index.json", "us_lexicon_cache.json", "voices/af_heart.json"}) {
        const std::string target = "/Veyrant/kokoro-82m-coreml/resolve/main/" + std::string(path);
        // Held by reference, pagePath lets the loop below choose which file is answered with the
        // page. Returning nullopt leaves the other two to the hub's usual answer.
        hub.route(target, [&pagePath, target](const auto&) -> std::optional<testsupport::FakeHub::Reply> {
            if (pagePath != target) return std::nullopt;
            return testsupport::FakeHub::Reply::of(200, captivePortalPage, "text/html");
        });
    }
    // The error names the voice file under the working directory as a place that was checked, so
    // the expected text has to be built at run time.
    const auto cwdVoice = fs::current_path() / "voices" / "af_heart.json";
    const struct {
        const char* path;
        std::string error;
        std::size_t requestsPerStart;
    } cases[] = {
        {"vocab_index.json", "Processing failed: Unexpected Kokoro vocabulary format", 1},
        {"us_lexicon_cache.json", "Processing failed: Missing lexicon cache (expected us_lexicon_cache.json)", 1},
        // The manager asks when it ensures the voice; the synthesis that follows does not ask again.
        {"voices/af_heart.json",
         "Model Voice embedding unavailable for af_heart; checked " + cwdVoice.string() + " not found", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Without these resets a vocabulary, lexicon or voice loaded in an earlier round would
        // still be in memory and hide this round's damaged file.
        sonvale::KokoroVocabulary::shared().resetForTesting();
        sonvale::KokoroSynthesizer::lexiconCache().resetForTesting();
        sonvale::KokoroSynthesizer::clearVoiceEmbeddingCachesForTesting();
        fs::remove_all(kokoroFolder());
        scratch.write("home/.cache/sonvale/Models/kokoro/" + std::string(c.path), captivePortalPage);
        pagePath = "/Veyrant/kokoro-82m-coreml/resolve/main/" + std::string(c.path);
        hub.clearRequests();
        // Each pass builds a new manager, which counts as a new start. The request list is not
        // cleared in between, so the expected totals are 1 and then 2.
        for (std::size_t start = 1; start <= 2; ++start) {
            SCOPED_TRACE(start);
            KokoroTtsManager manager;
            // Both calls run under one errorOf because the damage may surface in either: a bad
            // voice file, for one, gets past initialize and fails in synthesis.
            EXPECT_EQ(errorOf([&] {
                          manager.initialize(speakerModels);
                          manager.synthesize({.text = "hello"});
                      }),
                      c.error);
            std::size_t requests = 0;
            for (const auto& request : hub.fileRequests()) requests += request.path == pagePath;
            EXPECT_EQ(requests, start * c.requestsPerStart);
        }
    }
}

// A voice the hub answers with a portal page, whether its copy on disk is such a page or there
// is none: one start asks for it once, however many syntheses follow, and each of them speaks
// with the fallback voice after the usual warning. The next start asks again.
TEST_F(KokoroTtsManagerTest, AVoiceTheHubCannotMendIsAskedForOncePerStart) {
    hub.route("/Veyrant/kokoro-82m-coreml/resolve/main/voices/bf_emma.json",
              [](const auto&) { return testsupport::FakeHub::Reply::of(200, captivePortalPage, "text/html"); });
    const auto emmaRequests = [&] {
        const auto paths = voiceRequests();
        return std::count(paths.begin(), paths.end(), "bf_emma.json");
    };
    const auto fallbacks = [&] {
        return logs.countStartingWith("Voice embedding for bf_emma not found; falling back to af_heart",
                                      "KokoroSynthesizer");
    };
    for (const bool pageOnDisk : {true, false}) {
        SCOPED_TRACE(pageOnDisk ? "page on disk" : "nothing on disk");
        // Drops the voices that the previous round left in memory; together with the emptied
        // folder this gives each round the state its label names.
        sonvale::KokoroSynthesizer::clearVoiceEmbeddingCachesForTesting();
        fs::remove_all(kokoroFolder() / "voices");
        scratch.write("home/.cache/sonvale/Models/kokoro/voices/af_heart.json", kokorotest::voiceJson().dump());
        if (pageOnDisk) scratch.write("home/.cache/sonvale/Models/kokoro/voices/bf_emma.json", captivePortalPage);
        hub.clearRequests();
        // The log is kept over both rounds, so the warnings are counted from this point.
        const auto fallbacksBefore = fallbacks();

        KokoroTtsManager manager({.defaultVoice = "bf_emma"});
        manager.initialize(speakerModels);
        for (const char* text : {"hello", "good day", "hello world"}) {
            auto audio = manager.synthesize({.text = text});
            EXPECT_EQ(std::string(audio.begin(), audio.begin() + 4), "RIFF");
        }
        // Setting the same voice again is not a new start, so it must not lead to a second
        // request.
        manager.setDefaultVoice("bf_emma", 0);
        EXPECT_EQ(emmaRequests(), 1);
        EXPECT_GE(fallbacks(), fallbacksBefore + 3);

        // On the same manager, cleanup followed by initialize does count as a new start: the voice
        // is asked for again and the total goes from 1 to 2.
        manager.cleanup();
        manager.initialize(speakerModels);
        manager.synthesize({.text = "hello"});
        EXPECT_EQ(emmaRequests(), 2);
    }
}

// The copy of a voice that the manager's check has read is the one its syntheses speak with:
// the reader takes the check's parse rather than reading the file again.
TEST_F(KokoroTtsManagerTest, AVoiceCopyIsReadOnceForItsCheckAndItsSyntheses) {
    // Marks the second value of each vector, so the mark reaches the model whichever vector the
    // synthesis selects. 0.5 and 0.75 are exact in binary floating point, which allows the
    // comparison with EXPECT_EQ below.
    const auto voiceWithSecondValue = [](double second) {
        auto voice = kokorotest::voiceJson();
        for (auto& vector : voice) vector[1] = second;
        return voice.dump();
    };
    const std::string copy = "home/.cache/sonvale/Models/kokoro/voices/bf_emma.json";
    scratch.write(copy, voiceWithSecondValue(0.5));
    KokoroTtsManager manager({.defaultVoice = "bf_emma"});
    manager.initialize(speakerModels);
    // This holds before any synthesis: the parse was handed over during initialize.
    EXPECT_TRUE(sonvale::KokoroSynthesizer::hasCachedVoiceEmbeddingPayload("bf_emma"));

    // Had the file been read again, these values would reach the model.
    scratch.write(copy, voiceWithSecondValue(0.75));
    hub.clearRequests();
    manager.synthesize({.text = "hello world"});
    // Without this assertion the loop below would pass on an empty list of calls.
    ASSERT_FALSE(speaker.calls().empty());
    for (const auto& call : speaker.calls()) EXPECT_EQ(call.ref.at(1), 0.5f);
    EXPECT_TRUE(voiceRequests().empty());
    // Its first use is still reported as the voice's load.
    EXPECT_EQ(logs.countStartingWith("Loaded voice embedding: bf_emma, dim=4", "KokoroSynthesizer"), 1u);
    EXPECT_EQ(logs.countStartingWith("Voice embedding for bf_emma", "KokoroSynthesizer"), 0u);
}

TEST_F(KokoroTtsManagerTest, SharedCacheOrOwnFolder) {
    auto shared = std::make_shared<sonvale::KokoroModelCache>();
    KokoroTtsManager first({.modelCache = shared});
    KokoroTtsManager second({.modelCache = shared});
    EXPECT_EQ(first.sharedModelCache(), shared);
    EXPECT_EQ(second.sharedModelCache(), shared);
    // A directory of its own outranks the shared cache: this manager ends up with a different
    // cache although one was passed in.
    KokoroTtsManager own({.directory = scratch.path() / "elsewhere", .modelCache = shared});
    EXPECT_NE(own.sharedModelCache(), shared);
}

}  // namespace
