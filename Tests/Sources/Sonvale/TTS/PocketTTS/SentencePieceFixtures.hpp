#pragma once
// Builds SentencePiece model files byte by byte in the protocol-buffers wire format, so each
// test shows exactly the vocabulary and the encoding it relies on.

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "Sonvale/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"

namespace testsupport {

inline std::string varint(std::uint64_t value) {
    std::string bytes;
    do {
        auto byte = static_cast<std::uint8_t>(value & 0x7F);
        value >>= 7;
        if (value) byte |= 0x80;
        bytes += static_cast<char>(byte);
    } while (value);
    return bytes;
}

inline std::string key(int field, int wireType) { return varint(static_cast<std::uint64_t>(field) << 3 | static_cast<std::uint64_t>(wireType)); }

inline std::string lengthDelimited(int field, const std::string& payload) {
    return key(field, 2) + varint(payload.size()) + payload;
}

inline std::string float32Field(int field, float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    std::string bytes = key(field, 5);
    for (int index = 0; index < 4; ++index) bytes += static_cast<char>((bits >> (8 * index)) & 0xFF);
    return bytes;
}

/// One piece message: text (field 1), score (field 2) and a normal-piece type (field 3).
inline std::string pieceMessage(const std::string& text, float score) {
    return lengthDelimited(1, text) + float32Field(2, score) + key(3, 0) + varint(1);
}

/// A model file holding `pieces` in order, with a trainer-settings message (field 2) after them
/// as real files have.
inline std::string modelFile(const std::vector<std::pair<std::string, float>>& pieces) {
    std::string bytes;
    for (const auto& [text, score] : pieces) bytes += lengthDelimited(1, pieceMessage(text, score));
    return bytes + lengthDelimited(2, key(1, 2) + varint(3) + "unigram");
}

/// One piece per printable ASCII character and the boundary marker (id 0): a text costs one
/// token per character plus one for the leading marker, which makes budgets easy to read.
inline std::string characterModelFile() {
    std::vector<std::pair<std::string, float>> pieces{{"\xE2\x96\x81", -1.0f}};
    for (char c = '!'; c <= '~'; ++c) pieces.emplace_back(std::string(1, c), -1.0f);
    return modelFile(pieces);
}

/// The tokenizer of characterModelFile().
inline const sonvale::SentencePieceTokenizer& characterTokenizer() {
    static const sonvale::SentencePieceTokenizer tokenizer(characterModelFile());
    return tokenizer;
}

}  // namespace testsupport
