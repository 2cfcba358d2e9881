#pragma once
// Speech to text while it is captured, with the end of each utterance signalled. Audio is
// cut into overlapping chunks (StreamingChunkSize); each chunk's log-mel features go through
// a cache-aware streaming encoder (one call per chunk, its four cache tensors carried to the
// next call) and the greedy RNN-T decoder, whose vocabulary holds an end-of-utterance token.
// The end of an utterance is confirmed only after the model has kept signalling it, without
// new words, for the debounce time. Text reaches the caller through the partial and
// end-of-utterance callbacks and from finish().
//
//   sonvale::StreamingEouAsrManager eou({}, sonvale::StreamingChunkSize::ms160, 1280, false);
//   eou.loadModels(sonvale::StreamingEouAsrManager::downloadModels(sonvale::StreamingChunkSize::ms160));
//   eou.setPartialCallback([](const std::string& text) { ... });
//   eou.process(buffer);                      // for every captured buffer
//   std::string text = eou.finish();
//
// A chunk either completes or changes nothing: when the encoder or the decoder fails, the
// caches, the decoder state, the tokens and the buffered audio stay as they were before it,
// so the same chunk can be tried again.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelConfiguration.hpp"
#include "Platform/ML/MultiArray.hpp"
#include "Sonvale/ASR/Streaming/NeMoMelSpectrogram.hpp"
#include "Sonvale/ASR/Streaming/RnntDecoder.hpp"
#include "Sonvale/ASR/Streaming/StreamingChunkSize.hpp"
#include "Sonvale/Shared/Audio/StreamingResampler.hpp"
#include "Sonvale/ASR/Streaming/Tokenizer.hpp"
#include "Sonvale/Shared/AppLogger.hpp"

namespace sonvale {

class StreamingEouAsrManager {
public:
    /// Receives the whole transcript so far. Called on the thread of the operation that
    /// processed the chunk, in the middle of it: it must not block, and must not call
    /// loadModels, process, appendAudio, injectSilence, finish or reset of this recogniser
    /// (such a call throws ASRError processingFailed). Reading the state is fine. An exception
    /// it throws is logged and otherwise ignored.
    using TextCallback = std::function<void(const std::string&)>;

    /// Stores the settings and makes the front end; loads nothing.
    StreamingEouAsrManager(ml::ModelConfiguration configuration, StreamingChunkSize chunkSize, int eouDebounceMs,
                           bool debugFeatures);
    StreamingEouAsrManager(const StreamingEouAsrManager&) = delete;
    StreamingEouAsrManager& operator=(const StreamingEouAsrManager&) = delete;

    // --- Model folders ---

    /// The engine's model cache: Application Support / "Sonvale" / "Models". Throws
    /// ASRError (invalidConfiguration) when there is no Application Support folder.
    static std::filesystem::path defaultModelsRoot();
    /// Where the chunk size's models live under a models root: root / the repository's folder
    /// name ("parakeet-eou-streaming/160ms"); for ms1600, which has no repository, root /
    /// "parakeet-eou-streaming" / "1600ms".
    static std::filesystem::path modelDirectory(StreamingChunkSize chunkSize, const std::filesystem::path& modelsRoot);
    /// Brings the chunk size's models into modelDirectory(chunkSize, root) (root: the default
    /// one) unless all four files are there already, and returns that folder. Throws ASRError
    /// (invalidConfiguration) for ms1600, the download's errors unchanged, and
    /// AsrModelsError (modelNotFound) when a file is still missing afterwards.
    static std::filesystem::path downloadModels(StreamingChunkSize chunkSize,
                                                const std::optional<std::filesystem::path>& modelsRoot = std::nullopt);

    // --- Operations (one at a time; a second caller waits for the first) ---

    /// Loads "streaming_encoder.mlmodelc", "decoder.mlmodelc" and "joint_decision.mlmodelc"
    /// of the folder, then its "vocab.json"; makes the decoder and zero caches; empties the
    /// audio (with what the resampler held). The first failure is thrown; models loaded
    /// before it stay.
    void loadModels(const std::filesystem::path& modelDir);

    void setEouCallback(TextCallback callback);
    void setPartialCallback(TextCallback callback);

    /// Converts the buffer to 16 kHz mono, appends it and processes every whole chunk that
    /// is buffered. Always returns "": text goes to the callbacks. A conversion error is
    /// thrown before anything is appended, and so is ASRError (invalidAudioData) for a
    /// buffer holding a NaN or infinite sample; a chunk's error with that chunk still buffered.
    std::string process(const avf::PCMBuffer& audioBuffer);
    /// Converts and appends without processing; refuses what process refuses.
    void appendAudio(const avf::PCMBuffer& audioBuffer);
    /// Appends floor(seconds x 16000) zero samples without processing. A negative or
    /// non-finite duration is ignored (with a warning).
    void injectSilence(double seconds);
    /// Processes every buffered whole chunk (with what the resampler still holds of the
    /// converted audio), then what remains padded with zeros to one
    /// chunk, and returns the transcript (emptying the token list) when a tokenizer is
    /// loaded; "" otherwise. Caches, decoder state and end-of-utterance state stay.
    std::string finish();
    /// Back to the state after loading: audio, tokens, debug features, counters and the
    /// end-of-utterance state cleared, caches and decoder state zeroed. Models, tokenizer,
    /// callbacks and settings stay.
    void reset();

    /// Writes {"mel_features": [...], "count": n} (pretty-printed) to the file. Throws
    /// std::filesystem::filesystem_error when it cannot be written, and ASRError
    /// (processingFailed), writing nothing, when a feature is NaN or infinite.
    void saveDebugFeatures(const std::filesystem::path& url) const;

    // --- State ---

    StreamingChunkSize chunkSize() const { return chunkSize_; }
    bool eouDetected() const { return eouDetected_.load(); }
    int eouDebounceMs() const { return eouDebounceMs_.load(); }
    void setEouDebounceMs(int milliseconds) { eouDebounceMs_.store(milliseconds); }
    const ml::ModelConfiguration& configuration() const { return configuration_; }
    bool debugFeatures() const { return debugFeatures_; }
    /// 16 kHz samples waiting for the next chunk.
    std::size_t bufferedSampleCount() const;

private:
    struct EncoderCaches {
        ml::MultiArray preCache;
        ml::MultiArray cacheLastChannel;
        ml::MultiArray cacheLastTime;
        ml::MultiArray cacheLastChannelLen;
        bool complete() const { return preCache && cacheLastChannel && cacheLastTime && cacheLastChannelLen; }
    };

    // Holds turnMutex_ for one operation (see there).
    class Turn {
    public:
        explicit Turn(const StreamingEouAsrManager& manager);
        ~Turn();
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

    private:
        const StreamingEouAsrManager& manager_;
    };

    void resetStates();
    void processBufferedChunks();
    void processChunkAndDecode(const float* samples);
    void confirmEndOfUtterance(std::int64_t elapsedMs);
    std::string transcript() const;
    /// Calls the callback in this slot, if any, with the transcript; its failure is logged.
    void notify(const TextCallback& slot, std::string_view name) const;

    const AppLogger logger_{"StreamingEOU"};
    const ml::ModelConfiguration configuration_;
    const StreamingChunkSize chunkSize_;
    const bool debugFeatures_;
    std::atomic<int> eouDebounceMs_;
    std::atomic<bool> eouDetected_{false};

    // The actor's turn: held for a whole operation, callbacks included, so operations never
    // interleave and no chunk is seen twice. The callbacks run inside the turn because the
    // recogniser promises them in the middle of the chunk; `turnOwner_` names the thread
    // holding it, so that a callback calling back in gets an error instead of a deadlock.
    mutable std::mutex turnMutex_;
    mutable std::atomic<std::thread::id> turnOwner_{};

    // Everything below changes only inside a turn.
    NeMoMelSpectrogram melProcessor_;
    std::optional<ml::Model> streamingEncoder_;
    std::optional<ml::Model> decoder_;
    std::optional<ml::Model> joint_;
    std::unique_ptr<RnntDecoder> rnntDecoder_;
    std::unique_ptr<Tokenizer> tokenizer_;
    EncoderCaches caches_;
    StreamingResampler resampler_;
    std::vector<float> audioBuffer_;
    // Samples at the front of audioBuffer_ that the chunks processed so far in this call have
    // consumed; removed when the call's chunks are done. 0 outside processBufferedChunks.
    std::size_t consumedSamples_ = 0;
    std::vector<int> accumulatedTokenIds_;
    std::vector<float> debugFeatureBuffer_;
    std::optional<std::int64_t> eouFirstDetectedAt_;
    std::int64_t totalSamplesProcessed_ = 0;
    std::int64_t processedChunks_ = 0;

    // Guards the two callbacks: they may be replaced while a turn runs; each is copied out
    // and called without this lock.
    mutable std::mutex callbackMutex_;
    TextCallback eouCallback_;
    TextCallback partialCallback_;
};

}  // namespace sonvale
