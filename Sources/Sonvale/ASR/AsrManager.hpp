#pragma once
// The batch recogniser: the one object a host creates, initialises with loaded models and
// asks to transcribe a finished recording (a PCM buffer, 16 kHz samples or an audio file).
// It holds the four recognition models and their vocabulary, one decoder state per audio
// source, the progress stream of long transcriptions and, when a caller has configured
// one, the vocabulary booster.
//
// Every operation is an ordinary blocking call: the caller picks the thread, and any thread
// may call. Batch transcriptions are queued one behind the other (each re-initialises both
// decoder states when it ends); initialize() and cleanup() may run while a transcription is
// under way, which keeps the models it started with.
//
//   sonvale::AsrManager manager;                         // ASRConfig::defaultConfig()
//   manager.initialize(sonvale::AsrModels::load(folder));
//   sonvale::ASRResult result = manager.transcribe(samples, sonvale::AudioSource::microphone);
//   manager.cleanup();
//
// The transcription path itself (padding, the inference pass, result assembly) lives in
// AsrTranscription.cpp.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/ML/Model.hpp"
#include "Sonvale/ASR/ASRResult.hpp"
#include "Sonvale/ASR/AsrModels.hpp"
#include "Sonvale/ASR/AudioSource.hpp"
#include "Sonvale/ASR/Core/ASRConfig.hpp"
#include "Sonvale/ASR/InferenceResult.hpp"
#include "Sonvale/ASR/ProgressEmitter.hpp"
#include "Sonvale/ASR/StreamingChunkResult.hpp"
#include "Sonvale/ASR/TDT/DecodingWindow.hpp"
#include "Sonvale/ASR/TDT/TdtDecoderState.hpp"
#include "Sonvale/ASR/TDT/TdtHypothesis.hpp"
#include "Sonvale/ASR/TokenSequenceDeduplication.hpp"
#include "Sonvale/ASR/TokenTiming.hpp"
#include "Sonvale/ASR/VocabularyBoosting.hpp"
#include "Sonvale/Shared/AppLogger.hpp"
#include "Sonvale/Shared/AsyncStream.hpp"
#include "Sonvale/Shared/Audio/AudioConverter.hpp"
#include "Sonvale/Shared/Audio/StreamingAudioSampleSource.hpp"

namespace sonvale {

class AsrManager {
public:
    /// Token id -> text piece; a piece that starts a word begins with U+2581.
    using Vocabulary = AsrModels::Vocabulary;
    /// Fewest samples a batch transcription accepts (1 s at 16 kHz).
    static constexpr int minimumSamples = 16000;

    /// A manager without models. Checks the configuration first (ASRError.invalidConfiguration
    /// naming the field and the reason, see ASRConfig::validate()). Pre-warms the shared
    /// array cache with the shapes of the first transcription on a background thread and
    /// opens the first progress session.
    explicit AsrManager(ASRConfig config = ASRConfig::defaultConfig());
    /// Waits for the pre-warm thread.
    ~AsrManager();
    AsrManager(const AsrManager&) = delete;
    AsrManager& operator=(const AsrManager&) = delete;

    const ASRConfig& config() const { return config_; }

    /// Takes the four models and the vocabulary (replacing earlier ones) and logs the
    /// configuration. Leaves the decoder states and vocabulary boosting as they are. Raises
    /// nothing of its own.
    void initialize(const AsrModels& models);
    /// True when encoder, decoder and joint are present and, if a models value was given,
    /// the preprocessor too. False on a new manager and after cleanup().
    bool isAvailable() const;
    /// The progress of long transcriptions (more than ASRConstants::maxModelSamples samples): the open session's
    /// stream, or a new session's. Every session starts with 0 and a finished one ends with 1;
    /// a failed transcription ends its stream with the error.
    AsyncStream<double> transcriptionProgressStream();

    /// Converts the buffer to 16 kHz mono float samples (AudioConverterError passes through)
    /// and transcribes them. The application's entry.
    ASRResult transcribe(const avf::PCMBuffer& buffer, AudioSource source, const std::stop_token& stopToken = {});
    /// Transcribes 16 kHz mono samples: up to ASRConstants::maxModelSamples in one model pass, more in overlapping
    /// chunks. The source's decoder state is re-initialised first, and both states once the
    /// transcription has succeeded.
    /// Errors: ASRError.notInitialized without models (checked first); ASRError.invalidAudioData
    /// for fewer than 16000 samples or for a NaN or infinite sample; model and decoding errors
    /// unchanged; CancellationError when `stopToken` is stopped.
    ASRResult transcribe(const std::vector<float>& samples, AudioSource source, const std::stop_token& stopToken = {});
    /// Transcribes an audio file. With config().streamingEnabled, a file whose length at
    /// config().sampleRate exceeds config().streamingThreshold goes through
    /// transcribeStreaming(); any other is converted whole in memory and transcribed as
    /// samples. Errors of opening and reading the file (avf::AudioError) and of conversion
    /// pass through unchanged.
    ASRResult transcribe(const std::filesystem::path& url, AudioSource source, const std::stop_token& stopToken = {});
    /// Transcribes a file of any length through a disk-backed sample source, chunk by chunk.
    /// The source argument takes no part; vocabulary boosting is not applied on this path.
    /// Errors: ASRError.notInitialized, StreamingAudioError of the source's making,
    /// ASRError.invalidAudioData for fewer than 16000 samples or a non-finite sample (the
    /// temporary file is removed first), model and decoding errors unchanged.
    ASRResult transcribeStreaming(const std::filesystem::path& url, AudioSource source,
                                  const std::stop_token& stopToken = {});

    /// Re-initialises (resets and primes) both decoder states; the first error ends it.
    void resetDecoderState();
    /// Re-initialises the state of one source.
    void resetDecoderState(AudioSource source);
    /// Replaces both states by zero states (not primed) and empties the shared array cache.
    void resetState();
    /// Drops the four models, replaces both states by zero states, turns vocabulary boosting
    /// off and empties the shared array cache. The models value and the vocabulary stay; a
    /// new initialize() makes the manager usable again.
    void cleanup();

    /// Resets the state and runs the prediction network once on token 0, so the state holds
    /// the network's answer to the start of an utterance. ASRError.notInitialized without a
    /// decoder model; prediction errors pass through.
    void initializeDecoderState(TdtDecoderState& decoderState) const;

    /// A copy of the source's decoder state (its LSTM arrays are shared with the manager's).
    TdtDecoderState decoderState(AudioSource source) const;

    /// The text of token ids (pieces joined, U+2581 turned into spaces, spaces and tabs
    /// trimmed; ids without a piece skipped) and, for the kept ids that have a timing at their
    /// position in `timings`, timings with the piece and id and the given times and confidence.
    std::pair<std::string, std::vector<TokenTiming>> convertTokensWithExistingTimings(
        const std::vector<int>& tokenIds, const std::vector<TokenTiming>& timings) const;
    /// One timing per token, sorted by frame: start = frame x ASRConstants::encoderFrameSeconds;
    /// a token ends after its duration when one is given, else when the next token starts,
    /// and lasts at least one frame (the last token exactly one frame). Empty when the counts of ids, frames and confidences differ.
    std::vector<TokenTiming> createTokenTimings(const std::vector<int>& tokenIds, const std::vector<int>& timestamps,
                                               const std::vector<float>& confidences,
                                               const std::vector<int>& tokenDurations = {}) const;

    // --- Transcription path (AsrTranscription.cpp) ------------------------------------

    /// The batch entry behind transcribe(): checks, one padded pass for up to
    /// ASRConstants::maxModelSamples samples (advancing `decoderState`), chunked transcription beyond, then vocabulary
    /// rescoring when configured.
    ASRResult transcribeWithState(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                  const std::stop_token& stopToken = {});

    /// One inference pass shared by every caller: preprocessor, encoder, then the
    /// token-and-duration search with the blank id of the models' version.
    ///   samples       the padded model input (ASRConstants::maxModelSamples samples)
    ///   decoderState  read and advanced in place
    ///   window        samples that count as audio (default: all), encoder frames holding
    ///                 audio (default: ASRConstants::calculateEncoderFrames of those), left
    ///                 context, last chunk, offset added to every token's frame index
    /// Errors: ASRError.notInitialized for missing models, ASRError.processingFailed for a
    /// malformed encoder result, CancellationError before the preprocessor and the encoder
    /// (and per decoding step); model and decoding errors unchanged. The audio array goes
    /// back to the shared cache whatever happens.
    InferenceResult executeMLInferenceWithTimings(std::span<const float> samples, TdtDecoderState& decoderState,
                                                  const DecodingWindow& window = {},
                                                  const std::stop_token& stopToken = {});

    // --- Streaming windows (AsrManagerStreaming.cpp) -----------------------------------

    /// Decodes one window of the sliding-window streaming recogniser with the decoder state
    /// that `source` carries from its previous window, and keeps the advanced state for the
    /// next one (only when the window succeeds). A first window (no previous tokens) is
    /// padded to whole encoder frames. Tokens at the start of the window that repeat the end
    /// of `previousTokens` (every token accepted so far for this source) are removed, with
    /// their timestamps and confidences; timestamps count frames from the window's start.
    /// A window longer than the models' input is decoded in consecutive passes that fit it,
    /// the state carried through them. Errors of the inference pass pass through unchanged.
    /// `contextFrames`: encoder frames of left context at the window's start, audio that
    /// earlier windows of the source have decoded; decoding resumes after them (plus the
    /// frames the last window's final step reached past its end). Absent: the start comes
    /// from the state alone, and a bare continuation resumes 2 s into the window.
    /// `continuedAtEnd`: the source's next window resumes decoding where this one ends (the
    /// window has no right context), so no later window finds a token on its last frames: a
    /// token whose duration reaches past the end is kept. Passes of a long window are always
    /// continued this way by the next pass.
    StreamingChunkResult transcribeStreamingChunk(const std::vector<float>& samples, AudioSource source,
                                                  const std::vector<int>& previousTokens, bool isLastChunk,
                                                  std::optional<int> contextFrames = std::nullopt,
                                                  bool continuedAtEnd = false,
                                                  const std::stop_token& stopToken = {});
    /// removeDuplicateTokenSequence of TokenSequenceDeduplication.hpp with this manager's
    /// boundary search range and log.
    TokenSequenceDeduplication removeDuplicateTokenSequence(const std::vector<int>& previous,
                                                            const std::vector<int>& current, int maxOverlap) const;

    // --- Vocabulary boosting ----------------------------------------------------------

    /// Installs a configured booster: from now on every result of the transcription path
    /// (single pass or chunked) passes through it.
    void setVocabularyBoosting(std::shared_ptr<const VocabularyBoosting> booster);
    /// Turns boosting off (logs "Vocabulary boosting disabled").
    void disableVocabularyBoosting();
    bool isVocabularyBoostingEnabled() const;
    /// The result rescored by the configured booster; the result itself when none is
    /// configured, when it has no token timings, or when the booster fails (logged as a
    /// warning). Never throws.
    ASRResult applyVocabularyRescoring(const ASRResult& result, std::span<const float> audioSamples) const;

private:
    friend class AsrManagerRecognizer;

    // The models and vocabulary of one moment, copied out under the lock. A transcription
    // takes one set when it starts and keeps it to its end: initialize() or cleanup() while it
    // runs changes neither the models its passes (every chunk of long audio included) run nor
    // the vocabulary its text and timings are spelled with.
    struct ModelSet {
        std::optional<ml::Model> preprocessor;
        std::optional<ml::Model> encoder;
        std::optional<ml::Model> decoder;
        std::optional<ml::Model> joint;
        std::optional<AsrModelVersion> version;  // of the stored models value, when there is one
        std::shared_ptr<const Vocabulary> vocabulary;

        /// What isAvailable() says of the manager at the moment the set was taken.
        bool isAvailable() const;
    };
    ModelSet models() const;
    std::shared_ptr<const Vocabulary> vocabularySnapshot() const;

    // The helpers behind convertTokensWithExistingTimings and createTokenTimings, with the
    // vocabulary given (none: every id lacks a piece).
    static std::pair<std::string, std::vector<TokenTiming>> convertTokens(const Vocabulary* vocabulary,
                                                                          const std::vector<int>& tokenIds,
                                                                          const std::vector<TokenTiming>& timings);
    static std::vector<TokenTiming> makeTokenTimings(const Vocabulary* vocabulary, const std::vector<int>& tokenIds,
                                                     const std::vector<int>& timestamps,
                                                     const std::vector<float>& confidences,
                                                     const std::vector<int>& tokenDurations);

    // The source's state and its lock. An operation on one source's state holds that lock
    // (a batch transcription holds both, through std::scoped_lock).
    TdtDecoderState& stateFor(AudioSource source);
    std::mutex& stateMutex(AudioSource source) const;
    // The checks of every batch entry, in order: models present (ASRError.notInitialized),
    // at least 16000 samples, every sample finite (ASRError.invalidAudioData).
    static void validateBatchSamples(const ModelSet& models, std::span<const float> samples);
    static bool allSamplesFinite(const StreamingAudioSampleSource& source);
    ASRResult transcribeSamples(const ModelSet& models, const std::vector<float>& samples, AudioSource source,
                                const std::stop_token& stopToken);
    // initializeDecoderState with the decoder of `models`.
    static void primeDecoderState(TdtDecoderState& decoderState, const ModelSet& models);
    // transcribeWithState and executeMLInferenceWithTimings over the given models.
    ASRResult transcribeWithModels(const ModelSet& models, const std::vector<float>& samples,
                                   TdtDecoderState& decoderState, const std::stop_token& stopToken);
    InferenceResult runInference(const ModelSet& models, std::span<const float> samples,
                                 TdtDecoderState& decoderState, const DecodingWindow& window,
                                 const std::stop_token& stopToken) const;
    // Re-primes both states after a successful transcription. A failure is logged and
    // leaves that state reset but unprimed; the next transcription re-initialises it anyway.
    void reinitializeStatesAfterTranscription(const ModelSet& models);
    // The configuration the decoding loop runs with: the v2 models' blank id for v2.
    ASRConfig decoderConfig(std::optional<AsrModelVersion> version) const;
    ASRResult assembleResult(const ModelSet& models, const TdtHypothesis& hypothesis, std::size_t sampleCount,
                             double processingTime) const;
    // Hands audio of more than ASRConstants::maxModelSamples samples to chunked transcription, with this manager's
    // progress stream receiving the chunks' progress.
    ASRResult transcribeChunked(const ModelSet& models, const StreamingAudioSampleSource& source,
                                std::int64_t totalSamples, std::chrono::steady_clock::time_point startTime,
                                const std::stop_token& stopToken);
    // A streaming window longer than the models' input, decoded in consecutive passes with
    // `state` carried through them; timestamps count frames from the window's start.
    // Decoding resumes after the first `contextFrames` frames (and the time jump past
    // them): passes that end before that point are skipped. Every pass but the last is
    // continued at its end by the next; the last is when `continuedAtEnd` says so.
    InferenceResult decodeLongStreamingWindow(std::span<const float> samples, TdtDecoderState& state,
                                              bool isLastChunk, int contextFrames, bool continuedAtEnd,
                                              const std::stop_token& stopToken) const;

    const AppLogger logger_{"ASR"};
    const ASRConfig config_;
    const AudioConverter audioConverter_;
    ProgressEmitter progressEmitter_;

    // Guards the models, the models value, the vocabulary and the booster: held only to
    // copy them in or out, never during a prediction.
    mutable std::mutex modelsMutex_;
    std::optional<ml::Model> preprocessorModel_;
    std::optional<ml::Model> encoderModel_;
    std::optional<ml::Model> decoderModel_;
    std::optional<ml::Model> jointModel_;
    std::optional<AsrModels> asrModels_;
    std::shared_ptr<const Vocabulary> vocabulary_;
    std::shared_ptr<const VocabularyBoosting> vocabularyBooster_;

    // One lock per decoder state, held for as long as an operation reads or advances it. A
    // batch transcription holds both (it re-initialises both when it ends), always taken
    // together through std::scoped_lock so that no two callers can deadlock.
    mutable std::mutex microphoneStateMutex_;
    mutable std::mutex systemStateMutex_;
    TdtDecoderState microphoneDecoderState_;
    TdtDecoderState systemDecoderState_;

    std::jthread prewarmThread_;
};

}  // namespace sonvale
