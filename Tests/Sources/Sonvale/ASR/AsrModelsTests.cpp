// Recognition models: folders, versions, compute units, the vocabulary file, downloads
// from the fake hub and the one delete-and-download retry.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>

#include "Platform/Log/OsLog.hpp"
#include "Platform/ML/ModelBundle.hpp"
#include "Sonvale/ASR/AsrModels.hpp"
#include "Sonvale/ASR/AsrModelsError.hpp"
#include "Sonvale/Shared/Environment.hpp"
#include "Tests/Sources/Sonvale/HubTestSupport.hpp"
#include "Tests/Support/Asr/AsrSyntheticModels.hpp"
#include "Tests/Support/FakeHub.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace {

namespace fs = std::filesystem;
namespace asr = testsupport::asr;
using sonvale::AsrModels;
using sonvale::AsrModelsError;
using sonvale::AsrModelVersion;

// Gives each test its own scratch folder, fake hub and captured log. The default cache folders are
// expected below the scratch path, so tests can write, damage and delete cached models there.
class AsrModelsTest : public testing::Test {
protected:
    void SetUp() override {
        oslog::setSink(sink);
        oslog::setStandardErrorWriter([](std::string_view) { return 0; });
    }
    void TearDown() override {
        // The log hooks belong to the process, not to the fixture: left in place, they would go on
        // serving later tests. An empty function and a null sink take back what SetUp installed.
        oslog::setStandardErrorWriter({});
        oslog::setSink(nullptr);
    }

    // Wants the whole message, the level and the category to agree. Use loggedAnywhere where a
    // message ends in text that a test cannot foresee.
    bool logged(oslog::LogType type, const std::string& message) const {
        for (const auto& record : sink->records()) {
            if (record.category == "AsrModels" && record.type == type && record.message == message) return true;
        }
        return false;
    }
    // Looks at the message alone, whatever its category or level. rfind with position 0 can match
    // only at the start, so "First load failed: " is not found in a line that holds those words
    // further on.
    bool loggedAnywhere(const std::string& prefix) const {
        for (const auto& record : sink->records()) {
            if (record.message.rfind(prefix, 0) == 0) return true;
        }
        return false;
    }

    // Puts only the vocabulary into the version's cache folder, which is enough for loadVocabulary
    // but not for modelsExist. The stream is a temporary, so the file is flushed and closed before
    // the function returns.
    fs::path writeVocabularyText(AsrModelVersion version, const std::string& text) {
        const fs::path folder = AsrModels::defaultCacheDirectory(version);
        fs::create_directories(folder);
        std::ofstream(folder / "parakeet_vocab.json", std::ios::binary) << text;
        return folder;
    }

    testsupport::ScratchFolder scratch;
    testsupport::FakeHub hub;  // every test points the engine at it: nothing leaves the machine
    // Comes after hub because its initializer calls hub, and is therefore destroyed before it.
    std::unique_ptr<testsupport::FakeHub::EngineEnvironment> environment = hub.useAsModelHub();
    std::shared_ptr<oslog::CapturingSink> sink = std::make_shared<oslog::CapturingSink>();
};

// The enumerator for version three is plain parakeet, without a number, so the pairing is easy to
// get wrong. The blank ids must differ too: a v2 model decoded with 8192 would take its own blank,
// 1024, for a token.
TEST_F(AsrModelsTest, VersionsDifferInRepositoryFolderAndBlank) {
    EXPECT_EQ(sonvale::repository(AsrModelVersion::v2), sonvale::Repo::parakeetV2);
    EXPECT_EQ(sonvale::repository(AsrModelVersion::v3), sonvale::Repo::parakeet);
    EXPECT_EQ(sonvale::cacheFolderName(AsrModelVersion::v2), "parakeet-tdt-0.6b-v2-coreml");
    EXPECT_EQ(sonvale::cacheFolderName(AsrModelVersion::v3), "parakeet-tdt-0.6b-v3-coreml");
    EXPECT_EQ(sonvale::blankId(AsrModelVersion::v2), 1024);
    EXPECT_EQ(sonvale::blankId(AsrModelVersion::v3), 8192);
    EXPECT_EQ(AsrModels::defaultCacheDirectory(),
              scratch.path() / "data" / "Sonvale" / "Models" / "parakeet-tdt-0.6b-v3-coreml");
    EXPECT_EQ(AsrModels::defaultCacheDirectory(AsrModelVersion::v2).filename(), "parakeet-tdt-0.6b-v2-coreml");
    // Just the four bundles: the vocabulary is not in this set, though modelsExist asks for it
    // too.
    EXPECT_EQ(AsrModels::requiredModelNames(),
              (sonvale::ModelNames::NameSet{"Decoder.mlmodelc", "Encoder.mlmodelc", "JointDecision.mlmodelc",
                                            "Preprocessor.mlmodelc"}));
}

// The caller's configuration reaches three of the models as it is, while the preprocessor gets its
// compute units replaced by cpuOnly.
TEST_F(AsrModelsTest, LoadsTheFourModelsWithThePreprocessorOnTheCpuOnly) {
    asr::ParakeetFolderOptions options;
    options.vocabulary = asr::Vocabulary{{0, "\u2581a"}, {1, "b"}};
    const fs::path folder = asr::writeParakeetModelFolder(AsrModels::defaultCacheDirectory(), options);
    ml::ModelConfiguration configuration;
    // This value is neither the default, cpuAndNeuralEngine, nor the preprocessor's cpuOnly, so a
    // configuration that was ignored, or cpuOnly forced on every model, would show in the checks
    // below.
    configuration.computeUnits = ml::ComputeUnits::all;

    const AsrModels models = AsrModels::load(folder, configuration);
    EXPECT_EQ(models.preprocessor.name(), "Preprocessor");
    EXPECT_EQ(models.encoder.name(), "Encoder");
    EXPECT_EQ(models.decoder.name(), "Decoder");
    EXPECT_EQ(models.joint.name(), "JointDecision");
    EXPECT_EQ(models.preprocessor.configuration().computeUnits, ml::ComputeUnits::cpuOnly);
    for (const ml::Model* model : {&models.encoder, &models.decoder, &models.joint}) {
        EXPECT_EQ(model->configuration().computeUnits, ml::ComputeUnits::all) << model->name();
    }
    EXPECT_EQ(models.configuration, configuration);  // as given, not as the preprocessor got it
    EXPECT_EQ(models.version, AsrModelVersion::v3);
    EXPECT_TRUE(models.usesSplitFrontend());
    // The keys arrive as numbers and the pieces unchanged: the word mark U+2581 is not turned into
    // a space at this stage.
    EXPECT_EQ(models.vocabulary, (AsrModels::Vocabulary{{0, "\u2581a"}, {1, "b"}}));

    EXPECT_TRUE(logged(oslog::LogType::info, "Loading ASR models from: " + folder.string()));
    EXPECT_TRUE(logged(oslog::LogType::info, "Loaded Preprocessor.mlmodelc with compute units: cpuOnly"));
    EXPECT_TRUE(logged(oslog::LogType::info, "Loaded Encoder.mlmodelc with compute units: all"));
    EXPECT_TRUE(logged(oslog::LogType::info, "Successfully loaded all ASR models with optimized compute units"));
    EXPECT_TRUE(hub.requests().empty());  // everything was in the cache
}

TEST_F(AsrModelsTest, WithoutAConfigurationLoadsWithTheDefaultOne) {
    asr::writeParakeetModelFolder(AsrModels::defaultCacheDirectory());
    const AsrModels models = AsrModels::loadWithAutoRecovery();
    EXPECT_EQ(models.configuration, AsrModels::defaultConfiguration());
    // Comparing with defaultConfiguration alone would still hold if the default itself changed, so
    // its values are pinned too.
    EXPECT_EQ(models.configuration.computeUnits, ml::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(models.configuration.allowLowPrecisionAccumulationOnGPU);
    EXPECT_EQ(models.encoder.configuration().computeUnits, ml::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(models.version, AsrModelVersion::v3);

    const AsrModels optimized = AsrModels::loadWithANEOptimization(std::nullopt, false);
    EXPECT_EQ(optimized.configuration, AsrModels::defaultConfiguration());  // the switch reaches nothing
    EXPECT_TRUE(logged(oslog::LogType::info, "Loading ASR models with ANE optimization from: " +
                                                 AsrModels::defaultCacheDirectory().string()));
}

// Only the v2 folder is written. A loader that lost the version on the way would look for the v3
// files and find none in the cache.
TEST_F(AsrModelsTest, VersionTwoLoadsFromItsOwnFolder) {
    asr::ParakeetFolderOptions options;
    options.version = AsrModelVersion::v2;
    asr::writeParakeetModelFolder(AsrModels::defaultCacheDirectory(AsrModelVersion::v2), options);
    const AsrModels models = AsrModels::loadFromCache(std::nullopt, AsrModelVersion::v2);
    EXPECT_EQ(models.version, AsrModelVersion::v2);
    EXPECT_EQ(models.vocabulary.size(), 64u);
}

// The last part of the given path does not have to exist: the models are looked for in its parent,
// under the name that belongs to the version. So models/elsewhere leads to
// models/parakeet-tdt-0.6b-v3-coreml.
TEST_F(AsrModelsTest, AFolderOfAnotherNameMeansItsSiblingOfTheVersionsName) {
    const fs::path models = scratch.path() / "models";
    asr::writeParakeetModelFolder(models / "parakeet-tdt-0.6b-v3-coreml");
    EXPECT_TRUE(AsrModels::modelsExist(models / "elsewhere", AsrModelVersion::v3));
    // With the trailing slash the path's last element is empty and its parent_path is the folder
    // itself. A sibling taken from that would be parakeet-tdt-0.6b-v3-coreml inside
    // parakeet-tdt-0.6b-v3-coreml.
    EXPECT_TRUE(AsrModels::modelsExist(models / "parakeet-tdt-0.6b-v3-coreml/", AsrModelVersion::v3));
    const AsrModels loaded = AsrModels::load(models / "elsewhere");
    EXPECT_EQ(loaded.encoder.bundlePath(), models / "parakeet-tdt-0.6b-v3-coreml" / "Encoder.mlmodelc");
}

TEST_F(AsrModelsTest, ModelsExistOnlyWithAllFourBundlesAndTheVocabulary) {
    const fs::path folder = asr::writeParakeetModelFolder(AsrModels::defaultCacheDirectory());
    EXPECT_TRUE(AsrModels::modelsExist(folder, AsrModelVersion::v3));
    // The folder does not bear the v2 name, so the question goes to its v2 sibling, which does not
    // exist.
    EXPECT_FALSE(AsrModels::modelsExist(folder, AsrModelVersion::v2));
    for (const char* name : {"parakeet_vocab.json", "JointDecision.mlmodelc", "Preprocessor.mlmodelc"}) {
        // Moved out and back instead of deleted, so that in each round exactly one item is
        // missing. Both places lie below the scratch folder, which matters because rename cannot
        // cross file systems.
        const fs::path aside = scratch.path() / name;
        fs::rename(folder / name, aside);
        EXPECT_FALSE(AsrModels::modelsExist(folder, AsrModelVersion::v3)) << name;
        fs::rename(aside, folder / name);
    }
    // Contents are not examined: an empty folder of the right name counts.
    fs::remove_all(folder / "Encoder.mlmodelc");
    fs::create_directories(folder / "Encoder.mlmodelc");
    EXPECT_TRUE(AsrModels::modelsExist(folder, AsrModelVersion::v3));
}

TEST_F(AsrModelsTest, TheVersionIsReadFromTheFolderPathIgnoringCase) {
    const fs::path models = scratch.path() / "models";
    asr::ParakeetFolderOptions v2;
    v2.version = AsrModelVersion::v2;
    asr::writeParakeetModelFolder(models / "parakeet-tdt-0.6b-v2-coreml", v2);

    EXPECT_EQ(AsrModels::inferVersion(models / "PARAKEET-TDT-0.6B-V2-COREML"), AsrModelVersion::v2);
    EXPECT_EQ(AsrModels::inferVersion(models / "parakeet-tdt-0.6b-v3-coreml"), AsrModelVersion::v3);
    EXPECT_EQ(AsrModels::inferVersion(models / "mine"), std::nullopt);
    // Where file names are case-sensitive, no folder of this spelling exists. The v2 files are
    // still found, because a path without the exact name leads to its sibling that has it.
    EXPECT_TRUE(AsrModels::modelsExist(models / "PARAKEET-TDT-0.6B-V2-COREML"));  // checks the v2 files
    // A path that names no version is taken for v3, so the v2 folder beside it does not help. Once
    // the v3 folder is written, the same question gets a yes.
    EXPECT_FALSE(AsrModels::modelsExist(models / "mine"));                         // checks the v3 files
    asr::writeParakeetModelFolder(models / "parakeet-tdt-0.6b-v3-coreml");
    EXPECT_TRUE(AsrModels::modelsExist(models / "mine"));
}

// One vocabulary file as text and the map expected from it. The name becomes part of the test's
// name, so GoogleTest wants it unique and made of letters, digits and underscores only.
struct VocabularyCase {
    const char* name;
    std::string json;
    AsrModels::Vocabulary expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// VocabularyCase. Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const VocabularyCase& value, std::ostream* out) { *out << value.name; }

class VocabularyFile : public AsrModelsTest, public testing::WithParamInterface<VocabularyCase> {};

// JSON that parses but has another shape is no error: the map comes back empty and the log line
// still reports a loaded vocabulary, with 0 tokens. Text that is not JSON does throw, as a test
// below shows.
TEST_P(VocabularyFile, KeepsTheDecimalKeysOfAnObjectOfTexts) {
    const fs::path folder = writeVocabularyText(AsrModelVersion::v3, GetParam().json);
    EXPECT_EQ(AsrModels::loadVocabulary(AsrModelVersion::v3, folder), GetParam().expected);
    EXPECT_TRUE(logged(oslog::LogType::info, "Loaded vocabulary with " + std::to_string(GetParam().expected.size()) +
                                                 " tokens from " + (folder / "parakeet_vocab.json").string()));
}

// In the first row x is dropped and +7 becomes 7. In the second only -9223372036854775808 is kept,
// the smallest 64-bit value; 99999999999999999999 does not fit and is dropped rather than clamped,
// and keys with a space before or after the digits go too. A single value that is not a text
// empties the whole map, not just its own entry. The last row is an ordinary literal, so the file
// holds the character U+2581 itself and not a JSON escape.
INSTANTIATE_TEST_SUITE_P(
    AsrModels, VocabularyFile,
    testing::Values(
        VocabularyCase{"SignedAndUnsignedKeys", R"({"0":"a","x":"b","-3":"c","+7":"d"})", {{0, "a"}, {-3, "c"}, {7, "d"}}},
        VocabularyCase{"KeysThatAreNotPlainDecimals",
                       R"({"":"a","+":"b","1.5":"c"," 2":"d","3 ":"e","0x4":"f","99999999999999999999":"g","-9223372036854775808":"h"})",
                       {{INT64_MIN, "h"}}},
        VocabularyCase{"ANumberAmongTheValues", R"({"0":"a","1":2})", {}},
        VocabularyCase{"AnArray", R"(["a","b"])", {}},
        VocabularyCase{"Pieces", "{\"8192\":\"<blank>\",\"5\":\"\u2581hello\"}", {{8192, "<blank>"}, {5, "\u2581hello"}}}),
    [](const testing::TestParamInfo<VocabularyCase>& info) { return std::string(info.param.name); });

// The folder is not created either, so a missing folder is reported just like a missing file, by
// the path of the file that was wanted.
TEST_F(AsrModelsTest, AMissingVocabularyIsModelNotFound) {
    const fs::path folder = AsrModels::defaultCacheDirectory();
    const fs::path file = folder / "parakeet_vocab.json";
    try {
        AsrModels::loadVocabulary(AsrModelVersion::v3, folder);
        // FAIL returns from the test, so the log check below runs only when the expected error was
        // thrown.
        FAIL() << "no error";
    } catch (const AsrModelsError& error) {
        EXPECT_EQ(error.errorCase(), AsrModelsError::Case::modelNotFound);
        EXPECT_EQ(std::string(error.what()), "ASR model 'parakeet_vocab.json' not found at: " + file.string());
    }
    EXPECT_TRUE(logged(oslog::LogType::error, "Vocabulary file not found at " + file.string() +
                                                  ". Please ensure the vocab file is downloaded with the models."));
}

TEST_F(AsrModelsTest, AVocabularyThatIsNotJsonFailsToLoad) {
    // The text breaks off after a comma. The caller gets a fixed sentence and the details go to
    // the log, which is why the log is checked only by its beginning.
    const fs::path folder = writeVocabularyText(AsrModelVersion::v3, "{\"0\": \"a\",");
    try {
        AsrModels::loadVocabulary(AsrModelVersion::v3, folder);
        FAIL() << "no error";
    } catch (const AsrModelsError& error) {
        EXPECT_EQ(error.errorCase(), AsrModelsError::Case::loadingFailed);
        EXPECT_STREQ(error.what(), "Failed to load ASR models: Vocabulary parsing failed");
    }
    EXPECT_TRUE(loggedAnywhere("Failed to load or parse vocabulary file at " +
                               (folder / "parakeet_vocab.json").string() + ": "));
}

// A vocabulary larger than any real one (one byte over the limit, or a device without end) is
// refused as a damaged one, never read whole.
TEST_F(AsrModelsTest, AVocabularyLargerThanAnyIsRefusedUnread) {
    const fs::path folder = writeVocabularyText(AsrModelVersion::v3, "");
    const fs::path file = folder / "parakeet_vocab.json";
    for (const auto kind : testsupport::oversizedFiles) {
        // The oversized file is written by the macro's own argument, and the value returned labels
        // the failures reported in this round.
        SCOPED_TRACE(testsupport::writeOversizedFile(file, AsrModels::largestVocabularyFile, kind));
        try {
            AsrModels::loadVocabulary(AsrModelVersion::v3, folder);
            ADD_FAILURE() << "no error";
        } catch (const AsrModelsError& error) {
            EXPECT_STREQ(error.what(), "Failed to load ASR models: Vocabulary parsing failed");
        }
        // 16777216 is 16 * 1024 * 1024. The number stands in the expected text itself, so it has
        // to be changed here along with the limit.
        EXPECT_TRUE(logged(oslog::LogType::error, "Failed to load or parse vocabulary file at " + file.string() +
                                                      ": The file holds more than 16777216 bytes, more than any "
                                                      "vocabulary."));
        // Otherwise the line logged for one kind of file would satisfy the check for the next.
        sink->clear();
    }
}

TEST_F(AsrModelsTest, DownloadLeavesACompleteFolderAlone) {
    const fs::path folder = asr::writeParakeetModelFolder(AsrModels::defaultCacheDirectory());
    EXPECT_EQ(AsrModels::download(), folder);
    EXPECT_TRUE(logged(oslog::LogType::info, "ASR models already present at: " + folder.string()));
    // Loading a model logs a line with this beginning, which the next test relies on. Its absence
    // shows that download took the folder as it was, without trying the models.
    EXPECT_FALSE(loggedAnywhere("Compiled model "));  // nothing loaded
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(AsrModelsTest, DownloadFetchesAMissingModelAndProvesEachModelLoads) {
    asr::publishParakeetRepository(hub);
    const fs::path folder = asr::writeParakeetModelFolder(AsrModels::defaultCacheDirectory());
    fs::remove_all(folder / "Encoder.mlmodelc");

    std::vector<sonvale::DownloadUtils::DownloadProgress> reports;
    EXPECT_EQ(AsrModels::download(std::nullopt, false, AsrModelVersion::v3,
                                  [&](const auto& progress) { reports.push_back(progress); }),
              folder);
    EXPECT_TRUE(AsrModels::modelsExist(folder, AsrModelVersion::v3));
    // Files already there are not fetched again.
    for (const auto& request : hub.fileRequests()) {
        EXPECT_NE(request.path.find("/Encoder.mlmodelc/"), std::string::npos) << request.path;
    }
    // Without this check the loop above would pass even if no file had been asked for.
    EXPECT_FALSE(hub.fileRequests().empty());
    EXPECT_TRUE(logged(oslog::LogType::info, "Downloading ASR models to: " + folder.string()));
    EXPECT_TRUE(logged(oslog::LogType::info, "Successfully downloaded ASR models"));
    // All four are loaded after the download, including the three that were in the folder before.
    for (const char* name : {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}) {
        EXPECT_TRUE(loggedAnywhere(std::string("Compiled model ") + name)) << name;
    }
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().fractionCompleted, 1.0);
}

TEST_F(AsrModelsTest, ACacheThatLostOnlyItsVocabularyGetsItBack) {
    asr::ParakeetFolderOptions options;
    options.vocabulary = asr::Vocabulary{{3, "\u2581x"}};
    asr::publishParakeetRepository(hub, options);
    const fs::path folder = asr::writeParakeetModelFolder(AsrModels::defaultCacheDirectory(), options);
    fs::remove(folder / "parakeet_vocab.json");
    ASSERT_FALSE(AsrModels::modelsExist(folder, AsrModelVersion::v3));  // not complete

    AsrModels::download();
    ASSERT_EQ(hub.fileRequests().size(), 1u);
    EXPECT_EQ(hub.fileRequests()[0].path,
              "/Veyrant/parakeet-tdt-0.6b-v3-coreml/resolve/main/parakeet_vocab.json");
    EXPECT_EQ(AsrModels::load(folder).vocabulary, (AsrModels::Vocabulary{{3, "\u2581x"}}));

    // A repository without one: the download says so instead of reporting success.
    testsupport::FakeHub empty;
    // From here on the engine talks to the empty hub. This local is destroyed before the fixture's
    // own environment, so the two are taken back in the reverse order of their making.
    auto emptyHub = empty.useAsModelHub();
    fs::remove(folder / "parakeet_vocab.json");
    // The first download logged its success into the same sink, and the last check of this test
    // would find that line.
    sink->clear();
    try {
        AsrModels::download();
        FAIL() << "no error";
    } catch (const AsrModelsError& error) {
        EXPECT_EQ(error.errorCase(), AsrModelsError::Case::modelNotFound);
    } catch (const std::exception& error) {
        // The hub's empty listing may already fail the fetch; either way no success.
        SUCCEED() << error.what();
    }
    EXPECT_FALSE(logged(oslog::LogType::info, "Successfully downloaded ASR models"));
}

TEST_F(AsrModelsTest, ForcedDownloadRemovesTheFolderFirst) {
    asr::publishParakeetRepository(hub);
    const fs::path folder = asr::writeParakeetModelFolder(AsrModels::defaultCacheDirectory());
    // The folder is complete, so fetching files again would leave this one where it is. It
    // disappears only if the folder itself is cleared.
    std::ofstream(folder / "stale.txt") << "old";

    AsrModels::download(std::nullopt, true);
    EXPECT_FALSE(fs::exists(folder / "stale.txt"));
    EXPECT_TRUE(AsrModels::modelsExist(folder, AsrModelVersion::v3));
    EXPECT_FALSE(hub.fileRequests().empty());
}

// A forced download started while another thread (or process) downloads the same models
// deletes their folder only once that download has ended: the running one is not robbed of its
// files half way, and both end with the whole set.
TEST_F(AsrModelsTest, AForcedDownloadWaitsForADownloadOfTheSameModels) {
    hubtest::LogCapture logs;
    asr::publishParakeetRepository(hub);
    const fs::path published = asr::writeParakeetModelFolder(scratch.path() / "published");
    hubtest::StalledFile stalled(hub, std::string(sonvale::repository(AsrModelVersion::v3).remotePath()),
                                 "Preprocessor.mlmodelc/coremldata.bin",
                                 testsupport::readFile(published / "Preprocessor.mlmodelc" / "coremldata.bin"));
    const fs::path folder = AsrModels::defaultCacheDirectory();

    hubtest::Attempt first(hub, [] { AsrModels::download(std::nullopt, false); });
    // The forced download may start only when the first is known to be under way. Otherwise it
    // could delete the folder before there was anything to wait for.
    ASSERT_TRUE(stalled.waitUntilAsked());
    hubtest::Attempt forced(hub, [] { AsrModels::download(std::nullopt, true); });
    // Kept in a variable and checked at the end: leaving the test here would skip releaseStalled
    // while a download is still held up.
    const bool waited = logs.waitFor(hubtest::deletionWaitLine(folder), "DownloadUtils");
    // The first download is still held up at this moment, so a folder deleted too early would show
    // here.
    EXPECT_TRUE(fs::exists(folder / "Encoder.mlmodelc"));
    hub.releaseStalled();
    EXPECT_EQ(first.finish(), "");
    EXPECT_EQ(forced.finish(), "");
    EXPECT_TRUE(waited) << "the forced download did not wait for the running one";
    EXPECT_TRUE(AsrModels::modelsExist(folder, AsrModelVersion::v3));
    EXPECT_EQ(AsrModels::load(folder).encoder.name(), "Encoder");
}

TEST_F(AsrModelsTest, DownloadAndLoadFromAnEmptyCache) {
    asr::ParakeetFolderOptions options;
    options.version = AsrModelVersion::v2;
    asr::publishParakeetRepository(hub, options);
    const AsrModels models = AsrModels::downloadAndLoad(std::nullopt, std::nullopt, AsrModelVersion::v2);
    EXPECT_EQ(models.version, AsrModelVersion::v2);
    EXPECT_EQ(models.joint.bundlePath().parent_path(), AsrModels::defaultCacheDirectory(AsrModelVersion::v2));
    EXPECT_EQ(models.vocabulary.size(), 64u);
}

TEST_F(AsrModelsTest, ABrokenCachedModelIsReplacedByOneCleanDownload) {
    asr::publishParakeetRepository(hub);
    const fs::path folder = asr::writeParakeetModelFolder(AsrModels::defaultCacheDirectory());
    // The bundle's folder remains, so modelsExist still says yes and the damage comes out only on
    // loading. That is when load itself clears the cache and downloads the models once more.
    fs::remove(folder / "Encoder.mlmodelc" / "coremldata.bin");

    const AsrModels models = AsrModels::load(folder);
    EXPECT_EQ(models.encoder.name(), "Encoder");
    EXPECT_TRUE(loggedAnywhere("First load failed: Missing coremldata.bin in model: Encoder.mlmodelc"));
    EXPECT_TRUE(loggedAnywhere("Deleting cache and re-downloading\u2026"));
    EXPECT_TRUE(fs::exists(folder / "Encoder.mlmodelc" / "coremldata.bin"));
}

TEST_F(AsrModelsTest, WhenTheRetryFailsTooItsErrorReachesTheCaller) {
    // The hub has no repository at all: the retry's download fails after the cached
    // model's own failure.
    const fs::path folder = asr::writeParakeetModelFolder(AsrModels::defaultCacheDirectory());
    fs::remove(folder / "Encoder.mlmodelc" / "coremldata.bin");
    try {
        AsrModels::load(folder);
        FAIL() << "no error";
    } catch (const std::exception& error) {
        // The caller gets the error of the second attempt; the first one, about coremldata.bin, is
        // found only in the log.
        EXPECT_EQ(std::string(error.what()).find("Missing coremldata.bin"), std::string::npos) << error.what();
    }
    EXPECT_TRUE(loggedAnywhere("First load failed: Missing coremldata.bin in model: Encoder.mlmodelc"));
}

TEST_F(AsrModelsTest, ValidityMeansAllFourLoadOnTheCpu) {
    EXPECT_FALSE(AsrModels::isModelValid());
    EXPECT_TRUE(logged(oslog::LogType::info, "Model validation failed: model files not found"));

    const fs::path folder = asr::writeParakeetModelFolder(AsrModels::defaultCacheDirectory());
    EXPECT_TRUE(AsrModels::isModelValid());
    EXPECT_FALSE(AsrModels::isModelValid(AsrModelVersion::v2));

    // A decoder whose program is unknown: reported, not thrown.
    ml::writeModelBundle(folder / "Decoder.mlmodelc", ml::ModelBundleContents{"no.such.program", std::nullopt, "{}"});
    // The bundle is in its place, so a check for existence would not notice anything. The unknown
    // program comes out only when the model is loaded, and the log names the model concerned.
    EXPECT_FALSE(AsrModels::isModelValid());
    EXPECT_TRUE(loggedAnywhere("Model validation failed: Decoder - "));
}

TEST_F(AsrModelsTest, OptimizedConfigurationRunsOnTheCpuOnlyUnderCi) {
    {
        sonvale::ScopedEnvironment ci("CI", "");
        for (auto type : {sonvale::ANEOptimizer::ModelType::encoder, sonvale::ANEOptimizer::ModelType::joint}) {
            EXPECT_EQ(AsrModels::optimizedConfiguration(type).computeUnits, ml::ComputeUnits::cpuOnly);
        }
    }
    // Here nullopt takes the variable away, so that the checks below give the same result on a
    // build server where CI is set.
    sonvale::ScopedEnvironment noCi("CI", std::nullopt);
    const auto configuration = AsrModels::optimizedConfiguration(sonvale::ANEOptimizer::ModelType::decoder, false);
    EXPECT_EQ(configuration.computeUnits, ml::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_FALSE(configuration.allowLowPrecisionAccumulationOnGPU);
    EXPECT_TRUE(AsrModels::optimizedConfiguration(sonvale::ANEOptimizer::ModelType::decoder, true)
                    .allowLowPrecisionAccumulationOnGPU);
    EXPECT_TRUE(AsrModels::optimizedPredictionOptions().outputBackings.empty());
}

TEST(AsrModelsError, DescriptionsAreTheLoadersTexts) {
    const std::vector<std::pair<AsrModelsError, std::string>> cases{
        {AsrModelsError::modelNotFound("Encoder.mlmodelc", "/m/parakeet"),
         "ASR model 'Encoder.mlmodelc' not found at: /m/parakeet"},
        {AsrModelsError::downloadFailed("offline"), "Failed to download ASR models: offline"},
        {AsrModelsError::loadingFailed("Failed to load decoder or joint model"),
         "Failed to load ASR models: Failed to load decoder or joint model"},
        {AsrModelsError::modelCompilationFailed("bad"),
         "Failed to compile ASR models: bad. Try deleting the models and re-downloading."}};
    for (const auto& [error, text] : cases) EXPECT_EQ(error.errorDescription(), text);
}

}  // namespace
