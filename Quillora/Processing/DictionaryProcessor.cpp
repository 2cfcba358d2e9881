#include "Quillora/Processing/DictionaryProcessor.hpp"

#include "Platform/Text/CharacterSet.hpp"
#include "Platform/Text/Utf16.hpp"

namespace quillora {

DictionaryProcessor::DictionaryProcessor(std::shared_ptr<const DictionaryStoreProtocol> store)
    : store_(std::move(store)), alternations_(std::make_shared<LiteralAlternationCache>()) {}

std::string DictionaryProcessor::expressionFor(std::string_view spokenForm) {
    return "\\b" + text::RegularExpression::escapedPattern(spokenForm) + "\\b";
}

std::string DictionaryProcessor::process(std::string_view input, const ProcessingContext&) const {
    if (!store_) return std::string(input);
    const std::vector<DictionaryReplacement> entries = store_->allEntries();
    if (entries.empty()) return std::string(input);

    // Entries are stored as typed, and a spoken form typed with a space before or after it
    // ("gpt ") would take the space between two words with it ("I use GPTdaily"): only the
    // words are matched. An empty spoken form (or one of spaces only) would match at every
    // word boundary and scatter its written form, so it takes no part. The written form goes
    // in exactly as the user typed it: "$5" or "C:\temp" are text.
    std::vector<LiteralAlternation::Entry> pairs;
    pairs.reserve(entries.size());
    for (const auto& entry : entries) {
        pairs.emplace_back(text::trimming(entry.spokenForm, text::CharacterSet::whitespacesAndNewlines()),
                           entry.writtenForm);
    }
    const auto alternation = alternations_->alternation(pairs, [](const std::string& spokenForm) {
        return text::RegularExpression::compile(expressionFor(spokenForm), text::RegexOptions::caseInsensitive);
    });
    return text::toUtf8(alternation->apply(text::toUtf16(input)));
}

}  // namespace quillora
