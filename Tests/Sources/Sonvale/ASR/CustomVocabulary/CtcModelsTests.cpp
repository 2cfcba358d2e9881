// The CTC models of vocabulary boosting: variants, folders, downloads from the fake hub,
// loading through the loader or straight from a folder, and the token vocabulary.

#include <gtest/gtest.h>

#include <fstream>

#include "Platform/ML/ModelBundle.hpp"
#include "Sonvale/ASR/AsrModelsError.hpp"
#include "Sonvale/ASR/CustomVocabulary/CtcModels.hpp"
#include "Sonvale/ASR/CustomVocabulary/CustomVocabularyContext.hpp"
#include "Tests/Sources/Sonvale/ASR/CustomVocabulary/CtcTokenizerJson.hpp"
#include "Tests/Sources/Sonvale/HubTestSupport.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace {

namespace fs = std::filesystem;
using sonvale::AsrModelsError;
using sonvale::CtcModels;
using sonvale::CtcModelVariant;

// The part after the slash is also the name of the folder that downloads go into, so the tests
// that prepare such a folder have to use the same name.
const char* const repository = "Veyrant/parakeet-ctc-110m-coreml";

using ctctest::tokenizerJson;

void writeText(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    // Binary mode keeps the bytes as given on every platform, and the temporary stream is closed
    // before the function returns, so a reader sees the whole file.
    std::ofstream(file, std::ios::binary) << text;
}

// Gives each test a scratch folder and a fake hub. The order of the members matters: the
// environment is made from the hub and the models path from the scratch folder, and since
// destruction runs in reverse, the environment goes before the hub it points to.
class CtcModelsTest : public testing::Test {
protected:
    // A complete model folder: both bundles and the vocabulary.
    fs::path writeModelFolder(const fs::path& folder, const std::string& vocabulary = R"({"0": "a", "1": "b"})") {
        hubtest::writeBundle(folder, "MelSpectrogram.mlmodelc");
        hubtest::writeBundle(folder, "AudioEncoder.mlmodelc");
        writeText(folder / "vocab.json", vocabulary);
        return folder;
    }
    // The repository on the hub, with its vocabulary and tokenizer files.
    void publishRepository() {
        hubtest::publishBundle(hub, repository, "MelSpectrogram.mlmodelc", scratch.path() / "staging");
        hubtest::publishBundle(hub, repository, "AudioEncoder.mlmodelc", scratch.path() / "staging");
        // Three entries, while writeModelFolder() writes two by default. The size of a loaded
        // vocabulary therefore tells whether it came from the hub or from the local folder.
        hub.addFile(repository, "vocab.json", R"({"0": "\u2581kube", "1": "rnetes", "2": "\u2581"})");
        hub.addFile(repository, "tokenizer.json", tokenizerJson);
        hub.addFile(repository, "tokenizer_config.json", "{}");
    }
    AsrModelsError::Case failureOf(const std::function<void()>& action) {
        try {
            action();
        } catch (const AsrModelsError& error) {
            return error.errorCase();
        }
        // Reached only if the action threw nothing. The failure is recorded here, and the value
        // returned is one that no caller expects, so the caller's comparison fails too.
        ADD_FAILURE() << "no error";
        return AsrModelsError::Case::downloadFailed;
    }

    testsupport::ScratchFolder scratch;
    testsupport::FakeHub hub;  // every test points the engine at it: nothing leaves the machine
    std::unique_ptr<testsupport::FakeHub::EngineEnvironment> environment = hub.useAsModelHub();
    testsupport::ScopedProgram echo = hubtest::registerEchoProgram();
    hubtest::LogCapture log;
    // Where the default cache folders are expected to be, spelled out here independently of the
    // code that computes them.
    fs::path models = scratch.path() / "data" / "Sonvale" / "Models";
};

TEST_F(CtcModelsTest, VariantsNameTheirRepositoryAndFolder) {
    struct Row {
        CtcModelVariant variant;
        const char* raw;
        const char* display;
        sonvale::Repo repo;
        const char* folder;
    };
    const Row rows[] = {
        {CtcModelVariant::ctc110m, "ctc110m", "Parakeet CTC 110M (hybrid)", sonvale::Repo::parakeetCtc110m,
         "parakeet-ctc-110m-coreml"},
        {CtcModelVariant::ctc06b, "ctc06b", "Parakeet CTC 0.6B (pure)", sonvale::Repo::parakeetCtc06b,
         "parakeet-ctc-0.6b-coreml"},
    };
    // An assertion that stops the test, because the loop indexes allCases() by row and would read
    // past its end if it were shorter.
    ASSERT_EQ(CtcModelVariant::allCases().size(), std::size(rows));
    for (std::size_t index = 0; index < std::size(rows); ++index) {
        const Row& row = rows[index];
        EXPECT_EQ(CtcModelVariant::allCases()[index], row.variant);
        EXPECT_EQ(row.variant.rawValue(), row.raw);
        EXPECT_EQ(CtcModelVariant::fromRawValue(row.raw), row.variant);
        EXPECT_EQ(row.variant.displayName(), row.display);
        EXPECT_EQ(row.variant.repo(), row.repo);
        EXPECT_EQ(CtcModels::defaultCacheDirectory(row.variant), models / row.folder);
    }
    // Raw values must match exactly: another case, an empty string and a mere prefix give no
    // variant.
    for (const char* other : {"CTC110M", "", "ctc"}) EXPECT_FALSE(CtcModelVariant::fromRawValue(other)) << other;
    EXPECT_EQ(CtcModels::defaultConfiguration().computeUnits, ml::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(CtcModels::defaultConfiguration().allowLowPrecisionAccumulationOnGPU);
}

TEST_F(CtcModelsTest, ModelsExistOnlyWithBothBundlesAndTheVocabulary) {
    const fs::path folder = writeModelFolder(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m));
    EXPECT_TRUE(CtcModels::modelsExist(folder));
    for (const char* name : {"vocab.json", "MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc"}) {
        // Each part is moved away and then put back, so exactly one is missing at each check and
        // each is shown to be required by itself.
        fs::rename(folder / name, scratch.path() / name);
        EXPECT_FALSE(CtcModels::modelsExist(folder)) << name;
        fs::rename(scratch.path() / name, folder / name);
    }
}

TEST_F(CtcModelsTest, DownloadLeavesACompleteFolderAloneAndFetchesAMissingVocabulary) {
    publishRepository();
    const fs::path folder = writeModelFolder(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m));
    // Without a target the default variant's cache folder is used. The repository is published, so
    // the empty request list shows that the local files sufficed, not that the hub had nothing to
    // offer.
    EXPECT_EQ(CtcModels::download(std::nullopt), folder);
    EXPECT_TRUE(log.has("CTC models already present at: " + folder.string(), "CtcModels"));
    EXPECT_TRUE(hub.requests().empty());

    fs::remove(folder / "vocab.json");
    EXPECT_EQ(CtcModels::download(folder), folder);
    EXPECT_TRUE(CtcModels::modelsExist(folder));
    EXPECT_FALSE(hub.fileRequests().empty());
    for (const auto& request : hub.fileRequests()) {
        EXPECT_EQ(request.path.find(".mlmodelc/"), std::string::npos) << request.path;  // bundles were there
    }
    EXPECT_TRUE(log.has("Successfully downloaded CTC models (Parakeet CTC 110M (hybrid))", "CtcModels"));
}

TEST_F(CtcModelsTest, ForcedDownloadReplacesOnlyTheRepositoryFolder) {
    publishRepository();
    const fs::path folder = writeModelFolder(models / "parakeet-ctc-110m-coreml");
    // A marker that no download would bring back: if it is gone, the old folder was deleted and
    // not just written over.
    writeText(folder / "stale.txt", "old");
    EXPECT_EQ(CtcModels::download(folder, CtcModelVariant::ctc110m, true), folder);
    EXPECT_FALSE(fs::exists(folder / "stale.txt"));
    EXPECT_TRUE(CtcModels::modelsExist(folder));
    EXPECT_EQ(CtcModels::load(folder).vocabulary.size(), 3u);  // the hub's, not the old one

    // A target of another name: the caller's files stay, and a folder without models is
    // not returned as success.
    const fs::path mine = scratch.path() / "mine";
    writeText(mine / "notes.txt", "keep me");
    // Downloads go into a folder with the repository's name beside the target, not into the target
    // itself. For a target "mine" in the scratch folder that is this sibling.
    const fs::path sibling = scratch.path() / "parakeet-ctc-110m-coreml";
    writeText(sibling / "stale.txt", "old");
    EXPECT_EQ(failureOf([&] { CtcModels::download(mine, CtcModelVariant::ctc110m, true); }),
              AsrModelsError::Case::modelNotFound);
    EXPECT_TRUE(fs::exists(mine / "notes.txt"));
    EXPECT_FALSE(fs::exists(sibling / "stale.txt"));  // the repository's own folder was replaced
    EXPECT_TRUE(CtcModels::modelsExist(sibling));
    // The sibling is complete by now, yet a plain download still fails, because success is judged
    // by the target folder the caller named.
    EXPECT_EQ(failureOf([&] { CtcModels::download(mine); }), AsrModelsError::Case::modelNotFound);
    EXPECT_EQ(failureOf([&] { CtcModels::load(mine); }), AsrModelsError::Case::modelNotFound);
}

// A forced download started while another download runs into the repository folder (another
// thread or process) deletes the folder only once that download has ended, then fetches anew.
TEST_F(CtcModelsTest, AForcedDownloadWaitsForADownloadRunningIntoTheFolder) {
    publishRepository();
    const fs::path folder = writeModelFolder(models / "parakeet-ctc-110m-coreml");
    writeText(folder / "stale.txt", "old");
    EXPECT_EQ(hubtest::runWhileADownloadRuns(hub, log, folder, [&] {
                  EXPECT_EQ(CtcModels::download(folder, CtcModelVariant::ctc110m, true), folder);
              }),
              "");
    EXPECT_FALSE(fs::exists(folder / "stale.txt"));
    EXPECT_EQ(CtcModels::load(folder).vocabulary.size(), 3u);  // the hub's, not the old one
}

TEST_F(CtcModelsTest, LoadingGivesBothModelsAndTheVocabulary) {
    publishRepository();
    const CtcModels loaded = CtcModels::downloadAndLoad(std::nullopt, CtcModelVariant::ctc110m);
    EXPECT_EQ(loaded.melSpectrogram.name(), "MelSpectrogram");
    EXPECT_EQ(loaded.encoder.name(), "AudioEncoder");
    EXPECT_EQ(loaded.encoder.configuration().computeUnits, ml::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(loaded.configuration, CtcModels::defaultConfiguration());
    EXPECT_EQ(loaded.variant, CtcModelVariant::ctc110m);
    // The word marker is written as a JSON escape in the published file, so this also checks that
    // escapes are decoded into the piece's real characters.
    EXPECT_EQ(loaded.vocabulary, (CtcModels::Vocabulary{{0, "\u2581kube"}, {1, "rnetes"}, {2, "\u2581"}}));
    const CtcModels copy = loaded;
    // Copying CtcModels shares the loaded model and does not load a second one.
    EXPECT_TRUE(copy.encoder.isSameObject(loaded.encoder));
}

TEST_F(CtcModelsTest, LoadingDirectlyNeverDownloadsAndCompilesAPackage) {
    const fs::path folder = scratch.path() / "direct";
    fs::create_directories(folder);
    // No repository is published in this test, and the check at the end finds no requests, so a
    // missing model must be reported and not fetched.
    EXPECT_EQ(failureOf([&] { CtcModels::loadDirect(folder); }), AsrModelsError::Case::modelNotFound);
    hubtest::writeBundle(folder, "MelSpectrogram.mlmodelc");
    // Written out in place of failureOf() because the message and path are checked too: they must
    // name the bundle that is missing, not the one that is present.
    try {
        CtcModels::loadDirect(folder);
        ADD_FAILURE() << "loaded without an encoder";
    } catch (const AsrModelsError& error) {
        EXPECT_EQ(error.message(), "AudioEncoder");
        EXPECT_EQ(error.path(), folder / "AudioEncoder.mlmodelc");
    }
    // A package that is not compiled yet.
    ml::writeModelPackage(folder / "AudioEncoder.mlmodelc",
                          ml::ModelBundleContents{hubtest::echoProgram, hubtest::echoDescription(), "{}"});
    writeText(folder / "vocab.json", R"({"7": "x"})");
    const CtcModels loaded = CtcModels::loadDirect(folder, CtcModelVariant::ctc06b);
    // The variant is the one the caller passed; nothing in the folder states it.
    EXPECT_EQ(loaded.variant, CtcModelVariant::ctc06b);
    EXPECT_EQ(loaded.vocabulary, (CtcModels::Vocabulary{{7, "x"}}));
    EXPECT_TRUE(log.has("Direct load failed, attempting compilation...", "CtcModels"));
    EXPECT_TRUE(log.has("CTC models loaded with computeUnits: cpuAndNeuralEngine", "CtcModels"));
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(CtcModelsTest, VocabularyKeysAreDecimalIdsAndTheFirstOfARepeatedIdWins) {
    struct Row {
        const char* json;
        CtcModels::Vocabulary expected;
    };
    // Keys are parsed as signed 64-bit decimals, so "5", "+5" and "05" are one id and the first in
    // the file wins. Keys that do not parse, such as "x", "1.0", the empty key or
    // 9223372036854775808 (one above the maximum), are skipped without an error.
    const Row rows[] = {
        {R"({"0": "a", "x": "b", "+5": "c"})", {{0, "a"}, {5, "c"}}},
        {R"({"5": "first", "+5": "second", "05": "third"})", {{5, "first"}}},
        {R"({"1": "first", "1": "second"})", {{1, "first"}}},
        {R"({"-3": "m", "9223372036854775807": "max", "9223372036854775808": "over", "1.0": "f", "": "e"})",
         {{-3, "m"}, {9223372036854775807, "max"}}},
        {"{}", {}},
    };
    const fs::path folder = scratch.path() / "vocab";
    for (const Row& row : rows) {
        writeText(folder / "vocab.json", row.json);
        EXPECT_EQ(CtcModels::loadVocabulary(folder), row.expected) << row.json;
    }
}

TEST_F(CtcModelsTest, AMalformedVocabularyIsAnErrorNotAnEmptyOne) {
    const fs::path folder = scratch.path() / "vocab";
    fs::create_directories(folder);
    // A missing file is a different error from an unusable one: modelNotFound here, loadingFailed
    // for every text below.
    EXPECT_EQ(failureOf([&] { CtcModels::loadVocabulary(folder); }), AsrModelsError::Case::modelNotFound);
    // Unlike a bad key, a value that is not a string rejects the whole file, even after a good
    // entry as in the second text. The others have the wrong top-level type, are cut short or are
    // not JSON.
    for (const char* json : {R"(["a", "b"])", R"({"0": "a", "1": 2})", R"({"0": {"x": "y"}})", R"({"0": "a")",
                             "not json", "", "\"text\"", "null"}) {
        writeText(folder / "vocab.json", json);
        EXPECT_EQ(failureOf([&] { CtcModels::loadVocabulary(folder); }), AsrModelsError::Case::loadingFailed) << json;
    }
}

// A vocabulary larger than any real one (one byte over the limit, or a device without end) is
// refused as a malformed one, never read whole.
TEST_F(CtcModelsTest, AVocabularyLargerThanAnyIsRefusedUnread) {
    const fs::path folder = scratch.path() / "vocab";
    const fs::path file = folder / "vocab.json";
    for (const auto kind : testsupport::oversizedFiles) {
        SCOPED_TRACE(testsupport::writeOversizedFile(file, CtcModels::largestVocabularyFile, kind));
        try {
            CtcModels::loadVocabulary(folder);
            ADD_FAILURE() << "no error";
        } catch (const AsrModelsError& error) {
            EXPECT_EQ(error.errorCase(), AsrModelsError::Case::loadingFailed);
            // The limit in the message is 16 * 1024 * 1024 bytes. It is written out here, so a
            // change to the limit has to be made in this text as well.
            EXPECT_EQ(std::string(error.what()),
                      "Failed to load ASR models: Malformed CTC vocabulary " + file.string() + ": larger than 16777216 bytes");
        }
    }
}

TEST_F(CtcModelsTest, PlainTextVocabularyGetsTheTokenIdsOfItsTerms) {
    publishRepository();
    const fs::path file = scratch.path() / "terms.txt";
    // In each line the text before the colon is the term and what follows is its alias; a line
    // without a colon is a term with no alias.
    writeText(file, "kubernetes: k8s\nKube\n");
    const auto [vocab, loaded] = sonvale::CustomVocabularyContext::loadWithCtcTokens(file.string(), CtcModelVariant::ctc110m);
    ASSERT_EQ(vocab.terms.size(), 2u);
    EXPECT_EQ(vocab.terms[0].text(), "kubernetes");
    // The ids come from the tokenizer, not from vocab.json, where the hub's file numbers the same
    // pieces 0 and 1.
    EXPECT_EQ(vocab.terms[0].ctcTokenIds(), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(vocab.terms[0].aliases(), (std::vector<std::string>{"k8s"}));
    // The file gives no weight, so this is the default, as are alpha and minTermLength further
    // down.
    EXPECT_EQ(vocab.terms[0].weight(), 10.0F);
    EXPECT_FALSE(vocab.terms[0].tokenIds());
    EXPECT_EQ(vocab.terms[1].ctcTokenIds(), (std::vector<std::int64_t>{3, 0}));  // the capital is unknown
    EXPECT_EQ(vocab.terms[1].textLowercased(), "kube");
    EXPECT_EQ(vocab.alpha, 0.5F);
    EXPECT_EQ(vocab.minTermLength, 3);
    EXPECT_EQ(loaded.vocabulary.size(), 3u);

    EXPECT_THROW(sonvale::CustomVocabularyContext::loadWithCtcTokens((scratch.path() / "none.txt").string(),
                                                                     CtcModelVariant::ctc110m),
                 sonvale::CustomVocabularyError);
}

}  // namespace
