// The synthesis loop: chunks of the text through prefill, transformer steps, flow decoding and
// the Mimi decoder, joined, optionally de-essed and wrapped as WAV data.

#include <chrono>
#include <cmath>
#include <cstring>
#include <random>

#include "Sonvale/Shared/AppLogger.hpp"
#include "Sonvale/Shared/Audio/AudioWAV.hpp"
#include "Sonvale/Shared/NumberFormat.hpp"
#include "Sonvale/Shared/SecondsSince.hpp"
#include "Sonvale/Shared/Signal/AudioPostProcessor.hpp"
#include "Sonvale/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonvale/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Sonvale/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"

namespace sonvale {
namespace {

using Constants = PocketTtsConstants;
using Clock = std::chrono::steady_clock;

// The store bound by withModelStore to the synthesis calls of this thread.
thread_local PocketTtsModelSource* currentStore = nullptr;

// Two 32-bit draws fill the high and low halves of the seed. Used only when the caller gives none,
// so such a run cannot be repeated from its arguments.
std::uint64_t systemSeed() {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) | static_cast<std::uint64_t>(device());
}

// The frames a chunk may run without writing past the key-value cache: the prompt rows and the
// tokens take a position each, and so does every transformer step.
int cappedFrameBudget(int budget, int promptLength, std::size_t tokenCount, int chunkIndex) {
    // Summed in 64 bits so that large counts cannot overflow. A negative promptLength would
    // enlarge the room here, but prefillKVCache refuses it before any frame runs.
    const long long used = static_cast<long long>(promptLength) + static_cast<long long>(tokenCount);
    const long long room = Constants::kvCacheMaxLen - used;
    if (room < 1)
        throw PocketTTSError::processingFailed(
            "Chunk " + std::to_string(chunkIndex) + " does not fit the key-value cache: " +
            std::to_string(promptLength) + " prompt rows and " + std::to_string(tokenCount) + " tokens leave no room of " +
            std::to_string(Constants::kvCacheMaxLen) + " positions for a frame");
    // For example, a cache of 512 positions with 125 prompt rows and 50 tokens has room for 337
    // frames: a budget of 300 passes unchanged, one of 400 becomes 337.
    if (budget <= room) return budget;
    PocketTtsSynthesizer::logger().warning(
        "Chunk " + std::to_string(chunkIndex) + " frame budget capped at " + std::to_string(room) + " of " +
        std::to_string(budget) + ": " + std::to_string(promptLength) + " prompt rows and " +
        std::to_string(tokenCount) + " tokens fill the rest of the " + std::to_string(Constants::kvCacheMaxLen) +
        "-position key-value cache");
    // Fits an int, as room is at least 1 and below the int budget at this point.
    return static_cast<int>(room);
}

}  // namespace

// Remembers the store bound before, so bindings can nest: the inner one hides the outer until it
// is destroyed. Only the address is kept, so the store must outlive the binding.
PocketTtsSynthesizer::StoreBinding::StoreBinding(PocketTtsModelSource& store) : previous_(currentStore) {
    currentStore = &store;
}

// Must run on the thread that made the binding, and in reverse order of construction, or the wrong
// store is put back.
PocketTtsSynthesizer::StoreBinding::~StoreBinding() { currentStore = previous_; }

// Null outside any binding. A binding made on another thread is not seen here, so work moved to a
// new thread needs its own.
PocketTtsModelSource* PocketTtsSynthesizer::boundModelStore() { return currentStore; }

PocketTtsSynthesizer::SynthesisResult PocketTtsSynthesizer::synthesize(std::string_view text, const std::string& voice,
                                                                       float temperature,
                                                                       std::optional<std::uint64_t> seed, bool deEss) {
    return synthesizeWithVoice(text, nullptr, &voice, temperature, seed, deEss);
}

PocketTtsSynthesizer::SynthesisResult PocketTtsSynthesizer::synthesize(std::string_view text,
                                                                       const PocketTtsVoiceData& voiceData,
                                                                       float temperature,
                                                                       std::optional<std::uint64_t> seed, bool deEss) {
    return synthesizeWithVoice(text, &voiceData, nullptr, temperature, seed, deEss);
}

// Both public overloads end here, and exactly one of customVoice and voice is set. Each chunk gets
// a fresh key-value cache, while the noise generator and the Mimi state run on through all chunks,
// so chunks must be made in order, one after another.
PocketTtsSynthesizer::SynthesisResult PocketTtsSynthesizer::synthesizeWithVoice(
    std::string_view text, const PocketTtsVoiceData* customVoice, const std::string* voice, float temperature,
    std::optional<std::uint64_t> seed, bool deEss) {
    PocketTtsModelSource* store = boundModelStore();
    if (!store) throw PocketTTSError::processingFailed("PocketTtsSynthesizer requires a model store context.");
    // The noise is scaled by the temperature's square root: a negative or non-finite one makes
    // every frame NaN, decoded to silence that passed for speech.
    if (!(temperature >= 0.0f) || !std::isfinite(temperature))
        throw PocketTTSError::processingFailed("Temperature " + shortestString(temperature) +
                                               " is not a finite number of at least 0");
    const std::string quoted = std::string(text) + "'";
    logger().info(customVoice ? "PocketTTS synthesizing with custom voice: '" + quoted
                              : "PocketTTS synthesizing: '" + quoted);

    // Holding the shared pointer keeps the tokenizer and tables alive for the whole call.
    const std::shared_ptr<const PocketTtsConstantsBundle> constants = store->constants();
    if (!constants) throw PocketTTSError::modelNotFound("PocketTTS constants not loaded");
    // voice is dereferenced only without a custom voice, when it is set. namedVoice owns the
    // looked-up data so that the reference below can name either source without copying the custom
    // one.
    const PocketTtsVoiceData namedVoice = customVoice ? PocketTtsVoiceData{} : store->voiceData(*voice);
    const PocketTtsVoiceData& voiceData = customVoice ? *customVoice : namedVoice;

    const std::vector<std::string> chunks = chunkText(text, constants->tokenizer, Constants::maxTokensPerChunk);
    logger().info("Split into " + std::to_string(chunks.size()) + " chunk(s)");

    // One generator serves the whole text. A given seed of 0 counts as a seed, since only an empty
    // optional falls back to the system's.
    SeededRNG rng(seed ? *seed : systemSeed());

    const ml::Model condStep = store->condStep();
    const ml::Model flowlmStep = store->flowlmStep();
    const ml::Model flowDecoder = store->flowDecoder();
    const ml::Model mimiDecoder = store->mimiDecoder();
    const std::filesystem::path repoDirectory = store->repoDir();

    // Loaded once, not per chunk: the decoder's streaming history carries over from the last frame
    // of one chunk to the first of the next.
    MimiState mimiState = loadMimiInitialState(repoDirectory);
    const ml::MultiArray bosEmb = createBosEmbedding(constants->bosEmbedding);
    const auto start = Clock::now();

    // Every frame stays its own array until the one join at the end.
    std::vector<std::vector<float>> frames;
    std::optional<int> lastEosStep;
    const int chunkCount = static_cast<int>(chunks.size());
    for (int index = 1; index <= chunkCount; ++index) {
        const std::string& chunk = chunks[static_cast<std::size_t>(index - 1)];
        const NormalizedText normalized = normalizeText(chunk);
        logger().info("Chunk " + std::to_string(index) + "/" + std::to_string(chunkCount) + ": '" + normalized.text +
                      "'");
        const std::vector<int> tokenIds = constants->tokenizer.encode(normalized.text);
        const auto embeddings = embedTokens(tokenIds, *constants);
        // Words are counted in the chunk before normalising, tokens after it, as the padding
        // spaces of short texts are encoded too. Seven words give (7 + 2) * 12.5 = 112.5, cut to
        // 112 frames, before the cap.
        const int budget = cappedFrameBudget(estimateMaxFrames(chunk), voiceData.promptLength, tokenIds.size(), index);

        const auto prefillStart = Clock::now();
        KVCacheState cache = prefillKVCache(voiceData, embeddings, condStep);
        logger().info("Chunk " + std::to_string(index) + " prefill: " + formatString("%.2f", secondsSince(prefillStart)) +
                      "s (" + std::to_string(tokenIds.size()) + " tokens)");

        EndOfSpeechRule endOfSpeech(index, normalized.framesAfterEos);
        ml::MultiArray sequence = createNaNSequence();
        for (int step = 0; step < budget; ++step) {
            const FlowLMStepResult result = runFlowLMStep(sequence, bosEmb, cache, flowlmStep);
            // Tested before decoding, so the step that ends the chunk adds no frame and draws no
            // noise.
            if (endOfSpeech.endsAt(step, result.eosLogit)) break;
            std::vector<float> latent =
                flowDecode(result.transformerOut, Constants::numLsdSteps, temperature, flowDecoder, rng);
            // Also replaces mimiState, so each latent must pass through exactly once and in order.
            frames.push_back(runMimiDecoder(latent, mimiState, mimiDecoder));
            // Closes the loop: the latent just decoded is what the transformer reads in the next
            // step.
            sequence = createSequenceFromLatent(latent);
            if (step % 20 == 0) logger().info("Chunk " + std::to_string(index) + " step " + std::to_string(step) + "...");
        }
        // Overwritten by every chunk, so the result reports the last one, as a step within that
        // chunk. It is empty when that chunk used up its budget without a detected end.
        lastEosStep = endOfSpeech.eosStep();
    }
    logger().info("Generated " + std::to_string(frames.size()) + " frames in " +
                  formatString("%.2f", secondsSince(start)) + "s");

    std::vector<float> samples;
    samples.reserve(frames.size() * static_cast<std::size_t>(Constants::samplesPerFrame));
    for (const auto& frame : frames) samples.insert(samples.end(), frame.begin(), frame.end());
    // The filters and the peak normalisation of the WAV data must never see NaN or an infinity.
    if (const std::size_t nonFinite = AudioPostProcessor::silenceNonFinite(samples); nonFinite > 0) {
        logger().warning("Mimi decoder produced " + std::to_string(nonFinite) +
                         " non-finite sample(s); replaced with silence");
    }

    if (deEss) {
        // Both filters work in place, after non-finite samples were silenced: a recursive filter
        // would carry a single NaN into every later sample.
        AudioPostProcessor::removeRumble(samples, static_cast<float>(Constants::audioSampleRate), 80.0f);
        if (samples.size() >= 3) applyDeEssing(samples);
    }

    SynthesisResult result;
    // Must come before the samples are moved into the result below; the duration in the log needs
    // them too.
    result.audio = AudioWAV::data(samples, Constants::audioSampleRate);
    logger().info("Audio duration: " +
                  formatString("%.2f", static_cast<double>(samples.size()) / Constants::audioSampleRate) + "s");
    result.frameCount = static_cast<int>(frames.size());
    result.samples = std::move(samples);
    result.eosStep = lastEosStep;
    return result;
}

void PocketTtsSynthesizer::applyDeEssing(std::span<float> samples) {
    // A gentle high shelf: flat at low frequencies, -3 dB at 12 kHz.
    constexpr float b0 = 0.84139514f, b1 = 0.085031606f, b2 = 0.14581876f;
    // With a leading 1 in the denominator, the gain at zero frequency is (b0 + b1 + b2) / (1 + a1
    // + a2) = 1.0722 / 1.0722 = 1, and at half the sample rate (b0 - b1 + b2) / (1 - a1 + a2) =
    // 0.9022 / 1.2744 = 0.708, about -3 dB. The values are fixed, so the curve shifts in frequency
    // if the sample rate changes.
    constexpr float a1 = -0.10106043f, a2 = 0.17330593f;
    AudioPostProcessor::biquad(samples, b0, b1, b2, a1, a2);
}

}  // namespace sonvale
