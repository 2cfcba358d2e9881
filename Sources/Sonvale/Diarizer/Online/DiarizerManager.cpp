/*
 * Cuts audio into chunks and chunks into model windows, and turns each window into timed segments
 * with speaker ids. performCompleteDiarization checks the settings, brings the audio to 16 kHz and
 * walks the chunks; processChunk fills windowBuffer window by window; processWindow runs
 * segmentation, embedding and speaker matching in that order and appends to one segment list. The
 * speaker manager outlives the call, so ids carry over to later audio. initialize has to run
 * first, or processing throws.
 */
#include "Sonvale/Diarizer/Online/DiarizerManager.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "Sonvale/Shared/Audio/AudioConverter.hpp"
#include "Sonvale/Shared/Audio/AudioConverterError.hpp"
#include "Sonvale/Shared/DiarizerError.hpp"
#include "Sonvale/Diarizer/Online/TimedSegmentBuilder.hpp"
#include "Sonvale/Shared/NumberFormat.hpp"
#include "Sonvale/Shared/SecondsSince.hpp"
#include "Sonvale/Shared/Signal/AudioValidation.hpp"
#include "Platform/Numeric/WholeNumbers.hpp"

namespace sonvale {
namespace {

using Clock = std::chrono::steady_clock;

// Whole seconds (halves away from zero) times the rate, when that is a count of samples at
// all: a NaN, a value past the 64-bit range or an overflowing product is none.
std::optional<std::int64_t> samplesIn(float seconds, std::int64_t sampleRate) {
    // Rounding comes before the multiplication: at 16000 Hz a setting of 2.5 s becomes 3 s and
    // 48000 samples, while 0.4 s becomes 0.
    const double rounded = std::round(static_cast<double>(seconds));
    if (!numeric::truncatesToInt64(rounded)) return std::nullopt;
    std::int64_t samples = 0;
    // The builtin returns true when the product does not fit, so a wrapped value is never used.
    if (__builtin_mul_overflow(sampleRate, static_cast<std::int64_t>(rounded), &samples)) return std::nullopt;
    return samples;
}

}  // namespace

// The first two speaker manager arguments lie a fifth above and below the clustering threshold:
// 0.7 gives 0.84 and 0.56. They are computed once, at construction.
DiarizerManager::DiarizerManager(DiarizerConfig config)
    : config_(config),
      speakerManager_(1.2f * config.clusteringThreshold, 0.8f * config.clusteringThreshold, config.minSpeechDuration,
                      config.minEmbeddingUpdateDuration) {}

void DiarizerManager::initialize(DiarizerModels models) {
    logger.info("Initializing diarization system");
    // The extractor is built while models still holds its contents, as the move below empties it.
    // If this throws, the earlier models and extractor stay in place.
    embeddingExtractor_ = std::make_shared<EmbeddingExtractor>(models.embeddingModel);
    logger.info("EmbeddingExtractor initialized with embedding model");
    models_ = std::move(models);
}

std::optional<ml::Model> DiarizerManager::segmentationModel() const {
    if (!models_) return std::nullopt;
    return models_->segmentationModel;
}

// Afterwards diarization and extractSpeakerEmbedding throw notInitialized until initialize runs
// again; both test the models, so the remaining extractor alone is not enough.
void DiarizerManager::cleanup() {
    models_.reset();
    logger.info("Diarization resources cleaned up");
}

void DiarizerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers) {
    speakerManager_.initializeKnownSpeakers(speakers, SpeakerInitializationMode::skip, true);
}

bool DiarizerManager::validateEmbedding(std::span<const float> embedding) const {
    return AudioValidation().validateEmbedding(embedding);
}

AudioValidationResult DiarizerManager::validateAudio(std::span<const float> samples) const {
    return AudioValidation().validateAudio(samples);
}

// Used twice per call, at the caller's rate and at the models' rate. A 10 s chunk with 2 s overlap
// at 16000 Hz gives 160000 samples and a step of 128000. The settings text is built first because
// both errors quote it.
std::pair<std::int64_t, std::int64_t> DiarizerManager::chunkGeometry(std::int64_t sampleRate) const {
    const std::string settings = "(chunkDuration " + shortestString(config_.chunkDuration) + " s, chunkOverlap " +
                                 shortestString(config_.chunkOverlap) + " s, sampleRate " +
                                 std::to_string(sampleRate) + ")";
    const auto chunkSamples = samplesIn(config_.chunkDuration, sampleRate);
    const auto overlapSamples = samplesIn(config_.chunkOverlap, sampleRate);
    if (!chunkSamples || !overlapSamples) {
        throw DiarizerError::processingFailed("Chunks that are no count of samples cannot advance " + settings);
    }
    const std::int64_t chunkSize = *chunkSamples;
    const std::int64_t overlapSize = *overlapSamples;
    // A step of zero would never leave the first chunk and a negative overlap would skip
    // audio between chunks: neither can give a true answer.
    if (chunkSize <= 0 || overlapSize < 0 || overlapSize >= chunkSize) {
        throw DiarizerError::processingFailed("Chunks of " + std::to_string(chunkSize) + " samples overlapping by " +
                                              std::to_string(overlapSize) + " samples cannot advance " + settings);
    }
    return {chunkSize, chunkSize - overlapSize};
}

DiarizationResult DiarizerManager::performCompleteDiarization(std::span<const float> samples, std::int64_t sampleRate,
                                                              double atTime) {
    if (!models_) throw DiarizerError::notInitialized();
    // Settings that cannot advance are refused at the caller's rate, before any conversion.
    (void)chunkGeometry(sampleRate);

    // The models hear 16 kHz audio and place their frames on a 16 kHz time grid: audio at
    // another rate is converted as one stream first, and chunked at the models' rate.
    std::vector<float> converted;
    std::int64_t rate = sampleRate;
    if (sampleRate != modelSampleRate) {
        try {
            converted = AudioConverter().resample(samples, static_cast<double>(sampleRate));
        } catch (const AudioConverterError& error) {
            throw DiarizerError::processingFailed("Audio at " + std::to_string(sampleRate) +
                                                  " Hz could not be converted to 16000 Hz: " + error.what());
        }
        // The span now points into converted, which is declared outside the block so that it lives
        // as long as the chunks read from it.
        samples = converted;
        rate = modelSampleRate;
    }
    // Computed again because the sample counts depend on the rate, which conversion may have
    // changed.
    const auto [chunkSize, step] = chunkGeometry(rate);

    std::vector<TimedSpeakerSegment> segments;
    StageSeconds seconds;
    const auto sampleCount = static_cast<std::int64_t>(samples.size());
    // Counted against what is left, so that a very long chunk or step cannot overflow.
    for (std::int64_t chunkStart = 0; chunkStart < sampleCount;) {
        const std::int64_t chunkLength = std::min(chunkSize, sampleCount - chunkStart);
        // Chunk times are measured from the start of the samples and shifted by atTime, which puts
        // them on the caller's time line.
        const double chunkOffset = static_cast<double>(chunkStart) / static_cast<double>(rate) + atTime;
        // The full chunk size goes along with the possibly shorter span, since processChunk pads
        // up to it.
        processChunk(samples.subspan(static_cast<std::size_t>(chunkStart), static_cast<std::size_t>(chunkLength)),
                     chunkSize, rate, chunkOffset, segments, seconds);
        if (step >= sampleCount - chunkStart) break;
        chunkStart += step;
    }

    const auto postProcessingStart = Clock::now();
    const double postProcessingSeconds = secondsSince(postProcessingStart);

    DiarizationResult result(std::move(segments));
    if (config_.debugMode) {
        std::map<std::string, std::vector<float>> database;
        for (auto& [id, speaker] : speakerManager_.getAllSpeakers()) database[id] = std::move(speaker.currentEmbedding);
        result.speakerDatabase = std::move(database);
        result.timings = PipelineTimings(models_->compilationDuration, 0, seconds.segmentation, seconds.embedding,
                                         seconds.clustering, postProcessingSeconds);
    }
    return result;
}

void DiarizerManager::processChunk(std::span<const float> chunk, std::int64_t chunkSize, std::int64_t sampleRate,
                                   double chunkOffset, std::vector<TimedSpeakerSegment>& segments,
                                   StageSeconds& seconds) {
    // The models hear one window at a time: a longer chunk is cut into consecutive windows
    // (the last one may be shorter), and windows holding none of the audio are not run.
    const auto available = static_cast<std::int64_t>(chunk.size());
    // A chunk of 400000 samples is cut into windows of 160000, 160000 and 80000.
    for (std::int64_t windowStart = 0; windowStart < chunkSize; windowStart += segmentationWindowSamples) {
        if (windowStart > 0 && windowStart >= available) break;
        const std::int64_t windowSize = std::min(segmentationWindowSamples, chunkSize - windowStart);
        // The number of real samples in this window. With 200000 available in a 320000-sample
        // chunk, the second window copies 40000 and the rest stays zero.
        const std::int64_t copied = std::clamp<std::int64_t>(available - windowStart, 0, windowSize);
        // A short last chunk is zero-padded to the chunk's length.
        windowBuffer.assign(static_cast<std::size_t>(windowSize), 0.0f);
        std::copy_n(chunk.begin() + windowStart, copied, windowBuffer.begin());
        const double windowOffset =
            chunkOffset + static_cast<double>(windowStart) / static_cast<double>(sampleRate);
        // The window is a view of windowBuffer and holds only until the next turn overwrites it.
        processWindow(windowBuffer, windowOffset, segments, seconds);
    }
}

// Masks, embeddings, activity and speakerIds share one index, the local speaker s of this window.
// That number means nothing in another window; only the id from the speaker manager links them.
void DiarizerManager::processWindow(std::span<const float> window, double windowOffset,
                                    std::vector<TimedSpeakerSegment>& segments, StageSeconds& seconds) {
    const auto segmentationStart = Clock::now();
    auto segmentation =
        segmentationProcessor.getSegments(window, models_->segmentationModel, segmentationWindowSamples);
    seconds.segmentation += secondsSince(segmentationStart);

    const auto embeddingStart = Clock::now();
    if (!embeddingExtractor_) throw DiarizerError::notInitialized();
    // frames[f][s] is the weight of local speaker s in frame f. The code below reads speakerCount
    // values from each frame.
    const auto& frames = segmentation.segments.front();
    // Checked before the masks are sized from the frame count.
    if (frames.empty()) throw DiarizerError::processingFailed("Segmentation model returned no frames");
    constexpr auto speakers = static_cast<std::size_t>(SegmentationProcessor::speakerCount);

    // Embeddings only from frames where the speaker talks alone.
    std::vector<std::vector<float>> masks(speakers, std::vector<float>(frames.size(), 0.0f));
    for (std::size_t f = 0; f < frames.size(); ++f) {
        float active = 0;
        for (float v : frames[f]) active += v;
        // The mask stays zero for each speaker of an overlapped frame. Weights of 1 and 1 reach
        // the limit of 2 and are left out, while 1 and 0 are kept.
        if (active >= overlapSpeakerCount) continue;
        for (std::size_t s = 0; s < speakers; ++s) masks[s][f] = frames[f][s];
    }
    const auto embeddings = embeddingExtractor_->getEmbeddings(window, masks, config_.minActiveFramesCount);
    seconds.embedding += secondsSince(embeddingStart);

    const auto clusteringStart = Clock::now();
    // Unlike the masks, this sum includes overlapped frames: it measures how much a speaker talks,
    // not how much clean speech the embedding had.
    std::vector<float> activity(speakers, 0.0f);
    for (const auto& frame : frames) {
        for (std::size_t s = 0; s < speakers; ++s) activity[s] += frame[s];
    }
    std::vector<std::string> speakerIds(speakers);
    const AudioValidation validation;
    for (std::size_t s = 0; s < speakers; ++s) {
        // Speakers with too little activity or an unusable embedding never reach the database, and
        // their id stays empty. The negated comparison also skips a NaN activity.
        if (!(activity[s] > config_.minActiveFramesCount) || !validation.validateEmbedding(embeddings[s])) continue;
        // Summed frame weights times the frame step: an activity of 400 gives 400 * 0.016875 =
        // 6.75 s.
        const float speechDuration = activity[s] * static_cast<float>(frameStepSeconds);
        // The manager may return no speaker; the id then stays empty as well.
        if (const auto speaker = speakerManager_.assignSpeaker(embeddings[s], speechDuration)) {
            speakerIds[s] = speaker->id();
        }
    }
    seconds.clustering += secondsSince(clusteringStart);

    const TimedSegmentBuilder builder{frames,       windowOffset, embeddings, speakerIds, activity,
                                      config_.minActiveFramesCount, config_.minSpeechDuration};
    auto built = builder.build();
    // Segments are added in processing order. With overlapping chunks, a later window can add one
    // that starts before some already in the list.
    segments.insert(segments.end(), std::make_move_iterator(built.begin()), std::make_move_iterator(built.end()));
}

// Treats the clip as one speaker talking throughout, by giving the extractor a single mask of
// ones. Segmentation is not run; its model is only asked for its frame count. The clip is passed
// on as given, without rate conversion.
std::vector<float> DiarizerManager::extractSpeakerEmbedding(std::span<const float> clip) {
    if (!embeddingExtractor_ || !models_) throw DiarizerError::notInitialized();
    const auto& outputs = models_->segmentationModel.modelDescription().outputDescriptionsByName;
    const auto segments = outputs.find("segments");
    // The order of the tests matters: the entry must exist before its constraint is read, and the
    // constraint before its shape.
    if (segments == outputs.end() || !segments->second.multiArrayConstraint ||
        segments->second.multiArrayConstraint->shape.size() < 2) {
        throw DiarizerError::processingFailed("Cannot determine segmentation frame count from model output shape");
    }
    const std::int64_t frameCount = segments->second.multiArrayConstraint->shape[1];
    // The second dimension is the frame count, so a declared shape of 1 x 600 x 3 gives 600 ones.
    // A negative dimension becomes an empty mask instead of a huge size.
    const std::vector<std::vector<float>> masks{std::vector<float>(static_cast<std::size_t>(std::max<std::int64_t>(frameCount, 0)), 1.0f)};
    auto embeddings = embeddingExtractor_->getEmbeddings(clip, masks, clipActivityThreshold);
    if (embeddings.empty()) throw DiarizerError::embeddingExtractionFailed();
    // One mask was sent, so the first embedding is the clip's; it is moved out because the list is
    // not used again.
    return std::move(embeddings.front());
}

}  // namespace sonvale
