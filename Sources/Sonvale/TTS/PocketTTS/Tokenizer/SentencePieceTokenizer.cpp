#include "Sonvale/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"

#include <algorithm>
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
    std::vector<std::pair<std::string, int>> plainKeys;
    for (const auto& [key, id] : canonicalToId_)
        if (isComposedAsWritten(key)) plainKeys.emplace_back(key, id);
    plainTrie_ = text::PrefixTrie(std::move(plainKeys));
}

int SentencePieceTokenizer::lookup(std::string_view text) const {
    const auto found = canonicalToId_.find(canonicalComposition(text));
    return found == canonicalToId_.end() ? -1 : found->second;
}

std::vector<int> SentencePieceTokenizer::encode(std::string_view input) const {
    if (input.empty()) return {};
    // Malformed bytes become U+FFFD so that every position below is a whole scalar.
    const std::string wellFormed = text::wellFormedUtf8(input);
    std::string marked;
    marked.reserve(boundaryMarker.size() * (wellFormed.size() + 1));
    marked += boundaryMarker;
    for (char byte : wellFormed) {
        if (byte == ' ') marked += boundaryMarker;
        else marked += byte;
    }
    // The byte offset of each scalar, and of the end.
    std::vector<std::size_t> bounds;
    bounds.reserve(marked.size() + 1);
    for (std::size_t index = 0; index < marked.size(); ++index)
        if ((static_cast<unsigned char>(marked[index]) & 0xC0) != 0x80) bounds.push_back(index);
    bounds.push_back(marked.size());
    const std::size_t n = bounds.size() - 1;
    // For each position, the first scalar from there on that is neither ASCII nor the boundary
    // marker (n: none). Text before it is its own composed form.
    std::vector<std::size_t> nextOther(n + 1, n);
    for (std::size_t k = n; k-- > 0;) {
        const bool plain = static_cast<unsigned char>(marked[bounds[k]]) < 0x80 ||
                           marked.compare(bounds[k], boundaryMarker.size(), boundaryMarker) == 0;
        nextOther[k] = plain ? nextOther[k + 1] : k;
    }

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
        const std::size_t end = c + std::min(maxPieceLength_, n - c);  // past the last scalar a piece can reach
        bool hasSingle = false;
        // Each candidate reaches a boundary of its own, so the order they are offered in within
        // one start does not matter.
        auto consider = [&](std::size_t to, int id) {
            if (id < 0) return;
            const float score = pieces_[static_cast<std::size_t>(id)].score + from.score;
            // A piece whose score is not a finite number can never win a segmentation.
            if (!std::isfinite(score)) return;
            if (to == c + 1) hasSingle = true;
            offer(to, from.drops, score, id, c);
        };
        // Candidates of plain scalars only: the walk stops where no key goes on.
        const std::size_t plainEnd = std::min(nextOther[c], end);
        text::PrefixTrie::Node node = text::PrefixTrie::root;
        bool walking = true;
        for (std::size_t to = c + 1; walking && to <= plainEnd; ++to) {
            for (std::size_t index = bounds[to - 1]; walking && index < bounds[to]; ++index)
                walking = plainTrie_.step(node, static_cast<unsigned char>(marked[index]));
            if (walking) consider(to, plainTrie_.value(node));
        }
        // Candidates holding any other scalar are composed and looked up, since composing may
        // join that scalar with a plain one before it (e plus a combining accent).
        for (std::size_t to = nextOther[c] + 1; to <= end; ++to)
            consider(to, lookup(std::string_view(marked).substr(bounds[c], bounds[to] - bounds[c])));
        if (!hasSingle) offer(c + 1, from.drops + 1, from.score, -1, c);
    }

    std::vector<int> ids;
    for (std::size_t k = n; k > 0; k = best[k].start)
        if (best[k].id >= 0) ids.push_back(best[k].id);
    std::reverse(ids.begin(), ids.end());
    return ids;
}

}  // namespace sonvale
