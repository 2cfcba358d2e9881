/*
 * Keeps one shared model set and a map from audio source to running stream, guarded by two locks.
 * creationMutex_ is held through slow work (loading, starting, cleanup), while mutex_ covers only
 * short reads and writes of the map and models, so getStream and removeStream need not wait for a
 * load. Where both are held, creationMutex_ is taken first.
 */
#include "Sonvale/ASR/Streaming/StreamingAsrSession.hpp"

namespace sonvale {

StreamingAsrSession::StreamingAsrSession()
    : StreamingAsrSession([] { return AsrModels::load(AsrModels::download()); }) {}

StreamingAsrSession::StreamingAsrSession(ModelLoader loader) : loader_(std::move(loader)) {
    logger_.info("Created new StreamingAsrSession");
}

StreamingAsrSession::~StreamingAsrSession() {
    // Swapped out under the lock so that cancel() runs without mutex_ held.
    Streams streams;
    {
        std::lock_guard lock(mutex_);
        streams.swap(streams_);
    }
    for (auto& [source, stream] : streams) stream->cancel();
}

void StreamingAsrSession::loadModelsIfNeeded() {
    {
        std::lock_guard lock(mutex_);
        if (loadedModels_) {
            logger_.info("Models already loaded, skipping initialization");
            return;
        }
    }
    logger_.info("Loading ASR models for session...");
    // Runs without mutex_. If the loader throws, loadedModels_ stays empty and the next call tries
    // again.
    AsrModels models = loader_();
    {
        std::lock_guard lock(mutex_);
        loadedModels_ = std::move(models);
    }
    logger_.info("ASR models loaded successfully");
}

void StreamingAsrSession::initialize() {
    std::lock_guard creation(creationMutex_);
    loadModelsIfNeeded();
}

std::shared_ptr<StreamingAsrManager> StreamingAsrSession::createStream(AudioSource source,
                                                                       const StreamingAsrConfig& config) {
    std::lock_guard creation(creationMutex_);
    std::optional<AsrModels> models;
    {
        std::lock_guard lock(mutex_);
        if (auto found = streams_.find(source); found != streams_.end()) {
            logger_.warning(std::string("Stream already exists for source: ") + toString(source) +
                            ". Returning existing stream.");
            return found->second;
        }
        models = loadedModels_;
    }
    // The lock above must be released by now: loadModelsIfNeeded() takes mutex_ itself, and a
    // std::mutex cannot be locked twice by one thread.
    if (!models) {
        loadModelsIfNeeded();
        std::lock_guard lock(mutex_);
        models = loadedModels_;
    }
    if (!models) throw StreamingAsrError::modelsNotLoaded();

    logger_.info(std::string("Creating new stream for source: ") + toString(source));
    auto stream = std::make_shared<StreamingAsrManager>(config);
    // Started before it is recorded, so a throwing start leaves no entry and a later call can try
    // again. No second lookup is needed before the insert, because creationMutex_ has been held
    // since the first one.
    stream->start(*models, source);
    std::lock_guard lock(mutex_);
    streams_[source] = stream;
    return stream;
}

std::shared_ptr<StreamingAsrManager> StreamingAsrSession::getStream(AudioSource source) const {
    std::lock_guard lock(mutex_);
    auto found = streams_.find(source);
    return found == streams_.end() ? nullptr : found->second;
}

void StreamingAsrSession::removeStream(AudioSource source) {
    // Declared outside the locked block: dropping the last reference waits for the recogniser
    // thread to drain, which must not happen under mutex_.
    std::shared_ptr<StreamingAsrManager> removed;
    {
        std::lock_guard lock(mutex_);
        auto found = streams_.find(source);
        if (found == streams_.end()) return;
        removed = std::move(found->second);
        streams_.erase(found);
    }
    // Only forgotten: a caller that holds the stream goes on feeding and finishing it. When
    // the session held the last reference, the stream ends here (its queued audio drained,
    // its update stream finished).
    logger_.info(std::string("Removed stream for source: ") + toString(source));
}

StreamingAsrSession::Streams StreamingAsrSession::activeStreams() const {
    std::lock_guard lock(mutex_);
    return streams_;
}

void StreamingAsrSession::cleanup() {
    // Waits for a load or creation in progress, which could otherwise store models or a stream
    // after the swap below.
    std::lock_guard creation(creationMutex_);
    logger_.info("Cleaning up StreamingAsrSession...");
    Streams streams;
    {
        std::lock_guard lock(mutex_);
        streams.swap(streams_);
        loadedModels_.reset();
    }
    // Streams nobody else holds are destroyed only on return, after the last log line and with
    // creationMutex_ still held, so a new createStream() waits for them to drain.
    for (auto& [source, stream] : streams) {
        stream->cancel();
        logger_.info(std::string("Cancelled stream for source: ") + toString(source));
    }
    logger_.info("StreamingAsrSession cleanup complete");
}

}  // namespace sonvale
