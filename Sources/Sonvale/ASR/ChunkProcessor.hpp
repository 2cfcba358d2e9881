#pragma once
// Transcription of audio longer than the encoder's 15-second window: the audio is cut into
// overlapping chunks (ChunkGeometry), each chunk is transcribed on its own through the
// ordinary single-window pass with a freshly reset decoder state, and the token runs of
// neighbouring chunks are merged where they overlap (ChunkMerger). Samples are read chunk
// by chunk from a sample source, so long audio never has to be in memory as one array.

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "Sonvale/ASR/ASRResult.hpp"
#include "Sonvale/ASR/ChunkGeometry.hpp"
#include "Sonvale/ASR/ChunkMerger.hpp"
#include "Sonvale/ASR/Core/ASRConstants.hpp"
#include "Sonvale/ASR/InferenceResult.hpp"
#include "Sonvale/ASR/TDT/DecodingWindow.hpp"
#include "Sonvale/ASR/TDT/TdtDecoderState.hpp"
#include "Sonvale/ASR/TokenTiming.hpp"
#include "Sonvale/Shared/AppLogger.hpp"
#include "Sonvale/Shared/Audio/StreamingAudioSampleSource.hpp"

namespace sonvale {

class ChunkProcessor {
public:
    /// Receives the fraction of the audio transcribed so far, between chunks.
    using ProgressHandler = std::function<void(double)>;

    /// What chunked transcription needs of the recogniser. The manager's side provides it
    /// (AsrManagerRecognizer); tests can script it.
    class Recognizer {
    public:
        virtual ~Recognizer() = default;

        /// The recogniser's configured sample rate, Hz: the result's duration is measured at it.
        virtual int sampleRate() const = 0;

        /// Preprocessor, encoder and decoding of one padded model input: the window says
        /// which samples are audio, where decoding starts and what it adds to every frame
        /// index it reports (ChunkWindow::decodingWindow()).
        virtual InferenceResult executeMLInferenceWithTimings(const std::vector<float>& samples,
                                                              TdtDecoderState& decoderState,
                                                              const DecodingWindow& window,
                                                              const std::stop_token& stopToken) = 0;

        /// The text of the token ids.
        virtual std::string convertTokensToText(const std::vector<int>& tokenIds) const = 0;

        /// Token timings of the token ids at these absolute encoder frames, without durations.
        virtual std::vector<TokenTiming> createTokenTimings(const std::vector<int>& tokenIds,
                                                           const std::vector<int>& timestamps,
                                                           const std::vector<float>& confidences) const = 0;
    };

    /// `sampleSource` must outlive the processor; `totalSamples` is the length of the whole
    /// audio (samples the source does not hold read as silence).
    ChunkProcessor(const StreamingAudioSampleSource& sampleSource, int64_t totalSamples,
                   int sampleRate = ASRConstants::sampleRate, double overlapSeconds = 2.0,
                   int melContextSamples = ASRConstants::samplesPerEncoderFrame);

    /// Transcribes the audio chunk by chunk and merges the chunks' tokens.
    ///   startTime        when the transcription began; the result's processing time counts from it
    ///   progressHandler  called after every chunk but the last with the fraction read so far
    ///   stopToken        tested before every chunk (and handed to every pass)
    /// Errors of the sample source and of the single-window pass end the transcription and
    /// are thrown unchanged; a chunk whose tokens, timestamps and confidences differ in count
    /// throws ASRError.processingFailed; a stop throws CancellationError.
    ASRResult process(Recognizer& recognizer, std::chrono::steady_clock::time_point startTime,
                      const ProgressHandler& progressHandler = {}, const std::stop_token& stopToken = {}) const;

    const StreamingAudioSampleSource& sampleSource() const { return sampleSource_; }
    int64_t totalSamples() const { return totalSamples_; }
    const ChunkGeometry& geometry() const { return geometry_; }
    const ChunkMerger& merger() const { return merger_; }

    /// Samples shared by neighbouring chunks.
    int64_t overlapSamples() const { return geometry_.overlapSamples(); }
    /// Merges an earlier run (left) and a later run (right) into one run.
    TokenRun mergeChunks(TokenRun left, const TokenRun& right) const { return merger_.mergeChunks(std::move(left), right); }

private:
    ASRResult makeResult(const Recognizer& recognizer, const TokenRun& merged,
                         std::chrono::steady_clock::time_point startTime) const;

    const StreamingAudioSampleSource& sampleSource_;
    int64_t totalSamples_;
    AppLogger logger_{"ChunkProcessor"};
    ChunkGeometry geometry_;
    ChunkMerger merger_;
};

}  // namespace sonvale
