#pragma once
// The last-resort pronouncer of the Kokoro text front end: a small encoder-decoder network
// that spells one word as Kokoro phoneme tokens. The vocabulary ("g2p_vocab.json") and the
// two bundles ("G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc") are read from the Kokoro model
// folder of the synthesis cache, where the Kokoro repository download put them; nothing here
// downloads. Decoding is greedy, one token per decoder run over the whole prefix, at most 64
// tokens.
//
// One operation at a time: loading and the decoding of different words never overlap.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Platform/ML/Model.hpp"
#include "Sonvale/Shared/AppLogger.hpp"
#include "Sonvale/Shared/Error.hpp"

namespace sonvale {

class G2PModel {
public:
    class G2PModelError : public Error {
    public:
        enum class Case { vocabLoadFailed, modelLoadFailed, encoderPredictionFailed, decoderPredictionFailed };

        /// "Failed to load G2P g2p_vocab.json: " + message.
        static G2PModelError vocabLoadFailed(const std::string& message);
        /// "Failed to load G2P CoreML model: " + message.
        static G2PModelError modelLoadFailed(const std::string& message);
        /// "G2P encoder prediction failed."
        static G2PModelError encoderPredictionFailed();
        /// "G2P decoder prediction failed."
        static G2PModelError decoderPredictionFailed();

        Case errorCase() const { return case_; }

    private:
        G2PModelError(Case errorCase, std::string description) : Error(std::move(description)), case_(errorCase) {}
        Case case_;
    };

    /// Decoder runs per word at the most.
    static constexpr int maximumDecodedTokens = 64;
    /// The vocabulary of graphemes and phonemes is some KB: a file larger than this is damaged
    /// (vocabLoadFailed), never read whole.
    static constexpr std::uintmax_t largestVocabularyFile = std::uintmax_t(16) << 20;

    /// The process-wide instance, reading the synthesis cache folder.
    static G2PModel& shared();

    /// An instance reading `modelsFolder` (the folder holding the three files) instead of the
    /// synthesis cache's "Models/kokoro"; for hosts and tests that keep their own.
    explicit G2PModel(std::optional<std::filesystem::path> modelsFolder = std::nullopt);

    /// Loads the vocabulary and both models unless all three are present. A missing file is
    /// vocabLoadFailed / modelLoadFailed naming it; read, parse and model-runtime errors pass
    /// through unchanged. The vocabulary stays loaded even when a model then fails.
    void loadIfNeeded();
    /// The word's phoneme tokens, or none. With "CI" in the environment a loading failure is a
    /// warning and no result; otherwise it is thrown.
    std::optional<std::vector<std::string>> phonemize(const std::string& word);

private:
    void loadLocked();
    void loadVocabularyLocked(const std::filesystem::path& file);
    std::vector<std::int32_t> inputIdsLocked(const std::string& word) const;
    std::vector<std::string> phonemesOfLocked(const std::vector<std::int32_t>& sequence) const;

    const AppLogger logger;
    const std::optional<std::filesystem::path> modelsFolder;

    std::mutex mutex_;  // held for every whole operation: the model is used by one caller at a time
    std::optional<std::unordered_map<std::string, std::int32_t>> graphemeToId;
    std::optional<std::map<std::int64_t, std::string>> idToPhoneme;
    std::int32_t bosTokenId = 1;
    std::int32_t eosTokenId = 2;
    std::int32_t unkTokenId = 3;
    std::optional<ml::Model> encoder;
    std::optional<ml::Model> decoder;
};

}  // namespace sonvale
