/*
 * Pins down the plain value types of the diarizer: configuration defaults and their text form, the
 * totals, bottleneck and JSON form of the pipeline timings, and the identity of speaker segments.
 * Timings built from six stage durations compute their totals, while timings read from JSON keep
 * the totals they were given. Strings are compared exactly, so key order and number formatting are
 * part of what is checked.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Sonvale/Diarizer/Core/DiarizationResult.hpp"
#include "Sonvale/Diarizer/Core/DiarizerCodingError.hpp"
#include "Sonvale/Diarizer/Core/DiarizerConfig.hpp"
#include "Sonvale/Diarizer/Core/PipelineTimings.hpp"
#include "Sonvale/Diarizer/Core/TimedSpeakerSegment.hpp"

namespace {

using sonvale::DiarizerCodingError;
using sonvale::DiarizerConfig;
using sonvale::PipelineTimings;
using sonvale::TimedSpeakerSegment;

TEST(DiarizerConfig, DefaultsAndDescription) {
    const DiarizerConfig config = DiarizerConfig::defaultConfig();
    EXPECT_FLOAT_EQ(config.clusteringThreshold, 0.7f);
    EXPECT_FLOAT_EQ(config.minSpeechDuration, 1.0f);
    EXPECT_FLOAT_EQ(config.minEmbeddingUpdateDuration, 2.0f);
    EXPECT_FLOAT_EQ(config.minSilenceGap, 0.5f);
    EXPECT_EQ(config.numClusters, -1);
    EXPECT_FLOAT_EQ(config.minActiveFramesCount, 10.0f);
    EXPECT_FALSE(config.debugMode);
    EXPECT_FLOAT_EQ(config.chunkDuration, 10.0f);
    EXPECT_FLOAT_EQ(config.chunkOverlap, 0.0f);
    // Floating-point fields keep a decimal even when whole, as in 1.0, while the integer
    // numClusters is printed without one.
    EXPECT_EQ(config.description(),
              "clusteringThreshold=0.7 minSpeechDuration=1.0 minEmbeddingUpdateDuration=2.0 minSilenceGap=0.5 "
              "numClusters=-1 minActiveFramesCount=10.0 debugMode=false chunkDuration=10.0 chunkOverlap=0.0");
}

TEST(PipelineTimings, TotalsPercentagesAndBottleneck) {
    // Inference covers segmentation, embedding extraction and clustering, 3 + 4 + 5 = 12.
    // Processing adds up all six stages to 21.
    const PipelineTimings timings(1, 2, 3, 4, 5, 6);
    EXPECT_DOUBLE_EQ(timings.totalInferenceSeconds, 12);
    EXPECT_DOUBLE_EQ(timings.totalProcessingSeconds, 21);
    EXPECT_EQ(timings.bottleneckStage(), "Post Processing");
    const auto percentages = timings.stagePercentages();
    ASSERT_EQ(percentages.size(), 6u);
    EXPECT_DOUBLE_EQ(percentages.at("Segmentation"), 3.0 / 21.0 * 100);
    EXPECT_DOUBLE_EQ(percentages.at("Model Compilation"), 1.0 / 21.0 * 100);

    struct Case {
        PipelineTimings timings;
        const char* bottleneck;
        bool percentagesEmpty;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Percentages divide by the total, so a total of zero or NaN gives an empty map instead of
    // meaningless shares. A bottleneck is still named in that case, falling back to the first
    // stage when all are zero.
    const Case cases[] = {
        {PipelineTimings(0, 0, 0, 0, 0, 0), "Model Compilation", true},
        {PipelineTimings(0, 0, 2, 2, 1, 0), "Segmentation", false},  // a tie goes to the earlier stage
        {PipelineTimings(1, nan, 0, 0, 0, 0), "Model Compilation", true},  // NaN never wins; NaN total
        {PipelineTimings(0, 0, 0, 0, 0.5, 0.25), "Speaker Clustering", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.timings.bottleneckStage(), c.bottleneck);
        EXPECT_EQ(c.timings.stagePercentages().empty(), c.percentagesEmpty) << c.bottleneck;
    }
}

TEST(PipelineTimings, JsonKeepsStoredTotalsAndNeedsEveryKey) {
    const PipelineTimings timings(1, 2, 3, 4, 5, 6);
    EXPECT_EQ(timings.toJSON(),
              "{\"modelCompilationSeconds\":1.0,\"audioLoadingSeconds\":2.0,\"segmentationSeconds\":3.0,"
              "\"embeddingExtractionSeconds\":4.0,\"speakerClusteringSeconds\":5.0,\"postProcessingSeconds\":6.0,"
              "\"totalInferenceSeconds\":12.0,\"totalProcessingSeconds\":21.0}");
    // The round trip relies on equality covering the timings as a whole, after the exact text has
    // been checked above.
    EXPECT_EQ(PipelineTimings::fromJSON(timings.toJSON()), timings);

    // Totals that disagree with the stages are taken as stored.
    const auto odd = PipelineTimings::fromJSON(
        R"({"modelCompilationSeconds":1,"audioLoadingSeconds":1,"segmentationSeconds":1,)"
        R"("embeddingExtractionSeconds":1,"speakerClusteringSeconds":1,"postProcessingSeconds":1,)"
        R"("totalInferenceSeconds":100,"totalProcessingSeconds":-5})");
    // Summing the stages again would give 3 and 6 here, so 100 and -5 show that nothing is
    // recomputed or range-checked on reading.
    EXPECT_DOUBLE_EQ(odd.totalInferenceSeconds, 100);
    EXPECT_DOUBLE_EQ(odd.totalProcessingSeconds, -5);

    // In order, these lack totalProcessingSeconds, hold a string where a number belongs, have an
    // array at the top level, and are not JSON at all. Callers get the same error type for each of
    // them.
    for (const char* bad : {
             R"({"modelCompilationSeconds":1,"audioLoadingSeconds":1,"segmentationSeconds":1,)"
             R"("embeddingExtractionSeconds":1,"speakerClusteringSeconds":1,"postProcessingSeconds":1,)"
             R"("totalInferenceSeconds":3})",
             R"({"modelCompilationSeconds":"1","audioLoadingSeconds":1,"segmentationSeconds":1,)"
             R"("embeddingExtractionSeconds":1,"speakerClusteringSeconds":1,"postProcessingSeconds":1,)"
             R"("totalInferenceSeconds":3,"totalProcessingSeconds":6})",
             "[1,2]", "not json"}) {
        EXPECT_THROW(PipelineTimings::fromJSON(bad), DiarizerCodingError) << bad;
    }
}

TEST(TimedSpeakerSegment, DurationAndFreshIds) {
    // Both segments get identical arguments, so the ids can differ only because each construction
    // makes a new one. The duration is end minus start, 4.0 - 1.5 = 2.5.
    const TimedSpeakerSegment a("1", {0.5f}, 1.5f, 4.0f, 0.9f);
    const TimedSpeakerSegment b("1", {0.5f}, 1.5f, 4.0f, 0.9f);
    EXPECT_FLOAT_EQ(a.durationSeconds(), 2.5f);
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(a.speakerId, "1");
}

}  // namespace
