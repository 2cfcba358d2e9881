#pragma once
// Wall-clock seconds spent per stage of one diarization run. The two totals are computed
// by the constructor; decoding takes them as stored.

#include <map>
#include <string>
#include <string_view>

namespace sonvale {

struct PipelineTimings {
    double modelCompilationSeconds = 0;
    double audioLoadingSeconds = 0;
    double segmentationSeconds = 0;
    double embeddingExtractionSeconds = 0;
    double speakerClusteringSeconds = 0;
    double postProcessingSeconds = 0;
    /// Segmentation + embedding extraction + speaker clustering.
    double totalInferenceSeconds = 0;
    /// The sum of the six stages.
    double totalProcessingSeconds = 0;

    PipelineTimings() = default;
    PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds, double segmentationSeconds,
                    double embeddingExtractionSeconds, double speakerClusteringSeconds, double postProcessingSeconds);

    /// Each stage's label ("Model Compilation", "Audio Loading", "Segmentation", "Embedding
    /// Extraction", "Speaker Clustering", "Post Processing") to its share of the total in
    /// percent; empty unless the total is greater than zero.
    std::map<std::string, double> stagePercentages() const;
    /// The label of the largest stage; ties go to the earlier stage, NaN never wins.
    std::string bottleneckStage() const;

    /// A JSON object of the eight values in declaration order.
    std::string toJSON() const;
    /// Reads such an object; all eight keys are required. Throws DiarizerCodingError.
    static PipelineTimings fromJSON(std::string_view json);

    friend bool operator==(const PipelineTimings&, const PipelineTimings&) = default;
};

}  // namespace sonvale
