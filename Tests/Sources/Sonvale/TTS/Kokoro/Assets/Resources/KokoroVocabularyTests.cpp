/*
 * Checks KokoroVocabulary in two stages: parse turns JSON text into a token-to-id map or a
 * TTSError, and getVocabulary on the shared instance finds that text. A load answers from memory
 * if a map is held, then from the file on disk, then from the hub; a file on disk that does not
 * parse is fetched again once. The load tests place files in a scratch home and count the fake
 * hub's requests to tell these paths apart. Since the instance is shared by the process, the
 * fixture resets it around each test.
 */
#include <gtest/gtest.h>

#include "Sonvale/TTS/Kokoro/Assets/Resources/KokoroVocabulary.hpp"
#include "Sonvale/TTS/TTSError.hpp"
#include "Tests/Sources/Sonvale/HubTestSupport.hpp"
#include "Tests/Support/ScratchFolder.hpp"
#include "Tests/Sources/Sonvale/TTS/Kokoro/Support/CaptivePortal.hpp"

namespace {

using sonvale::KokoroVocabulary;
using sonvale::TTSError;

const char* repo = "Veyrant/kokoro-82m-coreml";

// integerMap is expected true only when every value in the map is an integer that fits 32 bits;
// one other value makes the whole map generic, and values that cannot be converted are left out.
struct ParseCase {
    const char* name;
    const char* json;
    KokoroVocabulary::Map expected;
    bool integerMap;
};

TEST(KokoroVocabularyParse, IntegerAndGenericMaps) {
    // Fractions are cut toward zero, so -3.9 gives -3, and the range applies to the cut value:
    // 2147483647.5 becomes 2147483647 and stays, while 2147483648 is one too large and goes.
    // 18446744073709551615 would turn into -1 if it were wrapped into 32 bits.
    const ParseCase cases[] = {
        {"integers", R"({"vocab":{"a":1,"ə":2},"other":[1]})", {{"a", 1}, {"ə", 2}}, true},
        {"generic: fraction truncated, string skipped", R"({"vocab":{"a":1,"b":2.7,"c":"x","d":-3.9}})",
         {{"a", 1}, {"b", 2}, {"d", -3}}, false},
        {"null, array and object skipped", R"({"vocab":{"a":null,"b":[1],"c":{},"d":4}})", {{"d", 4}}, false},
        {"32-bit bounds kept", R"({"vocab":{"hi":2147483647,"lo":-2147483648}})",
         {{"hi", 2147483647}, {"lo", -2147483648}}, true},
        {"ids beyond 32 bits skipped, not wrapped",
         R"({"vocab":{"a":2147483648,"b":-2147483649,"c":18446744073709551615,"d":1e12,"e":2147483647.5,"f":7}})",
         {{"e", 2147483647}, {"f", 7}}, false},
    };
    sonvale::AppLogger logger("test", "KokoroVocabulary");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = KokoroVocabulary::parse(c.json, logger);
        EXPECT_EQ(parsed.vocabulary, c.expected);
        EXPECT_EQ(parsed.integerMap, c.integerMap);
    }
}

TEST(KokoroVocabularyParse, MalformedFilesFailWithTheirTexts) {
    // A 'vocab' that is not an object counts as missing, while a top level that is not an object,
    // or text that is not JSON, is a format error.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"other":{}})", "Processing failed: Missing 'vocab' key in Kokoro vocabulary"},
        {R"({"vocab":[1,2]})", "Processing failed: Missing 'vocab' key in Kokoro vocabulary"},
        {R"([{"vocab":{}}])", "Processing failed: Unexpected Kokoro vocabulary format"},
        {"{not json", "Processing failed: Unexpected Kokoro vocabulary format"},
    };
    sonvale::AppLogger logger("test", "KokoroVocabulary");
    for (const auto& [json, message] : cases) {
        SCOPED_TRACE(json);
        try {
            KokoroVocabulary::parse(json, logger);
            ADD_FAILURE() << "no error";
        } catch (const TTSError& error) {
            EXPECT_EQ(error.errorCase(), TTSError::Case::processingFailed);
            EXPECT_STREQ(error.what(), message);
        }
    }
}

class KokoroVocabularyLoad : public ::testing::Test {
protected:
    // A map left in the shared instance by an earlier test would answer without touching the disk
    // or the hub, so it is dropped before and after each test.
    void SetUp() override { KokoroVocabulary::shared().resetForTesting(); }
    void TearDown() override { KokoroVocabulary::shared().resetForTesting(); }

    // The place where a download is stored and where the tests plant their own copies with
    // scratch.write.
    std::filesystem::path file() const {
        return scratch.path() / "home" / ".cache" / "sonvale" / "Models" / "kokoro" / "vocab_index.json";
    }

    testsupport::ScratchFolder scratch;
    hubtest::LogCapture logs;
    testsupport::FakeHub hub;
    std::unique_ptr<testsupport::FakeHub::EngineEnvironment> environment = hub.useAsModelHub();
};

TEST_F(KokoroVocabularyLoad, DownloadsOnceThenKeepsTheMap) {
    hub.addFile(repo, "vocab_index.json", R"({"vocab":{"a":1,"b":2.5}})");
    auto vocabulary = KokoroVocabulary::shared().getVocabulary();
    // 2.5 is cut to 2, and that one fraction is what makes the log below speak of a generic map.
    EXPECT_EQ(*vocabulary, (KokoroVocabulary::Map{{"a", 1}, {"b", 2}}));
    EXPECT_EQ(testsupport::readFile(file()), R"({"vocab":{"a":1,"b":2.5}})");
    EXPECT_TRUE(logs.has("Vocabulary file not found in cache, downloading...", "KokoroVocabulary"));
    EXPECT_TRUE(logs.has("Loaded 2 vocabulary entries from generic map", "KokoroVocabulary"));
    // Fatal, since the next line reads the first request.
    ASSERT_EQ(hub.fileRequests().size(), 1u);
    EXPECT_EQ(hub.fileRequests()[0].path, "/Veyrant/kokoro-82m-coreml/resolve/main/vocab_index.json");

    // With the file gone a second call could succeed only from memory or by a new download; the
    // count staying at one rules out the download.
    std::filesystem::remove(file());
    EXPECT_EQ(KokoroVocabulary::shared().getVocabulary(), vocabulary);
    EXPECT_EQ(hub.fileRequests().size(), 1u);
}

TEST_F(KokoroVocabularyLoad, FileOnDiskIsReadWithoutNetwork) {
    scratch.write("home/.cache/sonvale/Models/kokoro/vocab_index.json", R"({"vocab":{"a":1}})");
    EXPECT_EQ(*KokoroVocabulary::shared().getVocabulary(), (KokoroVocabulary::Map{{"a", 1}}));
    EXPECT_TRUE(logs.has("Loaded 1 vocabulary entries from integer map", "KokoroVocabulary"));
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(KokoroVocabularyLoad, FailuresLeaveItUnloadedSoTheNextCallRetries) {
    try {
        KokoroVocabulary::shared().getVocabulary();
        ADD_FAILURE() << "no error";
    } catch (const TTSError& error) {
        EXPECT_EQ(error.errorCase(), TTSError::Case::downloadFailed);
        EXPECT_STREQ(error.what(), "Download failed: Failed to obtain Kokoro vocabulary: Unexpected response "
                                   "(status 404) while downloading vocab_index.json");
    }
    EXPECT_EQ(logs.countStartingWith("Failed to download vocabulary: ", "KokoroVocabulary"), 1u);

    // A damaged file is fetched once more; while the hub cannot give it, the copy stays and the
    // damage is the error.
    scratch.write("home/.cache/sonvale/Models/kokoro/vocab_index.json", R"({"vocab":[]})");
    try {
        KokoroVocabulary::shared().getVocabulary();
        ADD_FAILURE() << "no error";
    } catch (const TTSError& error) {
        EXPECT_STREQ(error.what(), "Processing failed: Missing 'vocab' key in Kokoro vocabulary");
    }
    // One request from the first load, which found no file, and one from the attempt to replace
    // the damaged one.
    EXPECT_EQ(hub.fileRequests().size(), 2u);
    EXPECT_EQ(testsupport::readFile(file()), R"({"vocab":[]})");

    // No reset comes before this: the two failures stored nothing, so the call reads the disk
    // anew.
    scratch.write("home/.cache/sonvale/Models/kokoro/vocab_index.json", R"({"vocab":{"x":3}})");
    EXPECT_EQ(*KokoroVocabulary::shared().getVocabulary(), (KokoroVocabulary::Map{{"x", 3}}));
}

// A vocabulary larger than any real one (one byte over the limit, or a device without end) is
// refused and never read whole; it is asked of the hub once more, which has none here.
TEST_F(KokoroVocabularyLoad, AVocabularyLargerThanAnyIsRefusedUnread) {
    for (const auto kind : testsupport::oversizedFiles) {
        SCOPED_TRACE(testsupport::writeOversizedFile(file(), KokoroVocabulary::largestVocabularyFile, kind));
        try {
            KokoroVocabulary::shared().getVocabulary();
            ADD_FAILURE() << "no error";
        } catch (const TTSError& error) {
            EXPECT_EQ(error.errorCase(), TTSError::Case::processingFailed);
            EXPECT_STREQ(error.what(), "Processing failed: Kokoro vocabulary file larger than 16777216 bytes");
        }
    }
    // One replacement request for each kind of file; the failed fetch is not what gets reported,
    // the size of the file is.
    EXPECT_EQ(hub.fileRequests().size(), std::size(testsupport::oversizedFiles));
}

using kokorotest::captivePortalPage;

// A copy that does not read as a vocabulary (a captive portal's page served with 200, a body
// cut short, JSON of another shape, nothing at all) is replaced by the hub's file on the next
// load.
TEST_F(KokoroVocabularyLoad, ADamagedCopyIsReplacedByTheHubsFileOnTheNextLoad) {
    const std::string real = R"({"vocab":{"a":1,"b":2}})";
    hub.addFile(repo, "vocab_index.json", real);
    for (const char* damaged : {captivePortalPage, R"({"vocab":{"a":1,)", R"({"vocab":[]})", R"([1,2])", ""}) {
        SCOPED_TRACE(damaged);
        // The map loaded in the previous round would otherwise answer, and the damaged copy would
        // not be read.
        KokoroVocabulary::shared().resetForTesting();
        hub.clearRequests();
        logs.clear();
        scratch.write("home/.cache/sonvale/Models/kokoro/vocab_index.json", damaged);
        EXPECT_EQ(*KokoroVocabulary::shared().getVocabulary(), (KokoroVocabulary::Map{{"a", 1}, {"b", 2}}));
        EXPECT_EQ(testsupport::readFile(file()), real);
        EXPECT_EQ(hub.fileRequests().size(), 1u);
        EXPECT_TRUE(logs.has("Vocabulary at " + file().string() + " is unusable; fetching it again", "KokoroVocabulary"));
    }
}

// A hub (or the proxy before it) that answers every request with a page: each load asks once
// (the first fetch of a missing file is not repeated at once) and fails with the format error.
TEST_F(KokoroVocabularyLoad, AHubThatKeepsAnsweringAPageCostsOneRequestPerLoad) {
    // The status is 200, so the download itself succeeds and the failure comes from parsing the
    // page.
    hub.route(std::string("/") + repo + "/resolve/main/vocab_index.json", [](const auto&) {
        return testsupport::FakeHub::Reply::of(200, captivePortalPage, "text/html");
    });
    // Requests are not cleared between loads, so the total must equal the load number: 1, 2, 3. A
    // repeat within a load would push it higher.
    for (std::size_t load = 1; load <= 3; ++load) {
        SCOPED_TRACE(load);
        try {
            KokoroVocabulary::shared().getVocabulary();
            ADD_FAILURE() << "no error";
        } catch (const TTSError& error) {
            EXPECT_EQ(error.errorCase(), TTSError::Case::processingFailed);
            EXPECT_STREQ(error.what(), "Processing failed: Unexpected Kokoro vocabulary format");
        }
        EXPECT_EQ(hub.fileRequests().size(), load);
    }
}

}  // namespace
