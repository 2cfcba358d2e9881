#pragma once
// Settings of the whole-file diarizer, in six groups with presets. validate() checks them
// at the door of every run and names the first offending field; nothing is corrected
// silently.

#include <cstdint>
#include <optional>
#include <string>

namespace sonvale {

struct OfflineDiarizerConfig {
    /// The sliding analysis windows and speech thresholds.
    struct Segmentation {
        double windowDurationSeconds = 10.0;  // length of one analysis window, seconds
        std::int64_t sampleRate = 16000;      // samples per second of the analysed audio
        double minDurationOn = 0.0;           // shortest speech segment kept, seconds
        double minDurationOff = 0.0;          // shortest pause between a speaker's segments, seconds
        double stepRatio = 0.2;               // window start distance as a fraction of the window
        float speechOnsetThreshold = 0.5f;    // activity counted as speech in the statistics only
        float speechOffsetThreshold = 0.5f;   // read by validation only; at most the onset

        static Segmentation community() { return {}; }
        friend bool operator==(const Segmentation&, const Segmentation&) = default;
    };

    /// Embedding extraction.
    struct Embedding {
        std::int64_t batchSize = 32;             // embeddings per PLDA projection and cap of model batches (<= 32)
        bool excludeOverlap = true;              // leave frames with two or more active speakers out of a mask
        double minSegmentDurationSeconds = 1.0;  // speech a clean mask must reach, seconds; shortest segment kept

        static Embedding community() { return {}; }
        friend bool operator==(const Embedding&, const Embedding&) = default;
    };

    /// Agglomerative clustering, VBx warm start and speaker counts.
    struct Clustering {
        double threshold = 0.6;                   // agglomerative threshold, a cosine similarity
        double warmStartFa = 0.07;                // VBx acoustic scaling factor
        double warmStartFb = 0.8;                 // VBx speaker regularisation factor
        std::optional<std::int64_t> minSpeakers;  // lower bound on the number of speakers
        std::optional<std::int64_t> maxSpeakers;  // upper bound on the number of speakers
        std::optional<std::int64_t> numSpeakers;  // exact number of speakers

        static Clustering community() { return {}; }
        friend bool operator==(const Clustering&, const Clustering&) = default;
    };

    struct VBx {
        std::int64_t maxIterations = 20;       // upper bound on iterations
        double convergenceTolerance = 0.0001;  // stop when the evidence bound improves less

        static VBx community() { return {}; }
        friend bool operator==(const VBx&, const VBx&) = default;
    };

    struct PostProcessing {
        double minGapDurationSeconds = 0.1;  // gaps shorter than this between a speaker's segments are merged, seconds
        bool exclusiveSegments = true;       // make overlapping segments of different speakers exclusive

        static PostProcessing community() { return {}; }
        friend bool operator==(const PostProcessing&, const PostProcessing&) = default;
    };

    struct Export {
        std::optional<std::string> embeddingsPath;  // file the run's embeddings go to; none: no export

        static Export none() { return {}; }
        friend bool operator==(const Export&, const Export&) = default;
    };

    /// The flat list of settings, named like the flat accessors; speaker counts stay absent.
    struct FlatSettings {
        double clusteringThreshold = 0.6;
        double Fa = 0.07;
        double Fb = 0.8;
        double windowDuration = 10.0;
        std::int64_t sampleRate = 16000;
        double segmentationStepRatio = 0.2;
        std::int64_t embeddingBatchSize = 32;
        bool embeddingExcludeOverlap = true;
        double minSegmentDuration = 1.0;
        double minGapDuration = 0.1;
        bool exclusiveSegments = true;
        float speechOnsetThreshold = 0.5f;
        float speechOffsetThreshold = 0.5f;
        double segmentationMinDurationOn = 0.0;
        double segmentationMinDurationOff = 0.0;
        std::int64_t maxVBxIterations = 20;
        double convergenceTolerance = 0.0001;
        std::optional<std::string> embeddingExportPath;
    };

    Segmentation segmentation;
    Embedding embedding;
    Clustering clustering;
    VBx vbx;
    PostProcessing postProcessing;
    Export export_;  // "export" is a keyword here

    OfflineDiarizerConfig() = default;
    OfflineDiarizerConfig(Segmentation segmentation, Embedding embedding, Clustering clustering, VBx vbx,
                          PostProcessing postProcessing, Export exportSettings = Export::none());
    /// The flat form; it does not validate.
    explicit OfflineDiarizerConfig(const FlatSettings& settings);

    /// The five community presets with no export (a fresh value on every call).
    static OfflineDiarizerConfig defaultConfig() { return {}; }

    /// A copy with these bounds and no exact count.
    OfflineDiarizerConfig withSpeakers(std::optional<std::int64_t> min, std::optional<std::int64_t> max) const;
    /// A copy with this exact count and no bounds.
    OfflineDiarizerConfig withSpeakers(std::int64_t exactly) const;

    /// Throws OfflineDiarizationError (invalidConfiguration or invalidBatchSize) with the
    /// first failing rule's message.
    void validate() const;

    /// windowDurationSeconds × sampleRate truncated toward zero. A product that is not a
    /// finite number saturates (NaN gives 0); validate() rejects such configurations.
    std::int64_t samplesPerWindow() const;
    /// stepRatio × samplesPerWindow truncated toward zero, never below 1.
    std::int64_t samplesPerStep() const;

    // Flat accessors: each reads and writes one field of a group.
    double& clusteringThreshold() { return clustering.threshold; }
    double clusteringThreshold() const { return clustering.threshold; }
    double& Fa() { return clustering.warmStartFa; }
    double Fa() const { return clustering.warmStartFa; }
    double& Fb() { return clustering.warmStartFb; }
    double Fb() const { return clustering.warmStartFb; }
    double& windowDuration() { return segmentation.windowDurationSeconds; }
    double windowDuration() const { return segmentation.windowDurationSeconds; }
    std::int64_t& sampleRate() { return segmentation.sampleRate; }
    std::int64_t sampleRate() const { return segmentation.sampleRate; }
    double& segmentationStepRatio() { return segmentation.stepRatio; }
    double segmentationStepRatio() const { return segmentation.stepRatio; }
    double& segmentationMinDurationOn() { return segmentation.minDurationOn; }
    double segmentationMinDurationOn() const { return segmentation.minDurationOn; }
    double& segmentationMinDurationOff() { return segmentation.minDurationOff; }
    double segmentationMinDurationOff() const { return segmentation.minDurationOff; }
    float& speechOnsetThreshold() { return segmentation.speechOnsetThreshold; }
    float speechOnsetThreshold() const { return segmentation.speechOnsetThreshold; }
    float& speechOffsetThreshold() { return segmentation.speechOffsetThreshold; }
    float speechOffsetThreshold() const { return segmentation.speechOffsetThreshold; }
    std::int64_t& embeddingBatchSize() { return embedding.batchSize; }
    std::int64_t embeddingBatchSize() const { return embedding.batchSize; }
    bool& embeddingExcludeOverlap() { return embedding.excludeOverlap; }
    bool embeddingExcludeOverlap() const { return embedding.excludeOverlap; }
    bool& shouldExcludeOverlaps() { return embedding.excludeOverlap; }
    bool shouldExcludeOverlaps() const { return embedding.excludeOverlap; }
    double& minSegmentDuration() { return embedding.minSegmentDurationSeconds; }
    double minSegmentDuration() const { return embedding.minSegmentDurationSeconds; }
    std::int64_t& maxVBxIterations() { return vbx.maxIterations; }
    std::int64_t maxVBxIterations() const { return vbx.maxIterations; }
    double& convergenceTolerance() { return vbx.convergenceTolerance; }
    double convergenceTolerance() const { return vbx.convergenceTolerance; }
    double& minGapDuration() { return postProcessing.minGapDurationSeconds; }
    double minGapDuration() const { return postProcessing.minGapDurationSeconds; }
    bool& exclusiveSegments() { return postProcessing.exclusiveSegments; }
    bool exclusiveSegments() const { return postProcessing.exclusiveSegments; }
    std::optional<std::string>& embeddingExportPath() { return export_.embeddingsPath; }
    const std::optional<std::string>& embeddingExportPath() const { return export_.embeddingsPath; }

    friend bool operator==(const OfflineDiarizerConfig&, const OfflineDiarizerConfig&) = default;
};

}  // namespace sonvale
