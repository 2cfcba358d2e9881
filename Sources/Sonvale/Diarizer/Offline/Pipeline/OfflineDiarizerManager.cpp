/*
 * Turns a recording into labelled speaker segments. The sample-array and file overloads of process
 * wrap their input as a sample source and hand it to the third overload, which does the work.
 * There a segmentation worker feeds windows through a stream to an extraction worker, and the
 * calling thread waits for both before it clusters, assigns and reconstructs. From then on the
 * steps share parallel arrays, in which position i stands for the same embedding. Settings, models
 * and the last export error live in the manager; the rest is local to a run.
 */
#include "Sonvale/Diarizer/Offline/Pipeline/OfflineDiarizerManager.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <future>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <utility>

#include "Platform/DSP/Vector.hpp"
#include "Sonvale/Diarizer/Offline/Clustering/AHCClustering.hpp"
#include "Sonvale/Diarizer/Offline/Clustering/SpeakerCountConstraints.hpp"
#include "Sonvale/Diarizer/Offline/Clustering/VBxClustering.hpp"
#include "Sonvale/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"
#include "Sonvale/Diarizer/Offline/Extraction/PLDATransform.hpp"
#include "Sonvale/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.hpp"
#include "Sonvale/Diarizer/Offline/Utils/ClusterAssignment.hpp"
#include "Sonvale/Diarizer/Offline/Utils/EmbeddingExport.hpp"
#include "Sonvale/Diarizer/Offline/Utils/OfflineReconstruction.hpp"
#include "Sonvale/Shared/AsyncStream.hpp"
#include "Sonvale/Shared/Audio/ArrayAudioSampleSource.hpp"
#include "Sonvale/Shared/Audio/StreamingAudioSourceFactory.hpp"
#include "Sonvale/Shared/Cancellation.hpp"
#include "Sonvale/Shared/NumberFormat.hpp"
#include "Sonvale/Shared/SecondsSince.hpp"

namespace sonvale {

namespace {

using Clock = std::chrono::steady_clock;
using Rows = std::vector<std::vector<double>>;

// The cluster of an embedding that resembles no speaker.
constexpr std::int64_t unassignedEmbedding = -1;

// What the segmentation worker hands back through its promise; seconds is wall time measured on
// that thread.
struct SegmentationTaskResult {
    SegmentationOutput output;
    double seconds = 0;
};

// What the extraction worker hands back. Its seconds include the time spent waiting for windows
// from the stream, so they overlap the segmentation time.
struct EmbeddingTaskResult {
    std::vector<TimedEmbedding> embeddings;
    double seconds = 0;
};

// Copies the rows named by indices, in the order of indices. Every index must be below
// rows.size(), as nothing checks it here.
template <typename T>
std::vector<T> pick(const std::vector<T>& rows, const std::vector<std::size_t>& indices) {
    std::vector<T> picked;
    picked.reserve(indices.size());
    for (std::size_t index : indices) picked.push_back(rows[index]);
    return picked;
}

// "[0: 3, 1: 2]": embeddings per cluster index, in index order.
std::string histogramText(const std::vector<std::int64_t>& assignments) {
    // An ordered map puts the unassigned cluster first: {0, 1, 0, -1} gives "[-1: 1, 0: 2, 1: 1]".
    std::map<std::int64_t, std::int64_t> counts;
    for (std::int64_t cluster : assignments) ++counts[cluster];
    std::string text = "[";
    for (const auto& [cluster, count] : counts) {
        // A size above 1 means an entry already follows the opening bracket, so the first entry
        // gets no comma.
        if (text.size() > 1) text += ", ";
        text += std::to_string(cluster) + ": " + std::to_string(count);
    }
    return text + "]";
}

// Initial labels: agglomerative clustering from two rows on, the single label 0 for one row.
std::vector<std::int64_t> initialLabels(const Rows& trainingRows, double threshold) {
    if (trainingRows.size() >= 2) return AHCClustering{}.cluster(trainingRows, threshold);
    if (trainingRows.size() == 1) return {0};
    return {};
}

// The initial labels standing in for a VBx run that could not take place.
VBxOutput labelsAsVBxOutput(const std::vector<std::int64_t>& labels) {
    VBxOutput output;
    output.hardClusters = {labels};
    // Labels count from 0, so the highest one plus 1 is the cluster count: {0, 2, 2} gives 3. The
    // empty case is split off because max_element would return end(), which must not be
    // dereferenced.
    output.numClusters = labels.empty() ? 0 : *std::max_element(labels.begin(), labels.end()) + 1;
    return output;
}

}  // namespace

OfflineDiarizerManager::OfflineDiarizerManager(OfflineDiarizerConfig config) : config_(std::move(config)) {}

void OfflineDiarizerManager::initialize(OfflineDiarizerModels models) {
    models_ = std::move(models);
    logger.info("Offline diarizer models initialized");
}

// The temporary source lives until the inner call returns, and that call joins both workers first,
// so neither can read samples that are gone. Loading time is 0 because the samples are already in
// memory.
DiarizationResult OfflineDiarizerManager::process(std::vector<float> audio, std::stop_token stop) {
    return process(ArrayAudioSampleSource(std::move(audio)), 0.0, stop);
}

DiarizationResult OfflineDiarizerManager::process(const std::filesystem::path& url, std::stop_token stop) {
    // Settings that cannot run are refused before a whole file is converted at their rate.
    config_.validate();
    StreamingAudioSourceFactory factory;
    // The factory is given the rate as an int, so the range is checked before the cast: with a
    // 32-bit int 2147483647 passes and 2147483648 is refused.
    if (config_.segmentation.sampleRate > std::numeric_limits<int>::max()) {
        throw OfflineDiarizationError::invalidConfiguration("sampleRate " +
                                                            std::to_string(config_.segmentation.sampleRate) +
                                                            " is beyond what an audio file can be converted to");
    }
    auto made = factory.makeDiskBackedSource(url, static_cast<int>(config_.segmentation.sampleRate));
    // The temporary file goes whatever the run's outcome.
    struct RemoveTemporaryFile {
        // Holds a reference, so the guard must be declared after made: it is then destroyed first,
        // while the source still exists. By that time the run below has joined the threads that
        // read the file.
        const DiskBackedAudioSampleSource& source;
        ~RemoveTemporaryFile() { source.cleanup(); }
    } removeTemporaryFile{made.source};
    return process(made.source, made.loadDuration, stop);
}

DiarizationResult OfflineDiarizerManager::process(const StreamingAudioSampleSource& audioSource,
                                                  double audioLoadingSeconds, std::stop_token stop) {
    lastExportError_.reset();
    config_.validate();
    checkCancellation(stop);
    if (!models_) {
        prepareModels(std::nullopt, std::nullopt, false, stop);
        if (!models_) throw OfflineDiarizationError::modelNotLoaded("offline-diarizer");
    }
    // The run keeps the models it started with; the handles share the loaded networks.
    const OfflineDiarizerModels models = *models_;
    const OfflineDiarizerConfig& config = config_;
    // The clock starts once the models are ready, so a load triggered above does not end up in the
    // post-processing time.
    const auto start = Clock::now();

    SegmentationTaskResult segmentation;
    EmbeddingTaskResult extraction;
    {
        // Declaration order matters in this block. Locals are destroyed in reverse, so the threads
        // are joined first, while the stream, the promises and the stop source they use by
        // reference are still alive.
        AsyncStream<SegmentationChunk> stream;
        std::promise<SegmentationTaskResult> segmentationPromise;
        std::promise<EmbeddingTaskResult> embeddingPromise;
        auto segmentationFuture = segmentationPromise.get_future();
        auto embeddingFuture = embeddingPromise.get_future();
        // Stops both workers: on any failure, and when the caller stops. Finishing the stream
        // as well wakes an extractor waiting for the next window.
        std::stop_source workers;
        // The stop is requested before the stream ends, so an extractor woken by finish already
        // finds its token stopped.
        const auto stopWorkers = [&](std::exception_ptr error) {
            workers.request_stop();
            stream.finish(error);
        };
        // Runs on whichever thread requests the stop, or right here if the stop was requested
        // earlier. Being declared before the threads, it stays registered while they are joined,
        // so a late stop still reaches them.
        std::stop_callback onCallerStop(stop, [&] { stopWorkers(std::make_exception_ptr(CancellationError())); });

        // The worker listens to the token captured from workers, not to the jthread's own one: the
        // lambda takes no stop_token, so the stop a jthread requests on destruction has no effect
        // on it.
        std::jthread segmentationThread([&, token = workers.get_token()] {
            try {
                OfflineSegmentationProcessor processor;
                const auto started = Clock::now();
                auto output = processor.process(
                    audioSource, models.segmentationModel, config,
                    [&stream](const SegmentationChunk& chunk) {
                        // The window is queued without waiting for the extractor; only a stream
                        // that has ended asks for no more.
                        return stream.yield(chunk) == YieldResult::enqueued ? SegmentationChunkContinuation::proceed
                                                                            : SegmentationChunkContinuation::stop;
                    },
                    token);
                // Marks the normal end of the windows. Without it the extractor would go on
                // waiting for another one and embeddingFuture.get() would not return.
                stream.finish();
                segmentationPromise.set_value({std::move(output), secondsSince(started)});
            } catch (...) {
                // The error goes both ways: the stream ends for the extractor, and the promise
                // carries the original exception to the caller, who reads the segmentation future
                // first and so sees this error.
                stream.finish(std::current_exception());
                segmentationPromise.set_exception(std::current_exception());
            }
        });
        std::jthread embeddingThread([&, token = workers.get_token()] {
            try {
                // The transform and the extractor belong to this thread and are built before the
                // timer starts, so their construction is not counted as extraction time.
                PLDATransform transform(models.pldaRhoModel, models.pldaPsi);
                OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel, transform, config);
                const auto started = Clock::now();
                auto embeddings = extractor.extractEmbeddings(audioSource, stream, token);
                embeddingPromise.set_value({std::move(embeddings), secondsSince(started)});
            } catch (...) {
                embeddingPromise.set_exception(std::current_exception());
            }
        });

        try {
            // Segmentation first: an extraction failure surfaces once segmentation is done.
            segmentation = segmentationFuture.get();
            extraction = embeddingFuture.get();
        } catch (...) {
            // Must happen before unwinding reaches the joins, which would otherwise wait for a
            // worker that has not been told to stop.
            stopWorkers(std::current_exception());
            throw;  // both threads are joined on the way out
        }
    }
    checkCancellation(stop);

    logger.debug("Segmentation completed in " + shortestString(segmentation.seconds) + "s (async)");
    const auto& embeddings = extraction.embeddings;
    logger.debug("Embedding extraction produced " + std::to_string(embeddings.size()) + " vectors in " +
                 shortestString(extraction.seconds) + "s (async)");

    const PLDATransform vbxTransform(models.pldaRhoModel, models.pldaPsi);
    // Has to precede the finite check: none_of is true for an empty range, so silence would be
    // reported as a processing failure.
    if (embeddings.empty()) throw OfflineDiarizationError::noSpeechDetected();
    // Clustering values that are all NaN or infinite would label speakers at random and
    // return that as a result.
    if (std::none_of(embeddings.begin(), embeddings.end(),
                     [](const TimedEmbedding& e) { return dsp::allFinite(e.embedding256); })) {
        throw OfflineDiarizationError::processingFailed(
            "every speaker embedding holds NaN or infinite values (" + std::to_string(embeddings.size()) +
            " embeddings)");
    }

    // Both tables hold one row per embedding in the order of embeddings, which lets one index list
    // pick matching rows from each.
    Rows embeddingFeatures;
    Rows pldaFeatures;
    embeddingFeatures.reserve(embeddings.size());
    pldaFeatures.reserve(embeddings.size());
    for (const auto& embedding : embeddings) {
        embeddingFeatures.emplace_back(embedding.embedding256.begin(), embedding.embedding256.end());
        pldaFeatures.push_back(embedding.rho128);
    }

    const auto clusteringStart = Clock::now();
    const auto trainingIndices = ClusterAssignment::selectTrainingEmbeddings(embeddings);
    const Rows trainingEmbeddings = pick(embeddingFeatures, trainingIndices);
    const Rows trainingPlda = pick(pldaFeatures, trainingIndices);
    logger.debug("Clustering will use " + std::to_string(trainingIndices.size()) + "/" +
                 std::to_string(embeddings.size()) + " embeddings (NaN filtered)");

    const auto labels = initialLabels(trainingEmbeddings, config.clustering.threshold);
    VBxOutput vbxOutput;
    // A single training row still goes through VBx, with the label 0. With no training rows the
    // labels are empty too, and the other branch yields zero clusters.
    if (!trainingPlda.empty() && !labels.empty()) {
        std::optional<SpeakerCountConstraints> constraints;
        const auto& clustering = config.clustering;
        if (clustering.minSpeakers || clustering.maxSpeakers || clustering.numSpeakers) {
            // The bounds are resolved against the number of training rows, not of all embeddings.
            // When none of the three settings is given, constraints stays empty.
            constraints = SpeakerCountConstraints::resolve(static_cast<std::int64_t>(trainingPlda.size()),
                                                           clustering.numSpeakers, clustering.minSpeakers,
                                                           clustering.maxSpeakers);
        }
        const VBxClustering vbx{config, vbxTransform.phiParameters()};
        vbxOutput = vbx.refineWithConstraints(trainingPlda, trainingEmbeddings, labels, constraints);
    } else {
        vbxOutput = labelsAsVBxOutput(labels);
    }

    Rows centroids = ClusterAssignment::computeCentroids(trainingEmbeddings, vbxOutput, labels);
    // The fallback works from all embeddings, whereas the centroids above come from the training
    // rows.
    if (centroids.empty()) centroids = ClusterAssignment::computeFallbackCentroids(embeddingFeatures);
    // Every embedding is assigned, including those left out of training.
    auto assignments = ClusterAssignment::assignEmbeddings(embeddingFeatures, centroids);
    // An embedding holding NaN or infinite values resembles no speaker: its speech stays
    // unassigned (and exports as cluster -1) instead of falling to the first speaker.
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        if (!dsp::allFinite(embeddings[i].embedding256)) assignments[i] = unassignedEmbedding;
    }
    // Must follow the loop above, so that the unassigned marks reach the chunk assignments and,
    // through them, the segments.
    const auto chunkAssignments = ClusterAssignment::buildChunkAssignments(
        segmentation.output, embeddings, assignments, static_cast<std::int64_t>(centroids.size()));
    const double clusteringSeconds = secondsSince(clusteringStart);
    if (assignments.empty()) {
        logger.debug("Clustering completed in " + shortestString(clusteringSeconds) + "s with no assignments");
    } else {
        logger.debug("Clustering completed in " + shortestString(clusteringSeconds) + "s with " +
                     std::to_string(centroids.size()) + " centroids (assignment histogram: " +
                     histogramText(assignments) + ")");
    }
    // The last look at the stop request: reconstruction and export run to their end.
    checkCancellation(stop);

    const OfflineReconstruction reconstruction{config};
    const double sampleRate = static_cast<double>(config.segmentation.sampleRate);
    // Both operands are doubles, so fractions of a second survive: 8000 samples at 16000 per
    // second give 0.5.
    const double audioDuration = static_cast<double>(audioSource.sampleCount()) / sampleRate;
    auto segments = reconstruction.buildSegments(segmentation.output, chunkAssignments, centroids, audioDuration);
    // Reads the segments, so it has to come before they are moved into the result.
    auto speakerDatabase = OfflineReconstruction::buildSpeakerDatabase(segments);

    if (const auto& path = config.export_.embeddingsPath) {
        // The export is a by-product: its failure is reported beside the result, never
        // instead of it.
        try {
            EmbeddingExport::exportEmbeddings(embeddings, assignments, *path);
        } catch (const OfflineDiarizationError& error) {
            // An error of the diarizer's own type is kept unchanged; other standard exceptions are
            // wrapped below with the path, so the message names the target.
            lastExportError_ = error;
        } catch (const std::exception& error) {
            lastExportError_ = OfflineDiarizationError::exportFailed(*path + ": " + error.what());
        }
        if (lastExportError_) {
            logger.error(std::string("Embedding export failed; the diarization result is returned without it: ") +
                         lastExportError_->what());
        }
    }

    const double total = secondsSince(start);
    // The workers run side by side, so their times can add up to more than the wall time, hence
    // the floor at 0. With a total of 15 s, segmentation 10, extraction 12 and clustering 1, the
    // difference is -8 and 0 is reported. When positive, it includes reconstruction and the
    // export.
    const double postProcessing =
        std::max(0.0, total - segmentation.seconds - extraction.seconds - clusteringSeconds);
    // The compilation time travels with the models, so each run on the same models reports the
    // same figure.
    PipelineTimings timings(models.compilationDuration, audioLoadingSeconds, segmentation.seconds,
                            extraction.seconds, clusteringSeconds, postProcessing);
    return DiarizationResult(std::move(segments), std::move(speakerDatabase), timings);
}

}  // namespace sonvale
