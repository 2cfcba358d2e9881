#pragma once
// Replaces the user's phrases (dictionary spoken forms, snippet triggers), each by its own
// text, with the result of one replacement pass per phrase in the order the user listed them.
//
// One pass per phrase scans the whole text as many times as there are phrases. When every
// phrase starts and ends with a word character (so it only matches between word boundaries,
// and a replacement beside it cannot open one), no two phrases can share a stretch of any
// text at such boundaries, and no replacement text can share one with a later phrase, the
// passes cannot affect one another: one scan of a single compiled alternation of all phrases
// gives the same text, each match looked up by its case-folded text. Otherwise (or when a
// match does not fold like its phrase, or the text holds a character that folds to several)
// the passes run one by one, as they always did.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Platform/Text/RegularExpression.hpp"
#include "Platform/Text/ReplacementTemplate.hpp"
#include "Quillora/Processing/PatternCache.hpp"

namespace quillora {

class LiteralAlternation {
public:
    /// The phrase as typed and the literal text that replaces it.
    using Entry = std::pair<std::string, std::string>;

    /// Phrases with an empty key, or whose expression is absent, take no part.
    LiteralAlternation(const std::vector<Entry>& entries,
                       const std::vector<std::optional<text::RegularExpression>>& expressions);

    std::u16string apply(std::u16string_view text) const;

    /// Whether matches of two phrases (each starting and ending with a word character, found
    /// only between word boundaries) can share a stretch of one text.
    static bool phrasesCanMeet(std::u16string_view a, std::u16string_view b);
    /// Whether apply() scans once (for tests and measurements).
    bool scansOnce() const { return combined_.has_value(); }

private:
    struct Phrase {
        std::u16string key;
        std::u16string replacement;
        text::RegularExpression expression;
        text::ReplacementTemplate replacementTemplate;
    };

    std::u16string applyOneByOne(std::u16string_view text) const;
    std::u16string combinedPattern() const;

    std::vector<Phrase> phrases_;
    std::optional<text::RegularExpression> combined_;
    std::unordered_map<std::u16string, std::size_t> byFoldedKey_;
};

/// The alternation of the latest entries, made again only when they change; the expressions
/// of single phrases come from a PatternCache, so each is compiled once.
class LiteralAlternationCache {
public:
    std::shared_ptr<const LiteralAlternation> alternation(const std::vector<LiteralAlternation::Entry>& entries,
                                                          const PatternCache::Builder& build);

private:
    std::mutex mutex_;  // guards the members below between overlapping calls of one stage
    std::vector<LiteralAlternation::Entry> entries_;
    std::shared_ptr<const LiteralAlternation> current_;
    PatternCache patterns_;
};

}  // namespace quillora
