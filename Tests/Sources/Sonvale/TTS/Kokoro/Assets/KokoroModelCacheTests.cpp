/*
 * Drives KokoroModelCache against a fake hub holding small synthetic bundles, and checks which
 * variants get fetched, loaded and kept. The fixture publishes bundles through a staging folder,
 * then reads the effects from three recorders: the hub's requests, the captured log and the
 * planned program's predictions. Calling forget() between steps makes an empty request list or log
 * speak for the last step alone. The two published bundles declare different token counts and
 * reference widths, so a returned number tells which model supplied it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Sonvale/DownloadUtils.hpp"
#include "Sonvale/TTS/Kokoro/Assets/KokoroModelCache.hpp"
#include "Tests/Sources/Sonvale/HubTestSupport.hpp"
#include "Tests/Sources/Sonvale/TTS/Kokoro/Assets/KokoroAssetsTestSupport.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace {

namespace fs = std::filesystem;
using kokorotest::Inputs;
using sonvale::KokoroModelCache;
using sonvale::TtsModels;
using Variant = sonvale::ModelNames::TTS::Variant;
using Set = std::set<Variant>;

class KokoroModelCacheTest : public ::testing::Test {
protected:
    /// Publishes both bundles (5 s: 60 tokens, width 96; 15 s: 200 tokens, width 128 unless
    /// told otherwise) and the grapheme-to-phoneme files.
    void publish(const Inputs& fifteen = {.ids = ml::Shape{1, 200}, .ref = ml::Shape{1, 128}}) {
        // Built outside the hub first, because publishFolder names each hub file by its path
        // relative to this folder.
        const fs::path staging = scratch.path() / "staging";
        kokorotest::writeKokoro(staging, Variant::fiveSecond, {.ids = ml::Shape{1, 60}, .ref = ml::Shape{1, 96}});
        kokorotest::writeKokoro(staging, Variant::fifteenSecond, fifteen);
        kokorotest::writeG2PFiles(staging);
        kokorotest::publishFolder(hub, staging);
    }

    /// A model of the variant loaded straight from a bundle, outside any cache.
    ml::Model standalone(Variant variant, const Inputs& inputs) {
        // The counter gives each bundle its own folder, so a second bundle of the same variant
        // does not overwrite the files of a model loaded earlier in the test.
        const fs::path folder = scratch.path() / ("standalone" + std::to_string(standaloneCount++));
        return ml::Model::load(kokorotest::writeKokoro(folder, variant, inputs));
    }

    std::vector<std::string> cacheLogs() const { return logs.messages("KokoroModelCache"); }

    // Clears the hub and log records but not the predictions, which is why a test compares their
    // count before and after.
    void forget() {
        hub.clearRequests();
        logs.clear();
    }

    // Order matters: members are destroyed in reverse, so the cache goes before the hub
    // environment, the hub, the registered program its models run and the folder it reads.
    testsupport::ScratchFolder scratch;
    kokorotest::PlannedKokoro planned;
    hubtest::LogCapture logs;
    testsupport::FakeHub hub;
    std::unique_ptr<testsupport::FakeHub::EngineEnvironment> environment = hub.useAsModelHub();
    KokoroModelCache cache{scratch.path() / "base"};
    int standaloneCount = 0;
};

TEST_F(KokoroModelCacheTest, AnEmptySetLoadsBothOnceAndReadyVariantsCostNothing) {
    publish();
    // An empty set stands for both variants. They load 5s first, yet the ready line puts 15s
    // first; the next test loads them the other way round and gets the same line, so its order
    // does not follow loading.
    cache.loadModelsIfNeeded(Set{});
    EXPECT_TRUE(fs::exists(scratch.path() / "base" / "Models" / "kokoro" / "kokoro_21_5s.mlmodelc"));
    EXPECT_EQ(cacheLogs(), (std::vector<std::string>{"Loaded Kokoro 5s model from cache",
                                                     "Loaded Kokoro 15s model from cache",
                                                     "Kokoro models ready: [15s, 5s]"}));

    forget();
    // Taken after the first load, so the comparison at the end catches only predictions made by
    // the calls that follow.
    const size_t predictions = planned.calls().size();
    cache.loadModelsIfNeeded();
    cache.loadModelsIfNeeded(Set{Variant::fiveSecond});
    EXPECT_EQ(cache.tokenLength(Variant::fiveSecond), 60);
    EXPECT_EQ(cache.tokenLength(Variant::fifteenSecond), 200);
    EXPECT_EQ(cache.referenceEmbeddingDimension(), 128);
    EXPECT_TRUE(cache.model(Variant::fiveSecond).isSameObject(cache.model(Variant::fiveSecond)));
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(cacheLogs().empty());
    EXPECT_EQ(planned.calls().size(), predictions);  // no second warm-up either
}

TEST_F(KokoroModelCacheTest, EachVariantIsDownloadedAloneWhenFirstAskedFor) {
    publish();
    const auto fifteen = cache.model(Variant::fifteenSecond);
    EXPECT_EQ(fifteen.name(), "kokoro_21_15s");
    EXPECT_TRUE(kokorotest::requested(hub, Variant::fifteenSecond));
    EXPECT_FALSE(kokorotest::requested(hub, Variant::fiveSecond));
    EXPECT_EQ(cacheLogs(), (std::vector<std::string>{"Loaded Kokoro 15s model from cache", "Kokoro models ready: [15s]"}));

    forget();
    EXPECT_EQ(cache.tokenLength(Variant::fiveSecond), 60);
    EXPECT_TRUE(kokorotest::requested(hub, Variant::fiveSecond));
    EXPECT_FALSE(kokorotest::requested(hub, Variant::fifteenSecond));
    EXPECT_EQ(cacheLogs(),
              (std::vector<std::string>{"Loaded Kokoro 5s model from cache", "Kokoro models ready: [15s, 5s]"}));
    // Loading the 5-second model must leave the earlier one in place: the same object comes back,
    // not a reload.
    EXPECT_TRUE(cache.model(Variant::fifteenSecond).isSameObject(fifteen));
}

TEST_F(KokoroModelCacheTest, TheReferenceWidthPrefersTheLongModelAndNeverChanges) {
    publish();
    {
        // An empty cache loads the 15-second model alone for it.
        EXPECT_EQ(cache.referenceEmbeddingDimension(), 128);
        EXPECT_TRUE(kokorotest::requested(hub, Variant::fifteenSecond));
        EXPECT_FALSE(kokorotest::requested(hub, Variant::fiveSecond));
    }
    {
        // With only the 5-second model ready, that model answers and nothing is loaded; a
        // 15-second model registered later leaves the width as it was.
        KokoroModelCache other(scratch.path() / "other");
        other.registerPreloadedModels(TtsModels({{Variant::fiveSecond, standalone(Variant::fiveSecond, {.ref = ml::Shape{1, 96}})}}));
        // Drops the requests the first cache made above, so the empty list at the end of the block
        // speaks for this one.
        forget();
        EXPECT_EQ(other.referenceEmbeddingDimension(), 96);
        other.registerPreloadedModels(
            TtsModels({{Variant::fifteenSecond, standalone(Variant::fifteenSecond, {.ref = ml::Shape{1, 128}})}}));
        EXPECT_EQ(other.referenceEmbeddingDimension(), 96);
        EXPECT_TRUE(hub.requests().empty());
    }
    {
        // Registering both at once reads the 15-second one.
        KokoroModelCache other(scratch.path() / "third");
        // One call with both gives 128, where the two separate calls above stayed at 96.
        other.registerPreloadedModels(TtsModels({
            {Variant::fiveSecond, standalone(Variant::fiveSecond, {.ref = ml::Shape{1, 96}})},
            {Variant::fifteenSecond, standalone(Variant::fifteenSecond, {.ref = ml::Shape{1, 128}})},
        }));
        EXPECT_EQ(other.referenceEmbeddingDimension(), 128);
    }
}

TEST_F(KokoroModelCacheTest, RegisteredModelsAreReadyWithoutAnyLoading) {
    // The first bundle declares neither tokens nor reference width; the second declares 80 tokens
    // and keeps the default width 256 from Inputs.
    const auto five = standalone(Variant::fiveSecond, {.ids = std::nullopt, .ref = std::nullopt});
    const auto fifteen = standalone(Variant::fifteenSecond, {.ids = ml::Shape{1, 80}});
    cache.registerPreloadedModels(TtsModels());  // an empty value changes nothing
    cache.registerPreloadedModels(TtsModels({{Variant::fiveSecond, five}, {Variant::fifteenSecond, fifteen}}));

    cache.loadModelsIfNeeded();
    EXPECT_TRUE(cache.model(Variant::fiveSecond).isSameObject(five));
    EXPECT_TRUE(cache.model(Variant::fifteenSecond).isSameObject(fifteen));
    // A model that does not declare its sizes gets the usual ones.
    EXPECT_EQ(cache.tokenLength(Variant::fiveSecond), 124);
    EXPECT_EQ(cache.tokenLength(Variant::fifteenSecond), 80);
    EXPECT_EQ(cache.referenceEmbeddingDimension(), 256);
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(cacheLogs().empty());
    // Registered models are not warmed up: no prediction has run, not even after
    // loadModelsIfNeeded.
    EXPECT_TRUE(planned.calls().empty());

    // A later registration replaces the variant's model and its token length.
    const auto replacement = standalone(Variant::fiveSecond, {.ids = ml::Shape{1, 30}});
    cache.registerPreloadedModels(TtsModels({{Variant::fiveSecond, replacement}}));
    EXPECT_TRUE(cache.model(Variant::fiveSecond).isSameObject(replacement));
    EXPECT_EQ(cache.tokenLength(Variant::fiveSecond), 30);
}

TEST_F(KokoroModelCacheTest, AFailedDownloadChangesNothingAndIsThrownUnchanged) {
    // Nothing published yet: the hub's own error.
    EXPECT_THROW(cache.model(Variant::fiveSecond), sonvale::DownloadUtils::HuggingFaceDownloadError);
    EXPECT_THROW(cache.referenceEmbeddingDimension(), sonvale::DownloadUtils::HuggingFaceDownloadError);
    EXPECT_TRUE(cacheLogs().empty());

    // Once the files are there the same cache loads them.
    publish();
    EXPECT_EQ(cache.tokenLength(Variant::fiveSecond), 60);
    // Only the 5-second model is ready, so its 96 is the answer; the failed query above fixed no
    // width.
    EXPECT_EQ(cache.referenceEmbeddingDimension(), 96);
}

}  // namespace
