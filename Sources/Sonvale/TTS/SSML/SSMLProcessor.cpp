#include "Sonvale/TTS/SSML/SSMLProcessor.hpp"

#include "Platform/Text/UnicodeProperties.hpp"
#include "Platform/Text/Utf16.hpp"
#include "Sonvale/TTS/SSML/SSMLTagParser.hpp"
#include "Sonvale/TTS/SSML/SayAsInterpreter.hpp"
#include "Sonvale/TTS/TtsCharacters.hpp"

namespace sonvale {

std::vector<std::string> SSMLProcessor::tokenizePhonemes(std::string_view ph) {
    const std::string_view trimmed = trimSpacesAndTabs(ph);
    if (trimmed.find(' ') == std::string_view::npos) return {std::string(trimmed)};
    std::vector<std::string> tokens;
    for (const auto piece : splitNonEmpty(trimmed, ' ')) tokens.emplace_back(piece);
    return tokens;
}

std::string SSMLProcessor::processProtectingPhonemes(std::string_view input, ProtectedWords& protectedWords,
                                                    const std::function<std::string(std::string_view)>& protectContent) {
    if (input.find('<') == std::string_view::npos) return std::string(input);
    // The parser reads ill-formed UTF-8 as U+FFFD and gives offsets into that reading, so the
    // text is repaired the same way first; else every element after a stray byte would be cut
    // at the wrong place.
    std::string text = text::wellFormedUtf8(input);
    // The tags come last to first, so every range found stays valid while earlier ones wait.
    for (const auto& tag : SSMLTagParser::parse(text)) {
        std::string replacement;
        if (const auto* sub = std::get_if<SSMLParsedTag::Sub>(&tag.type)) {
            replacement = sub->alias;
        } else if (const auto* sayAs = std::get_if<SSMLParsedTag::SayAs>(&tag.type)) {
            replacement = SayAsInterpreter::interpret(sayAs->content, sayAs->interpretAs, sayAs->format);
        } else {
            const auto& phoneme = std::get<SSMLParsedTag::Phoneme>(tag.type);
            TtsPhoneticOverride phoneticOverride;
            phoneticOverride.tokens = tokenizePhonemes(phoneme.ph);
            for (char32_t scalar : text::codePoints(phoneme.ph)) phoneticOverride.scalarTokens.push_back(text::utf8Of(scalar));
            phoneticOverride.raw = phoneme.ph;
            const std::string content = protectContent ? protectContent(phoneme.content) : phoneme.content;
            phoneticOverride.word = std::string(trimSpacesAndTabs(content));
            replacement = protectedWords.protect(content, std::move(phoneticOverride), true);
        }
        text.replace(tag.start, tag.end - tag.start, replacement);
    }
    return text;
}

SSMLProcessingResult SSMLProcessor::process(std::string_view input) {
    if (input.find('<') == std::string_view::npos) return SSMLProcessingResult{std::string(input), {}};
    ProtectedWords protectedWords(input);
    const std::string text = processProtectingPhonemes(input, protectedWords);
    auto restored = protectedWords.restore(text);
    return SSMLProcessingResult{std::move(restored.text), std::move(restored.markupOverrides)};
}

}  // namespace sonvale
