/*
 * Computes, summarises and serialises the stage timings of one run, mostly through two tables that
 * pair a text with a pointer to member. The six-entry table drives the percentages and the choice
 * of the slowest stage; the eight-entry one drives both directions of the JSON, so writing and
 * reading share their keys. The totals are summed once in the constructor, and changing a stage
 * field later leaves them as they were.
 */
#include "Sonvale/Diarizer/Core/PipelineTimings.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "Sonvale/Diarizer/Core/DiarizerCodingError.hpp"
#include "Platform/Json/BoundedJson.hpp"

namespace sonvale {
namespace {

using Json = nlohmann::ordered_json;
using Stage = std::pair<const char*, double PipelineTimings::*>;

// The stages in their fixed order; the order decides ties.
constexpr std::array<Stage, 6> stages{{
    {"Model Compilation", &PipelineTimings::modelCompilationSeconds},
    {"Audio Loading", &PipelineTimings::audioLoadingSeconds},
    {"Segmentation", &PipelineTimings::segmentationSeconds},
    {"Embedding Extraction", &PipelineTimings::embeddingExtractionSeconds},
    {"Speaker Clustering", &PipelineTimings::speakerClusteringSeconds},
    {"Post Processing", &PipelineTimings::postProcessingSeconds},
}};

// These strings are the stored format: fromJSON requires each one, so renaming or adding an entry
// makes it refuse JSON written before.
constexpr std::array<std::pair<const char*, double PipelineTimings::*>, 8> codingKeys{{
    {"modelCompilationSeconds", &PipelineTimings::modelCompilationSeconds},
    {"audioLoadingSeconds", &PipelineTimings::audioLoadingSeconds},
    {"segmentationSeconds", &PipelineTimings::segmentationSeconds},
    {"embeddingExtractionSeconds", &PipelineTimings::embeddingExtractionSeconds},
    {"speakerClusteringSeconds", &PipelineTimings::speakerClusteringSeconds},
    {"postProcessingSeconds", &PipelineTimings::postProcessingSeconds},
    {"totalInferenceSeconds", &PipelineTimings::totalInferenceSeconds},
    {"totalProcessingSeconds", &PipelineTimings::totalProcessingSeconds},
}};

}  // namespace

// With stages 1, 2, 3, 4, 5 and 6 the inference total is 3 + 4 + 5 = 12 and the processing total
// 21.
PipelineTimings::PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds,
                                 double segmentationSeconds, double embeddingExtractionSeconds,
                                 double speakerClusteringSeconds, double postProcessingSeconds)
    : modelCompilationSeconds(modelCompilationSeconds),
      audioLoadingSeconds(audioLoadingSeconds),
      segmentationSeconds(segmentationSeconds),
      embeddingExtractionSeconds(embeddingExtractionSeconds),
      speakerClusteringSeconds(speakerClusteringSeconds),
      postProcessingSeconds(postProcessingSeconds),
      totalInferenceSeconds(segmentationSeconds + embeddingExtractionSeconds + speakerClusteringSeconds),
      totalProcessingSeconds(modelCompilationSeconds + audioLoadingSeconds + segmentationSeconds +
                             embeddingExtractionSeconds + speakerClusteringSeconds + postProcessingSeconds) {}

std::map<std::string, double> PipelineTimings::stagePercentages() const {
    std::map<std::string, double> percentages;
    // Negated so that a NaN total also gives an empty map.
    if (!(totalProcessingSeconds > 0)) return percentages;
    for (const auto& [label, field] : stages) percentages[label] = this->*field / totalProcessingSeconds * 100;
    return percentages;
}

std::string PipelineTimings::bottleneckStage() const {
    const Stage* best = &stages[0];
    for (const auto& stage : stages) {
        // Strictly greater keeps the earlier stage on a tie, so timings that are all zero report
        // Model Compilation.
        if (this->*stage.second > this->*best->second) best = &stage;
    }
    return best->first;
}

std::string PipelineTimings::toJSON() const {
    Json object = Json::object();
    // The JSON library writes a non-finite double as null, which fromJSON refuses as not a number.
    for (const auto& [key, field] : codingKeys) object[key] = this->*field;
    return object.dump();
}

PipelineTimings PipelineTimings::fromJSON(std::string_view json) {
    // Text that fails to parse becomes a null value and so ends in the same error as an array or a
    // bare number.
    const Json object = boundedjson::tryParse(json).value_or(Json());
    if (!object.is_object()) throw DiarizerCodingError("PipelineTimings: the data is not a JSON object");
    PipelineTimings timings;
    for (const auto& [key, field] : codingKeys) {
        const auto member = object.find(key);
        if (member == object.end()) throw DiarizerCodingError(std::string("PipelineTimings: missing key \"") + key + "\"");
        // Whole numbers pass as well as fractions; keys outside the table are ignored.
        if (!member->is_number()) throw DiarizerCodingError(std::string("PipelineTimings: \"") + key + "\" is not a number");
        timings.*field = member->get<double>();
    }
    return timings;
}

}  // namespace sonvale
