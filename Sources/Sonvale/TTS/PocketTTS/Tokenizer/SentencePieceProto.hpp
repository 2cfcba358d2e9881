#pragma once
// Just enough of the SentencePiece model's protocol-buffers message to obtain the pieces and
// their scores: top-level field 1 (one piece message each), and inside a piece field 1 (the
// text) and field 2 (the float32 score). Every other field is skipped by its wire type.

#include <string>
#include <string_view>
#include <vector>

namespace sonvale {

struct SentencePieceProto {
    struct Piece {
        std::string piece;   ///< the piece's text, UTF-8
        float score = 0.0f;  ///< higher is likelier
        bool operator==(const Piece&) const = default;
    };

    /// Why the bytes are no model: an unskippable wire type or over-long varint, a read past the
    /// data or the enclosing piece, or piece text that is not UTF-8.
    enum class ParseError { invalidData, unexpectedEnd, invalidUtf8 };

    /// The pieces of the model file's bytes, in file order. Throws ParseError.
    static std::vector<Piece> parse(std::string_view data);

    /// A sentence saying what is wrong with the bytes, for errors shown to people.
    static std::string describe(ParseError error);
};

}  // namespace sonvale
