#pragma once
// Finds who spoke when in 16 kHz mono audio, chunk by chunk, and keeps a live database of
// the voices it has met so that one voice keeps one speaker id across chunks and calls.
//
// Per chunk: the segmentation model gives up to three local speakers per 10 s window; each
// local speaker with enough clean speech (frames where it speaks alone) gets an embedding;
// the speaker database matches it to a known speaker or creates one; the frames of each
// identified local speaker become timed segments on the caller's time line. A chunk longer
// than one model window is processed window by window, so no audio goes unheard.
//
// Not thread-safe: initialize, cleanup and processing must not overlap on one manager. The
// speaker database guards itself and may be read from other threads meanwhile.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Sonvale/Diarizer/Clustering/Speaker.hpp"
#include "Sonvale/Diarizer/Clustering/SpeakerManager.hpp"
#include "Sonvale/Shared/Signal/AudioValidationResult.hpp"
#include "Sonvale/Diarizer/Core/DiarizationResult.hpp"
#include "Sonvale/Diarizer/Core/DiarizerConfig.hpp"
#include "Sonvale/Diarizer/Extraction/EmbeddingExtractor.hpp"
#include "Sonvale/Diarizer/Online/DiarizerModels.hpp"
#include "Sonvale/Diarizer/Segmentation/SegmentationProcessor.hpp"
#include "Sonvale/Shared/AppLogger.hpp"

namespace sonvale {

class DiarizerManager {
public:
    /// The rate the models hear; audio at another rate is converted to it first.
    static constexpr std::int64_t modelSampleRate = 16000;
    /// Samples the segmentation model takes per window (10 s at 16 kHz).
    static constexpr std::int64_t segmentationWindowSamples = 160000;
    /// Seconds between the starts of consecutive segmentation frames.
    static constexpr double frameStepSeconds = 0.016875;
    /// Local speakers active in one frame from which the frame counts as overlapped.
    static constexpr float overlapSpeakerCount = 2;
    /// A frame is active for a speaker above this value, or above the lower one while
    /// another speaker of the frame is above this value.
    static constexpr float activityThreshold = 0.3f;
    static constexpr float overlappedActivityThreshold = 0.15f;
    /// Activity a whole clip needs for extractSpeakerEmbedding to compute an embedding.
    static constexpr float clipActivityThreshold = 10.0f;

    explicit DiarizerManager(DiarizerConfig config = DiarizerConfig::defaultConfig());

    /// Installs the models (replacing earlier ones and the embedding extractor); the speaker
    /// database is kept.
    void initialize(DiarizerModels models);
    bool isAvailable() const { return models_.has_value(); }
    std::optional<ml::Model> segmentationModel() const;

    /// Diarizes one run of samples starting atTime seconds on the caller's time line. Throws
    /// DiarizerError: notInitialized without models; processingFailed when the rounded chunk
    /// length or overlap times the sample rate is no 64-bit count of samples (NaN, too large),
    /// the chunk length is not positive, the overlap is negative or the chunk step is not
    /// positive (all judged at the caller's rate); processingFailed when audio at another rate
    /// than 16 kHz cannot be converted to it; and every segmentation or embedding error (no partial result, although
    /// speakers met in earlier chunks stay in the database).
    DiarizationResult performCompleteDiarization(std::span<const float> samples, std::int64_t sampleRate = 16000,
                                                 double atTime = 0);

    /// The embedding of a whole clip (256 values as the model gives them). Throws
    /// DiarizerError: notInitialized; processingFailed when the segmentation model does not
    /// declare its frame count; embeddingExtractionFailed when nothing came back.
    std::vector<float> extractSpeakerEmbedding(std::span<const float> clip);

    /// Seeds the database; a speaker whose id is stored is skipped, permanent ones are kept.
    void initializeKnownSpeakers(const std::vector<Speaker>& speakers);
    /// Non-empty, finite, L2 norm above 0.1.
    bool validateEmbedding(std::span<const float> embedding) const;
    AudioValidationResult validateAudio(std::span<const float> samples) const;
    /// Drops the models; the database and the extractor stay.
    void cleanup();

    const DiarizerConfig& config() const { return config_; }
    SpeakerManager& speakerManager() { return speakerManager_; }
    const SpeakerManager& speakerManager() const { return speakerManager_; }
    std::shared_ptr<EmbeddingExtractor> embeddingExtractor() const { return embeddingExtractor_; }
    void setEmbeddingExtractor(std::shared_ptr<EmbeddingExtractor> extractor) {
        embeddingExtractor_ = std::move(extractor);
    }

private:
    struct StageSeconds {
        double segmentation = 0;
        double embedding = 0;
        double clustering = 0;
    };

    /// Samples per chunk and per step at `sampleRate`; throws processingFailed for settings
    /// that cannot advance.
    std::pair<std::int64_t, std::int64_t> chunkGeometry(std::int64_t sampleRate) const;
    void processChunk(std::span<const float> chunk, std::int64_t chunkSize, std::int64_t sampleRate,
                      double chunkOffset, std::vector<TimedSpeakerSegment>& segments, StageSeconds& seconds);
    void processWindow(std::span<const float> window, double windowOffset, std::vector<TimedSpeakerSegment>& segments,
                       StageSeconds& seconds);

    AppLogger logger{"Diarizer"};
    DiarizerConfig config_;
    std::optional<DiarizerModels> models_;
    SegmentationProcessor segmentationProcessor;
    std::shared_ptr<EmbeddingExtractor> embeddingExtractor_;
    SpeakerManager speakerManager_;
    /// One zeroed window buffer reused by every window of a call.
    std::vector<float> windowBuffer;
};

}  // namespace sonvale
