#pragma once
// Several live audio sources transcribed at once (the microphone and the system's output)
// over models loaded once: at most one streaming recogniser per source, all started with
// the same loaded models, each with its own batch recogniser and its source's decoder state.
//
//   sonvale::StreamingAsrSession session;
//   auto microphone = session.createStream(sonvale::AudioSource::microphone, sonvale::StreamingAsrConfig::streaming());
//   microphone->streamAudio(buffer);
//   std::string text = microphone->finish();
//   session.cleanup();
//
// Loading and creating are serialised: overlapping calls share one load and, for one
// source, one recogniser. A removed stream is only forgotten: whoever holds it can go on
// using it.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "Sonvale/ASR/AsrModels.hpp"
#include "Sonvale/ASR/AudioSource.hpp"
#include "Sonvale/ASR/Streaming/StreamingAsrConfig.hpp"
#include "Sonvale/ASR/Streaming/StreamingAsrManager.hpp"
#include "Sonvale/Shared/AppLogger.hpp"

namespace sonvale {

class StreamingAsrSession {
public:
    using ModelLoader = std::function<AsrModels()>;
    using Streams = std::map<AudioSource, std::shared_ptr<StreamingAsrManager>>;

    /// Loads the v3 models from the default folder, downloading them when missing.
    StreamingAsrSession();
    /// Loads the models with `loader` instead.
    explicit StreamingAsrSession(ModelLoader loader);
    /// Cancels the streams still open.
    ~StreamingAsrSession();
    StreamingAsrSession(const StreamingAsrSession&) = delete;
    StreamingAsrSession& operator=(const StreamingAsrSession&) = delete;

    /// Loads the models unless loaded; load errors pass unchanged and store nothing.
    void initialize();
    /// The source's stream; made and started (with the loaded models, loading them first
    /// when needed) when there is none. For an existing stream `config` is ignored.
    /// Errors of loading and starting pass unchanged; nothing is recorded then.
    std::shared_ptr<StreamingAsrManager> createStream(AudioSource source, const StreamingAsrConfig& config);
    std::shared_ptr<StreamingAsrManager> getStream(AudioSource source) const;
    /// Forgets the source's stream without finishing or cancelling it.
    void removeStream(AudioSource source);
    Streams activeStreams() const;
    /// Cancels every stream and unloads the models; the session can be used again.
    void cleanup();

private:
    void loadModelsIfNeeded();  // with creationMutex_ held

    const AppLogger logger_{"StreamingSession"};
    const ModelLoader loader_;
    std::mutex creationMutex_;  // serialises loading, creation and cleanup
    mutable std::mutex mutex_;  // guards the two below, held only briefly
    std::optional<AsrModels> loadedModels_;
    Streams streams_;
};

}  // namespace sonvale
