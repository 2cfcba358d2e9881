#pragma once
// The PocketTTS synthesiser's text side: the caller's text cut into chunks of at most a token
// budget, each chunk normalised for the models, its tokens turned into embedding rows and its
// frame budget estimated. All pure functions of their arguments.

#include <string>
#include <string_view>
#include <vector>

#include "Sonvale/TTS/PocketTTS/PocketTtsConstantsBundle.hpp"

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

private:
    friend struct PocketTtsSynthesizerTextSteps;  // the chunking steps, examined one by one in tests

    static std::vector<std::string> splitSentences(std::string_view text);
    static std::vector<std::string> splitOversizedSentence(const std::string& sentence,
                                                           const SentencePieceTokenizer& tokenizer, int maxTokens);
    static std::vector<std::string> splitAtClauseBoundaries(std::string_view text);
    static std::vector<std::string> splitAtWordBoundaries(const std::string& text,
                                                          const SentencePieceTokenizer& tokenizer, int maxTokens);
};

}  // namespace sonvale
