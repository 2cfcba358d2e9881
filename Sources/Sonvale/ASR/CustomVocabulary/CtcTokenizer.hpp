#pragma once
// Turns text into the CTC model's subword token ids, with the tokenizer files that come in
// the CTC model's repository ("tokenizer.json" and "tokenizer_config.json").

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Sonvale/Shared/Error.hpp"

namespace sonvale {

class CtcTokenizer {
public:
    class Error : public sonvale::Error {
    public:
        enum class Case { tokenizerNotFound, missingFile, initializationFailed, applicationSupportNotFound };

        /// "tokenizer.json not found at " + folder.
        static Error tokenizerNotFound(const std::filesystem::path& folder);
        /// "Missing required file '" + name + "' in " + folder.
        static Error missingFile(const std::string& name, const std::filesystem::path& folder);
        /// "Failed to initialize HuggingFace tokenizer: " + the reader's message.
        static Error initializationFailed(const std::string& message);
        /// "Application Support directory not found".
        static Error applicationSupportNotFound();

        Case errorCase() const { return case_; }

    private:
        Error(Case errorCase, std::string description) : sonvale::Error(std::move(description)), case_(errorCase) {}
        Case case_;
    };

    /// Loads the tokenizer of the model folder; throws CtcTokenizer::Error.
    static std::shared_ptr<const CtcTokenizer> load(const std::filesystem::path& modelFolder);
    /// Loads the tokenizer of the 110M CTC model in the model cache.
    static std::shared_ptr<const CtcTokenizer> load();

    /// Token ids of `text` without special tokens; may be empty. Never fails.
    std::vector<std::int64_t> encode(std::string_view text) const;

    ~CtcTokenizer();

private:
    class HFTokenizer;
    explicit CtcTokenizer(std::unique_ptr<HFTokenizer> hfTokenizer);
    static std::filesystem::path getCtcModelDirectory();

    std::unique_ptr<HFTokenizer> hfTokenizer_;
};

}  // namespace sonvale
