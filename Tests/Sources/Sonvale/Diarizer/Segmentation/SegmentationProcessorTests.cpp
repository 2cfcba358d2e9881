/*
 * Checks how class scores from a segmentation model become per-frame speaker tracks, how audio is
 * fitted to the model's 160000 samples, and which outputs are refused. The fixture registers a
 * program that plays the model: on a prediction it stores the audio it received and, unless answer
 * is false, copies out the planted scores. A test therefore sets answer, answerShape and scores
 * first, calls run, and then inspects the result or heardAudio.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "Sonvale/Shared/DiarizerError.hpp"
#include "Sonvale/Diarizer/Segmentation/SegmentationProcessor.hpp"
#include "Tests/Support/ModelBundles.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace {

using sonvale::DiarizerError;
using sonvale::SegmentationProcessor;

// A segmentation model that answers planted class scores and keeps the audio it was given.
class PlantedSegmentation : public ::testing::Test {
protected:
    void SetUp() override {
        program_ = std::make_unique<testsupport::ScopedProgram>(
            "test.diarizer.planted.segmentation", [this](ml::PredictionContext& context) {
                std::lock_guard lock(mutex_);
                heardAudio = context.inputArray("audio").toFloatVector();
                if (!answer) return;  // no "segments" output at all
                auto output = context.outputArray("segments", answerShape, ml::MultiArrayDataType::float32);
                // Copies every score, so scores must hold exactly as many floats as answerShape
                // has elements.
                std::copy(scores.begin(), scores.end(), output.data<float>());
            });
        // The bundle carries the same name as the program registered above, which ties the loaded
        // model to that lambda.
        model_ = ml::Model::load(testsupport::writeModelBundle(
            scratch_.path(), "pyannote_segmentation.mlmodelc", "test.diarizer.planted.segmentation",
            ml::ModelDescription::make({ml::FeatureDescription::multiArray("audio", {1, 1, 160000})}, {})));
    }

    /// Frames whose largest score is at the given class (others 0.1, the winner 0.9).
    void plantClasses(const std::vector<int>& classes) {
        answerShape = {1, static_cast<std::int64_t>(classes.size()), 7};
        scores.assign(classes.size() * 7, 0.1f);
        // Scores lie flat, seven per frame: class 5 in frame 5 lands at 5 × 7 + 5 = 40. Classes
        // must be 0 to 6, or the write hits another frame.
        for (std::size_t f = 0; f < classes.size(); ++f) scores[f * 7 + static_cast<std::size_t>(classes[f])] = 0.9f;
    }

    SegmentationProcessor::Result run(const std::vector<float>& audio) {
        return processor.getSegments(audio, *model_, 160000);
    }

    std::mutex mutex_;
    bool answer = true;
    ml::Shape answerShape;
    std::vector<float> scores;
    std::vector<float> heardAudio;
    SegmentationProcessor processor;

private:
    // Members are destroyed in reverse order: the model goes first, then the program, then the
    // folder, and the fields the lambda uses outlive all three.
    testsupport::ScratchFolder scratch_;
    std::unique_ptr<testsupport::ScopedProgram> program_;
    std::optional<ml::Model> model_;
};

TEST_F(PlantedSegmentation, EveryPowersetClassDecodesToItsSpeakers) {
    plantClasses({0, 1, 2, 3, 4, 5, 6});
    const auto result = run(std::vector<float>(160000, 0.25f));
    // Class 0 is nobody, 1 to 3 are one speaker each, 4 to 6 are the pairs; class 5 gives speakers
    // 0 and 2.
    const std::vector<std::vector<float>> expected = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1},
                                                      {1, 1, 0}, {1, 0, 1}, {0, 1, 1}};
    ASSERT_EQ(result.segments.size(), 1u);
    EXPECT_EQ(result.segments[0], expected);
    // The raw scores come back with the decoded tracks.
    const auto raw = result.featureProvider.featureValue("segments");
    ASSERT_TRUE(raw && raw->multiArrayPointer());
    EXPECT_FLOAT_EQ(raw->multiArrayPointer()->floatValue(5 * 7 + 5), 0.9f);
}

TEST_F(PlantedSegmentation, TiesGoToTheLowestClassAndWholeWindowsKeepTheirShape) {
    answerShape = {1, 589, 7};
    // Negative scores show that the winner is the largest of the seven, not the first above zero.
    scores.assign(589 * 7, -3.0f);
    scores[2] = -0.5f;  // frame 0: classes 2 and 4 tie
    scores[4] = -0.5f;
    const auto result = run(std::vector<float>(160000, 0.0f));
    ASSERT_EQ(result.segments[0].size(), 589u);
    // Class 2 gives speaker 1 alone; class 4 would have added speaker 0.
    EXPECT_EQ(result.segments[0][0], (std::vector<float>{0, 1, 0}));
    for (const auto& frame : result.segments[0]) {
        ASSERT_EQ(frame.size(), 3u);
        EXPECT_LE(frame[0] + frame[1] + frame[2], 2.0f);
    }
    EXPECT_EQ(result.segments[0][1], (std::vector<float>{0, 0, 0}));  // all tie: class 0
}

TEST_F(PlantedSegmentation, ShortAudioIsZeroPaddedAndLongAudioCut) {
    plantClasses({1});
    run(std::vector<float>(50000, 0.5f));
    ASSERT_EQ(heardAudio.size(), 160000u);
    EXPECT_FLOAT_EQ(heardAudio[49999], 0.5f);
    EXPECT_TRUE(std::all_of(heardAudio.begin() + 50000, heardAudio.end(), [](float v) { return v == 0.0f; }));

    std::vector<float> longAudio(200000, 0.5f);
    // Marks the last sample that fits: keeping the tail of the audio instead would end on 0.5.
    longAudio[159999] = 0.75f;
    run(longAudio);
    ASSERT_EQ(heardAudio.size(), 160000u);
    EXPECT_FLOAT_EQ(heardAudio.back(), 0.75f);
}

TEST_F(PlantedSegmentation, UnusableOutputsAreErrors) {
    struct Case {
        const char* name;
        bool answer;
        ml::Shape shape;
        std::string message;
    };
    const Case cases[] = {
        {"missing", false, {}, "Processing failed: Missing segments output from segmentation model"},
        {"eight classes", true, {1, 4, 8},
         "Processing failed: Unexpected segments output shape [1, 4, 8] from segmentation model"},
        {"two dimensions", true, {4, 7}, "Processing failed: Unexpected segments output shape [4, 7] from segmentation model"},
        {"no batch", true, {0, 4, 7}, "Processing failed: Unexpected segments output shape [0, 4, 7] from segmentation model"},
    };
    for (const auto& c : cases) {
        answer = c.answer;
        answerShape = c.shape;
        // Sized from the shape to match what the program copies: 1 × 4 × 8 gives 32 floats, and
        // the empty batch gives none.
        scores.assign(static_cast<std::size_t>(ml::MultiArray::elementCount(c.shape)), 0.0f);
        try {
            run(std::vector<float>(16000, 0.1f));
            // Reached only when run returns without throwing.
            ADD_FAILURE() << c.name;
        } catch (const DiarizerError& error) {
            EXPECT_EQ(error.errorCase(), DiarizerError::Case::processingFailed) << c.name;
            EXPECT_EQ(std::string(error.what()), c.message) << c.name;
        }
    }
}

}  // namespace
