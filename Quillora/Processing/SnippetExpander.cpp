#include "Quillora/Processing/SnippetExpander.hpp"

#include "Platform/Text/Utf16.hpp"

namespace quillora {

SnippetExpander::SnippetExpander(std::shared_ptr<const SnippetStoreProtocol> store)
    : store_(std::move(store)), patterns_(std::make_shared<PatternCache>()) {}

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

    std::vector<std::string> triggers;
    triggers.reserve(snippets.size());
    for (const auto& snippet : snippets) triggers.push_back(snippet.trigger);
    const auto expressions = patterns_->expressions(triggers, [](const std::string& trigger) {
        return text::RegularExpression::compile(expressionFor(trigger), text::RegexOptions::caseInsensitive);
    });

    std::u16string current = text::toUtf16(input);
    for (std::size_t i = 0; i < snippets.size(); ++i) {
        // An empty trigger occurs nowhere.
        if (snippets[i].trigger.empty() || !expressions[i]) continue;
        const auto expansion = text::ReplacementTemplate::literal(std::string_view(snippets[i].expansion));
        current = expressions[i]->replacingMatches(current, expansion);
    }
    return text::toUtf8(current);
}

}  // namespace quillora
