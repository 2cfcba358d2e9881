#include "Quillora/Processing/SnippetExpander.hpp"

#include "Platform/Text/CharacterSet.hpp"
#include "Platform/Text/Utf16.hpp"

namespace quillora {

SnippetExpander::SnippetExpander(std::shared_ptr<const SnippetStoreProtocol> store)
    : store_(std::move(store)), alternations_(std::make_shared<LiteralAlternationCache>()) {}

std::string SnippetExpander::expressionFor(std::string_view trigger) {
    static const text::RegularExpression startsWithWordCharacter(u"\\A\\w");
    static const text::RegularExpression endsWithWordCharacter(u"\\w\\z");
    const std::u16string wide = text::toUtf16(trigger);
    std::string expression;
    // A trigger such as "sig" must not fire inside "signal"; one that starts or ends with a
    // mark (";sig") has its own edge there and needs no boundary on that side.
    if (startsWithWordCharacter.firstMatch(wide)) expression += "(?<!\\w)";
    expression += text::RegularExpression::escapedPattern(trigger);
    if (endsWithWordCharacter.firstMatch(wide)) expression += "(?!\\w)";
    return expression;
}

std::string SnippetExpander::process(std::string_view input, const ProcessingContext&) const {
    if (!store_) return std::string(input);
    const std::vector<SnippetExpansion> snippets = store_->allSnippets();
    if (snippets.empty()) return std::string(input);

    // Snippets are stored as typed, and a trigger with a space before or after it ("sig ")
    // would take the space between two words with it ("add Best regardsplease"); one of
    // spaces only would put its expansion in place of every space. Only the trigger's words
    // are matched, and a trigger that is empty without its whitespace occurs nowhere and
    // takes no part.
    std::vector<LiteralAlternation::Entry> pairs;
    pairs.reserve(snippets.size());
    for (const auto& snippet : snippets) {
        pairs.emplace_back(text::trimming(snippet.trigger, text::CharacterSet::whitespacesAndNewlines()),
                           snippet.expansion);
    }
    const auto alternation = alternations_->alternation(pairs, [](const std::string& trigger) {
        return text::RegularExpression::compile(expressionFor(trigger), text::RegexOptions::caseInsensitive);
    });
    return text::toUtf8(alternation->apply(text::toUtf16(input)));
}

}  // namespace quillora
