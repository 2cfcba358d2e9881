/*
 * Turns audio samples or a ready spectrogram into text. The public entry points end in one path:
 * take the mutex, refuse a bad request in checkRequest, then let run encode the audio, build the
 * prompt, merge the two and generate ids to decode. The early check predicts the prompt length
 * with encoderFrameCount, whose arithmetic has to stay equal to what encodeAudio keeps. The loaded
 * models are swapped and read under the mutex, while the decoder's cache lives in a state made for
 * one generation, so no request sees the tokens of another.
 */
#include "Sonvale/ASR/Qwen3/Qwen3AsrManager.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "Platform/DSP/Vector.hpp"
#include "Platform/Log/OsLog.hpp"
#include "Platform/ML/DictionaryFeatureProvider.hpp"
#include "Platform/ML/MultiArray.hpp"
#include "Sonvale/ASR/Qwen3/Qwen3AsrError.hpp"
#include "Sonvale/ASR/Qwen3/Qwen3TokenDecoding.hpp"
#include "Sonvale/Shared/NumberFormat.hpp"

namespace sonvale {

namespace {

namespace Config = Qwen3AsrConfig;
using Clock = std::chrono::steady_clock;
using Frames = std::vector<std::vector<float>>;

const oslog::Logger& logger() {
    static const oslog::Logger shared("Sonvale", "Qwen3AsrManager");
    return shared;
}

// Elapsed time comes from the steady clock, so a change of the system time cannot make a logged
// duration negative.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Marks a position the decoder must not attend to; visible positions hold 0. It is large but
// finite.
constexpr float kMasked = -1000000000.0f;

// The builders below often write only part of the array and count on the rest being zero: the
// padding of a mel window, the visible part of a mask.
ml::MultiArray floatArray(ml::Shape shape) { return ml::MultiArray(std::move(shape), ml::MultiArrayDataType::float32); }

/// Element i of an output, as the model wrote it, read as single precision.
std::vector<float> leadingValues(const ml::MultiArray& array, std::int64_t count) {
    // The result can be shorter than asked for: it stops at what the array holds, and a negative
    // count gives an empty vector. A caller that needs an exact number checks the array's count
    // first.
    count = std::min(count, array.count());
    std::vector<float> values(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
    // Only contiguous single-precision storage can be copied as one block. Other element types or
    // strided layouts go through floatValue, which is slower but reads by element index.
    if (array.dataType() == ml::MultiArrayDataType::float32 && array.isContiguous()) {
        std::copy_n(array.data<float>(), values.size(), values.begin());
    } else {
        for (std::int64_t i = 0; i < count; ++i) values[static_cast<std::size_t>(i)] = array.floatValue(i);
    }
    return values;
}

/// [1, 128, padTo]: columns offset ..< offset + windowSize of every row, zeros elsewhere.
ml::MultiArray createMelInput(const Qwen3AsrManager::MelSpectrogram& mel, std::size_t offset, std::size_t windowSize,
                              std::size_t padTo) {
    ml::MultiArray input = floatArray({1, Config::numMelBins, static_cast<std::int64_t>(padTo)});
    float* data = input.data<float>();
    // Rows beyond the 128 bins are ignored and missing ones stay zero. A row that ends early
    // likewise leaves zeros, since the inner loop tests each row's own length.
    const std::size_t rows = std::min<std::size_t>(mel.size(), Config::numMelBins);
    for (std::size_t i = 0; i < rows; ++i) {
        const auto& row = mel[i];
        for (std::size_t j = 0; j < windowSize && offset + j < row.size(); ++j) data[i * padTo + j] = row[offset + j];
    }
    return input;
}

// Cuts the spectrogram into windows of 100 frames, pads the last one with zeros to the encoder's
// fixed width and joins the kept output frames in order. 250 mel frames make windows of 100, 100
// and 50, which keep 13 + 13 + 7 = 33 frames.
Frames encodeAudio(const Qwen3AsrManager::MelSpectrogram& mel, const Qwen3AsrModels& models, std::size_t width) {
    Frames frames;
    if (mel.empty() || mel.front().empty()) return frames;
    // The first row's length stands for the whole spectrogram; checkRequest and melValuesFinite
    // use the same measure.
    const std::size_t total = mel.front().size();
    const auto window = static_cast<std::size_t>(Config::melWindowSize);
    for (std::size_t start = 0; start < total; start += window) {
        const std::size_t n = std::min(window, total - start);
        const ml::DictionaryFeatureProvider inputs{{"mel_input", createMelInput(mel, start, n, window)}};
        const auto outputs = models.audioEncoder.prediction(inputs);
        const auto features = outputs.multiArray("audio_features");
        if (!features) throw Qwen3AsrError::encoderFailed("No audio_features output");
        // The division rounds up, so a last window of 50 frames keeps (50 + 7) / 8 = 7. The
        // outputs after those come from padding alone and are dropped; kept, they would take up
        // prompt positions for silence that was never recorded.
        const std::size_t kept = n == window ? static_cast<std::size_t>(Config::outputFramesPerWindow)
                                             : (n + Config::convDownsampleFactor - 1) / Config::convDownsampleFactor;
        // An output too small for the frames read is another model than this one: its frames
        // filled with zeros would still be transcribed, into text the audio never held.
        const auto needed = static_cast<std::int64_t>(kept * width);
        if (features->count() < needed) {
            throw Qwen3AsrError::encoderFailed("audio_features holds " + std::to_string(features->count()) +
                                               " values, fewer than " + std::to_string(kept) + " frames of " +
                                               std::to_string(width));
        }
        // The values are read as one frame after another, so frame k starts at value k * width.
        const std::vector<float> values = leadingValues(*features, needed);
        for (std::size_t k = 0; k < kept; ++k) {
            const auto first = values.begin() + static_cast<std::ptrdiff_t>(k * width);
            frames.emplace_back(first, first + static_cast<std::ptrdiff_t>(width));
        }
    }
    return frames;
}

// Looks up an embedding row for each prompt id, then replaces the rows of the audio placeholders
// with the encoder frames, first to first. The prompt must hold one placeholder per frame, which
// run ensures by building it from the number of frames; a surplus placeholder would keep its plain
// embedding.
Frames embedAndMerge(const std::vector<std::int32_t>& prompt, const Frames& audioFeatures, const Qwen3AsrModels& models) {
    Frames rows = models.embeddingWeights->embeddings(prompt);
    std::size_t next = 0;
    for (std::size_t p = 0; p < prompt.size() && next < audioFeatures.size(); ++p) {
        if (prompt[p] == Config::audioTokenId) rows[p] = audioFeatures[next++];
    }
    return rows;
}

// Lays the rows end to end behind a batch dimension of 1. The caller must give at least count
// rows; a row shorter than width is filled up with zeros.
ml::MultiArray createBatchedHiddenArray(const Frames& embeddings, std::size_t count, std::size_t width) {
    ml::MultiArray array = floatArray({1, static_cast<std::int64_t>(count), static_cast<std::int64_t>(width)});
    float* data = array.data<float>();
    for (std::size_t p = 0; p < count; ++p) {
        std::copy_n(embeddings[p].begin(), std::min(width, embeddings[p].size()), data + p * width);
    }
    return array;
}

// The array has room for seqLen x headDim values, so the vector must not hold more; generate
// passes the same length to computeRange and to this function.
ml::MultiArray createBatchedPositionArray(const std::vector<float>& values, std::int64_t seqLen) {
    ml::MultiArray array = floatArray({1, seqLen, Config::headDim});
    std::copy(values.begin(), values.end(), array.data<float>());
    return array;
}

// A causal mask: row i hides the positions after i. For a length of 3, row 0 hides positions 1 and
// 2, row 1 hides position 2 and row 2 hides nothing.
ml::MultiArray createPrefillMask(std::int64_t seqLen) {
    ml::MultiArray mask = floatArray({1, 1, seqLen, seqLen});
    float* data = mask.data<float>();
    for (std::int64_t i = 0; i < seqLen; ++i) {
        for (std::int64_t j = i + 1; j < seqLen; ++j) data[i * seqLen + j] = kMasked;
    }
    return mask;
}

// All zeros, because a single new token may look at every cached position and at itself. endStep
// counts both.
ml::MultiArray createDecodeMask(std::int64_t endStep) { return floatArray({1, 1, 1, endStep}); }

/// The arg-max of the values (the first index wins ties). A NaN is never chosen: one at index 0
/// would otherwise win every comparison. Values without a single number choose nothing.
std::int64_t argMax(const float* values, std::size_t count) {
    // -1 means no number seen yet, which lets the first real number win even when it is negative.
    std::int64_t best = -1;
    float bestValue = 0.0f;
    for (std::size_t i = 0; i < count; ++i) {
        const float value = values[i];
        if (std::isnan(value)) continue;
        if (best < 0 || value > bestValue) {
            best = static_cast<std::int64_t>(i);
            bestValue = value;
        }
    }
    if (best < 0) throw Qwen3AsrError::decoderFailed("No logit of the stateful decoder is a number");
    return best;
}

/// The arg-max of the first vocabSize logits.
std::int64_t chooseToken(const ml::DictionaryFeatureProvider& outputs) {
    const auto logits = outputs.multiArray("logits");
    if (!logits || logits->count() < 1) throw Qwen3AsrError::decoderFailed("Missing logits from stateful decoder");
    // Values past the vocabulary are left out, so an output padded beyond it cannot yield an id
    // without an embedding row.
    const std::int64_t count = std::min(logits->count(), Config::vocabSize);
    // Reads the logits in place where the layout allows it, which spares a copy of the whole
    // vocabulary for each token.
    if (logits->dataType() == ml::MultiArrayDataType::float32 && logits->isContiguous()) {
        return argMax(logits->data<float>(), static_cast<std::size_t>(count));
    }
    const std::vector<float> values = leadingValues(*logits, count);
    return argMax(values.data(), values.size());
}

// Shared by checkRequest and generate, so a prompt refused early and one refused late give the
// same message.
Qwen3AsrError cacheCapacityError(std::int64_t promptLength) {
    return Qwen3AsrError::generationFailed("Prompt length " + std::to_string(promptLength) +
                                           " exceeds cache capacity " + std::to_string(Config::maxCacheSeqLen));
}

/// The encoder frames kept of a spectrogram of this many frames (encodeAudio): 13 for each
/// full window of 100 and (n + 7) / 8 for a last window of n.
std::int64_t encoderFrameCount(std::size_t melFrames) {
    const auto window = static_cast<std::size_t>(Config::melWindowSize);
    const auto factor = static_cast<std::size_t>(Config::convDownsampleFactor);
    // A count that is a multiple of 100 adds nothing for the remainder, as (0 + 7) / 8 is 0. For
    // 250 frames the sum is 2 * 13 + (50 + 7) / 8 = 33.
    return static_cast<std::int64_t>(melFrames / window) * Config::outputFramesPerWindow +
           static_cast<std::int64_t>((melFrames % window + factor - 1) / factor);
}

/// The length of the prompt that holds the encoder frames of this many mel frames.
std::int64_t promptLengthFor(std::size_t melFrames, std::optional<Config::Language> language) {
    // The fixed part is measured by building a prompt without audio, so a change to
    // buildPromptTokens is followed here by itself. 250 mel frames without a language give 15 + 33
    // = 48.
    return static_cast<std::int64_t>(Qwen3AsrManager::buildPromptTokens(0, language).size()) +
           encoderFrameCount(melFrames);
}

/// Whether a prompt leaves the cache at least one position for a generated token.
bool fitsCache(std::int64_t promptLength) { return promptLength < Config::maxCacheSeqLen; }

/// Every value encodeAudio reads: the columns below the first row's length of the first 128 rows.
bool melValuesFinite(const Qwen3AsrManager::MelSpectrogram& mel) {
    // No rows is an accepted input, and front() below needs at least one.
    if (mel.empty()) return true;
    const std::size_t columns = mel.front().size();
    const std::size_t rows = std::min<std::size_t>(mel.size(), Config::numMelBins);
    for (std::size_t i = 0; i < rows; ++i) {
        // A row longer than the first is checked only up to the first row's length, since
        // encodeAudio never reads its tail.
        if (!dsp::allFinite(std::span<const float>(mel[i]).first(std::min(columns, mel[i].size())))) return false;
    }
    return true;
}

// Runs the prompt through the decoder in one go, which fills the cache and gives the first token,
// then feeds back one token at a time until an end token or the limit. Returns the ids without the
// end token.
std::vector<std::int64_t> generate(const Frames& initialEmbeddings, std::int64_t promptLength, std::int64_t maxNewTokens,
                                   const Qwen3AsrModels& models, const Qwen3RoPE& rope, std::size_t width) {
    // A new state starts with an empty cache. The prefill and all the steps must share it, as each
    // step passes in only its own token and relies on the cache for the earlier ones.
    const ml::State state = models.decoderStateful.makeState();
    if (promptLength < 1) throw Qwen3AsrError::generationFailed("Empty prompt");
    // Prompt and generated tokens share the cache: a prompt of 400 leaves room for 112 of 512, so
    // a request for 512 tokens is cut to 112. The check is made again here against the real
    // prompt, where checkRequest used a predicted length.
    const std::int64_t room = Config::maxCacheSeqLen - promptLength;
    const std::int64_t limit = std::min(maxNewTokens, room);
    if (limit < 1) throw cacheCapacityError(promptLength);

    const auto prefillStart = Clock::now();
    const auto [cos, sin] = rope.computeRange(0, promptLength);
    const ml::DictionaryFeatureProvider prefill{
        {"hidden_states", createBatchedHiddenArray(initialEmbeddings, static_cast<std::size_t>(promptLength), width)},
        {"position_cos", createBatchedPositionArray(cos, promptLength)},
        {"position_sin", createBatchedPositionArray(sin, promptLength)},
        {"attention_mask", createPrefillMask(promptLength)}};
    std::int64_t chosen = chooseToken(models.decoderStateful.prediction(prefill, state));

    // The step inputs live for the whole generation and are refilled in place.
    ml::MultiArray hidden = floatArray({1, 1, static_cast<std::int64_t>(width)});
    // One rotary row of headDim values each, for the single position a step adds.
    ml::MultiArray stepCos = floatArray({1, 1, Config::headDim});
    ml::MultiArray stepSin = floatArray({1, 1, Config::headDim});

    std::vector<std::int64_t> ids;
    // An end token chosen straight after the prompt means there is nothing to transcribe, so the
    // list stays empty and the early return below keeps ids.back() from being called on it.
    if (!Config::isEndOfSequence(chosen)) ids.push_back(chosen);
    logger().log(oslog::LogType::debug, formatString("Prefill: %.3fs for %ld tokens", secondsSince(prefillStart),
                                                     static_cast<long>(promptLength)));
    if (ids.empty()) return ids;

    const auto decodeStart = Clock::now();
    // The index of the next token to feed in; the prompt took 0 to promptLength - 1.
    std::int64_t position = promptLength;
    bool ended = false;
    // The prefill has already given one token, hence limit - 1 steps. The last token chosen is
    // never fed back, so with a prompt of 400 and a limit of 112 the 111 steps end at position
    // 510.
    for (std::int64_t step = 0; step < limit - 1; ++step) {
        models.embeddingWeights->embedding(ids.back(), hidden.data<float>());
        // The rotary values need the token's own index, the mask the number of positions including
        // it, so the increment sits between the two. After a prompt of 20 the first step uses
        // index 20 and a mask of length 21.
        rope.fill(position, stepCos.data<float>(), stepSin.data<float>());
        ++position;
        const ml::DictionaryFeatureProvider inputs{{"hidden_states", hidden},
                                                   {"position_cos", stepCos},
                                                   {"position_sin", stepSin},
                                                   {"attention_mask", createDecodeMask(position)}};
        chosen = chooseToken(models.decoderStateful.prediction(inputs, state));
        // The end token is tested before it is stored, so it reaches neither the ids nor the text.
        if (Config::isEndOfSequence(chosen)) {
            ended = true;
            break;
        }
        ids.push_back(chosen);
    }
    const double seconds = secondsSince(decodeStart);
    logger().log(oslog::LogType::debug,
                 formatString("Decode: %.3fs for %ld tokens (%.1fms/tok)", seconds, static_cast<long>(ids.size()),
                              ids.empty() ? 0.0 : seconds * 1000.0 / static_cast<double>(ids.size())));
    // Running out of cache is not the caller's limit: the transcript may stop mid-sentence.
    if (!ended && static_cast<std::int64_t>(ids.size()) == limit && limit < maxNewTokens) {
        logger().log(oslog::LogType::error,
                     formatString("Generation stopped after %ld tokens at the decoder's cache capacity of %ld "
                                  "positions (prompt %ld tokens); the transcript may be cut short",
                                  static_cast<long>(ids.size()), static_cast<long>(Config::maxCacheSeqLen),
                                  static_cast<long>(promptLength)));
    }
    return ids;
}

}  // namespace

Qwen3AsrManager::Qwen3AsrManager() = default;
Qwen3AsrManager::~Qwen3AsrManager() = default;

void Qwen3AsrManager::loadModels(const std::filesystem::path& from, ml::ComputeUnits computeUnits,
                                 EmbeddingWeights::Dimensions embeddingDimensions) {
    // Read without holding the recogniser: transcriptions meanwhile use the previous set.
    auto models = std::make_shared<const Qwen3AsrModels>(Qwen3AsrModels::load(from, computeUnits, embeddingDimensions));
    {
        // Waits for a running transcription, which holds the mutex to its end; the set that run
        // refers to therefore cannot be released under it.
        std::lock_guard lock(mutex_);
        models_ = std::move(models);
    }
    logger().log(oslog::LogType::info, "Qwen3-ASR models (2-model pipeline) loaded successfully");
}

// Takes the same mutex, so the call blocks while a transcription is running.
bool Qwen3AsrManager::isLoaded() const {
    std::lock_guard lock(mutex_);
    return models_ != nullptr;
}

const std::array<std::vector<std::int32_t>, Qwen3AsrConfig::Language::caseCount>& Qwen3AsrManager::taskTokens() {
    // Built once on first use and kept for the life of the program, so references into it stay
    // valid.
    static const auto table = [] {
        // The language's own ids, in declaration order of the cases.
        const std::array<std::vector<std::int32_t>, Config::Language::caseCount> languageIds{{
            {8449},  {6364},  {56782, 26730}, {17900}, {6581},  {8620},  {14610}, {42322}, {66986}, {15333},
            {15791}, {10479}, {40764},        {48416}, {11411}, {38703}, {43083}, {80985}, {19227}, {54259},
            {39093}, {56391}, {34827},        {51728}, {66847}, {59181}, {18173}, {57751}, {17067, 103881}, {56949},
        }};
        // The array's size is fixed but its initialiser may be shorter: a language added without
        // its row here would compile and get an empty id list. The third row, with two ids,
        // becomes 3246, 56541, 279, 7461, 311, 56782, 26730, 1467, 13.
        std::array<std::vector<std::int32_t>, Config::Language::caseCount> tokens;
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            tokens[i] = {3246, 56541, 279, 7461, 311};
            tokens[i].insert(tokens[i].end(), languageIds[i].begin(), languageIds[i].end());
            tokens[i].insert(tokens[i].end(), {1467, 13});
        }
        return tokens;
    }();
    return table;
}

// Counts up one mel frame at a time and stops at the first that does not fit. That is the true
// limit because the prompt length never shrinks as frames are added: 99 and 100 mel frames both
// give 13 encoder frames.
Qwen3Transcriber::AudioLimits Qwen3AsrManager::audioLimitsOf(std::optional<Qwen3AsrConfig::Language> language) {
    constexpr auto hop = static_cast<std::size_t>(WhisperMelSpectrogram::hopLength);
    // The prompt grows with the mel frames: the longest audio is the last frame count that
    // still fits, plus the samples short of the next frame.
    std::size_t melFrames = 0;
    while (fitsCache(promptLengthFor(melFrames + 1, language))) ++melFrames;
    // Without a language up to 496 encoder frames fit beside the 15 fixed ids. 3816 mel frames
    // give 38 * 13 + 2 = 496 and one more gives 497, so the longest audio is 3817 * 160 - 1 =
    // 610719 samples.
    return {.shortest = hop, .longest = (melFrames + 1) * hop - 1};
}

Qwen3Transcriber::AudioLimits Qwen3AsrManager::audioLimits(std::optional<Qwen3AsrConfig::Language> language) const {
    return audioLimitsOf(language);
}

std::vector<std::int32_t> Qwen3AsrManager::buildPromptTokens(std::int64_t numAudioFrames,
                                                             std::optional<Qwen3AsrConfig::Language> language) {
    using C = std::int32_t;
    std::vector<C> prompt{C(Config::imStartTokenId), C(Config::systemTokenId), C(Config::newlineTokenId)};
    // The task tokens belong inside the system turn, so they go in before its end token.
    if (language) {
        const auto& task = taskTokens()[static_cast<std::size_t>(*language)];
        prompt.insert(prompt.end(), task.begin(), task.end());
    }
    prompt.insert(prompt.end(), {C(Config::imEndTokenId), C(Config::newlineTokenId), C(Config::imStartTokenId),
                                 C(Config::userTokenId), C(Config::newlineTokenId), C(Config::audioStartTokenId)});
    // A negative count becomes 0; cast as it is, it would ask for an enormous number of
    // placeholders.
    prompt.insert(prompt.end(), static_cast<std::size_t>(std::max<std::int64_t>(numAudioFrames, 0)),
                  C(Config::audioTokenId));
    // The assistant turn gets no end token: the decoder continues the prompt, so its first
    // generated token begins the answer.
    prompt.insert(prompt.end(), {C(Config::audioEndTokenId), C(Config::imEndTokenId), C(Config::newlineTokenId),
                                 C(Config::imStartTokenId), C(Config::assistantTokenId), C(Config::newlineTokenId)});
    return prompt;
}

std::string Qwen3AsrManager::transcribe(std::span<const float> audioSamples, const std::optional<std::string>& language,
                                        std::int64_t maxNewTokens) {
    // Held until the text is returned, since the check and run read models_ and the mel extractor
    // works in its own buffers.
    std::lock_guard lock(mutex_);
    constexpr auto hop = static_cast<std::size_t>(WhisperMelSpectrogram::hopLength);
    // Less than one hop of 160 samples holds no whole mel frame.
    if (audioSamples.size() < hop) throw Qwen3AsrError::generationFailed("Audio too short to extract mel spectrogram");
    // Everything that refuses the request is known from the sample count: audio too long for
    // the cache costs no spectrogram and no encoder run before it is refused.
    const auto forced = checkRequest(audioSamples.size() / hop, language, maxNewTokens);
    // A NaN or infinite sample would reach every mel frame it touches and yield nonsense
    // text without any error.
    if (!dsp::allFinite(audioSamples)) {
        throw Qwen3AsrError::generationFailed("Audio holds a sample that is not a finite number");
    }
    const MelSpectrogram mel = melExtractor_.compute(audioSamples);
    return run(mel, forced, maxNewTokens);
}

// Takes no lock of its own: the overload it calls locks the mutex, which is not recursive, so
// locking here as well would deadlock.
std::string Qwen3AsrManager::transcribe(std::span<const float> audioSamples,
                                        std::optional<Qwen3AsrConfig::Language> language, std::int64_t maxNewTokens) {
    std::optional<std::string> name;
    if (language) name = std::string(language->englishName());
    return transcribe(audioSamples, name, maxNewTokens);
}

std::string Qwen3AsrManager::transcribe(const MelSpectrogram& melSpectrogram, const std::optional<std::string>& language,
                                        std::int64_t maxNewTokens) {
    std::lock_guard lock(mutex_);
    // The frame count is the first row's length, and an empty spectrogram counts as 0 because
    // front() needs a row. The cheap checks come before the scan of all values.
    const auto forced = checkRequest(melSpectrogram.empty() ? 0 : melSpectrogram.front().size(), language, maxNewTokens);
    if (!melValuesFinite(melSpectrogram)) {
        throw Qwen3AsrError::generationFailed("The mel spectrogram holds a value that is not a finite number");
    }
    return run(melSpectrogram, forced, maxNewTokens);
}

// The caller must hold the mutex, as models_ is read here. The language is settled before the
// length is checked because its task tokens add 8 or 9 ids to the prompt.
std::optional<Qwen3AsrConfig::Language> Qwen3AsrManager::checkRequest(std::size_t melFrames,
                                                                      const std::optional<std::string>& language,
                                                                      std::int64_t maxNewTokens) const {
    if (!models_) throw Qwen3AsrError::generationFailed("Models not loaded");
    // A limit of nothing is the caller's mistake, not a full cache: say so.
    if (maxNewTokens < 1) {
        throw Qwen3AsrError::generationFailed("maxNewTokens must be at least 1, got " + std::to_string(maxNewTokens));
    }
    std::optional<Config::Language> forced;
    if (language) {
        // An unknown name leaves this empty, so the prompt gets no task tokens and its length is
        // reckoned without them.
        forced = Config::Language::from(*language);
        if (!forced) {
            logger().log(oslog::LogType::error,
                         formatString("Unknown language '%s', using automatic detection", language->c_str()));
        }
    }
    const std::int64_t promptLength = promptLengthFor(melFrames, forced);
    if (!fitsCache(promptLength)) throw cacheCapacityError(promptLength);
    return forced;
}

std::string Qwen3AsrManager::run(const MelSpectrogram& melSpectrogram, std::optional<Qwen3AsrConfig::Language> forced,
                                 std::int64_t maxNewTokens) {
    // A plain reference is enough: loadModels needs the mutex to replace the set, and the caller
    // holds it.
    const Qwen3AsrModels& models = *models_;
    const auto start = Clock::now();
    // The embedding table sets the row width, and encoder frames are cut to the same width because
    // they take the place of its rows.
    const auto width = static_cast<std::size_t>(models.embeddingWeights->hiddenSize());

    const auto audioStart = Clock::now();
    const Frames features = encodeAudio(melSpectrogram, models, width);
    const double audioSeconds = secondsSince(audioStart);

    // Built from the frames really encoded, not from the predicted count, so placeholders and
    // frames match one to one.
    const std::vector<std::int32_t> prompt = buildPromptTokens(static_cast<std::int64_t>(features.size()), forced);
    const auto embedStart = Clock::now();
    const Frames merged = embedAndMerge(prompt, features, models);
    const double embedSeconds = secondsSince(embedStart);

    const auto generateStart = Clock::now();
    const std::vector<std::int64_t> ids =
        generate(merged, static_cast<std::int64_t>(prompt.size()), maxNewTokens, models, rope_, width);
    const double generateSeconds = secondsSince(generateStart);

    std::string text = decodeTokens(ids, models.vocabulary);
    logger().log(oslog::LogType::debug,
                 formatString("Timing: audio=%.2fs embed=%.2fs gen=%.2fs total=%.2fs prompt=%ld decoded=%ld",
                              audioSeconds, embedSeconds, generateSeconds, secondsSince(start),
                              static_cast<long>(prompt.size()), static_cast<long>(ids.size())));
    return text;
}

}  // namespace sonvale
