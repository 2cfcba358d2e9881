/*
 * Walks the bytes of a tokenizer model once and collects its pieces. parse() goes over the
 * top-level fields and hands the byte range of each piece message to parsePiece(), while
 * skipField() steps over the rest. All of them share one cursor, passed by reference as an offset,
 * and a bound that readVarint() and advance() check before moving it. Failures are thrown as bare
 * ParseError values, which describe() turns into sentences.
 */
#include "Sonvale/TTS/PocketTTS/Tokenizer/SentencePieceProto.hpp"

#include <cstdint>
#include <cstring>

#include "Platform/Text/UnicodeFolding.hpp"

namespace sonvale {
namespace {

using ParseError = SentencePieceProto::ParseError;

constexpr int wireVarint = 0;
constexpr int wire64 = 1;
constexpr int wireLengthDelimited = 2;
constexpr int wire32 = 5;

// Reads one base-128 varint at `offset`, never past `end`.
std::uint64_t readVarint(std::string_view data, std::size_t& offset, std::size_t end) {
    std::uint64_t value = 0;
    for (int index = 0; index < 10; ++index) {
        if (offset >= end) throw ParseError::unexpectedEnd;
        const auto byte = static_cast<std::uint8_t>(data[offset++]);
        if (index == 9) {
            // The tenth byte has room for one bit only (bit 63).
            if (byte & 0x80) throw ParseError::invalidData;
            value |= static_cast<std::uint64_t>(byte & 0x01) << 63;
            return value;
        }
        // Seven payload bits per byte, lowest group first: AC 02 gives 0x2C + (2 << 7) = 300.
        value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * index);
        if ((byte & 0x80) == 0) return value;
    }
    throw ParseError::invalidData;  // not reached
}

// Moves `offset` by `count` bytes, refusing to cross `end` (a count too large to represent
// counts as crossing it).
void advance(std::size_t& offset, std::uint64_t count, std::size_t end) {
    // Comparing with the remaining bytes avoids the overflow that offset + count could cause. It
    // relies on offset never exceeding end, or the subtraction would wrap.
    if (count > static_cast<std::uint64_t>(INT64_MAX) || count > end - offset) throw ParseError::unexpectedEnd;
    offset += static_cast<std::size_t>(count);
}

// Skips one field's value of a wire type other than the ones the caller interprets.
void skipField(std::string_view data, std::size_t& offset, std::size_t end, int wireType) {
    switch (wireType) {
        case wireVarint: readVarint(data, offset, end); return;
        case wire64: advance(offset, 8, end); return;
        // The length is read before advance() runs, and offset is a reference, so the skip starts
        // just after the length bytes.
        case wireLengthDelimited: advance(offset, readVarint(data, offset, end), end); return;
        case wire32: advance(offset, 4, end); return;
        default: throw ParseError::invalidData;
    }
}

SentencePieceProto::Piece parsePiece(std::string_view data, std::size_t offset, std::size_t end) {
    // Absent fields keep their defaults, an empty text and score 0, and a repeated field
    // overwrites the earlier value.
    SentencePieceProto::Piece piece;
    while (offset < end) {
        const auto key = readVarint(data, offset, end);
        // The low three bits hold the wire type and the rest the field number: key 0x0A is field
        // 1, length-delimited.
        const int wireType = static_cast<int>(key & 0x07);
        const auto field = key >> 3;
        if (field == 1 && wireType == wireLengthDelimited) {
            const auto length = readVarint(data, offset, end);
            const std::size_t start = offset;
            advance(offset, length, end);
            const auto text = data.substr(start, offset - start);
            if (!text::isValidUtf8(text)) throw ParseError::invalidUtf8;
            piece.piece.assign(text);
        } else if (field == 2 && wireType == wire32) {
            const std::size_t start = offset;
            advance(offset, 4, end);
            std::uint32_t bits = 0;
            // The score is stored little-endian, so building it from the last byte down works on
            // any host order: 00 00 80 3F becomes 0x3F800000, which is 1.0f.
            for (int index = 3; index >= 0; --index)
                bits = (bits << 8) | static_cast<std::uint8_t>(data[start + static_cast<std::size_t>(index)]);
            std::memcpy(&piece.score, &bits, sizeof bits);
        } else {
            skipField(data, offset, end, wireType);
        }
    }
    return piece;
}

}  // namespace

std::vector<SentencePieceProto::Piece> SentencePieceProto::parse(std::string_view data) {
    std::vector<Piece> pieces;
    std::size_t offset = 0;
    const std::size_t end = data.size();
    while (offset < end) {
        const auto key = readVarint(data, offset, end);
        const int wireType = static_cast<int>(key & 0x07);
        if (wireType == wireLengthDelimited) {
            const auto length = readVarint(data, offset, end);
            const std::size_t start = offset;
            advance(offset, length, end);
            // The message's own end is passed as the bound, so a bad length inside a piece cannot
            // read into the next one. Even an empty message adds a piece, because the tokenizer
            // uses positions in this list as token ids.
            if ((key >> 3) == 1) pieces.push_back(parsePiece(data, start, offset));
        } else {
            skipField(data, offset, end, wireType);
        }
    }
    return pieces;
}

std::string SentencePieceProto::describe(ParseError error) {
    switch (error) {
        case ParseError::invalidData: return "The tokenizer model holds data that cannot be read";
        case ParseError::unexpectedEnd: return "The tokenizer model ends unexpectedly";
        case ParseError::invalidUtf8: return "The tokenizer model holds a piece that is not UTF-8 text";
    }
    return "The tokenizer model cannot be read";
}

}  // namespace sonvale
