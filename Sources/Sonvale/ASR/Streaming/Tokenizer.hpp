#pragma once
// Token ids of the end-of-utterance recogniser to text, from the model folder's "vocab.json"
// (decimal id strings to SentencePiece-style pieces, U+2581 marking a word start). Decoding only.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace sonvale {

class Tokenizer {
public:
    /// Reads and parses the file. A read failure throws std::filesystem::filesystem_error; text
    /// that is not JSON throws the parser's error; a root that is not an object, or a value that
    /// is not a string, or a file larger than largestVocabularyFile, throws std::runtime_error
    /// naming the problem.
    explicit Tokenizer(const std::filesystem::path& vocabPath);

    /// A vocabulary of some thousand pieces is well under 1 MB: a larger file is damaged, never
    /// read whole.
    static constexpr std::uintmax_t largestVocabularyFile = std::uintmax_t(16) << 20;

    /// The pieces of the known ids joined, U+2581 turned into spaces, spaces and tabs trimmed.
    std::string decode(const std::vector<int64_t>& ids) const;

    const std::map<std::string, std::string>& vocab() const { return vocab_; }

private:
    std::map<std::string, std::string> vocab_;
    std::unordered_map<int64_t, std::string> idToToken_;
};

}  // namespace sonvale
