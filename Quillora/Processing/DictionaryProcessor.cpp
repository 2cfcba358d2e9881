#include "Quillora/Processing/DictionaryProcessor.hpp"

#include "Platform/Text/Utf16.hpp"

namespace quillora {

DictionaryProcessor::DictionaryProcessor(std::shared_ptr<const DictionaryStoreProtocol> store)
    : store_(std::move(store)), patterns_(std::make_shared<PatternCache>()) {}

std::string DictionaryProcessor::expressionFor(std::string_view spokenForm) {
    return "\\b" + text::RegularExpression::escapedPattern(spokenForm) + "\\b";
}

std::string DictionaryProcessor::process(std::string_view input, const ProcessingContext&) const {
    if (!store_) return std::string(input);
    const std::vector<DictionaryReplacement> entries = store_->allEntries();
    if (entries.empty()) return std::string(input);

    std::vector<std::string> spokenForms;
    spokenForms.reserve(entries.size());
    for (const auto& entry : entries) spokenForms.push_back(entry.spokenForm);
    const auto expressions = patterns_->expressions(spokenForms, [](const std::string& spokenForm) {
        return text::RegularExpression::compile(expressionFor(spokenForm), text::RegexOptions::caseInsensitive);
    });

    std::u16string current = text::toUtf16(input);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // An empty spoken form would match at every word boundary and scatter its written form.
        if (entries[i].spokenForm.empty() || !expressions[i]) continue;
        // The written form goes in exactly as the user typed it: "$5" or "C:\temp" are text.
        const auto writtenForm = text::ReplacementTemplate::literal(std::string_view(entries[i].writtenForm));
        current = expressions[i]->replacingMatches(current, writtenForm);
    }
    return text::toUtf8(current);
}

}  // namespace quillora
