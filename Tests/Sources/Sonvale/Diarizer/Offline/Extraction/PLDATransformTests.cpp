/*
 * Tests the projection of 256-value embeddings to 128-value rho vectors on its own, with a
 * synthetic model that doubles its input and logs the number of rows in each call. A transform
 * call checks the widths first, then warms the model up with one row of zeros, then sends the rows
 * in batches and looks for a stop between them. The tests follow that order, from rejected input
 * over warm-up and cancellation to model answers that do not fit. The cosine score between rho
 * vectors needs no model and is checked separately.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <stop_token>
#include <vector>

#include "Sonvale/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Sonvale/Diarizer/Offline/Extraction/PLDATransform.hpp"
#include "Sonvale/Shared/Cancellation.hpp"
#include "Tests/Sources/Sonvale/Diarizer/Offline/SyntheticOfflineModels.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace {

using offlinetest::offlineError;

using sonvale::OfflineDiarizationError;
using sonvale::PLDATransform;

// Row i holds i + 1 plus j / 1000 in column j, so row 2, column 127 is 3.127. The values differ
// between rows and between columns, which exposes any mix-up, and none is zero, which sets these
// rows apart from the warm-up's.
std::vector<std::vector<float>> embeddings(std::size_t count, std::size_t width = 256) {
    std::vector<std::vector<float>> rows(count, std::vector<float>(width, 0.0f));
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t j = 0; j < width; ++j) rows[i][j] = float(i + 1) + float(j) / 1000.0f;
    }
    return rows;
}

class PLDATransformTest : public ::testing::Test {
protected:
    testsupport::ScratchFolder scratch;
};

// Checks the row count of every model call and then each output value, so a batch put back in the
// wrong place would show up.
TEST_F(PLDATransformTest, BatchesOfAtMostThirtyTwoRowsKeepInputOrder) {
    struct Case {
        std::size_t count;
        std::vector<std::int64_t> calls;  // the warm-up's single row first
    };
    // 33 rows become 32 and 1 after the warm-up, and 64 fill two batches with no empty third. An
    // empty input makes no call at all, not even the warm-up.
    const Case cases[] = {{33, {1, 32, 1}}, {64, {1, 32, 32}}, {1, {1, 1}}, {0, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        offlinetest::PldaModel model(scratch.path() / std::to_string(c.count),
                                     "offline.plda.batches." + std::to_string(c.count));
        PLDATransform transform(model.load(), {1.0, 2.0});
        const auto input = embeddings(c.count);
        auto rho = transform.transform(input);
        EXPECT_EQ(model.log().sizes(), c.calls);
        ASSERT_EQ(rho.size(), c.count);
        for (std::size_t i = 0; i < c.count; ++i) {
            ASSERT_EQ(rho[i].size(), 128u);
            // Doubling is exact in binary floating point, so no tolerance is needed. ASSERT stops
            // at the first wrong value instead of reporting thousands.
            for (std::size_t j = 0; j < 128; ++j) ASSERT_EQ(rho[i][j], 2.0 * double(input[i][j])) << i << "," << j;
        }
    }
}

// Widths are checked for the whole list before anything runs: the third row is one value short,
// yet neither the two good rows before it nor the warm-up may reach the model.
TEST_F(PLDATransformTest, EmbeddingsOfAnotherWidthFailBeforeAnyModelCall) {
    offlinetest::PldaModel model(scratch.path(), "offline.plda.width");
    PLDATransform transform(model.load(), {});
    auto list = embeddings(4);
    list[2].pop_back();
    auto listError = offlineError([&] { transform.transform(list); });
    ASSERT_TRUE(listError);
    EXPECT_EQ(listError->errorCase(), OfflineDiarizationError::Case::invalidConfiguration);
    // what() puts the error kind in front, while message() below returns the bare text.
    EXPECT_STREQ(listError->what(), "Invalid configuration: Expected 256-dim embeddings, got 255");

    auto singleError = offlineError([&] { transform.transform(std::vector<float>(128, 1.0f)); });
    ASSERT_TRUE(singleError);
    EXPECT_EQ(singleError->message(), "Expected 256-dim embedding, got 128");
    EXPECT_TRUE(model.log().sizes().empty());

    // The same transform still works after both refusals, so a rejected input leaves no state
    // behind.
    auto one = transform.transform(embeddings(1)[0]);
    EXPECT_EQ(one.size(), 128u);
}

// The model fails on an all-zero row, which is just what the warm-up sends. The call must go on,
// and the real batch of three is the only one in the log.
TEST_F(PLDATransformTest, AFailingWarmUpIsOnlyLogged) {
    offlinetest::PldaModel model(scratch.path(), "offline.plda.warmup", /*failOnZeros=*/true);
    PLDATransform transform(model.load(), {});
    auto rho = transform.transform(embeddings(3));
    EXPECT_EQ(rho.size(), 3u);
    EXPECT_EQ(model.log().sizes(), (std::vector<std::int64_t>{3}));
}

// 40 rows would need batches of 32 and 8. The stop arrives while the first is running, so that
// batch completes and the second must never start.
TEST_F(PLDATransformTest, AStopDuringTheFirstBatchEndsTheCallBeforeTheSecond) {
    std::stop_source source;
    int realCalls = 0;
    // With failOnZeros set, the warm-up leaves no entry in the log, so the single 32 expected
    // below is the first real batch.
    offlinetest::PldaModel model(scratch.path(), "offline.plda.cancel", true, [&] {
        if (++realCalls == 1) source.request_stop();
    });
    PLDATransform transform(model.load(), {});
    EXPECT_THROW(transform.transform(embeddings(40), source.get_token()), sonvale::CancellationError);
    EXPECT_EQ(model.log().sizes(), (std::vector<std::int64_t>{32}));
}

// The model's answer is checked for type and size before it is read, and a mismatch counts as a
// processing failure, not as bad configuration.
TEST_F(PLDATransformTest, ProjectionAnswersThatDoNotFitFailClearly) {
    struct Case {
        const char* name;
        ml::MultiArrayDataType type;
        std::int64_t width;
        std::string message;
    };
    // Two rows of 100 values make 200, where two rows of 128, that is 256, are needed. The check
    // is on the total for the batch.
    const Case cases[] = {
        {"half precision", ml::MultiArrayDataType::float16, 128,
         "PldaRho model rho output has element type float16, expected float32"},
        {"too few values", ml::MultiArrayDataType::float32, 100, "PldaRho model rho output holds 200 values, expected 256"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        offlinetest::PldaModel model(scratch.path() / c.name, std::string("offline.plda.bad.") + c.name, false, {},
                                     c.type, c.width);
        PLDATransform transform(model.load(), {});
        auto error = offlineError([&] { transform.transform(embeddings(2)); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), OfflineDiarizationError::Case::processingFailed);
        EXPECT_EQ(error->message(), c.message);
    }

    // Answers under another output name by echoing its input, so the prediction itself succeeds
    // but there is no rho in it.
    testsupport::ScopedProgram silent("offline.plda.silent", [](ml::PredictionContext& context) {
        context.setOutput("other", context.inputArray("embedding"));
    });
    auto bundle = testsupport::writeModelBundle(
        scratch.path() / "silent", "PldaRho.mlmodelc", "offline.plda.silent",
        ml::ModelDescription::make({ml::FeatureDescription::rangedMultiArray("embedding", {{1, 32}, {256, 256}})}, {}));
    // Loading succeeds although the description declares no outputs; the missing rho is noticed
    // only when transform asks for it.
    PLDATransform transform(ml::Model::load(bundle), {});
    auto error = offlineError([&] { transform.transform(embeddings(1)); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), "PldaRho model did not produce rho output");
}

TEST_F(PLDATransformTest, ScoreIsTheCosineOfTwoRhoVectorsAndPsiIsKeptAsGiven) {
    std::vector<double> a(128), b(128, 0.0), c(127, 1.0), d(128);
    for (std::size_t i = 0; i < 128; ++i) {
        a[i] = std::sin(double(i)) + 0.5;
        d[i] = -a[i];
    }
    EXPECT_NEAR(PLDATransform::score(a, a), 1.0, 1e-12);
    EXPECT_NEAR(PLDATransform::score(a, d), -1.0, 1e-12);
    EXPECT_EQ(PLDATransform::score(a, b), 0.0);
    // Two identical vectors would have a cosine of 1. The 0 shows that a length other than 128 is
    // refused, even when both sides agree, and the zero vector above gives 0 instead of a division
    // by zero.
    EXPECT_EQ(PLDATransform::score(c, c), 0.0);
    EXPECT_EQ(PLDATransform::score(a, c), 0.0);

    offlinetest::PldaModel model(scratch.path(), "offline.plda.psi");
    const std::vector<double> psi{0.5, 1.5, 2.5};
    PLDATransform transform(model.load(), psi);
    // The psi values must travel with a copy, unchanged and at the length given, here three.
    PLDATransform copy = transform;
    EXPECT_EQ(copy.phiParameters(), psi);
}

}  // namespace
