#include "Sonvale/ASR/Qwen3/Qwen3TokenDecoding.hpp"

#include <algorithm>
#include <vector>

#include "Sonvale/ASR/Qwen3/Qwen3AsrConfig.hpp"

namespace sonvale {

namespace {

/// Reads one UTF-8 sequence at `at`. Returns its length and scalar when it is well-formed
/// (shortest form, no surrogate, at most U+10FFFF); otherwise 0 and the length of the bad
/// part to skip: the lead byte and the continuation bytes that still fitted it.
struct Sequence {
    std::size_t validLength = 0;
    std::size_t skipLength = 1;
    std::uint32_t scalar = 0;
};

Sequence readSequence(const std::string& bytes, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return {1, 1, lead};
    std::size_t length;
    std::uint32_t scalar;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, scalar = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, scalar = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, scalar = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {};
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (at + k >= bytes.size()) return {0, k, 0};
        const unsigned char next = byte(at + k);
        const unsigned char lower = k == 1 ? low : 0x80, upper = k == 1 ? high : 0xBF;
        if (next < lower || next > upper) return {0, k, 0};
        scalar = (scalar << 6) | (next & 0x3F);
    }
    return {length, length, scalar};
}

/// The scalars of a UTF-8 string (vocabulary strings are read as the text they are).
std::vector<std::uint32_t> scalarsOf(const std::string& text) {
    std::vector<std::uint32_t> scalars;
    for (std::size_t at = 0; at < text.size();) {
        const Sequence sequence = readSequence(text, at);
        if (sequence.validLength > 0) scalars.push_back(sequence.scalar);
        at += sequence.validLength > 0 ? sequence.validLength : sequence.skipLength;
    }
    return scalars;
}

bool isWhitespaceOrNewline(std::uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

const std::unordered_map<std::uint32_t, std::uint8_t>& bpeUnicodeToByte() {
    static const std::unordered_map<std::uint32_t, std::uint8_t> table = [] {
        std::unordered_map<std::uint32_t, std::uint8_t> map;
        const auto printable = [](int b) { return (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174); };
        std::uint32_t next = 256;
        for (int b = 0; b < 256; ++b) {
            map.emplace(printable(b) ? static_cast<std::uint32_t>(b) : next++, static_cast<std::uint8_t>(b));
        }
        return map;
    }();
    return table;
}

std::string decodeTokens(std::span<const std::int64_t> tokenIds, const Qwen3AsrModels::Vocabulary& vocabulary) {
    auto first = tokenIds.begin();
    if (auto marker = std::find(tokenIds.begin(), tokenIds.end(), Qwen3AsrConfig::asrTextTokenId);
        marker != tokenIds.end()) {
        first = marker + 1;
    }
    std::string joined;
    for (auto it = first; it != tokenIds.end(); ++it) {
        if (auto piece = vocabulary.find(*it); piece != vocabulary.end()) joined += piece->second;
    }

    const auto& table = bpeUnicodeToByte();
    std::string bytes;
    bytes.reserve(joined.size());
    for (std::uint32_t scalar : scalarsOf(joined)) {
        if (auto entry = table.find(scalar); entry != table.end()) bytes.push_back(static_cast<char>(entry->second));
    }

    // Well-formed sequences are kept as they are; a bad or cut-off one is dropped alone, so
    // one broken character never costs the rest of the transcript.
    struct Character {
        std::size_t offset, length;
        std::uint32_t scalar;
    };
    std::vector<Character> characters;
    for (std::size_t at = 0; at < bytes.size();) {
        const Sequence sequence = readSequence(bytes, at);
        if (sequence.validLength > 0) characters.push_back({at, sequence.validLength, sequence.scalar});
        at += sequence.validLength > 0 ? sequence.validLength : sequence.skipLength;
    }
    std::size_t begin = 0, end = characters.size();
    while (begin < end && isWhitespaceOrNewline(characters[begin].scalar)) ++begin;
    while (end > begin && isWhitespaceOrNewline(characters[end - 1].scalar)) --end;
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t i = begin; i < end; ++i) text.append(bytes, characters[i].offset, characters[i].length);
    return text;
}

}  // namespace sonvale
