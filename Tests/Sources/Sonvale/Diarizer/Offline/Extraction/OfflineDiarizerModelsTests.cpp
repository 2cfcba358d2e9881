/*
 * Checks how the offline diarizer's models and its PLDA psi values are found, decoded and loaded.
 * The helpers build parameter documents from raw floats: bytes, then base64, then a small JSON
 * wrapper. Tests write such documents into a scratch models folder and call loadPldaPsi, or
 * publish bundles on a fake hub and call load, which fetches the models and then reads the same
 * parameter file. Failures are compared by their exact message, since it tells a caller which
 * check refused the file.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Sonvale/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Sonvale/Diarizer/Offline/Extraction/OfflineDiarizerModels.hpp"
#include "Sonvale/Shared/UserFolders.hpp"
#include "Tests/Sources/Sonvale/Diarizer/Offline/SyntheticOfflineModels.hpp"
#include "Tests/Sources/Sonvale/HubTestSupport.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace {

using offlinetest::offlineError;

namespace fs = std::filesystem;
using sonvale::OfflineDiarizationError;
using sonvale::OfflineDiarizerModels;

const std::string diarizerRepo = "Veyrant/speaker-diarization-coreml";

// Standard base64 with padding: "abc" becomes "YWJj" and "a" becomes "YQ==". The casts through
// uint8_t matter because a plain char may be signed, and a byte of 0x80 or more would then spread
// ones over the higher bits.
std::string base64(const std::string& bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        const auto n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) |
                       std::uint8_t(bytes[i + 2]);
        // Takes the 24 bits in groups of six, highest first.
        for (int k = 3; k >= 0; --k) text += alphabet[(n >> (6 * k)) & 63];
    }
    // One or two bytes may be left over. One gives two characters and "==", two give three
    // characters and "=".
    const std::size_t rest = bytes.size() - i;
    if (rest) {
        std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        if (rest == 2) n |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
        text += alphabet[(n >> 18) & 63];
        text += alphabet[(n >> 12) & 63];
        text += rest == 2 ? alphabet[(n >> 6) & 63] : '=';
        text += '=';
    }
    return text;
}

// Copies the floats in the machine's own byte order, four bytes each, so 128 values make 512
// bytes.
std::string floatBytes(const std::vector<float>& values) {
    std::string bytes(values.size() * 4, '\0');
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// The doubled braces matter: the JSON library reads a list of pairs that start with a string as an
// object, here tensors, then psi, then data_base64.
std::string psiDocument(const std::string& dataBase64) {
    return nlohmann::json{{"tensors", {{"psi", {{"data_base64", dataBase64}}}}}}.dump();
}

// Rounds each value to float before widening it, because the parameter file stores 32-bit floats.
// Without that the exact comparisons with the loaded doubles would fail on values that a float
// cannot hold.
std::vector<double> fixturePsi() {
    std::ifstream in(std::string(OFFLINE_FIXTURE_DIR) + "/psi-values.txt");
    std::vector<double> values;
    for (double v; in >> v;) values.push_back(double(float(v)));
    return values;
}

// GoogleTest builds a new fixture object for each test, so each one has its own scratch folder,
// and its models folder has no parameter file until the test puts one there.
class OfflineDiarizerModelsTest : public ::testing::Test {
protected:
    fs::path models() const { return scratch.path() / "Models"; }

    testsupport::ScratchFolder scratch;
};

TEST_F(OfflineDiarizerModelsTest, PsiOfTheShippedLayoutIsReadInFileOrder) {
    scratch.write("Models/speaker-diarization-coreml/plda-parameters.json",
                  testsupport::readFile(std::string(OFFLINE_FIXTURE_DIR) + "/plda-parameters.json"));
    const auto expected = fixturePsi();
    // A fixture that could not be opened would give an empty list; this stops the test before that
    // is compared.
    ASSERT_EQ(expected.size(), 128u);
    EXPECT_EQ(OfflineDiarizerModels::loadPldaPsi(models()), expected);
}

TEST_F(OfflineDiarizerModelsTest, PsiContentsAreCheckedBeforeUse) {
    std::vector<float> psi128(128), psi100(100);
    // Steps of 0.25 from 1.0 to 32.75 are exact in a float and all different, so a misplaced value
    // would show.
    for (std::size_t i = 0; i < psi128.size(); ++i) psi128[i] = float(i) * 0.25f + 1.0f;
    for (std::size_t i = 0; i < psi100.size(); ++i) psi100[i] = 1.0f;
    // The bad values sit in the middle and at the last index, 127, so the check has to reach the
    // end of the tensor, and its message has to name the right index.
    std::vector<float> psiNaN = psi128, psiInfinite = psi128;
    psiNaN[17] = std::numeric_limits<float>::quiet_NaN();
    psiInfinite[127] = -std::numeric_limits<float>::infinity();
    std::string lineBroken = base64(floatBytes(psi128));
    // Breaks the text after each 60 characters. The step is 61 because the newline just inserted
    // shifts what follows by one.
    for (std::size_t at = 60; at < lineBroken.size(); at += 61) lineBroken.insert(at, "\n");

    struct Case {
        const char* name;
        std::string document;
        std::optional<std::string> message;  // none: 128 values are read
    };
    // The byte count is divided by four and the remainder dropped: 514 bytes still give 128
    // values, while 3 bytes give none and count as empty. Valid JSON of the wrong shape and text
    // that is not base64 share one decoding message.
    const Case cases[] = {
        {"512 bytes", psiDocument(base64(floatBytes(psi128))), std::nullopt},
        {"514 bytes: the last two ignored", psiDocument(base64(floatBytes(psi128) + "ab")), std::nullopt},
        {"broken into lines", psiDocument(lineBroken), std::nullopt},
        {"3 bytes", psiDocument(base64("abc")), "PLDA psi tensor is empty"},
        {"100 values", psiDocument(base64(floatBytes(psi100))), "PLDA psi tensor has 100 values, expected 128"},
        {"a number", R"({"tensors": {"psi": {"data_base64": 12}}})", "Failed to decode PLDA psi parameters"},
        {"a top-level array", "[1, 2]", "Failed to decode PLDA psi parameters"},
        {"no psi", R"({"tensors": {}})", "Failed to decode PLDA psi parameters"},
        {"not base64", psiDocument("A"), "Failed to decode PLDA psi parameters"},
        {"a NaN", psiDocument(base64(floatBytes(psiNaN))), "PLDA psi value 17 is not a finite number"},
        {"an infinity", psiDocument(base64(floatBytes(psiInfinite))), "PLDA psi value 127 is not a finite number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each pass overwrites the same file, so loadPldaPsi has to read it again on each call.
        scratch.write("Models/plda-parameters.json", c.document);
        if (!c.message) {
            auto psi = OfflineDiarizerModels::loadPldaPsi(models());
            ASSERT_EQ(psi.size(), 128u);
            for (std::size_t i = 0; i < 128; ++i) EXPECT_EQ(psi[i], double(psi128[i]));
            continue;
        }
        auto error = offlineError([&] { OfflineDiarizerModels::loadPldaPsi(models()); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), OfflineDiarizationError::Case::processingFailed);
        EXPECT_EQ(error->message(), *c.message);
    }

    scratch.write("Models/plda-parameters.json", "not json");
    // Text that is not JSON at all is reported by the parser's own exception, not as an
    // OfflineDiarizationError. A caller that catches only the latter will miss it.
    EXPECT_THROW(OfflineDiarizerModels::loadPldaPsi(models()), nlohmann::json::parse_error);
}

TEST_F(OfflineDiarizerModelsTest, TheFirstParameterFileFoundIsTheOneRead) {
    std::vector<float> ones(128, 1.0f), twos(128, 2.0f), threes(128, 3.0f);
    auto missing = offlineError([&] { OfflineDiarizerModels::loadPldaPsi(models()); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->message(), "PLDA parameters file not found in " + models().string());

    // Files are added from the last place searched to the first, so each new one must win over
    // those already there. The models folder itself comes first, then speaker-diarization-coreml,
    // then speaker-diarization-offline.
    scratch.write("Models/speaker-diarization-offline/plda-parameters.json", psiDocument(base64(floatBytes(threes))));
    EXPECT_EQ(OfflineDiarizerModels::loadPldaPsi(models()).front(), 3.0);
    scratch.write("Models/speaker-diarization-coreml/plda-parameters.json", psiDocument(base64(floatBytes(twos))));
    EXPECT_EQ(OfflineDiarizerModels::loadPldaPsi(models()).front(), 2.0);
    scratch.write("Models/plda-parameters.json", psiDocument(base64(floatBytes(ones))));
    EXPECT_EQ(OfflineDiarizerModels::loadPldaPsi(models()).front(), 1.0);

    // A damaged file in front hides the valid ones behind it.
    scratch.write("Models/plda-parameters.json", R"({"tensors": 1})");
    auto damaged = offlineError([&] { OfflineDiarizerModels::loadPldaPsi(models()); });
    ASSERT_TRUE(damaged);
    EXPECT_EQ(damaged->message(), "Failed to decode PLDA psi parameters");
}

// A parameter file larger than any real one (one byte over the limit, or a device without end)
// is refused, never read whole.
TEST_F(OfflineDiarizerModelsTest, AParameterFileLargerThanAnyIsRefusedUnread) {
    const fs::path file = models() / "plda-parameters.json";
    for (const auto kind : testsupport::oversizedFiles) {
        // The argument does real work: the call writes the oversized file and returns the text for
        // the trace, so this line cannot be dropped as mere labelling.
        SCOPED_TRACE(testsupport::writeOversizedFile(file, OfflineDiarizerModels::largestPldaFile, kind));
        auto error = offlineError([&] { OfflineDiarizerModels::loadPldaPsi(models()); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), OfflineDiarizationError::Case::processingFailed);
        EXPECT_EQ(error->message(), "PLDA parameters file " + file.string() + " is larger than 16777216 bytes");
    }
}

TEST_F(OfflineDiarizerModelsTest, LoadFetchesTheRepositoryAndSetsFixedComputeUnits) {
    testsupport::FakeHub hub;
    auto environment = hub.useAsModelHub();
    auto echo = hubtest::registerEchoProgram();
    for (const char* name : {"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc"}) {
        hubtest::publishBundle(hub, diarizerRepo, name, scratch.path());
    }
    hub.addFile(diarizerRepo, "plda-parameters.json",
                testsupport::readFile(std::string(OFFLINE_FIXTURE_DIR) + "/plda-parameters.json"));

    // The caller asks for the CPU only, yet three of the models are expected on all compute units
    // and only the FBank model on the CPU. The requested units therefore do not decide where those
    // three run.
    auto loaded = OfflineDiarizerModels::load(models(), ml::ModelConfiguration{ml::ComputeUnits::cpuOnly, false});
    EXPECT_EQ(loaded.pldaPsi, fixturePsi());
    EXPECT_GT(loaded.compilationDuration, 0.0);
    const fs::path folder = models() / "speaker-diarization-coreml";
    EXPECT_EQ(loaded.segmentationModel.bundlePath(), folder / "Segmentation.mlmodelc");
    EXPECT_EQ(loaded.embeddingModel.bundlePath(), folder / "Embedding.mlmodelc");
    EXPECT_EQ(loaded.pldaRhoModel.bundlePath(), folder / "PldaRho.mlmodelc");
    EXPECT_EQ(loaded.fbankModel.bundlePath(), folder / "FBank.mlmodelc");
    EXPECT_EQ(loaded.segmentationModel.configuration().computeUnits, ml::ComputeUnits::all);
    EXPECT_EQ(loaded.embeddingModel.configuration().computeUnits, ml::ComputeUnits::all);
    EXPECT_EQ(loaded.pldaRhoModel.configuration().computeUnits, ml::ComputeUnits::all);
    EXPECT_EQ(loaded.fbankModel.configuration().computeUnits, ml::ComputeUnits::cpuOnly);
    // Shows that the first load really went to the hub, which gives meaning to the empty request
    // list after the second.
    EXPECT_FALSE(hub.fileRequests().empty());

    // A second load finds everything in the cache.
    hub.clearRequests();
    // The request list was cleared just before, so a single request of any kind during this load
    // would fail the check below.
    auto again = OfflineDiarizerModels::load(models());
    EXPECT_EQ(again.pldaPsi, loaded.pldaPsi);
    EXPECT_TRUE(hub.requests().empty());
}

// The four models are published but the parameter file is not. The error is the one loadPldaPsi
// gives, and it names the models folder and not the repository folder inside it.
TEST_F(OfflineDiarizerModelsTest, ARepositoryWithoutItsParametersFailsAfterTheModels) {
    testsupport::FakeHub hub;
    auto environment = hub.useAsModelHub();
    auto echo = hubtest::registerEchoProgram();
    for (const char* name : {"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc"}) {
        hubtest::publishBundle(hub, diarizerRepo, name, scratch.path());
    }
    auto error = offlineError([&] { OfflineDiarizerModels::load(models()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), "PLDA parameters file not found in " + models().string());
}

TEST_F(OfflineDiarizerModelsTest, TheDefaultDirectoryIsTheEnginesModelFolder) {
    EXPECT_EQ(OfflineDiarizerModels::defaultModelsDirectory(),
              sonvale::UserFolders::applicationSupport() / "Sonvale" / "Models");
    // Going up twice drops "Models" and "Sonvale", which leaves the application support folder. In
    // this test it lies inside the scratch folder, not in the user's own data.
    EXPECT_EQ(OfflineDiarizerModels::defaultModelsDirectory().parent_path().parent_path(),
              scratch.path() / "data");
}

}  // namespace
