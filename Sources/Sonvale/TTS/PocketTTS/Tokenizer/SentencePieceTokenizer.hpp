#pragma once
// Text to token ids with a SentencePiece vocabulary: spaces become the word-boundary marker
// U+2581 (one more in front), and a Viterbi search over Unicode scalars picks the
// segmentation with the largest sum of piece scores. Immutable once built; share it freely.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Platform/Text/PrefixTrie.hpp"
#include "Sonvale/TTS/PocketTTS/Tokenizer/SentencePieceProto.hpp"

namespace sonvale {

class SentencePieceTokenizer {
public:
    /// Parses a "tokenizer.model" file's bytes; SentencePieceProto::ParseError propagates.
    explicit SentencePieceTokenizer(std::string_view modelData);

    /// The token ids of `text`; never throws. A scalar that no piece covers is dropped alone:
    /// the rest of the text keeps its best segmentation.
    std::vector<int> encode(std::string_view text) const;

    /// Pieces in file order; a piece's index is its token id.
    const std::vector<SentencePieceProto::Piece>& pieces() const { return pieces_; }
    /// Piece text to id; for a text listed twice, the later id.
    const std::unordered_map<std::string, int>& pieceToId() const { return pieceToId_; }
    /// Most Unicode scalars in any piece text (0 without pieces).
    std::size_t maxPieceLength() const { return maxPieceLength_; }

private:
    int lookup(std::string_view text) const;

    std::vector<SentencePieceProto::Piece> pieces_;
    std::unordered_map<std::string, int> pieceToId_;
    // The same map keyed by each text's canonical composition, so that lookups compare texts
    // by canonical equivalence (a precomposed "é" matches "e" plus a combining accent).
    std::unordered_map<std::string, int> canonicalToId_;
    // The keys of canonicalToId_ made of ASCII and boundary markers only. Text of those is its
    // own composed form, so candidates of it are found by walking this tree, without composing
    // or hashing each candidate length.
    text::PrefixTrie plainTrie_;
    std::size_t maxPieceLength_ = 0;
};

}  // namespace sonvale
