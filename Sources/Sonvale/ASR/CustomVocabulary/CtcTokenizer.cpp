/*
 * Finds a model folder's tokenizer files, builds a HuggingFace tokenizer from them and turns text
 * into token ids. The load without arguments works out the default folder and hands it to the load
 * that takes a path, which builds the hidden wrapper. File and parsing problems surface while
 * loading, so an object that exists has a tokenizer ready for encode.
 */
#include "Sonvale/ASR/CustomVocabulary/CtcTokenizer.hpp"

#include "Platform/Tokenizers/Tokenizer.hpp"
#include "Sonvale/Shared/UserFolders.hpp"

namespace sonvale {

CtcTokenizer::Error CtcTokenizer::Error::tokenizerNotFound(const std::filesystem::path& folder) {
    return {Case::tokenizerNotFound, "tokenizer.json not found at " + folder.string()};
}

CtcTokenizer::Error CtcTokenizer::Error::missingFile(const std::string& name, const std::filesystem::path& folder) {
    return {Case::missingFile, "Missing required file '" + name + "' in " + folder.string()};
}

CtcTokenizer::Error CtcTokenizer::Error::initializationFailed(const std::string& message) {
    return {Case::initializationFailed, "Failed to initialize HuggingFace tokenizer: " + message};
}

CtcTokenizer::Error CtcTokenizer::Error::applicationSupportNotFound() {
    return {Case::applicationSupportNotFound, "Application Support directory not found"};
}

class CtcTokenizer::HFTokenizer {
public:
    explicit HFTokenizer(const std::filesystem::path& modelFolder) : tokenizer(build(modelFolder)) {}

    tokenizers::Tokenizer tokenizer;

private:
    static tokenizers::Tokenizer build(const std::filesystem::path& modelFolder) {
        std::error_code error;
        // With an error_code, exists returns false instead of throwing, so a file that cannot be
        // checked is reported as missing.
        if (!std::filesystem::exists(modelFolder / "tokenizer.json", error))
            throw Error::missingFile("tokenizer.json", modelFolder);
        if (!std::filesystem::exists(modelFolder / "tokenizer_config.json", error))
            throw Error::missingFile("tokenizer_config.json", modelFolder);
        try {
            return tokenizers::Tokenizer::fromFolder(modelFolder);
        } catch (const tokenizers::TokenizerError& failure) {
            throw Error::initializationFailed(failure.what());
        }
    }
};

CtcTokenizer::CtcTokenizer(std::unique_ptr<HFTokenizer> hfTokenizer) : hfTokenizer_(std::move(hfTokenizer)) {}
// Defined here, where HFTokenizer is complete, because unique_ptr must see the whole type to
// delete it.
CtcTokenizer::~CtcTokenizer() = default;

std::shared_ptr<const CtcTokenizer> CtcTokenizer::load(const std::filesystem::path& modelFolder) {
    std::error_code error;
    // Checked ahead of the wrapper so that an absent tokenizer.json gives tokenizerNotFound; an
    // absent tokenizer_config.json gives missingFile.
    if (!std::filesystem::exists(modelFolder / "tokenizer.json", error)) throw Error::tokenizerNotFound(modelFolder);
    return std::shared_ptr<const CtcTokenizer>(new CtcTokenizer(std::make_unique<HFTokenizer>(modelFolder)));
}

std::shared_ptr<const CtcTokenizer> CtcTokenizer::load() { return load(getCtcModelDirectory()); }

std::filesystem::path CtcTokenizer::getCtcModelDirectory() {
    const std::filesystem::path support = UserFolders::applicationSupport();
    // Joined to an empty path, the names below would form a folder relative to the working
    // directory.
    if (support.empty()) throw Error::applicationSupportNotFound();
    return support / "Sonvale" / "Models" / "parakeet-ctc-110m-coreml";
}

std::vector<std::int64_t> CtcTokenizer::encode(std::string_view text) const { return hfTokenizer_->tokenizer.encode(text); }

}  // namespace sonvale
