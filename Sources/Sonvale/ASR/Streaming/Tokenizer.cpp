#include "Sonvale/ASR/Streaming/Tokenizer.hpp"

#include <cerrno>
#include <charconv>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "Platform/Text/CharacterSet.hpp"
#include "Platform/Json/BoundedJson.hpp"
#include "Platform/Files/FileBytes.hpp"

namespace sonvale {
namespace {

// An optional sign and decimal digits only, within a signed 64-bit integer.
std::optional<int64_t> parseId(const std::string& key) {
    std::string_view digits = key;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '+') return std::nullopt;
    if (digits.front() == '-' && digits.size() == 1) return std::nullopt;
    int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    if (key.front() == '+' && digits.front() == '-') return std::nullopt;  // "+-7" is no number
    return value;
}

// The system's reason for a failed open or read, in errno; an input/output error when it left none.
std::error_code systemError() { return std::error_code(errno != 0 ? errno : EIO, std::generic_category()); }

std::string readVocabularyFile(const std::filesystem::path& path) {
    errno = 0;
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::filesystem::filesystem_error("cannot read vocabulary", path, systemError());
    errno = 0;
    auto content = files::readStreamBytesUpTo(file, Tokenizer::largestVocabularyFile);
    // What was read before a read error (a folder in the file's place, a failing disk) is no
    // vocabulary: the error is the reason, not the parser's complaint about a cut text.
    if (file.bad()) throw std::filesystem::filesystem_error("cannot read vocabulary", path, systemError());
    if (!content) {
        throw std::runtime_error("vocab.json: the file is larger than " +
                                 std::to_string(Tokenizer::largestVocabularyFile) + " bytes");
    }
    return std::move(*content);
}

}  // namespace

Tokenizer::Tokenizer(const std::filesystem::path& vocabPath) {
    const auto root = boundedjson::parse(readVocabularyFile(vocabPath));
    if (!root.is_object()) throw std::runtime_error("vocab.json: the root is not an object");
    for (const auto& [key, value] : root.items()) {
        if (!value.is_string()) throw std::runtime_error("vocab.json: the value of \"" + key + "\" is not a string");
        vocab_.emplace(key, value.get<std::string>());
    }
    for (const auto& [key, piece] : vocab_)
        if (const auto id = parseId(key)) idToToken_[*id] = piece;
}

std::string Tokenizer::decode(const std::vector<int64_t>& ids) const {
    std::string joined;
    for (int64_t id : ids)
        if (const auto it = idToToken_.find(id); it != idToToken_.end()) joined += it->second;
    static const std::string marker = "\u2581";
    std::string text;
    text.reserve(joined.size());
    for (std::size_t i = 0; i < joined.size();) {
        if (joined.compare(i, marker.size(), marker) == 0) {
            text += ' ';
            i += marker.size();
        } else {
            text += joined[i++];
        }
    }
    return std::string(text::trimming(std::string_view(text), text::CharacterSet::whitespaces()));
}

}  // namespace sonvale
