#include "Quillora/Processing/LiteralAlternation.hpp"

#include <algorithm>

#include "Platform/Text/CaseMapping.hpp"
#include "Platform/Text/Utf16.hpp"
#include "Quillora/Processing/ExpressionCharacterClass.hpp"

namespace quillora {
namespace {

// A word character to the expressions (their \w). Half of a surrogate pair counts as none,
// which only ever makes the checks below more careful.
bool isWordUnit(char16_t unit) {
    static const ExpressionCharacterClass word(u"\\w");
    return word.contains(unit);
}

bool hasWordEdges(std::u16string_view key) { return !key.empty() && isWordUnit(key.front()) && isWordUnit(key.back()); }

// Whether position `at` of `s` can be a word boundary inside `s` (its ends always can).
bool boundaryPossible(std::u16string_view s, std::size_t at) {
    if (at == 0 || at >= s.size()) return true;
    return !isWordUnit(s[at - 1]) || !isWordUnit(s[at]);
}

// Whether a phrase can match over a stretch of a text that replaced an earlier phrase. The
// text beside a replacement is what stood beside the earlier phrase: a character that is no
// word character (that phrase ended in word characters and matched between boundaries).
bool phraseCanMeetReplacement(std::u16string_view phrase, std::u16string_view replacement) {
    auto nonWordOrEdge = [&](std::size_t at) { return at >= phrase.size() || !isWordUnit(phrase[at]); };
    for (std::size_t at = replacement.find(phrase); at != std::u16string_view::npos; at = replacement.find(phrase, at + 1))
        if (boundaryPossible(replacement, at) && boundaryPossible(replacement, at + phrase.size())) return true;
    for (std::size_t at = phrase.find(replacement); at != std::u16string_view::npos; at = phrase.find(replacement, at + 1))
        if ((at == 0 || !isWordUnit(phrase[at - 1])) && nonWordOrEdge(at + replacement.size())) return true;
    for (std::size_t k = 1; k < phrase.size() && k <= replacement.size(); ++k) {
        // The phrase starting inside the replacement and running on past its end.
        if (replacement.substr(replacement.size() - k) == phrase.substr(0, k) &&
            boundaryPossible(replacement, replacement.size() - k) && nonWordOrEdge(k))
            return true;
        // The phrase starting before the replacement and ending inside it.
        if (replacement.substr(0, k) == phrase.substr(phrase.size() - k) && boundaryPossible(replacement, k) &&
            !isWordUnit(phrase[phrase.size() - k - 1]))
            return true;
    }
    return false;
}

}  // namespace

bool LiteralAlternation::phrasesCanMeet(std::u16string_view a, std::u16string_view b) {
    for (int turn = 0; turn < 2; ++turn, std::swap(a, b)) {
        // b inside a, with boundaries where b would begin and end.
        for (std::size_t at = a.find(b); at != std::u16string_view::npos; at = a.find(b, at + 1))
            if (boundaryPossible(a, at) && boundaryPossible(a, at + b.size())) return true;
        // The end of a is the start of b: b begins at a boundary inside a, a ends at one inside b.
        for (std::size_t k = 1; k < std::min(a.size(), b.size()); ++k)
            if (a.substr(a.size() - k) == b.substr(0, k) && boundaryPossible(a, a.size() - k) && boundaryPossible(b, k))
                return true;
    }
    return false;
}

LiteralAlternation::LiteralAlternation(const std::vector<Entry>& entries,
                                       const std::vector<std::optional<text::RegularExpression>>& expressions) {
    for (std::size_t i = 0; i < entries.size() && i < expressions.size(); ++i) {
        if (entries[i].first.empty() || !expressions[i]) continue;
        std::u16string replacement = text::toUtf16(entries[i].second);
        auto replacementTemplate = text::ReplacementTemplate::literal(std::u16string_view(replacement));
        phrases_.push_back({text::toUtf16(entries[i].first), std::move(replacement), *expressions[i],
                            std::move(replacementTemplate)});
    }
    if (phrases_.empty()) return;

    std::vector<std::u16string> keys, replacements;
    for (const auto& phrase : phrases_) {
        if (phrase.replacement.empty() || !hasWordEdges(phrase.key)) return;
        keys.push_back(text::foldedCase(phrase.key));
        replacements.push_back(text::foldedCase(phrase.replacement));
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
        for (std::size_t j = i + 1; j < keys.size(); ++j) {
            // A later phrase may meet an earlier one, or the text that replaced it.
            if (phrasesCanMeet(keys[i], keys[j]) || phraseCanMeetReplacement(keys[j], replacements[i])) return;
        }
    }

    combined_ = text::RegularExpression::compile(combinedPattern(), phrases_.front().expression.options());
    if (!combined_) return;
    for (std::size_t i = 0; i < keys.size(); ++i) byFoldedKey_.emplace(keys[i], i);
}

namespace {

// The phrases' words as a tree of shared beginnings, one node per code point, so that the
// expression compares a beginning that many phrases share only once.
struct PrefixNode {
    // A child holds a PrefixNode, so it is completed after this node (a std::pair of a type
    // still incomplete here is refused by some standard libraries).
    struct Child;
    std::vector<Child> children;
    bool ends = false;  // a phrase ends here

    void add(std::u16string_view word);
    // The alternatives below this node; `end` closes a phrase. Phrases that can meet no other
    // match in at most one way at any place, so the order of alternatives does not matter.
    std::u16string pattern(const std::u16string& end) const;
};

struct PrefixNode::Child {
    std::u16string head;  // code point (1 or 2 units)
    PrefixNode subtree;
};

void PrefixNode::add(std::u16string_view word) {
    if (word.empty()) {
        ends = true;
        return;
    }
    const std::size_t unit = (word.size() > 1 && word[0] >= 0xD800 && word[0] <= 0xDBFF) ? 2 : 1;
    const std::u16string head(word.substr(0, unit));
    auto child = std::find_if(children.begin(), children.end(), [&](const Child& c) { return c.head == head; });
    if (child == children.end()) child = children.insert(children.end(), Child{head, PrefixNode{}});
    child->subtree.add(word.substr(unit));
}

std::u16string PrefixNode::pattern(const std::u16string& end) const {
    std::vector<std::u16string> alternatives;
    if (ends) alternatives.push_back(end);
    for (const auto& [head, child] : children)
        alternatives.push_back(text::RegularExpression::escapedPattern(head) + child.pattern(end));
    if (alternatives.size() == 1) return alternatives.front();
    std::u16string joined = u"(?:";
    for (std::size_t i = 0; i < alternatives.size(); ++i) joined += (i ? u"|" : u"") + alternatives[i];
    return joined + u")";
}

}  // namespace

std::u16string LiteralAlternation::combinedPattern() const {
    // Every phrase's expression is its words between the same two assertions: one tree of
    // the words between them. Otherwise the expressions side by side.
    std::optional<std::pair<std::u16string, std::u16string>> edges;
    PrefixNode tree;
    for (const auto& phrase : phrases_) {
        const std::u16string& pattern = phrase.expression.pattern();
        const std::u16string words = text::RegularExpression::escapedPattern(phrase.key);
        const std::size_t at = pattern.find(words);
        if (at == std::u16string::npos) {
            edges.reset();
            break;
        }
        std::pair<std::u16string, std::u16string> these{pattern.substr(0, at), pattern.substr(at + words.size())};
        if (edges && *edges != these) {
            edges.reset();
            break;
        }
        edges = std::move(these);
        tree.add(phrase.key);
    }
    if (edges) return edges->first + u"(?:" + tree.pattern(edges->second) + u")";
    std::u16string pattern;
    for (const auto& phrase : phrases_) {
        pattern += pattern.empty() ? u"(?:" : u"|(?:";
        pattern += phrase.expression.pattern();
        pattern += u')';
    }
    return pattern;
}

std::u16string LiteralAlternation::apply(std::u16string_view text) const {
    // A character that folds to several ("ß" to "ss", "ﬁ" to "fi") matches a phrase only as a
    // whole, and the tree of the one scan may part those letters between two alternatives
    // ("mas(?:s|t)" never meets "maß", which the pass for "mass" replaces).
    if (!combined_ || text::foldedCase(text).size() != text.size()) return applyOneByOne(text);
    std::u16string result;
    std::size_t copied = 0;
    bool lookedUp = true;
    combined_->enumerateMatches(text, [&](const text::RegexMatch& match) {
        const text::Range range = match.range();
        const auto found = byFoldedKey_.find(text::foldedCase(text.substr(range.location, range.length)));
        if (found == byFoldedKey_.end()) {
            lookedUp = false;  // a match that folds unlike its phrase: take the safe road
            return false;
        }
        result.append(text.substr(copied, range.location - copied));
        result.append(phrases_[found->second].replacement);
        copied = range.end();
        return true;
    });
    if (!lookedUp) return applyOneByOne(text);
    result.append(text.substr(copied));
    return result;
}

std::u16string LiteralAlternation::applyOneByOne(std::u16string_view text) const {
    std::u16string current(text);
    for (const auto& phrase : phrases_) current = phrase.expression.replacingMatches(current, phrase.replacementTemplate);
    return current;
}

std::shared_ptr<const LiteralAlternation> LiteralAlternationCache::alternation(
    const std::vector<LiteralAlternation::Entry>& entries, const PatternCache::Builder& build) {
    std::lock_guard lock(mutex_);
    if (current_ && entries == entries_) return current_;
    std::vector<std::string> keys;
    keys.reserve(entries.size());
    for (const auto& entry : entries) keys.push_back(entry.first);
    current_ = std::make_shared<const LiteralAlternation>(entries, patterns_.expressions(keys, build));
    entries_ = entries;
    return current_;
}

}  // namespace quillora
