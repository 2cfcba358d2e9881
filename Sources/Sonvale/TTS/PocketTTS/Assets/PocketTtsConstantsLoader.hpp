#pragma once
// Reads the "constants_bin" folder of the PocketTTS repository: the beginning-of-sequence
// latent, the text embedding table, the tokenizer model and the predefined voice prompts.

#include <cstdint>
#include <filesystem>
#include <string>

#include "Sonvale/Shared/Error.hpp"
#include "Sonvale/TTS/PocketTTS/PocketTtsConstantsBundle.hpp"
#include "Sonvale/TTS/PocketTTS/PocketTtsVoiceData.hpp"

namespace sonvale {

struct PocketTtsConstantsLoader {
    /// The reader's own errors; they reach the model store's callers unchanged.
    class LoadError : public Error {
    public:
        enum class Case { fileNotFound, invalidSize, tokenizerLoadFailed };

        /// `name`: the missing table's name, or "invalid voice name: " + the requested name.
        static LoadError fileNotFound(std::string name);
        /// A table whose float32 count (bytes / 4, rounded down) is not the required one.
        static LoadError invalidSize(std::string name, long long expected, long long actual);
        /// The tokenizer's own error text.
        static LoadError tokenizerLoadFailed(std::string description);

        Case errorCase() const { return case_; }
        const std::string& name() const { return name_; }
        long long expected() const { return expected_; }
        long long actual() const { return actual_; }

    private:
        LoadError(Case errorCase, std::string name, long long expected = 0, long long actual = 0);
        Case case_;
        std::string name_;
        long long expected_;
        long long actual_;
    };

    /// The constant tables of the repository folder `repository`. Throws LoadError; a read
    /// error passes through.
    static PocketTtsConstantsBundle load(const std::filesystem::path& repository);
    /// A SentencePiece model is some hundred KB, a few MB for the largest vocabularies: a larger
    /// "tokenizer.model" is refused (tokenizerLoadFailed), never read whole.
    static constexpr std::uintmax_t largestTokenizerFile = std::uintmax_t(64) << 20;

    /// The predefined voice `voice` (everything but letters, marks and digits dropped from
    /// its name) with promptLength 125. Throws LoadError.
    static PocketTtsVoiceData loadVoice(const std::string& voice, const std::filesystem::path& repository);
};

}  // namespace sonvale
