/*
 * Checks the offline diarizer's settings: their defaults, the sample counts derived from them, the
 * rules that validate applies, and the ways to set them. Settings live in groups such as
 * segmentation and clustering, and the flat form and the accessors are other routes to the same
 * fields. Edits are not checked as they are made; a bad value surfaces when validate is called, as
 * an OfflineDiarizationError with a case and an exact message. The last test covers the text which
 * that error type builds for its cases.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "Sonvale/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Sonvale/Diarizer/Offline/Core/OfflineDiarizerConfig.hpp"

namespace {

using sonvale::OfflineDiarizationError;
using sonvale::OfflineDiarizerConfig;
using ErrorCase = OfflineDiarizationError::Case;

// Turns the exception from validate into a value, so that a table row can expect either an error
// or none. An exception of another type is not caught here and fails the running test.
std::optional<OfflineDiarizationError> validationError(const OfflineDiarizerConfig& config) {
    try {
        config.validate();
    } catch (const OfflineDiarizationError& error) {
        return error;
    }
    return std::nullopt;
}

TEST(OfflineDiarizerConfig, DefaultIsTheCommunityPresetsAndValidates) {
    const auto config = OfflineDiarizerConfig::defaultConfig();
    EXPECT_EQ(config.segmentation, OfflineDiarizerConfig::Segmentation::community());
    EXPECT_EQ(config.embedding, OfflineDiarizerConfig::Embedding::community());
    EXPECT_EQ(config.clustering, OfflineDiarizerConfig::Clustering::community());
    EXPECT_EQ(config.vbx, OfflineDiarizerConfig::VBx::community());
    EXPECT_EQ(config.postProcessing, OfflineDiarizerConfig::PostProcessing::community());
    EXPECT_EQ(config.export_, OfflineDiarizerConfig::Export::none());
    EXPECT_NO_THROW(config.validate());

    // The default window of 10 s at 16000 Hz gives 160000 samples, and a step ratio of 0.2 gives
    // 32000.
    EXPECT_EQ(config.samplesPerWindow(), 160000);
    EXPECT_EQ(config.samplesPerStep(), 32000);
}

// The step is derived from the window's truncated sample count and then raised to at least 1. A
// step of 0 would never move a sliding window forward.
TEST(OfflineDiarizerConfig, DerivedSampleCountsTruncateAndTheStepIsNeverBelowOne) {
    struct Case {
        double window;
        std::int64_t rate;
        double ratio;
        std::int64_t samplesPerWindow;
        std::int64_t samplesPerStep;
    };
    // In the second row 0.00005 s at 16000 Hz is 0.8 of a sample, so the window truncates to 0
    // while the step is lifted to 1. The count functions accept such a window; validate is what
    // refuses it, as the next test shows.
    const Case cases[] = {
        {10.0, 16000, 0.2, 160000, 32000},
        {0.00005, 16000, 0.2, 0, 1},
        {1.00009, 10000, 0.5, 10000, 5000},  // 10000.9 samples: the window truncates first
        {1.0, 3, 0.5, 3, 1},                 // 1.5 steps truncate to 1
        {2.0, 16000, 1.0, 32000, 32000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.window) + " s at " + std::to_string(c.rate));
        auto config = OfflineDiarizerConfig::defaultConfig();
        config.segmentation.windowDurationSeconds = c.window;
        config.segmentation.sampleRate = c.rate;
        config.segmentation.stepRatio = c.ratio;
        EXPECT_EQ(config.samplesPerWindow(), c.samplesPerWindow);
        EXPECT_EQ(config.samplesPerStep(), c.samplesPerStep);
    }
}

// Each row applies one edit to the defaults and names the expected outcome. Two rows break two
// rules at once and so fix the order of the checks: the clustering threshold comes before the
// batch size, and the onset before the offset. Reordering the rules in validate would change which
// message a caller sees.
TEST(OfflineDiarizerConfig, ValidationReportsTheFirstFailingRule) {
    using Edit = std::function<void(OfflineDiarizerConfig&)>;
    // The message is compared only when errorCase is set; rows that validate leave it empty.
    struct Case {
        const char* name;
        Edit edit;
        std::optional<ErrorCase> errorCase;  // none: validates
        std::string message;
    };
    // Comparisons with NaN are false, so a rule written as "reject if value <= 0" would let NaN
    // through. The NaN rows require rules that accept only what is proven to be in range.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Limits are tested from both sides. The threshold accepts sqrt(2) itself but not 0, the step
    // ratio accepts 1 but not 0 or 1.01, and the batch size accepts 32 but not 0 or 33. An
    // infinite window is positive, so it falls to the sample count rule instead. The messages also
    // fix the number format: a zero prints as 0.0, 0.00005 as 5e-05, and the float 0.6f as 0.6,
    // without the extra digits that widening it to double would show.
    const Case cases[] = {
        {"threshold sqrt 2", [](auto& c) { c.clustering.threshold = 1.4142135623730951; }, std::nullopt, ""},
        {"threshold 1.5", [](auto& c) { c.clustering.threshold = 1.5; }, ErrorCase::invalidConfiguration,
         "clustering.threshold must be within (0, sqrt(2)], got 1.5"},
        {"threshold 0", [](auto& c) { c.clustering.threshold = 0.0; }, ErrorCase::invalidConfiguration,
         "clustering.threshold must be within (0, sqrt(2)], got 0.0"},
        {"threshold nan", [nan](auto& c) { c.clustering.threshold = nan; }, ErrorCase::invalidConfiguration,
         "clustering.threshold must be within (0, sqrt(2)], got nan"},
        {"threshold before batch", [](auto& c) { c.clustering.threshold = 2.0; c.embedding.batchSize = 64; },
         ErrorCase::invalidConfiguration, "clustering.threshold must be within (0, sqrt(2)], got 2.0"},
        {"Fa zero", [](auto& c) { c.clustering.warmStartFa = 0.0; }, ErrorCase::invalidConfiguration,
         "clustering warm-start Fa/Fb must be positive (Fa=0.0, Fb=0.8)"},
        {"Fb negative", [](auto& c) { c.clustering.warmStartFb = -1e-05; }, ErrorCase::invalidConfiguration,
         "clustering warm-start Fa/Fb must be positive (Fa=0.07, Fb=-1e-05)"},
        {"window zero", [](auto& c) { c.segmentation.windowDurationSeconds = 0; }, ErrorCase::invalidConfiguration,
         "segmentation.windowDurationSeconds must be positive, got 0.0"},
        {"sample rate zero", [](auto& c) { c.segmentation.sampleRate = 0; }, ErrorCase::invalidConfiguration,
         "sampleRate must be positive"},
        {"window of no whole sample", [](auto& c) { c.segmentation.windowDurationSeconds = 0.00005; },
         ErrorCase::invalidConfiguration, "segmentation window of 5e-05 s at 16000 Hz holds no whole sample"},
        {"window beyond a sample count", [](auto& c) { c.segmentation.windowDurationSeconds = 1e300; },
         ErrorCase::invalidConfiguration, "segmentation window of 1e+300 s at 16000 Hz does not fit a sample count"},
        {"infinite window", [](auto& c) { c.segmentation.windowDurationSeconds = HUGE_VAL; },
         ErrorCase::invalidConfiguration, "segmentation window of inf s at 16000 Hz does not fit a sample count"},
        {"step ratio 1", [](auto& c) { c.segmentation.stepRatio = 1.0; }, std::nullopt, ""},
        {"step ratio 0", [](auto& c) { c.segmentation.stepRatio = 0.0; }, ErrorCase::invalidConfiguration,
         "segmentation.stepRatio must be within (0, 1], got 0.0"},
        {"step ratio 1.01", [](auto& c) { c.segmentation.stepRatio = 1.01; }, ErrorCase::invalidConfiguration,
         "segmentation.stepRatio must be within (0, 1], got 1.01"},
        {"batch 32", [](auto& c) { c.embedding.batchSize = 32; }, std::nullopt, ""},
        {"batch 0", [](auto& c) { c.embedding.batchSize = 0; }, ErrorCase::invalidBatchSize,
         "embeddingBatchSize must be > 0"},
        {"batch 33", [](auto& c) { c.embedding.batchSize = 33; }, ErrorCase::invalidBatchSize,
         "embeddingBatchSize must be <= 32 to fit PLDA batch limits"},
        {"iterations 0", [](auto& c) { c.vbx.maxIterations = 0; }, ErrorCase::invalidConfiguration,
         "maxVBxIterations must be > 0, got 0"},
        {"tolerance 0", [](auto& c) { c.vbx.convergenceTolerance = 0; }, ErrorCase::invalidConfiguration,
         "convergenceTolerance must be positive"},
        {"min segment negative", [](auto& c) { c.embedding.minSegmentDurationSeconds = -0.1; },
         ErrorCase::invalidConfiguration, "embedding.minSegmentDuration must be >= 0"},
        {"min gap nan", [nan](auto& c) { c.postProcessing.minGapDurationSeconds = nan; },
         ErrorCase::invalidConfiguration, "minGapDuration must be >= 0"},
        {"min duration on", [](auto& c) { c.segmentation.minDurationOn = -1; }, ErrorCase::invalidConfiguration,
         "segmentation.minDurationOn must be >= 0"},
        {"min duration off", [](auto& c) { c.segmentation.minDurationOff = -1; }, ErrorCase::invalidConfiguration,
         "segmentation.minDurationOff must be >= 0"},
        {"offset equals onset", [](auto& c) { c.segmentation.speechOffsetThreshold = 0.5f; }, std::nullopt, ""},
        {"offset above onset", [](auto& c) { c.segmentation.speechOffsetThreshold = 0.6f; },
         ErrorCase::invalidConfiguration, "speechOffsetThreshold must be within [0, speechOnsetThreshold], got 0.6"},
        {"onset before offset", [](auto& c) { c.segmentation.speechOnsetThreshold = 1.2f; c.segmentation.speechOffsetThreshold = 2.0f; },
         ErrorCase::invalidConfiguration, "speechOnsetThreshold must be within [0, 1], got 1.2"},
        {"speaker counts are not checked", [](auto& c) { c.clustering.numSpeakers = -3; }, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new default configuration for each row keeps one edit from leaking into the next.
        auto config = OfflineDiarizerConfig::defaultConfig();
        c.edit(config);
        auto error = validationError(config);
        if (!c.errorCase) {
            // The streamed text is evaluated only when the expectation fails, that is, when error
            // holds a value, so the dereference is valid.
            EXPECT_FALSE(error) << error->what();
            continue;
        }
        // This has to stop the test, because the lines below dereference error.
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), *c.errorCase);
        EXPECT_EQ(error->message(), c.message);
    }
}

// A speaker count is given either as an exact number or as bounds. Each withSpeakers form returns
// a changed copy in which the other form is cleared, so both are never left set together, and
// unrelated fields such as the threshold carry over.
TEST(OfflineDiarizerConfig, SpeakerCountHelpersReplaceTheOtherForm) {
    auto exact = OfflineDiarizerConfig::defaultConfig();
    exact.clustering.numSpeakers = 3;
    exact.clustering.threshold = 0.5;
    auto bounded = exact.withSpeakers(2, 4);
    EXPECT_EQ(bounded.clustering.minSpeakers, 2);
    EXPECT_EQ(bounded.clustering.maxSpeakers, 4);
    EXPECT_FALSE(bounded.clustering.numSpeakers);
    EXPECT_EQ(bounded.clustering.threshold, 0.5);
    EXPECT_EQ(exact.clustering.numSpeakers, 3);  // the receiver is unchanged

    // A single count sets the exact number and clears the 2 and 4 carried by bounded.
    auto again = bounded.withSpeakers(std::int64_t{3});
    EXPECT_EQ(again.clustering.numSpeakers, 3);
    EXPECT_FALSE(again.clustering.minSpeakers);
    EXPECT_FALSE(again.clustering.maxSpeakers);

    // An absent minimum overwrites the earlier 2; it does not mean "keep what was there".
    auto open = bounded.withSpeakers(std::nullopt, 5);
    EXPECT_FALSE(open.clustering.minSpeakers);
    EXPECT_EQ(open.clustering.maxSpeakers, 5);
}

// The flat settings are spread over the groups by the constructor. Comparing whole configurations
// also shows that fields the flat form was not given, such as the speaker counts, stay unset.
TEST(OfflineDiarizerConfig, FlatFormAndAccessorsReachTheGroupFields) {
    OfflineDiarizerConfig::FlatSettings flat;
    flat.clusteringThreshold = 0.7;
    flat.Fa = 0.1;
    flat.Fb = 0.9;
    flat.windowDuration = 5.0;
    flat.sampleRate = 8000;
    flat.segmentationStepRatio = 0.5;
    flat.embeddingBatchSize = 8;
    flat.embeddingExcludeOverlap = false;
    flat.minSegmentDuration = 0.5;
    flat.minGapDuration = 0.2;
    flat.exclusiveSegments = false;
    flat.speechOnsetThreshold = 0.6f;
    flat.speechOffsetThreshold = 0.4f;
    flat.segmentationMinDurationOn = 0.3;
    flat.segmentationMinDurationOff = 0.4;
    flat.maxVBxIterations = 7;
    flat.convergenceTolerance = 0.01;
    flat.embeddingExportPath = "/tmp/e.json";
    OfflineDiarizerConfig config(flat);

    OfflineDiarizerConfig expected;
    // The groups are filled by position, so these lists depend on the order of the members: here
    // the two minimum durations stand before the step ratio. Swapping two members of the same type
    // would still compile but give the values other meanings.
    expected.segmentation = {5.0, 8000, 0.3, 0.4, 0.5, 0.6f, 0.4f};
    expected.embedding = {8, false, 0.5};
    // The three empty values at the end are the speaker counts.
    expected.clustering = {0.7, 0.1, 0.9, std::nullopt, std::nullopt, std::nullopt};
    expected.vbx = {7, 0.01};
    expected.postProcessing = {0.2, false};
    expected.export_ = {std::string("/tmp/e.json")};
    EXPECT_EQ(config, expected);

    // Reading through the accessors must give the same values as the groups they refer to.
    EXPECT_EQ(config.clusteringThreshold(), 0.7);
    EXPECT_EQ(config.Fa(), 0.1);
    EXPECT_EQ(config.Fb(), 0.9);
    EXPECT_EQ(config.windowDuration(), 5.0);
    EXPECT_EQ(config.sampleRate(), 8000);
    EXPECT_EQ(config.segmentationStepRatio(), 0.5);
    EXPECT_EQ(config.segmentationMinDurationOn(), 0.3);
    EXPECT_EQ(config.segmentationMinDurationOff(), 0.4);
    EXPECT_EQ(config.speechOnsetThreshold(), 0.6f);
    EXPECT_EQ(config.speechOffsetThreshold(), 0.4f);
    EXPECT_EQ(config.embeddingBatchSize(), 8);
    EXPECT_EQ(config.minSegmentDuration(), 0.5);
    EXPECT_EQ(config.maxVBxIterations(), 7);
    EXPECT_EQ(config.convergenceTolerance(), 0.01);
    EXPECT_EQ(config.minGapDuration(), 0.2);
    EXPECT_FALSE(config.exclusiveSegments());
    EXPECT_EQ(config.embeddingExportPath(), "/tmp/e.json");

    // The accessor returns a reference, so assigning to it writes embedding.excludeOverlap.
    // shouldExcludeOverlaps and embeddingExcludeOverlap are two names for that one field, which
    // starts as false here.
    config.shouldExcludeOverlaps() = true;
    EXPECT_TRUE(config.embeddingExcludeOverlap());
    EXPECT_TRUE(config.embedding.excludeOverlap);
    config.shouldExcludeOverlaps() = false;
    EXPECT_FALSE(config.embeddingExcludeOverlap());
    // These accessors can be assigned through as well; an accessor returning a copy would leave
    // the group fields at 0.7 and 7.
    config.clusteringThreshold() = 0.3;
    config.maxVBxIterations() = 9;
    EXPECT_EQ(config.clustering.threshold, 0.3);
    EXPECT_EQ(config.vbx.maxIterations, 9);
}

// The description is a fixed prefix for the case followed by the message, so "x" as an invalid
// configuration reads "Invalid configuration: x". The case for missing speech takes no message and
// has a fixed text.
TEST(OfflineDiarizationError, DescriptionsOfEveryCase) {
    struct Case {
        OfflineDiarizationError error;
        ErrorCase errorCase;
        const char* description;
    };
    const Case cases[] = {
        {OfflineDiarizationError::modelNotLoaded("PldaRho"), ErrorCase::modelNotLoaded, "Model not loaded: PldaRho"},
        {OfflineDiarizationError::invalidConfiguration("x"), ErrorCase::invalidConfiguration,
         "Invalid configuration: x"},
        {OfflineDiarizationError::invalidBatchSize("embeddingBatchSize must be <= 32 to fit PLDA batch limits"),
         ErrorCase::invalidBatchSize, "Invalid batch size: embeddingBatchSize must be <= 32 to fit PLDA batch limits"},
        {OfflineDiarizationError::processingFailed("x"), ErrorCase::processingFailed, "Processing failed: x"},
        {OfflineDiarizationError::exportFailed("disk full"), ErrorCase::exportFailed,
         "Failed to export data: disk full"},
        {OfflineDiarizationError::noSpeechDetected(), ErrorCase::noSpeechDetected, "No speech detected in audio"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(c.error.errorCase(), c.errorCase);
        // EXPECT_STREQ compares the characters; EXPECT_EQ on two C strings would compare their
        // addresses.
        EXPECT_STREQ(c.error.what(), c.description);
    }
}

}  // namespace
