#include "Sonvale/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"

#include <cmath>

#include "Platform/Text/Graphemes.hpp"
#include "Platform/Text/Utf16.hpp"

namespace sonvale {
namespace {

constexpr std::string_view boundaryMarker = "\xE2\x96\x81";  // U+2581

std::size_t scalarCount(std::string_view utf8) {
    std::size_t count = 0;
    for (char byte : utf8)
        if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80) ++count;
    return count;
}

// ASCII and the word-boundary marker neither decompose nor combine with what follows them,
// so such text is its own composed form: most lookups of English text skip the composer.
bool isComposedAsWritten(std::string_view text) {
    for (std::size_t index = 0; index < text.size();) {
        if (static_cast<unsigned char>(text[index]) < 0x80) {
            ++index;
        } else if (text.substr(index, boundaryMarker.size()) == boundaryMarker) {
            index += boundaryMarker.size();
        } else {
            return false;
        }
    }
    return true;
}

std::string canonicalComposition(std::string_view utf8) {
    if (isComposedAsWritten(utf8)) return std::string(utf8);
    std::string composed;
    for (const auto& character : text::Graphemes::canonicalCharacters(utf8)) composed += character;
    return composed;
}

// Byte offsets of the scalars of well-formed UTF-8, with the end offset appended.
std::vector<std::size_t> scalarBoundaries(std::string_view utf8) {
    std::vector<std::size_t> bounds;
    bounds.reserve(utf8.size() + 1);
    for (std::size_t index = 0; index < utf8.size(); ++index)
        if ((static_cast<unsigned char>(utf8[index]) & 0xC0) != 0x80) bounds.push_back(index);
    bounds.push_back(utf8.size());
    return bounds;
}

}  // namespace

SentencePieceTokenizer::SentencePieceTokenizer(std::string_view modelData)
    : pieces_(SentencePieceProto::parse(modelData)) {
    pieceToId_.reserve(pieces_.size());
    canonicalToId_.reserve(pieces_.size());
    for (std::size_t index = 0; index < pieces_.size(); ++index) {
        const auto& text = pieces_[index].piece;
        pieceToId_[text] = static_cast<int>(index);
        canonicalToId_[canonicalComposition(text)] = static_cast<int>(index);
        maxPieceLength_ = std::max(maxPieceLength_, scalarCount(text));
    }
}

int SentencePieceTokenizer::lookup(std::string_view text) const {
    const auto found = canonicalToId_.find(canonicalComposition(text));
    return found == canonicalToId_.end() ? -1 : found->second;
}

std::vector<int> SentencePieceTokenizer::encode(std::string_view input) const {
    if (input.empty()) return {};
    // Malformed bytes become U+FFFD so that every position below is a whole scalar.
    const std::string wellFormed = text::wellFormedUtf8(input);
    std::string marked(boundaryMarker);
    for (char byte : wellFormed) {
        if (byte == ' ') marked += boundaryMarker;
        else marked += byte;
    }
    const auto bounds = scalarBoundaries(marked);
    const std::size_t n = bounds.size() - 1;
    auto scalarText = [&](std::size_t from, std::size_t to) {
        return std::string_view(marked).substr(bounds[from], bounds[to] - bounds[from]);
    };

    // A path is ranked first by how many scalars it drops (a scalar without a piece of its
    // own that no longer piece covers either), then by its score. A text every piece of which
    // is covered therefore gets exactly the plain best segmentation, and an uncovered scalar
    // costs only itself rather than the segmentation of the whole text.
    struct Cell {
        bool reached = false;
        std::size_t drops = 0;
        float score = 0.0f;
        int id = 0;  // -1: the scalar before this boundary is dropped
        std::size_t start = 0;
    };
    std::vector<Cell> best(n + 1);
    best[0].reached = true;
    auto offer = [&](std::size_t to, std::size_t drops, float score, int id, std::size_t start) {
        Cell& cell = best[to];
        if (!cell.reached || drops < cell.drops || (drops == cell.drops && score > cell.score))
            cell = Cell{true, drops, score, id, start};
    };
    for (std::size_t c = 0; c < n; ++c) {
        const Cell& from = best[c];
        if (!from.reached) continue;
        const std::size_t longest = std::min(maxPieceLength_, n - c);
        bool hasSingle = false;
        for (std::size_t length = 1; length <= longest; ++length) {
            const int id = lookup(scalarText(c, c + length));
            if (id < 0) continue;
            const float score = pieces_[static_cast<std::size_t>(id)].score + from.score;
            // A piece whose score is not a finite number can never win a segmentation.
            if (!std::isfinite(score)) continue;
            if (length == 1) hasSingle = true;
            offer(c + length, from.drops, score, id, c);
        }
        if (!hasSingle) offer(c + 1, from.drops + 1, from.score, -1, c);
    }

    std::vector<int> ids;
    for (std::size_t k = n; k > 0; k = best[k].start)
        if (best[k].id >= 0) ids.push_back(best[k].id);
    return {ids.rbegin(), ids.rend()};
}

}  // namespace sonvale
