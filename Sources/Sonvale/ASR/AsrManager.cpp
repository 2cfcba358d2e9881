/*
 * Runs batch speech recognition with a set of models and two decoder states, one for microphone
 * and one for system audio. The transcribe() overloads turn their input into samples, lock both
 * states, decode, and prime the states again; long files take a chunked path over a disk-backed
 * source instead. Models are read as a snapshot under modelsMutex_, so initialize() and cleanup()
 * can change the members during a transcription. Where both kinds of lock are held, the state
 * mutexes come first. The last functions turn token ids into text and timings.
 */
#include "Sonvale/ASR/AsrManager.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string_view>

#include "Platform/Audio/AudioFile.hpp"
#include "Platform/Text/CharacterSet.hpp"
#include "Sonvale/ASR/Core/ASRConstants.hpp"
#include "Sonvale/ASR/Core/ASRError.hpp"
#include "Sonvale/ASR/TDT/TdtNetworks.hpp"
#include "Sonvale/Shared/Arrays/MLArrayCache.hpp"
#include "Sonvale/Shared/Audio/StreamingAudioSourceFactory.hpp"

namespace sonvale {

namespace {

constexpr std::string_view wordBoundary = "\u2581";

std::string replacingWordBoundaries(std::string_view piece) {
    std::string text;
    text.reserve(piece.size());
    std::size_t position = 0;
    while (position < piece.size()) {
        const std::size_t found = piece.find(wordBoundary, position);
        if (found == std::string_view::npos) {
            text.append(piece.substr(position));
            break;
        }
        text.append(piece.substr(position, found - position));
        text.push_back(' ');
        // Skips the whole mark, which takes three bytes in UTF-8; the text therefore never
        // outgrows the reserved size.
        position = found + wordBoundary.size();
    }
    return text;
}

// The shapes the first transcription asks the shared cache for: the preprocessor's audio
// and length inputs and one LSTM state.
const std::vector<std::pair<ml::Shape, ml::MultiArrayDataType>>& prewarmShapes() {
    static const std::vector<std::pair<ml::Shape, ml::MultiArrayDataType>> shapes{
        {{1, ASRConstants::maxModelSamples}, ml::MultiArrayDataType::float32},
        {{1}, ml::MultiArrayDataType::int32},
        {{TdtDecoderState::layerCount, 1, ASRConstants::decoderHiddenSize}, ml::MultiArrayDataType::float32},
    };
    return shapes;
}

// The configuration a manager keeps, checked at the door.
ASRConfig validated(ASRConfig config) {
    // Runs from the constructor's initialiser list, so the check comes before the constructor body
    // starts the prewarm thread.
    config.validate();
    return config;
}

}  // namespace

AsrManager::AsrManager(ASRConfig config)
    : config_(validated(std::move(config))),
      microphoneDecoderState_(TdtDecoderState::make()),
      systemDecoderState_(TdtDecoderState::make()) {
    // The first transcription then finds its arrays ready; nothing waits for this.
    prewarmThread_ = std::jthread([] { sharedMLArrayCache().prewarm(prewarmShapes()); });
    // A progress stream exists from the start, so a caller may subscribe before the first
    // long transcription.
    progressEmitter_.ensureSession();
}

// prewarmThread_ is a std::jthread, whose destructor joins. Destruction therefore waits for a
// prewarm still running, which takes no stop token and cannot be cut short.
AsrManager::~AsrManager() = default;

void AsrManager::initialize(const AsrModels& models) {
    logger_.info("Initializing AsrManager with provided models");
    logger_.info("Configuration: " + config_.description());
    // Copied before the lock is taken, to keep the locked part short. The map is const and shared,
    // so snapshots can go on reading it after a later call replaces it.
    auto vocabulary = std::make_shared<const Vocabulary>(models.vocabulary);
    {
        // All parts change under one lock; otherwise models() could pair the encoder of one set
        // with the vocabulary of another.
        std::lock_guard lock(modelsMutex_);
        asrModels_ = models;
        preprocessorModel_ = models.preprocessor;
        encoderModel_ = models.encoder;
        decoderModel_ = models.decoder;
        jointModel_ = models.joint;
        vocabulary_ = std::move(vocabulary);
    }
    logger_.info("Token duration optimization model loaded successfully");
    logger_.info("AsrManager initialized successfully with provided models");
}

bool AsrManager::isAvailable() const { return models().isAvailable(); }

bool AsrManager::ModelSet::isAvailable() const {
    // A version is known exactly when a models value was given, which brings a preprocessor.
    return encoder && decoder && joint && (!version || preprocessor);
}

// Gathers the parts under one lock, so they agree with each other. Callers then use the set
// without holding modelsMutex_ through a long decode.
AsrManager::ModelSet AsrManager::models() const {
    std::lock_guard lock(modelsMutex_);
    ModelSet set{preprocessorModel_, encoderModel_, decoderModel_, jointModel_, std::nullopt, vocabulary_};
    if (asrModels_) set.version = asrModels_->version;
    return set;
}

std::shared_ptr<const AsrManager::Vocabulary> AsrManager::vocabularySnapshot() const {
    std::lock_guard lock(modelsMutex_);
    return vocabulary_;
}

AsyncStream<double> AsrManager::transcriptionProgressStream() { return progressEmitter_.currentStream(); }

// Returns a reference into the manager, so the caller must hold stateMutex(source) while using it.
// Any source other than the microphone maps to the system state.
TdtDecoderState& AsrManager::stateFor(AudioSource source) {
    return source == AudioSource::microphone ? microphoneDecoderState_ : systemDecoderState_;
}

std::mutex& AsrManager::stateMutex(AudioSource source) const {
    return source == AudioSource::microphone ? microphoneStateMutex_ : systemStateMutex_;
}

// --- Transcription entries -------------------------------------------------------------

ASRResult AsrManager::transcribe(const avf::PCMBuffer& buffer, AudioSource source, const std::stop_token& stopToken) {
    // Conversion runs before any state lock is taken, so it does not hold up another
    // transcription.
    const std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
    return transcribe(samples, source, stopToken);
}

ASRResult AsrManager::transcribe(const std::vector<float>& samples, AudioSource source,
                                 const std::stop_token& stopToken) {
    // One batch transcription at a time: each ends by re-initialising both states, and long
    // ones share the one progress stream.
    std::scoped_lock stateLock(microphoneStateMutex_, systemStateMutex_);
    // Read after the locks are held, so a call that had to wait uses the models current when its
    // turn comes.
    const ModelSet set = models();
    // Exactly maxModelSamples still counts as short; one sample more opens a progress session.
    const bool isLong = samples.size() > static_cast<std::size_t>(ASRConstants::maxModelSamples);
    if (isLong) progressEmitter_.ensureSession();
    ASRResult result;
    try {
        result = transcribeSamples(set, samples, source, stopToken);
    } catch (...) {
        // Ends the session with the same exception that the caller gets; without this, subscribers
        // would keep waiting for a stream that nobody finishes.
        if (isLong) progressEmitter_.failSession(std::current_exception());
        throw;
    }
    // Comes before finishSession(), so progress ends only after both states have been handled.
    reinitializeStatesAfterTranscription(set);
    if (isLong) progressEmitter_.finishSession();
    return result;
}

ASRResult AsrManager::transcribeSamples(const ModelSet& models, const std::vector<float>& samples,
                                        AudioSource source, const std::stop_token& stopToken) {
    // Checks the samples before the state is touched. The caller already holds both state mutexes,
    // which is why none is locked here.
    validateBatchSamples(models, samples);
    // A failed transcription leaves the state wherever the failure stopped it. Starting
    // every batch transcription from a freshly primed state keeps one failed dictation from
    // changing the text of the next.
    TdtDecoderState& state = stateFor(source);
    primeDecoderState(state, models);
    return transcribeWithModels(models, samples, state, stopToken);
}

ASRResult AsrManager::transcribe(const std::filesystem::path& url, AudioSource source,
                                 const std::stop_token& stopToken) {
    if (config_.streamingEnabled) {
        // Estimates the converted length from the file's rate and frame count, without decoding
        // it. The inner block closes the file before it is opened again for conversion.
        bool isLongFile = false;
        {
            avf::AudioFile file = avf::AudioFile::openForReading(url);
            // At a configured 16000 Hz, a file of 80000 frames at 8000 Hz gives 16000 / 8000 *
            // 80000 = 160000 samples. It is streamed only if the threshold is below that; an equal
            // length stays in memory.
            const double converted = std::ceil(static_cast<double>(config_.sampleRate) /
                                               file.processingFormat().sampleRate() *
                                               static_cast<double>(file.length()));
            isLongFile = converted > static_cast<double>(config_.streamingThreshold);
        }
        if (isLongFile) return transcribeStreaming(url, source, stopToken);
    }
    const std::vector<float> samples = audioConverter_.resampleAudioFile(url);
    return transcribe(samples, source, stopToken);
}

ASRResult AsrManager::transcribeStreaming(const std::filesystem::path& url, AudioSource /*source*/,
                                          const std::stop_token& stopToken) {
    const ModelSet set = models();
    // Checked before the disk-backed source is made, so a manager without models does no
    // conversion work.
    if (!set.isAvailable()) throw ASRError::notInitialized();
    // Started ahead of the conversion, so the time handed to transcribeChunked() covers making the
    // source as well.
    const auto startTime = std::chrono::steady_clock::now();
    StreamingAudioSourceFactory::Result made = StreamingAudioSourceFactory().makeDiskBackedSource(url, config_.sampleRate);
    const DiskBackedAudioSampleSource& source = made.source;
    // The temporary file goes on every way out of here, success or failure.
    struct RemoveTemporaryFile {
        const DiskBackedAudioSampleSource& source;
        ~RemoveTemporaryFile() { source.cleanup(); }
    } removeTemporaryFile{source};

    const std::int64_t sampleCount = source.sampleCount();
    // Scans the samples before locking, so checking a long file does not block other
    // transcriptions. Too short a file and a non-finite sample are reported alike.
    if (sampleCount < minimumSamples || !allSamplesFinite(source)) throw ASRError::invalidAudioData();

    std::scoped_lock stateLock(microphoneStateMutex_, systemStateMutex_);
    const bool isLong = sampleCount > ASRConstants::maxModelSamples;
    if (isLong) progressEmitter_.ensureSession();
    ASRResult result;
    try {
        // Chunked transcription runs for every file that takes this path, short ones too.
        result = transcribeChunked(set, source, sampleCount, startTime, stopToken);
    } catch (...) {
        if (isLong) progressEmitter_.failSession(std::current_exception());
        throw;
    }
    // Releases the source's file before the states are primed. The guard calls cleanup() again on
    // return, so it has to accept a second call.
    source.cleanup();
    reinitializeStatesAfterTranscription(set);
    if (isLong) progressEmitter_.finishSession();
    return result;
}

void AsrManager::reinitializeStatesAfterTranscription(const ModelSet& models) {
    // No decoder context survives from one batch transcription to the next. The result is
    // already complete: a state that cannot be primed now is logged and left reset, and the
    // next transcription primes it again before it decodes.
    for (AudioSource source : {AudioSource::microphone, AudioSource::system}) {
        // The try is inside the loop, so a failure with the microphone state does not keep the
        // system state from being primed.
        try {
            primeDecoderState(stateFor(source), models);
        } catch (const std::exception& error) {
            logger_.warning(std::string("Failed to re-initialize the ") +
                            (source == AudioSource::microphone ? "microphone" : "system") +
                            " decoder state after transcription: " + error.what());
        }
    }
}

// --- Decoder states -------------------------------------------------------------------

void AsrManager::initializeDecoderState(TdtDecoderState& decoderState) const {
    // Takes no state lock itself: for a member state, the caller must hold its mutex. models()
    // then locks modelsMutex_ second, the same order as in transcribe().
    primeDecoderState(decoderState, models());
}

void AsrManager::primeDecoderState(TdtDecoderState& decoderState, const ModelSet& models) {
    // Tested before reset(), so without a decoder the call throws and leaves the state unchanged.
    if (!models.decoder) throw ASRError::notInitialized();
    decoderState.reset();
    // Only the decoder is handed over, because priming runs just the prediction network. It
    // follows reset(), so no context of earlier audio enters the new state.
    TdtNetworks networks(std::nullopt, std::nullopt, models.decoder, std::nullopt);
    networks.runPredictionNetwork(0, decoderState);
}

void AsrManager::resetDecoderState() {
    // Takes both mutexes in one step, which avoids a deadlock with other code locking the pair. If
    // the first priming throws, the second state is not reached.
    std::scoped_lock stateLock(microphoneStateMutex_, systemStateMutex_);
    initializeDecoderState(microphoneDecoderState_);
    initializeDecoderState(systemDecoderState_);
}

void AsrManager::resetDecoderState(AudioSource source) {
    // Locks one state only, so the other can be reset or read meanwhile. Batch transcriptions hold
    // both mutexes, so this waits for them.
    std::lock_guard stateLock(stateMutex(source));
    initializeDecoderState(stateFor(source));
}

TdtDecoderState AsrManager::decoderState(AudioSource source) const {
    std::lock_guard stateLock(stateMutex(source));
    // The return value is built before the lock is released, so no reset can change the state
    // halfway through.
    return source == AudioSource::microphone ? microphoneDecoderState_ : systemDecoderState_;
}

// Makes new states without priming them, so unlike resetDecoderState() it works with no decoder
// loaded.
void AsrManager::resetState() {
    {
        std::scoped_lock stateLock(microphoneStateMutex_, systemStateMutex_);
        microphoneDecoderState_ = TdtDecoderState::make();
        systemDecoderState_ = TdtDecoderState::make();
    }
    sharedMLArrayCache().clear();
}

void AsrManager::cleanup() {
    {
        // Released before the state mutexes are taken. Holding it across them would reverse the
        // order that resetDecoderState() uses, and the two could then deadlock.
        std::lock_guard lock(modelsMutex_);
        preprocessorModel_.reset();
        encoderModel_.reset();
        decoderModel_.reset();
        jointModel_.reset();
    }
    {
        // Waits for a transcription under way; it finishes with the models it started with.
        std::scoped_lock stateLock(microphoneStateMutex_, systemStateMutex_);
        microphoneDecoderState_ = TdtDecoderState::make();
        systemDecoderState_ = TdtDecoderState::make();
    }
    disableVocabularyBoosting();
    sharedMLArrayCache().clear();
    logger_.info("AsrManager resources cleaned up");
}

// --- Helpers every decoding path shares ----------------------------------------------------

std::pair<std::string, std::vector<TokenTiming>> AsrManager::convertTokensWithExistingTimings(
    const std::vector<int>& tokenIds, const std::vector<TokenTiming>& timings) const {
    // The temporary shared pointer lives until the whole expression ends, so the map stays valid
    // during the call even if initialize() replaces it.
    return convertTokens(vocabularySnapshot().get(), tokenIds, timings);
}

std::vector<TokenTiming> AsrManager::createTokenTimings(const std::vector<int>& tokenIds,
                                                        const std::vector<int>& timestamps,
                                                        const std::vector<float>& confidences,
                                                        const std::vector<int>& tokenDurations) const {
    return makeTokenTimings(vocabularySnapshot().get(), tokenIds, timestamps, confidences, tokenDurations);
}

std::pair<std::string, std::vector<TokenTiming>> AsrManager::convertTokens(const Vocabulary* vocabulary,
                                                                           const std::vector<int>& tokenIds,
                                                                           const std::vector<TokenTiming>& timings) {
    if (tokenIds.empty()) return {};
    std::string joined;
    std::vector<TokenTiming> keptTimings;
    for (std::size_t i = 0; i < tokenIds.size(); ++i) {
        // Without a vocabulary no id can be resolved, and both results stay empty.
        if (!vocabulary) break;
        const auto found = vocabulary->find(tokenIds[i]);
        // An unknown id or an empty piece is dropped from the text and the timings together, so
        // the two keep describing the same tokens.
        if (found == vocabulary->end() || found->second.empty()) continue;
        joined += found->second;
        // Timings are matched by position. When there are fewer of them than ids, the remaining
        // pieces still go into the text, only without a timing.
        if (i < timings.size()) {
            const TokenTiming& timing = timings[i];
            keptTimings.push_back(TokenTiming{replacingWordBoundaries(found->second), tokenIds[i], timing.startTime,
                                              timing.endTime, timing.confidence});
        }
    }
    std::string text(text::trimming(replacingWordBoundaries(joined), text::CharacterSet::whitespaces()));
    return {std::move(text), std::move(keptTimings)};
}

std::vector<TokenTiming> AsrManager::makeTokenTimings(const Vocabulary* vocabulary, const std::vector<int>& tokenIds,
                                                      const std::vector<int>& timestamps,
                                                      const std::vector<float>& confidences,
                                                      const std::vector<int>& tokenDurations) {
    const std::size_t count = tokenIds.size();
    // Ids, timestamps and confidences are matched by index, so unequal lengths give no timings at
    // all rather than wrongly paired ones.
    if (count == 0 || timestamps.size() != count || confidences.size() != count) return {};
    const bool hasDurations = !tokenDurations.empty();

    struct Record {
        int id;
        int frame;
        float confidence;
        int duration;
    };
    // Durations may be left out altogether; a shorter list cuts the output to its length, so five
    // tokens with three durations give three records.
    const std::size_t recordCount = hasDurations ? std::min(count, tokenDurations.size()) : count;
    std::vector<Record> records;
    records.reserve(recordCount);
    for (std::size_t i = 0; i < recordCount; ++i) {
        records.push_back({tokenIds[i], timestamps[i], confidences[i], hasDurations ? tokenDurations[i] : 0});
    }
    // The end times below look at the next record, so the records must be in frame order. The
    // stable sort keeps tokens of the same frame in the order they were given.
    std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) { return a.frame < b.frame; });

    constexpr double frameSeconds = ASRConstants::encoderFrameSeconds;
    std::vector<TokenTiming> result;
    result.reserve(records.size());
    for (std::size_t j = 0; j < records.size(); ++j) {
        const Record& record = records[j];
        const double start = static_cast<double>(record.frame) * frameSeconds;
        double end = 0;
        // A token at frame 10 with duration 3 ends at frame 13. With no duration, or one of 0, it
        // lasts until the next token's frame, say 14, but at least one frame: if the next is also
        // at 10, it ends at 11. The last token without a duration gets one frame.
        if (hasDurations && record.duration > 0) {
            end = start + std::max(static_cast<double>(record.duration) * frameSeconds, frameSeconds);
        } else {
            end = start + frameSeconds;
            if (j + 1 < records.size()) end = std::max(end, static_cast<double>(records[j + 1].frame) * frameSeconds);
        }
        end = std::max(end, start + 0.001);

        // Stands in when the vocabulary is absent or lacks the id, so id 17 gives "token_17". The
        // record is kept here, whereas convertTokens() drops such ids.
        std::string token = "token_" + std::to_string(record.id);
        if (vocabulary) {
            if (const auto found = vocabulary->find(record.id); found != vocabulary->end()) {
                token = replacingWordBoundaries(found->second);
            }
        }
        result.push_back(TokenTiming{std::move(token), record.id, start, end, record.confidence});
    }
    return result;
}

}  // namespace sonvale
