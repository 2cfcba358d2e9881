#pragma once
// The PocketTTS synthesiser. Its text side cuts the caller's text into chunks of at most a
// token budget, normalises each chunk for the models, turns its tokens into embedding rows and
// estimates its frame budget (pure functions of their arguments). Its generation side fills the
// transformer's key-value cache with the voice prompt and the text, steps the transformer frame
// by frame, flow-decodes each frame's latent from seeded noise and decodes it to audio with the
// Mimi decoder, whose streaming state runs through the whole call.
//
// Model outputs are handed on as the next prediction's inputs by handle: the key-value caches
// and the Mimi state tensors are never copied.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/ML/Model.hpp"
#include "Sonvale/TTS/PocketTTS/Pipeline/SeededRNG.hpp"
#include "Sonvale/TTS/PocketTTS/PocketTtsConstantsBundle.hpp"
#include "Sonvale/TTS/PocketTTS/PocketTtsModelSource.hpp"
#include "Sonvale/TTS/PocketTTS/PocketTtsVoiceData.hpp"

namespace sonvale {

class AppLogger;

class PocketTtsSynthesizer {
public:
    struct NormalizedText {
        std::string text;
        int framesAfterEos = 0;  ///< frames to keep generating after the end of speech
        bool operator==(const NormalizedText&) const = default;
    };

    /// The text cut into chunks of at most `maxTokens` tokens where it can be: at sentences,
    /// then clauses, then words; a single word over the budget stays whole. Never empty.
    static std::vector<std::string> chunkText(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                              int maxTokens);

    /// One chunk with collapsed white space, no trailing ",;:", a capital first letter and a final
    /// terminator; a chunk of fewer than five words is prefixed with eight spaces and gets more
    /// frames after the end of speech.
    static NormalizedText normalizeText(std::string_view chunk);

    /// One embedding row per token id; ids outside the table are clamped with a warning.
    static std::vector<std::vector<float>> embedTokens(const std::vector<int>& tokenIds,
                                                       const PocketTtsConstantsBundle& constants);

    /// Most frames a chunk (as chunkText returned it) may produce: one second per word plus two.
    static int estimateMaxFrames(std::string_view text);

    /// The synthesiser's logger (category "PocketTtsSynthesizer").
    static const AppLogger& logger();

    // ---- Latent generation ----

    /// The transformer's key-value cache: per layer a [2, 1, 512, 16, 64] cache and a [1]
    /// position, all float32. Each prediction's outputs replace them by handle.
    struct KVCacheState {
        std::vector<ml::MultiArray> caches;
        std::vector<ml::MultiArray> positions;
    };

    /// Output names of the conditioning step, by layer.
    struct CondStepKeys {
        static constexpr std::array<std::string_view, 6> cacheKeys = {
            "new_cache_1_internal_tensor_assign_2", "new_cache_3_internal_tensor_assign_2",
            "new_cache_5_internal_tensor_assign_2", "new_cache_7_internal_tensor_assign_2",
            "new_cache_9_internal_tensor_assign_2", "new_cache_internal_tensor_assign_2"};
        // The last name breaks the series; it is the name the model file has.
        static constexpr std::array<std::string_view, 6> positionKeys = {"var_445",  "var_864",  "var_1283",
                                                                         "var_1702", "var_2121", "var_2365"};
    };
    /// Output names of the transformer step, by layer.
    struct FlowLMStepKeys {
        static constexpr std::array<std::string_view, 6> cacheKeys = CondStepKeys::cacheKeys;
        static constexpr std::array<std::string_view, 6> positionKeys = {"var_458",  "var_877",  "var_1296",
                                                                         "var_1715", "var_2134", "var_2553"};
    };

    struct FlowLMStepResult {
        ml::MultiArray transformerOut;  ///< at least transformerDim float32 values
        float eosLogit = 0.0f;
    };

    /// Zeroed caches and positions 0 for every layer.
    static KVCacheState emptyKVCacheState();
    /// One conditioning row [1, 1, 1024] through cond_step; the state takes its outputs.
    static void runCondStep(const ml::MultiArray& conditioning, KVCacheState& state, const ml::Model& model);
    /// A new cache holding the voice prompt's rows, then the text embeddings, in order.
    static KVCacheState prefillKVCache(const PocketTtsVoiceData& voiceData,
                                       const std::vector<std::vector<float>>& textEmbeddings, const ml::Model& model);
    /// One transformer step on a [1, 1, 32] sequence; the state takes its outputs.
    static FlowLMStepResult runFlowLMStep(const ml::MultiArray& sequence, const ml::MultiArray& bosEmb,
                                          KVCacheState& state, const ml::Model& model);
    /// One latent frame: Gaussian noise at the temperature, integrated by forward Euler over
    /// `numSteps` flow-decoder velocities from time 0 to 1.
    static std::vector<float> flowDecode(const ml::MultiArray& transformerOut, int numSteps, float temperature,
                                         const ml::Model& model, SeededRNG& rng);

    /// The end-of-speech rule of one chunk: the first logit strictly above eosThreshold marks
    /// the end-of-speech step e; the chunk then ends at the first step s >= e + framesAfterEos
    /// + extraFramesAfterDetection, before that step is decoded.
    class EndOfSpeechRule {
    public:
        EndOfSpeechRule(int chunkIndex, int framesAfterEos);
        /// Judges the transformer step of `step`; true when the chunk ends here.
        bool endsAt(int step, float eosLogit);
        std::optional<int> eosStep() const { return eosStep_; }

    private:
        int chunkIndex_;
        int framesAfter_;
        std::optional<int> eosStep_;
    };

    // ---- Mimi decoding and the synthesis loop ----

    struct SynthesisResult {
        std::vector<std::uint8_t> audio;  ///< WAV file, peak-normalised
        std::vector<float> samples;       ///< 24 kHz, after the optional de-essing, before normalisation
        int frameCount = 0;               ///< samples.size() / samplesPerFrame
        std::optional<int> eosStep;       ///< end-of-speech step of the last chunk
    };

    /// The Mimi decoder's streaming state, by state name. Carried through every chunk of a call.
    struct MimiState {
        std::map<std::string, ml::MultiArray, std::less<>> tensors;
    };

    /// The 26 (state, output that replaces it after each frame) pairs of the Mimi decoder.
    static const std::array<std::pair<std::string_view, std::string_view>, 26> mimiStateMapping;

    /// Speaks the text with a predefined voice of the bound model store. Throws
    /// PocketTTSError::processingFailed when no store is bound (withModelStore).
    static SynthesisResult synthesize(std::string_view text, const std::string& voice, float temperature,
                                      std::optional<std::uint64_t> seed, bool deEss);
    /// The same with a voice prompt of the caller's (a cloned voice).
    static SynthesisResult synthesize(std::string_view text, const PocketTtsVoiceData& voiceData, float temperature,
                                      std::optional<std::uint64_t> seed, bool deEss);

    /// Runs the operation with the store bound for the synthesis calls it makes on this thread;
    /// the previous binding comes back afterwards, also when the operation throws.
    template <typename Operation>
    static auto withModelStore(PocketTtsModelSource& store, Operation&& operation) -> decltype(operation()) {
        StoreBinding binding(store);
        return operation();
    }

    /// The initial state from the repository's "constants_bin/manifest.json" and its tensor files.
    static MimiState loadMimiInitialState(const std::filesystem::path& repoDirectory);
    /// The manifest lists some dozen tensors in a few KB: a larger one is damaged, never read whole.
    static constexpr std::uintmax_t largestManifestFile = std::uintmax_t(16) << 20;
    /// Decodes one 32-value latent to samplesPerFrame samples; the state takes the outputs.
    static std::vector<float> runMimiDecoder(std::span<const float> latent, MimiState& state, const ml::Model& model);

private:
    // Binds a store to the synthesis calls of this thread for its lifetime.
    class StoreBinding {
    public:
        explicit StoreBinding(PocketTtsModelSource& store);
        ~StoreBinding();
        StoreBinding(const StoreBinding&) = delete;
        StoreBinding& operator=(const StoreBinding&) = delete;

    private:
        PocketTtsModelSource* previous_;
    };
    static PocketTtsModelSource* boundModelStore();

    static SynthesisResult synthesizeWithVoice(std::string_view text, const PocketTtsVoiceData* voiceData,
                                               const std::string* voice, float temperature,
                                               std::optional<std::uint64_t> seed, bool deEss);
    static void applyDeEssing(std::span<float> samples);
    static std::vector<float> readFloatArray(const ml::MultiArray& array, int count);

    static ml::MultiArray createConditioningToken(const std::vector<float>& values, std::size_t offset, int dim);
    static ml::MultiArray createBosEmbedding(const std::vector<float>& values);
    static ml::MultiArray createNaNSequence();
    static ml::MultiArray createSequenceFromLatent(std::span<const float> latent);
    static ml::MultiArray reshapeToFlat(const ml::MultiArray& array, int dim);
    /// The velocity for inputs "transformer_out", "latent", "s" and "t".
    static std::vector<float> runFlowDecoderStep(const ml::FeatureProvider& inputs, const ml::Model& model);

    friend struct PocketTtsSynthesizerTextSteps;        // the chunking steps, examined one by one in tests
    friend struct PocketTtsSynthesizerGenerationSteps;  // the array builders, examined in tests

    static std::vector<std::string> splitSentences(std::string_view text);
    static std::vector<std::string> splitOversizedSentence(const std::string& sentence,
                                                           const SentencePieceTokenizer& tokenizer, int maxTokens);
    static std::vector<std::string> splitAtClauseBoundaries(std::string_view text);
    static std::vector<std::string> splitAtWordBoundaries(const std::string& text,
                                                          const SentencePieceTokenizer& tokenizer, int maxTokens);
};

}  // namespace sonvale
