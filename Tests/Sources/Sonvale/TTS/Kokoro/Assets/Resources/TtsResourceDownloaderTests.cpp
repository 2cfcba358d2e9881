#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "Sonvale/TTS/Kokoro/Assets/Resources/KokoroVocabulary.hpp"
#include "Sonvale/TTS/Kokoro/Assets/Resources/KokoroVoiceName.hpp"
#include "Sonvale/TTS/Kokoro/Assets/Resources/LexiconCache.hpp"
#include "Sonvale/TTS/Kokoro/Assets/Resources/LexiconAssetManager.hpp"
#include "Sonvale/TTS/Kokoro/Assets/Resources/TtsResourceDownloader.hpp"
#include "Sonvale/TTS/TTSError.hpp"
#include "Tests/Sources/Sonvale/HubTestSupport.hpp"
#include "Tests/Support/ScratchFolder.hpp"
#include "Tests/Sources/Sonvale/TTS/Kokoro/Support/CaptivePortal.hpp"

namespace {

namespace fs = std::filesystem;
using sonvale::TtsResourceDownloader;
using sonvale::TTSError;

const char* kokoroRepo = "Veyrant/kokoro-82m-coreml";

class TtsResourceDownloaderTest : public ::testing::Test {
protected:
    fs::path kokoro() const { return scratch.path() / "home" / ".cache" / "sonvale" / "Models" / "kokoro"; }

    testsupport::ScratchFolder scratch;
    hubtest::LogCapture logs;
    testsupport::FakeHub hub;
    std::unique_ptr<testsupport::FakeHub::EngineEnvironment> environment = hub.useAsModelHub();
};

TEST_F(TtsResourceDownloaderTest, LexiconFileIsFetchedOnceAndTrustedAfterwards) {
    hub.addFile(kokoroRepo, "us_lexicon_cache.json", "{\"lower\":{}}");
    auto path = TtsResourceDownloader::ensureLexiconFile("us_lexicon_cache.json");
    EXPECT_EQ(path, kokoro() / "us_lexicon_cache.json");
    EXPECT_EQ(testsupport::readFile(path), "{\"lower\":{}}");
    EXPECT_EQ(TtsResourceDownloader::ensureLexiconFile("us_lexicon_cache.json"), path);
    ASSERT_EQ(hub.fileRequests().size(), 1u);
    EXPECT_EQ(hub.fileRequests()[0].path, "/Veyrant/kokoro-82m-coreml/resolve/main/us_lexicon_cache.json");
}

TEST_F(TtsResourceDownloaderTest, LexiconFailuresNameTheFile) {
    try {
        TtsResourceDownloader::ensureLexiconFile("us_lexicon_cache.json");
        ADD_FAILURE() << "no error";
    } catch (const TTSError& error) {
        EXPECT_EQ(error.errorCase(), TTSError::Case::modelNotFound);
        EXPECT_STREQ(error.what(), "Model Failed to download us_lexicon_cache.json: Unexpected response (status 404) "
                                   "while downloading us_lexicon_cache.json not found");
    }
    // The asset manager only logs the failure.
    sonvale::LexiconAssetManager().ensureCoreAssets();
    EXPECT_EQ(logs.countStartingWith("Failed to download lexicon cache: Model Failed to download us_lexicon_cache.json",
                                     "LexiconAssetManager"),
              1u);
    for (const char* name : {"../x.json", "a/b.json", "..", ""}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(TtsResourceDownloader::ensureLexiconFile(name), TTSError);
    }
    EXPECT_EQ(hub.fileRequests().size(), 2u);
}

TEST_F(TtsResourceDownloaderTest, VoiceFileIsFetchedIntoTheVoicesFolder) {
    hub.addFile(kokoroRepo, "voices/bf_emma.json", "[0.5]");
    EXPECT_EQ(TtsResourceDownloader::downloadVoiceEmbedding("bf_emma"), (std::vector<std::uint8_t>{'[', '0', '.', '5', ']'}));
    EXPECT_FALSE(fs::exists(kokoro() / "voices" / "bf_emma.json"));
    // A fetched file is left for the reader to parse; a copy already there is handed back as read.
    EXPECT_EQ(TtsResourceDownloader::ensureVoiceEmbedding("bf_emma"), nullptr);
    EXPECT_EQ(testsupport::readFile(kokoro() / "voices" / "bf_emma.json"), "[0.5]");
    auto checked = TtsResourceDownloader::ensureVoiceEmbedding("bf_emma");
    ASSERT_NE(checked, nullptr);
    EXPECT_EQ(*checked, nlohmann::json::array({0.5}));
    EXPECT_EQ(hub.fileRequests().size(), 2u);
    EXPECT_TRUE(logs.has("Voice embedding cached: bf_emma", "TtsResourceDownloader"));
    EXPECT_TRUE(logs.has("Downloaded voice embedding JSON for bf_emma", "TtsResourceDownloader"));
}

TEST_F(TtsResourceDownloaderTest, UnknownVoiceFailsWithTheResponseStatus) {
    try {
        TtsResourceDownloader::ensureVoiceEmbedding("xx_nobody");
        ADD_FAILURE() << "no error";
    } catch (const TTSError& error) {
        EXPECT_EQ(error.errorCase(), TTSError::Case::modelNotFound);
        EXPECT_STREQ(error.what(), "Model Voice embedding JSON unavailable for xx_nobody: Unexpected response "
                                   "(status 404) while downloading xx_nobody voice embedding JSON not found");
    }
    EXPECT_FALSE(fs::exists(kokoro() / "voices" / "xx_nobody.json"));
}

// A hub address may carry "user:password@" (a mirror behind basic authentication); the
// password must not reach the log with the address of a voice file.
TEST_F(TtsResourceDownloaderTest, VoiceDownloadsLogNoPasswordOfTheHubAddress) {
    const std::string base = hub.baseURL();
    testsupport::FakeHub::EngineEnvironment withPassword(base.substr(0, 7) + "alice:s3cret@" + base.substr(7));
    hub.addFile(kokoroRepo, "voices/bf_emma.json", "[0.5]");
    TtsResourceDownloader::ensureVoiceEmbedding("bf_emma");
    EXPECT_EQ(testsupport::readFile(kokoro() / "voices" / "bf_emma.json"), "[0.5]");
    EXPECT_EQ(logs.everything().find("s3cret"), std::string::npos) << logs.everything();
    EXPECT_TRUE(logs.has("Fetching bf_emma voice embedding JSON from " + base +
                             "/Veyrant/kokoro-82m-coreml/resolve/main/voices/bf_emma.json",
                         "TtsResourceDownloader"));
}

// Each data file is held in memory while it downloads: an answer longer than the largest file
// of its kind that the readers accept (a broken proxy's endless stream, say) is refused before
// it is received whole, and nothing is written.
TEST_F(TtsResourceDownloaderTest, AnswersLongerThanAnyRealFileOfTheirKindAreRefused) {
    using sonvale::KokoroVocabulary;
    const struct {
        const char* path;
        std::uintmax_t largest;
        std::function<void()> fetch;
        const char* failure;
    } downloads[] = {
        {"us_lexicon_cache.json", sonvale::LexiconCache::largestFile,
         [] { TtsResourceDownloader::ensureLexiconFile("us_lexicon_cache.json"); },
         "Model Failed to download us_lexicon_cache.json: The response is longer than 67108864 bytes. not found"},
        {"voices/bf_emma.json", TtsResourceDownloader::largestVoiceFile,
         [] { TtsResourceDownloader::ensureVoiceEmbedding("bf_emma"); },
         "Model Voice embedding JSON unavailable for bf_emma: The response is longer than 67108864 bytes. not found"},
        {"vocab_index.json", KokoroVocabulary::largestVocabularyFile,
         [] {
             KokoroVocabulary::shared().resetForTesting();
             KokoroVocabulary::shared().getVocabulary();
         },
         "Download failed: Failed to obtain Kokoro vocabulary: The response is longer than 16777216 bytes."},
    };
    for (const auto& download : downloads) {
        SCOPED_TRACE(download.path);
        hub.route(std::string("/") + kokoroRepo + "/resolve/main/" + download.path, [&](const auto&) {
            auto reply = testsupport::FakeHub::Reply::of(200, "");
            reply.generatedLength = static_cast<size_t>(download.largest) + 1;
            return reply;
        });
        try {
            download.fetch();
            ADD_FAILURE() << "no error";
        } catch (const TTSError& error) {
            EXPECT_STREQ(error.what(), download.failure);
        }
        EXPECT_FALSE(fs::exists(kokoro() / download.path));
    }
    KokoroVocabulary::shared().resetForTesting();
    EXPECT_EQ(hub.fileRequests().size(), 3u);
}

using kokorotest::captivePortalPage;

// A lexicon copy that does not decode is fetched once more by the load that finds it, and the
// load goes on with the hub's file. One that decodes, or is missing, is left to the asset
// manager as before.
TEST_F(TtsResourceDownloaderTest, ALexiconLoadFetchesADamagedCopyOnceMore) {
    const std::string real = R"({"lower":{"ab":["a","b"]},"caseSensitive":{"AB":["a","b"]}})";
    hub.addFile(kokoroRepo, "us_lexicon_cache.json", real);
    const auto file = kokoro() / "us_lexicon_cache.json";
    const auto refetch = [] { TtsResourceDownloader::refetchLexiconFile("us_lexicon_cache.json"); };
    const struct {
        const char* name;
        std::optional<std::string> onDisk;
        bool fetched;
        bool loads;
    } cases[] = {
        {"captive portal page", captivePortalPage, true, true},
        {"cut short", R"({"lower":{"ab":["a)", true, true},
        {"without caseSensitive", R"({"lower":{"ab":["a"]}})", true, true},
        {"missing", std::nullopt, false, false},
        {"decodes, no word", R"({"lower":{},"caseSensitive":{}})", false, false},
        {"decodes", R"({"lower":{"cd":["a"]},"caseSensitive":{}})", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hub.clearRequests();
        fs::remove(file);
        if (c.onDisk) scratch.write("home/.cache/sonvale/Models/kokoro/us_lexicon_cache.json", *c.onDisk);
        sonvale::LexiconCache cache;
        if (c.loads) {
            cache.ensureLoaded(kokoro(), {"a", "b"}, refetch);
            EXPECT_TRUE(cache.isLoaded());
        } else {
            EXPECT_THROW(cache.ensureLoaded(kokoro(), {"a", "b"}, refetch), TTSError);
        }
        EXPECT_EQ(hub.fileRequests().size(), c.fetched ? 1u : 0u);
        if (c.fetched) {
            EXPECT_EQ(testsupport::readFile(file), real);
            EXPECT_EQ(*cache.wordToPhonemes(), (sonvale::LexiconCache::Lexicon{{"ab", {"a", "b"}}}));
        }
    }
}

// While the hub cannot give a good copy, each load asks once and fails with the missing-lexicon
// error; a failed fetch keeps the damaged copy and is logged.
TEST_F(TtsResourceDownloaderTest, ALexiconTheHubCannotMendFailsOncePerLoad) {
    scratch.write("home/.cache/sonvale/Models/kokoro/us_lexicon_cache.json", captivePortalPage);
    const auto refetch = [] { TtsResourceDownloader::refetchLexiconFile("us_lexicon_cache.json"); };
    sonvale::LexiconCache cache;
    const auto expectMissingLexicon = [&] {
        try {
            cache.ensureLoaded(kokoro(), {"a"}, refetch);
            ADD_FAILURE() << "no error";
        } catch (const TTSError& error) {
            EXPECT_STREQ(error.what(), "Processing failed: Missing lexicon cache (expected us_lexicon_cache.json)");
        }
    };
    expectMissingLexicon();  // the hub has no such file
    EXPECT_EQ(hub.fileRequests().size(), 1u);
    EXPECT_EQ(testsupport::readFile(kokoro() / "us_lexicon_cache.json"), captivePortalPage);
    EXPECT_EQ(logs.countStartingWith("Failed to download lexicon cache: Model Failed to download us_lexicon_cache.json: "
                                     "Unexpected response (status 404)",
                                     "KokoroSynthesizer"),
              1u);

    hub.route(std::string("/") + kokoroRepo + "/resolve/main/us_lexicon_cache.json", [](const auto&) {
        return testsupport::FakeHub::Reply::of(200, captivePortalPage, "text/html");
    });
    expectMissingLexicon();
    expectMissingLexicon();
    EXPECT_EQ(hub.fileRequests().size(), 3u);
}

// The voices folder's copy of a voice that no reader could use is fetched again and replaced;
// a copy that reads as a voice file is kept, even one without a usable vector (that is the
// voice reader's to judge), and is never asked for.
TEST_F(TtsResourceDownloaderTest, AnUnreadableVoiceCopyIsFetchedAgain) {
    hub.addFile(kokoroRepo, "voices/bf_emma.json", "[0.5]");
    const auto file = kokoro() / "voices" / "bf_emma.json";
    const struct {
        const char* onDisk;
        bool fetched;
    } cases[] = {
        {captivePortalPage, true}, {"[0.5, 0.2", true}, {"42", true}, {"", true},
        {R"({"other":"x"})", false}, {"[]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.onDisk);
        hub.clearRequests();
        scratch.write("home/.cache/sonvale/Models/kokoro/voices/bf_emma.json", c.onDisk);
        auto checked = TtsResourceDownloader::ensureVoiceEmbedding("bf_emma");
        EXPECT_EQ(hub.fileRequests().size(), c.fetched ? 1u : 0u);
        EXPECT_EQ(testsupport::readFile(file), c.fetched ? std::string("[0.5]") : std::string(c.onDisk));
        // What the check read of a kept copy is handed back; a replaced copy is the reader's to parse.
        if (c.fetched) {
            EXPECT_EQ(checked, nullptr);
        } else {
            ASSERT_NE(checked, nullptr);
            EXPECT_EQ(*checked, nlohmann::json::parse(c.onDisk));
        }
    }
}

// A voice the hub cannot mend costs one request per call and no error: the copy stays and the
// voice reader's fallback applies to it as to any damaged file.
TEST_F(TtsResourceDownloaderTest, AVoiceTheHubCannotMendCostsOneRequestPerCall) {
    const auto file = kokoro() / "voices" / "bf_emma.json";
    scratch.write("home/.cache/sonvale/Models/kokoro/voices/bf_emma.json", captivePortalPage);
    EXPECT_EQ(TtsResourceDownloader::ensureVoiceEmbedding("bf_emma"), nullptr);  // the hub has no such voice
    EXPECT_EQ(hub.fileRequests().size(), 1u);
    EXPECT_EQ(testsupport::readFile(file), captivePortalPage);
    EXPECT_EQ(logs.countStartingWith("Failed to fetch the voice embedding again: Model Voice embedding JSON unavailable "
                                     "for bf_emma: Unexpected response (status 404)",
                                     "TtsResourceDownloader"),
              1u);

    hub.route(std::string("/") + kokoroRepo + "/resolve/main/voices/bf_emma.json", [](const auto&) {
        return testsupport::FakeHub::Reply::of(200, captivePortalPage, "text/html");
    });
    TtsResourceDownloader::ensureVoiceEmbedding("bf_emma");
    TtsResourceDownloader::ensureVoiceEmbedding("bf_emma");
    EXPECT_EQ(hub.fileRequests().size(), 3u);
    EXPECT_EQ(testsupport::readFile(file), captivePortalPage);
    EXPECT_EQ(logs.countStartingWith("Voice embedding file for bf_emma is unusable (", "TtsResourceDownloader"), 3u);

    // A folder in the way cannot be replaced: still only a warning, and the folder stays.
    hub.addFile(kokoroRepo, "voices/am_adam.json", "[0.5]");
    fs::create_directories(kokoro() / "voices" / "am_adam.json" / "inside");
    TtsResourceDownloader::ensureVoiceEmbedding("am_adam");
    EXPECT_TRUE(fs::is_directory(kokoro() / "voices" / "am_adam.json" / "inside"));
    EXPECT_EQ(logs.countStartingWith("Failed to fetch the voice embedding again: ", "TtsResourceDownloader"), 2u);
}

TEST_F(TtsResourceDownloaderTest, VoiceNamesOutsideTheCatalogueCharacterSetReachNoPathOrUrl) {
    // A hub that would answer anything, so only the name check can stop the request.
    hub.route("/Veyrant/kokoro-82m-coreml/resolve/main/*", [](const auto&) {
        return testsupport::FakeHub::Reply::of(200, "[1]");
    });
    const char* rejected[] = {"../../x", "..", "a/b", "", " af_heart", "af heart", "af-heart", "af.heart",
                              "af%2Fheart", "caf\xc3\xa9", "a\nb"};
    for (const char* name : rejected) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(sonvale::KokoroVoiceName::isValid(name));
        try {
            TtsResourceDownloader::ensureVoiceEmbedding(name);
            ADD_FAILURE() << "no error";
        } catch (const TTSError& error) {
            EXPECT_EQ(error.errorCase(), TTSError::Case::processingFailed);
            EXPECT_EQ(error.message(), "Invalid voice name '" + std::string(name) +
                                           "': only letters, digits and '_' are allowed");
        }
        EXPECT_THROW(TtsResourceDownloader::downloadVoiceEmbedding(name), TTSError);
    }
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_FALSE(fs::exists(scratch.path() / "home" / ".cache" / "sonvale" / "Models" / "x.json"));
    EXPECT_FALSE(sonvale::KokoroVoiceName::isValid(std::string(sonvale::KokoroVoiceName::maximumLength + 1, 'a')));
    for (const std::string& name : {std::string("af_heart"), std::string("zm_yunyang"), std::string("Voice_2"),
                                     std::string(128, 'a')}) {
        EXPECT_TRUE(sonvale::KokoroVoiceName::isValid(name)) << name;
    }
}

}  // namespace
