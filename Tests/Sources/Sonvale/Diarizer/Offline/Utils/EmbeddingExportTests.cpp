/*
 * Pins down the JSON text of exported embeddings and the way it reaches the disk. The encoding
 * tests compare or parse the string directly, while the file test runs successive exports into one
 * scratch folder and looks at what each leaves there. Its steps build on each other: the later
 * checks for temporary files count over the same folder.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "Sonvale/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Sonvale/Diarizer/Offline/Utils/EmbeddingExport.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace {

namespace fs = std::filesystem;
using sonvale::EmbeddingExport;
using sonvale::OfflineDiarizationError;
using sonvale::TimedEmbedding;

std::vector<TimedEmbedding> twoEmbeddings() {
    // The fifth value, {0.5, 1.0}, has no key in the expected JSON. The second embedding leaves it
    // empty.
    TimedEmbedding a{0, 1, 2, 10, {0.5f, 1.0f}, 0.25, 1.5, {0.1f, -2.5f}, {0.125, 3.0}};
    TimedEmbedding b{3, 0, 0, 4, {}, 6.0, 6.5, {1.0f}, {-1.0}};
    return {a, b};
}

TEST(EmbeddingExport, OneCompactObjectPerEmbeddingInOrder) {
    const auto text = EmbeddingExport::encode(twoEmbeddings(), {1, 0});
    // Floats are widened to double before they are written, so 0.1f appears as
    // 0.10000000149011612, while values such as -2.5 that are exact in binary stay short. Key
    // order is part of the comparison.
    EXPECT_EQ(text,
              "[{\"chunkIndex\":0,\"speakerIndex\":1,\"startFrame\":2,\"endFrame\":10,\"startTime\":0.25,"
              "\"endTime\":1.5,\"embedding256\":[0.10000000149011612,-2.5],\"rho128\":[0.125,3.0],\"cluster\":1},"
              "{\"chunkIndex\":3,\"speakerIndex\":0,\"startFrame\":0,\"endFrame\":4,\"startTime\":6.0,\"endTime\":6.5,"
              "\"embedding256\":[1.0],\"rho128\":[-1.0],\"cluster\":0}]");
    // One label for two embeddings: the one without a label gets cluster -1 instead of failing the
    // export.
    EXPECT_EQ(nlohmann::json::parse(EmbeddingExport::encode(twoEmbeddings(), {7}))[1]["cluster"], -1);
}

TEST(EmbeddingExport, NonFiniteValuesAreWrittenAsNull) {
    auto embeddings = twoEmbeddings();
    embeddings[0].embedding256[1] = std::numeric_limits<float>::quiet_NaN();
    embeddings[1].rho128[0] = std::numeric_limits<double>::infinity();
    const auto parsed = nlohmann::json::parse(EmbeddingExport::encode(embeddings, {0, 1}));
    // JSON has no NaN or infinity. Null keeps the array length, so the later elements stay at
    // their index.
    EXPECT_TRUE(parsed[0]["embedding256"][1].is_null());
    EXPECT_TRUE(parsed[1]["rho128"][0].is_null());
    EXPECT_EQ(parsed[0]["embedding256"][0], 0.10000000149011612);
}

TEST(EmbeddingExport, TheFileIsReplacedWholeOrNotAtAll) {
    testsupport::ScratchFolder scratch;
    const auto path = (scratch.path() / "embeddings.json").string();
    EmbeddingExport::exportEmbeddings(twoEmbeddings(), {1, 0}, path);
    // The second export is shorter than the first, so text left over from the first or appended to
    // it would break the parse or the size check.
    EmbeddingExport::exportEmbeddings({twoEmbeddings()[1]}, {4}, path);
    auto parsed = nlohmann::json::parse(testsupport::readFile(path));
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0]["cluster"], 4);
    // Counts by name over the whole folder, so it finds a temporary file whatever its random
    // suffix is. The comparison adds 0 or 1 per entry.
    const auto partialFiles = [&] {
        std::size_t count = 0;
        for (const auto& entry : fs::directory_iterator(scratch.path())) {
            count += entry.path().filename().string().find(".partial-") != std::string::npos;
        }
        return count;
    };
    EXPECT_EQ(partialFiles(), 0u);  // no temporary file left beside it

    // The temporary of an export killed mid-write goes with the next export of that name.
    const auto abandoned = scratch.path() / ".embeddings.json.partial-Ab12Cd";
    { std::ofstream(abandoned) << "[{\"speakerId\""; }
    EmbeddingExport::exportEmbeddings(twoEmbeddings(), {1, 0}, path);
    EXPECT_FALSE(fs::exists(abandoned));
    EXPECT_EQ(partialFiles(), 0u);

    const auto missing = (scratch.path() / "no-such-folder" / "e.json").string();
    // The error is copied out of the handler so that it can be examined afterwards. If nothing is
    // thrown the optional stays empty, and the assertion stops the test before it is dereferenced.
    std::optional<OfflineDiarizationError> error;
    try {
        EmbeddingExport::exportEmbeddings(twoEmbeddings(), {0, 0}, missing);
    } catch (const OfflineDiarizationError& thrown) {
        error = thrown;
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), OfflineDiarizationError::Case::exportFailed);
    // The message starts with the full destination and then names the folder that is absent. The
    // export does not create that folder itself.
    EXPECT_EQ(error->message(), missing + ": folder " + (scratch.path() / "no-such-folder").string() + " does not exist");
    EXPECT_FALSE(fs::exists(missing));

    // A destination that cannot be replaced (a folder) keeps what was there and leaves no
    // temporary file.
    const auto folderPath = scratch.path() / "taken";
    // The inner folder gives the destination some content, so its loss would show.
    fs::create_directories(folderPath / "inner");
    EXPECT_THROW(EmbeddingExport::exportEmbeddings(twoEmbeddings(), {0, 0}, folderPath.string()), OfflineDiarizationError);
    EXPECT_TRUE(fs::is_directory(folderPath / "inner"));
    EXPECT_EQ(partialFiles(), 0u);
}

}  // namespace
