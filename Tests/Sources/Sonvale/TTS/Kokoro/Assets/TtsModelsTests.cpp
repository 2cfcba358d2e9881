/*
 * Runs Kokoro model loading against bundles written into scratch folders and a fake hub, without
 * real models or a network. The first tests check plain values: sizes read from a model
 * description, the order of variants, and lookup by variant. The hub tests then publish a staging
 * folder, call TtsModels::download and compare three records of what happened: the files on disk,
 * the predictions the planned models received and the log. The last test covers the default cache
 * folder under HOME. Request, log and call records accumulate within a test, so several tests
 * clear them between steps.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "Sonvale/DownloadUtils.hpp"
#include "Sonvale/Shared/Environment.hpp"
#include "Sonvale/TTS/Kokoro/Assets/KokoroModelDescription.hpp"
#include "Sonvale/TTS/Kokoro/Assets/TtsModels.hpp"
#include "Tests/Sources/Sonvale/HubTestSupport.hpp"
#include "Tests/Sources/Sonvale/TTS/Kokoro/Assets/KokoroAssetsTestSupport.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace {

namespace fs = std::filesystem;
using kokorotest::Inputs;
using sonvale::KokoroModelDescription;
using sonvale::TtsModels;
using Variant = sonvale::ModelNames::TTS::Variant;

// A declared size counts when the shape has at least two dimensions and its last one is not zero;
// otherwise the token length falls back to 124 and the reference width to 256. For example, {1, 2,
// 40} gives 40 tokens, while a lone {96} for the reference input gives 256.
TEST(KokoroModelDescription, SizesComeFromTheDeclaredInputsOrTheirFallbacks) {
    testsupport::ScratchFolder scratch;
    kokorotest::PlannedKokoro planned;
    struct Case {
        const char* name;
        Inputs inputs;
        int tokens, width;
    };
    // An input left out of a case keeps the default of Inputs, whereas std::nullopt removes its
    // declaration. In the one-dimensional case the ids size equals the fallback, so it is the 96
    // of the reference input, answered with 256, that shows such shapes are ignored.
    const Case cases[] = {
        {"declared sizes", {.ids = ml::Shape{1, 64}, .ref = ml::Shape{1, 128}}, 64, 128},
        {"the usual sizes", {}, 124, 256},
        {"zero last dimensions", {.ids = ml::Shape{1, 0}, .ref = ml::Shape{1, 0}}, 124, 256},
        {"one-dimensional declarations", {.ids = ml::Shape{124}, .ref = ml::Shape{96}}, 124, 256},
        {"three dimensions: the last counts", {.ids = ml::Shape{1, 2, 40}, .ref = ml::Shape{1, 1, 32}}, 40, 32},
        {"inputs not declared", {.ids = std::nullopt, .ref = std::nullopt}, 124, 256},
    };
    // The bundles share one file name, so each case gets a folder of its own: "0", "1" and so on.
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bundle = testsupport::writeModelBundle(scratch.path() / std::to_string(index++), "k.mlmodelc",
                                                          kokorotest::plannedProgram, kokorotest::describe(c.inputs));
        const auto model = ml::Model::load(bundle);
        EXPECT_EQ(KokoroModelDescription::inferTokenLength(model), c.tokens);
        EXPECT_EQ(KokoroModelDescription::refDim(model), c.width);
    }

    // An input declared without any shape falls back too.
    ml::FeatureDescription bare;
    // Name and type are set but no shape, so the input is found in the description and still has
    // no last dimension to read. The copy for the second input differs in its name alone.
    bare.name = "input_ids";
    bare.type = ml::FeatureType::multiArray;
    ml::FeatureDescription bareRef = bare;
    bareRef.name = "ref_s";
    const auto bundle = testsupport::writeModelBundle(scratch.path() / "bare", "k.mlmodelc", kokorotest::plannedProgram,
                                                      ml::ModelDescription::make({bare, bareRef}, {}));
    const auto model = ml::Model::load(bundle);
    EXPECT_EQ(KokoroModelDescription::inferTokenLength(model), 124);
    EXPECT_EQ(KokoroModelDescription::refDim(model), 256);
}

// Bundle names sort as text: "kokoro_21_15s" comes before "kokoro_21_5s" because '1' is less than
// '5'. A given set therefore puts fifteen seconds first, while no set or an empty one yields the
// default list, five seconds first.
TEST(TtsModels, VariantsAreOrderedByBundleNameUnlessNoneAreGiven) {
    using Set = std::set<Variant>;
    struct Case {
        const char* name;
        std::optional<Set> variants;
        std::vector<Variant> ordered;
    };
    const Case cases[] = {
        {"no set", std::nullopt, {Variant::fiveSecond, Variant::fifteenSecond}},
        {"empty set", Set{}, {Variant::fiveSecond, Variant::fifteenSecond}},
        {"both", Set{Variant::fiveSecond, Variant::fifteenSecond}, {Variant::fifteenSecond, Variant::fiveSecond}},
        {"five seconds", Set{Variant::fiveSecond}, {Variant::fiveSecond}},
        {"fifteen seconds", Set{Variant::fifteenSecond}, {Variant::fifteenSecond}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TtsModels::orderedVariants(c.variants), c.ordered);
    }
}

TEST(TtsModels, ValueAnswersByVariant) {
    testsupport::ScratchFolder scratch;
    kokorotest::PlannedKokoro planned;
    // A single bundle is written, so the fifteen-second variant can serve below as the one that is
    // absent.
    const auto model = ml::Model::load(kokorotest::writeKokoro(scratch.path(), Variant::fiveSecond));
    const TtsModels models({{Variant::fiveSecond, model}});
    EXPECT_EQ(models.availableVariants(), std::set<Variant>{Variant::fiveSecond});
    ASSERT_TRUE(models.model(Variant::fiveSecond));
    // Compares identity rather than content: the lookup must hand out the model that was put in,
    // not one loaded again from the same bundle.
    EXPECT_TRUE(models.model(Variant::fiveSecond)->isSameObject(model));
    EXPECT_FALSE(models.model(Variant::fifteenSecond));
    EXPECT_TRUE(TtsModels().availableVariants().empty());
    EXPECT_TRUE(TtsModels::optimizedPredictionOptions().outputBackings.empty());
}

class TtsModelsHubTest : public ::testing::Test {
protected:
    // This is the directory passed to download, which places its files below it in Models/kokoro.
    fs::path base() const { return scratch.path() / "base"; }
    fs::path kokoroFolder() const { return base() / "Models" / "kokoro"; }

    /// Publishes both bundles (with these inputs) and the grapheme-to-phoneme files.
    void publish(const Inputs& five = {}, const Inputs& fifteen = {}, bool failingFive = false) {
        // Staging lies outside base(), so a file found under kokoroFolder() came from a download
        // and not from this setup.
        const fs::path staging = scratch.path() / "staging";
        // Only the five-second bundle can be made to fail its predictions; the fifteen-second one
        // is written without that flag.
        kokorotest::writeKokoro(staging, Variant::fiveSecond, five, failingFive);
        kokorotest::writeKokoro(staging, Variant::fifteenSecond, fifteen);
        kokorotest::writeG2PFiles(staging);
        kokorotest::publishFolder(hub, staging);
    }

    // Keeps the calls in the order they were made. The record is never cleared here, so the counts
    // cover the whole test, including earlier downloads.
    std::vector<kokorotest::Call> callsOf(const std::string& model) const {
        std::vector<kokorotest::Call> found;
        for (const auto& call : planned.calls()) {
            if (call.model == model) found.push_back(call);
        }
        return found;
    }

    std::vector<std::string> warmUpLines() const {
        std::vector<std::string> lines;
        for (const auto& message : logs.messages("TtsModels")) {
            // The prefix has 22 characters, so cutting at 26 leaves four of what follows: "5s i"
            // or "15s ". That is enough to tell the variants apart and drops the duration, which
            // changes from run to run.
            if (message.rfind("Warm-up completed for ", 0) == 0) lines.push_back(message.substr(0, 26));
        }
        return lines;
    }

    testsupport::ScratchFolder scratch;
    kokorotest::PlannedKokoro planned;
    hubtest::LogCapture logs;
    testsupport::FakeHub hub;
    // Must stay below hub, since members are initialised in declaration order and this one is
    // built from it. Destruction runs in reverse, so the environment goes away while the hub still
    // exists.
    std::unique_ptr<testsupport::FakeHub::EngineEnvironment> environment = hub.useAsModelHub();
};

TEST_F(TtsModelsHubTest, WithoutVariantsBothAreDownloadedLoadedAndWarmedUpOnceWithTheirOwnSizes) {
    // The token and phase sizes differ between the two bundles and from the fallbacks, so a
    // warm-up that used the other model's sizes or a default would show up in the recorded shapes.
    publish({.ids = ml::Shape{1, 60}, .ref = ml::Shape{1, 128}, .phases = ml::Shape{1, 5}},
            {.ids = ml::Shape{1, 200}, .ref = ml::Shape{1, 128}, .phases = ml::Shape{2, 7}});
    hubtest::ProgressRecorder progress;
    const auto models = TtsModels::download({.directory = base(), .progressHandler = progress.handler()});

    EXPECT_EQ(models.availableVariants(), (std::set<Variant>{Variant::fiveSecond, Variant::fifteenSecond}));
    EXPECT_TRUE(fs::exists(kokoroFolder() / "kokoro_21_5s.mlmodelc" / "model.json"));
    EXPECT_TRUE(fs::exists(kokoroFolder() / "kokoro_21_15s.mlmodelc" / "model.json"));
    EXPECT_TRUE(fs::exists(kokoroFolder() / "g2p_vocab.json"));
    EXPECT_EQ(models.model(Variant::fiveSecond)->configuration().computeUnits, ml::ComputeUnits::cpuAndGPU);
    EXPECT_FALSE(progress.reports().empty());

    struct Expected {
        const char* model;
        ml::Shape ids, ref, phases;
    };
    const Expected expected[] = {{"kokoro_21_5s", {1, 60}, {1, 128}, {1, 5}},
                                 {"kokoro_21_15s", {1, 200}, {1, 128}, {2, 7}}};
    for (const auto& e : expected) {
        SCOPED_TRACE(e.model);
        const auto calls = callsOf(e.model);
        // The count is asserted before calls[0] is read, and it also proves that one download
        // warms each model up once.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].ids, e.ids);
        // The mask has no size of its own in this table: it must take the shape of the ids.
        EXPECT_EQ(calls[0].mask, e.ids);
        EXPECT_EQ(calls[0].ref, e.ref);
        EXPECT_EQ(calls[0].phases, e.phases);
        EXPECT_TRUE(calls[0].idsZero && calls[0].maskOnes && calls[0].refZero && calls[0].phasesZero);
    }
    // Logged in the order the variants were worked on, durations with two decimals.
    EXPECT_EQ(warmUpLines(), (std::vector<std::string>{"Warm-up completed for 5s i", "Warm-up completed for 15s "}));
    for (const auto& message : logs.messages("TtsModels")) {
        EXPECT_TRUE(message.ends_with("s")) << message;
        // With a duration such as "0.12s" at the end, the fourth character from the end is the
        // decimal point, which fixes the number of decimals at two.
        EXPECT_EQ(message[message.size() - 4], '.') << message;
    }

    // An empty set means the same; everything is in the cache now, so no file is fetched.
    hub.clearRequests();
    // The log is cleared so that the warm-up lines below belong to the second download. The
    // recorded predictions are not, hence the expected count of two.
    logs.clear();
    const auto again = TtsModels::download({.variants = std::set<Variant>{}, .directory = base()});
    EXPECT_EQ(again.availableVariants().size(), 2u);
    EXPECT_TRUE(hub.fileRequests().empty());
    EXPECT_EQ(callsOf("kokoro_21_5s").size(), 2u);  // each download warms up again
    EXPECT_EQ(warmUpLines(), (std::vector<std::string>{"Warm-up completed for 5s i", "Warm-up completed for 15s "}));
}

// Asking for one variant leaves the other bundle on the hub, but the grapheme-to-phoneme files are
// fetched with it all the same.
TEST_F(TtsModelsHubTest, OneVariantIsTheHintAndTheOnlyBundleFetched) {
    publish();
    const auto models = TtsModels::download({.variants = std::set<Variant>{Variant::fiveSecond}, .directory = base()});
    EXPECT_EQ(models.availableVariants(), std::set<Variant>{Variant::fiveSecond});
    EXPECT_FALSE(models.model(Variant::fifteenSecond));
    EXPECT_TRUE(kokorotest::requested(hub, Variant::fiveSecond));
    EXPECT_FALSE(kokorotest::requested(hub, Variant::fifteenSecond));
    EXPECT_FALSE(fs::exists(kokoroFolder() / "kokoro_21_15s.mlmodelc"));
    EXPECT_TRUE(fs::exists(kokoroFolder() / "G2PEncoder.mlmodelc" / "coremldata.bin"));
    EXPECT_TRUE(callsOf("kokoro_21_15s").empty());

    // Both in a set: the 15-second bundle comes first, in the loading and in the log.
    logs.clear();
    // The five-second bundle is already on disk and the other is not, yet the order follows the
    // bundle names, not what was available first.
    const auto both = TtsModels::download(
        {.variants = std::set<Variant>{Variant::fiveSecond, Variant::fifteenSecond}, .directory = base()});
    EXPECT_EQ(both.availableVariants().size(), 2u);
    EXPECT_EQ(warmUpLines(), (std::vector<std::string>{"Warm-up completed for 15s ", "Warm-up completed for 5s i"}));
}

TEST_F(TtsModelsHubTest, AFailedWarmUpIsAWarningAndUnshapedPhasesGetNineZeros) {
    // The five-second bundle has no shape for its phases and fails when it predicts; the
    // fifteen-second one keeps the defaults and works.
    publish({.phases = std::nullopt}, {}, /*failingFive*/ true);
    const auto models = TtsModels::download({.directory = base()});
    // A model whose warm-up failed is still handed out with the others.
    EXPECT_EQ(models.availableVariants().size(), 2u);

    const auto calls = callsOf("kokoro_21_5s");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].phases, (ml::Shape{1, 9}));
    const auto all = logs.messages("TtsModels");
    const std::string prefix = "Warm-up prediction failed for variant 5s: ";
    const auto failure = std::find_if(all.begin(), all.end(), [&](const auto& m) { return m.rfind(prefix, 0) == 0; });
    // Stops the test when no such message exists, because the next line dereferences the iterator.
    ASSERT_NE(failure, all.end());
    EXPECT_NE(failure->find("planned failure"), std::string::npos) << *failure;
    // The failure of one variant neither spreads to the other nor keeps it from being warmed up.
    EXPECT_EQ(logs.countStartingWith("Warm-up prediction failed for variant 15s", "TtsModels"), 0u);
    // A warning (echoed on standard error), and the warm-up is timed all the same.
    EXPECT_NE(logs.everything().find("[WARN] [Sonvale.TtsModels] " + prefix), std::string::npos);
    EXPECT_EQ(warmUpLines().size(), 2u);
}

TEST_F(TtsModelsHubTest, DownloadErrorsPassThroughAndACompleteFolderNeedsNoHub) {
    // Nothing published: the foundation's own error, unchanged.
    EXPECT_THROW(TtsModels::download({.directory = base()}), sonvale::DownloadUtils::HuggingFaceDownloadError);
    // The download fails before any model is loaded, so no warm-up prediction can have run.
    EXPECT_TRUE(planned.calls().empty());

    // A complete folder loads without a single request.
    kokorotest::writeKokoro(kokoroFolder(), Variant::fiveSecond);
    kokorotest::writeKokoro(kokoroFolder(), Variant::fifteenSecond);
    // The grapheme-to-phoneme files belong to a complete folder just as the two bundles do.
    kokorotest::writeG2PFiles(kokoroFolder());
    // Drops the requests of the failed download above, which would otherwise count against the one
    // below.
    hub.clearRequests();
    const auto models = TtsModels::download({.directory = base()});
    EXPECT_EQ(models.availableVariants().size(), 2u);
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(TtsModelsHubTest, AFailedDownloadOfOneVariantKeepsWhatIsInstalled) {
    // The 5-second model and the grapheme-to-phoneme files are installed; fetching the
    // 15-second one then fails, with the hub unreachable or with its files refused mid-way.
    struct Case {
        const char* name;
        std::string failingPrefix;
    };
    const Case cases[] = {
        {"the bundle's files refused", "/" + kokorotest::kokoroRepo + "/resolve/main/kokoro_21_15s.mlmodelc"},
        {"no hub at all", ""},  // last: this refusal stays for good
    };
    publish();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // In the first round this fetches the files from the hub. In the second they are already
        // installed from the first, so each round starts from the same state.
        const auto installed = TtsModels::download({.variants = std::set<Variant>{Variant::fiveSecond}, .directory = base()});
        ASSERT_EQ(installed.availableVariants(), std::set<Variant>{Variant::fiveSecond});

        hub.failRequests(503, -1, c.failingPrefix);
        // Without this, the retry message of the first round would satisfy the check in the
        // second.
        logs.clear();
        EXPECT_ANY_THROW(
            TtsModels::download({.variants = std::set<Variant>{Variant::fifteenSecond}, .directory = base()}));
        EXPECT_TRUE(logs.has("Deleting cache and re-downloading\u2026"));  // the retry ran, and failed too
        // The retry announces that it deletes the cache, so these checks make sure the deletion
        // spares the other variant and the shared files.
        EXPECT_TRUE(fs::exists(kokoroFolder() / "kokoro_21_5s.mlmodelc" / "coremldata.bin"));
        EXPECT_TRUE(fs::exists(kokoroFolder() / "kokoro_21_5s.mlmodelc" / "model.json"));
        for (const auto& name : sonvale::ModelNames::G2P::requiredModels()) {
            EXPECT_TRUE(fs::exists(kokoroFolder() / name)) << name;
        }
        // What is installed still loads without the hub.
        EXPECT_EQ(TtsModels::download({.variants = std::set<Variant>{Variant::fiveSecond}, .directory = base()})
                      .availableVariants(),
                  std::set<Variant>{Variant::fiveSecond});
    }
}

TEST_F(TtsModelsHubTest, WithoutAFolderTheSynthesisCacheHoldsTheModels) {
    publish();
    // The object is named so that HOME stays redirected until the test ends. With no directory
    // given, the models go below .cache/sonvale in that home.
    const sonvale::ScopedEnvironment home("HOME", (scratch.path() / "home").string());
    const auto models = TtsModels::download({.variants = std::set<Variant>{Variant::fifteenSecond}});
    EXPECT_EQ(models.availableVariants(), std::set<Variant>{Variant::fifteenSecond});
    EXPECT_TRUE(fs::exists(scratch.path() / "home" / ".cache" / "sonvale" / "Models" / "kokoro" /
                           "kokoro_21_15s.mlmodelc" / "model.json"));
}

// Each block sets its own HOME, and the scope ends that setting before the next block begins.
TEST(TtsModels, CacheFolderIsCreatedOnceAndItsErrorsAreThrown) {
    testsupport::ScratchFolder scratch;
    {
        const sonvale::ScopedEnvironment home("HOME", (scratch.path() / "home").string());
        const fs::path expected = scratch.path() / "home" / ".cache" / "sonvale";
        EXPECT_EQ(TtsModels::cacheDirectoryURL(), expected);
        EXPECT_TRUE(fs::is_directory(expected));
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the second call. Its survival shows that an existing folder is reused, not emptied or
        // made anew.
        std::ofstream(expected / "kept") << "x";
        EXPECT_EQ(TtsModels::cacheDirectoryURL(), expected);
        EXPECT_TRUE(fs::exists(expected / "kept"));
    }
    {
        // Something other than a folder at the path: returned all the same.
        fs::create_directories(scratch.path() / "filehome" / ".cache");
        std::ofstream(scratch.path() / "filehome" / ".cache" / "sonvale") << "x";
        const sonvale::ScopedEnvironment home("HOME", (scratch.path() / "filehome").string());
        EXPECT_EQ(TtsModels::cacheDirectoryURL(), scratch.path() / "filehome" / ".cache" / "sonvale");
    }
    {
        // A home below a file cannot hold the folder: the file system's error, from both callers.
        std::ofstream(scratch.path() / "plain") << "x";
        // "plain" is a regular file, so no directory can be created beneath it.
        const sonvale::ScopedEnvironment home("HOME", (scratch.path() / "plain" / "home").string());
        EXPECT_THROW(TtsModels::cacheDirectoryURL(), fs::filesystem_error);
        // With no directory given, download needs the cache folder first, so the same exception
        // reaches its caller unchanged.
        EXPECT_THROW(TtsModels::download(), fs::filesystem_error);
    }
}

}  // namespace
