/*
 * Runs EmbeddingExtractor against a real bundle whose program is a lambda that records what it was
 * given and answers with numbers that can be traced back to the call. A test passes a clip, a list
 * of masks and a threshold to getEmbeddings, then checks the returned vectors together with the
 * recorded calls. The recorded calls show which masks reached the model and how clip and mask were
 * laid out in its input rows. The fixture is built anew for each test, so call numbers start again
 * at 1.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <numeric>

#include "Sonvale/Shared/DiarizerError.hpp"
#include "Sonvale/Diarizer/Extraction/EmbeddingExtractor.hpp"
#include "Tests/Support/ModelBundles.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace {

using sonvale::DiarizerError;
using sonvale::EmbeddingExtractor;

// An embedding model that keeps row 0 of its inputs and answers, in row 0, the call's
// number (1, 2, ...) followed by the sum of the mask row; rows 1 and 2 carry markers that
// must never be read.
class RecordingEmbedding : public ::testing::Test {
protected:
    // One prediction's inputs: the first 160000 waveform samples, the 320000 samples of the other
    // two rows, and the first mask row.
    struct Call {
        std::vector<float> waveformRow;
        std::vector<float> otherRows;
        std::vector<float> maskRow;
    };

    // The program name given here must match the one written into the bundle, since that name ties
    // the loaded model to the lambda.
    void SetUp() override {
        program_ = std::make_unique<testsupport::ScopedProgram>(
            "test.diarizer.recording.embedding", [this](ml::PredictionContext& context) {
                std::lock_guard lock(mutex_);
                const auto waveform = context.inputArray("waveform").toFloatVector();
                const auto mask = context.inputArray("mask").toFloatVector();
                // The mask holds three rows of equal length, so 3 × 589 = 1767 values give a row
                // of 589.
                const std::size_t maskLength = mask.size() / 3;
                calls.push_back({std::vector<float>(waveform.begin(), waveform.begin() + 160000),
                                 std::vector<float>(waveform.begin() + 160000, waveform.end()),
                                 std::vector<float>(mask.begin(), mask.begin() + static_cast<std::ptrdiff_t>(maskLength))});
                // The call is already recorded at this point, so a test without an output can
                // still see that a prediction was made.
                if (!answer) return;
                auto output = context.outputArray("embedding", {3, 256}, ml::MultiArrayDataType::float32);
                float* values = output.data<float>();
                std::fill(values, values + 3 * 256, 99.0f);
                std::fill(values, values + 256, 0.0f);
                // The call was pushed above, so the first prediction answers 1, not 0.
                values[0] = static_cast<float>(calls.size());
                values[1] = std::accumulate(calls.back().maskRow.begin(), calls.back().maskRow.end(), 0.0f);
            });
        const auto description = ml::ModelDescription::make(
            {ml::FeatureDescription::multiArray("waveform", {3, 160000}),
             ml::FeatureDescription::rangedMultiArray("mask", {{3, 3}, {1, -1}})},
            {});
        extractor = std::make_unique<EmbeddingExtractor>(ml::Model::load(testsupport::writeModelBundle(
            scratch_.path(), "wespeaker_v2.mlmodelc", "test.diarizer.recording.embedding", description)));
    }

    // Guards the recording inside the lambda; the tests read the calls without it, once
    // getEmbeddings has returned.
    std::mutex mutex_;
    // Read at prediction time through the captured fixture, so a test may switch it after SetUp.
    bool answer = true;
    std::vector<Call> calls;
    std::unique_ptr<EmbeddingExtractor> extractor;

private:
    // Members are destroyed in reverse order, so the program, whose lambda uses the fixture, goes
    // before the calls and the mutex.
    testsupport::ScratchFolder scratch_;
    std::unique_ptr<testsupport::ScopedProgram> program_;
};

// Sets the first frames to 1, so the sum equals the count given; that count must not exceed the
// length, or the fill would run past the end.
std::vector<float> maskWithSum(std::size_t length, int ones) {
    std::vector<float> mask(length, 0.0f);
    std::fill(mask.begin(), mask.begin() + ones, 1.0f);
    return mask;
}

TEST_F(RecordingEmbedding, MasksBelowTheThresholdCostNoPrediction) {
    EXPECT_TRUE(extractor->getEmbeddings(std::vector<float>(160000, 0.1f), {}, 10).empty());
    EXPECT_TRUE(calls.empty());

    // With a threshold of 10, the sums 5 and 0 are answered by zeros and the sums 40 and 10 by
    // predictions. Results keep the order of the masks, so skipped ones still hold their place.
    const auto embeddings = extractor->getEmbeddings(
        std::vector<float>(160000, 0.1f), {maskWithSum(589, 5), maskWithSum(589, 40), maskWithSum(589, 0),
                                           maskWithSum(589, 10)},
        10);
    ASSERT_EQ(embeddings.size(), 4u);
    for (const auto& embedding : embeddings) EXPECT_EQ(embedding.size(), 256u);
    EXPECT_EQ(embeddings[0], std::vector<float>(256, 0.0f));
    // Mask 1 is the first to reach the model, hence call number 1, followed by its sum of 40.
    EXPECT_FLOAT_EQ(embeddings[1][0], 1.0f);
    EXPECT_FLOAT_EQ(embeddings[1][1], 40.0f);
    EXPECT_EQ(embeddings[2], std::vector<float>(256, 0.0f));
    EXPECT_FLOAT_EQ(embeddings[3][1], 10.0f);  // a sum equal to the threshold is embedded
    EXPECT_EQ(calls.size(), 2u);
    EXPECT_TRUE(std::all_of(embeddings[1].begin() + 2, embeddings[1].end(), [](float v) { return v == 0.0f; }));
}

TEST_F(RecordingEmbedding, ShortClipsAndTheirMasksAreRepeated) {
    // Each sample equals its own index, so a value in the recorded row tells which clip position
    // it came from.
    std::vector<float> clip(60000);
    std::iota(clip.begin(), clip.end(), 0.0f);
    std::vector<float> mask(589, 0.0f);
    // Rising values make each mask frame recognisable: frame 0 is 0.001 and frame 220 is 0.221.
    for (std::size_t f = 0; f < mask.size(); ++f) mask[f] = static_cast<float>(f + 1) / 1000.0f;
    extractor->getEmbeddings(clip, {mask}, 0);
    ASSERT_EQ(calls.size(), 1u);
    const auto& row = calls[0].waveformRow;
    // 160000 samples take two full copies of 60000 and the first 40000 of a third, so the last one
    // is sample 39999.
    EXPECT_FLOAT_EQ(row[59999], 59999);
    EXPECT_FLOAT_EQ(row[60000], 0);
    EXPECT_FLOAT_EQ(row[119999], 59999);
    EXPECT_FLOAT_EQ(row[120000], 0);
    EXPECT_FLOAT_EQ(row[159999], 39999);
    // (589 × 60000 + 80000) ÷ 160000 = 221 mask frames, repeated the same way.
    const auto& maskRow = calls[0].maskRow;
    ASSERT_EQ(maskRow.size(), 589u);
    EXPECT_FLOAT_EQ(maskRow[220], 0.221f);
    EXPECT_FLOAT_EQ(maskRow[221], 0.001f);
    EXPECT_FLOAT_EQ(maskRow[442], 0.001f);
    // Copies of 221 frames start at 0, 221 and 442, so frame 588 is frame 146 of the third copy,
    // 0.147.
    EXPECT_FLOAT_EQ(maskRow[588], mask[588 - 442]);
    EXPECT_TRUE(std::all_of(calls[0].otherRows.begin(), calls[0].otherRows.end(), [](float v) { return v == 0.0f; }));
}

TEST_F(RecordingEmbedding, WholeWindowsAreCopiedOnceAndLongClipsSpillIntoTheOtherRows) {
    std::vector<float> clip(160000, 0.5f);
    std::vector<float> mask(589, 1.0f);
    // A different last value shows that the mask is copied through to its final frame.
    mask[588] = 0.25f;
    extractor->getEmbeddings(clip, {mask, mask}, 0);
    ASSERT_EQ(calls.size(), 2u);
    // Checking the second call shows that the inputs are still complete after an earlier
    // prediction.
    EXPECT_EQ(calls[1].maskRow, mask);
    EXPECT_EQ(calls[1].waveformRow, clip);

    calls.clear();
    std::vector<float> longClip(200000, 0.5f);
    // Sample 170000 lies 10000 past the first row, which is where the check below finds it in the
    // other rows.
    longClip[170000] = 0.75f;
    extractor->getEmbeddings(longClip, {mask}, 0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FLOAT_EQ(calls[0].otherRows[10000], 0.75f);
}

TEST_F(RecordingEmbedding, OutputsAndMasksOutsideTheContract) {
    answer = false;  // no "embedding" output: zeros, not an error
    const auto embeddings = extractor->getEmbeddings(std::vector<float>(160000, 0.1f), {maskWithSum(589, 50)}, 10);
    ASSERT_EQ(embeddings.size(), 1u);
    EXPECT_EQ(embeddings[0], std::vector<float>(256, 0.0f));

    try {
        // Both masks pass the threshold, so it is the length that raises the error; the message
        // counts masks from 0.
        extractor->getEmbeddings(std::vector<float>(160000, 0.1f), {maskWithSum(589, 50), maskWithSum(600, 50)}, 10);
        ADD_FAILURE() << "masks of two lengths were accepted";
    } catch (const DiarizerError& error) {
        EXPECT_EQ(std::string(error.what()), "Processing failed: Mask 1 has 600 values where the first has 589");
    }
}

}  // namespace
