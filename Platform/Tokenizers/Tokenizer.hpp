#pragma once
// A tokenizer read from a model folder's "tokenizer.json" and "tokenizer_config.json".
// Only what the engine's subword vocabularies use is understood: the Unigram model
// (Viterbi segmentation over scored pieces), the Metaspace and WhitespaceSplit
// pre-tokenizers, and the Replace, Lowercase, Strip and Sequence normalizers. Anything
// else in the files is refused when loading, so text is never segmented in a way the
// vocabulary does not expect.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tokenizers {

/// Why a tokenizer could not be built; what() names the file and the problem.
class TokenizerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Tokenizer {
public:
    /// Reads "tokenizer.json" and "tokenizer_config.json" from `folder`. Strict: a missing
    /// file, malformed JSON, a wrong type or an unsupported component throws TokenizerError.
    static Tokenizer fromFolder(const std::filesystem::path& folder);
    /// The same from the two documents' texts.
    static Tokenizer fromJson(std::string_view tokenizerJson, std::string_view configJson);

    /// Token ids of `text` without special tokens. Text no piece covers maps to the unknown
    /// token when the model has one, and is left out otherwise.
    std::vector<std::int64_t> encode(std::string_view text) const;

    ~Tokenizer();
    Tokenizer(Tokenizer&&) noexcept;
    Tokenizer& operator=(Tokenizer&&) noexcept;

private:
    struct Impl;
    explicit Tokenizer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tokenizers
