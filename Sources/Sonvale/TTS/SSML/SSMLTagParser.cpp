#include "Sonvale/TTS/SSML/SSMLTagParser.hpp"

#include <algorithm>
#include <functional>

#include "Platform/Text/RegularExpression.hpp"
#include "Platform/Text/Utf16.hpp"

namespace sonvale {

namespace {

using text::RegexOptions;
using text::RegularExpression;

// The attribute text stops at a "<" as well as at the ">": a start tag left open would
// otherwise reach over every later one up to the next ">", and a text of many open tags took
// time growing with the square of its length. A "<" belongs in no attribute value of
// well-formed markup, so an element that held one stays text, as other broken markup does.
// The attribute text starts after all the whitespace that follows the name (whitespace alone
// holds no attribute): were the two free to share it, a long run of it would be split every
// way before the match failed.
// Whitespace is written \p{WhiteSpace}, the class \s stands for: the matcher repeats the escape
// one saved state per character, so a run of some hundred thousand spaces overflowed its stack
// and the SSML step threw instead of reading the text.
struct TagPatterns {
    RegularExpression phoneme{std::string_view(R"(<phoneme\p{WhiteSpace}+([^<>\s][^<>]*)>([^<]*)</phoneme>)"), RegexOptions::caseInsensitive};
    RegularExpression sub{std::string_view(R"(<sub\p{WhiteSpace}+([^<>\s][^<>]*)>([^<]*)</sub>)"), RegexOptions::caseInsensitive};
    RegularExpression sayAs{std::string_view(R"(<say-as\p{WhiteSpace}+([^<>\s][^<>]*)>([^<]*)</say-as>)"), RegexOptions::caseInsensitive};
    RegularExpression ph = attribute("ph");
    RegularExpression alphabet = attribute("alphabet");
    RegularExpression alias = attribute("alias");
    RegularExpression interpretAs = attribute("interpret-as");
    RegularExpression format = attribute("format");

    static RegularExpression attribute(const char* name) {
        return RegularExpression(std::string(R"(\b)") + name + R"(\p{WhiteSpace}*=\p{WhiteSpace}*["']([^"']*)["'])", RegexOptions::caseInsensitive);
    }
};

const TagPatterns& tagPatterns() {
    static const TagPatterns compiled;
    return compiled;
}

std::optional<std::string> attributeValue(const RegularExpression& pattern, std::u16string_view attributes) {
    const auto match = pattern.firstMatch(attributes);
    if (!match || !match->range(1)) return std::nullopt;
    return text::toUtf8(text::substring(attributes, *match->range(1)));
}

using MakeType = std::function<std::optional<SSMLParsedTag::TagType>(std::u16string_view attributes, std::string content)>;

// Runs one element pattern and adds a tag for every match whose attributes build a type.
void enumerateMatches(const RegularExpression& pattern, std::u16string_view text, const std::vector<std::size_t>& byteOffsets,
                      const MakeType& makeType, std::vector<SSMLParsedTag>& tags) {
    for (const auto& match : pattern.matches(text)) {
        const auto attributes = match.range(1) ? text::substring(text, *match.range(1)) : std::u16string_view{};
        std::string content = match.range(2) ? text::toUtf8(text::substring(text, *match.range(2))) : std::string();
        auto type = makeType(attributes, std::move(content));
        if (!type) continue;
        tags.push_back(SSMLParsedTag{std::move(*type), byteOffsets[match.range().location], byteOffsets[match.range().end()]});
    }
}

// Byte offset in the UTF-8 form of every UTF-16 position of `text` (and of its end).
std::vector<std::size_t> utf8Offsets(std::u16string_view text) {
    std::vector<std::size_t> offsets(text.size() + 1, 0);
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        offsets[i] = bytes;
        const char16_t unit = text[i];
        if (unit < 0x80) bytes += 1;
        else if (unit < 0x800) bytes += 2;
        else if (unit >= 0xD800 && unit <= 0xDBFF) bytes += 4;  // the pair's trail adds nothing
        else if (unit >= 0xDC00 && unit <= 0xDFFF) bytes += 0;
        else bytes += 3;
    }
    offsets[text.size()] = bytes;
    return offsets;
}

}  // namespace

std::vector<SSMLParsedTag> SSMLTagParser::parse(std::string_view utf8) {
    const auto text = text::toUtf16(utf8);
    const auto offsets = utf8Offsets(text);
    const auto& p = tagPatterns();
    std::vector<SSMLParsedTag> tags;
    enumerateMatches(p.phoneme, text, offsets, [&](std::u16string_view attributes, std::string content) -> std::optional<SSMLParsedTag::TagType> {
        auto ph = attributeValue(p.ph, attributes);
        if (!ph) return std::nullopt;
        return SSMLParsedTag::Phoneme{attributeValue(p.alphabet, attributes).value_or("ipa"), std::move(*ph), std::move(content)};
    }, tags);
    enumerateMatches(p.sub, text, offsets, [&](std::u16string_view attributes, std::string content) -> std::optional<SSMLParsedTag::TagType> {
        auto alias = attributeValue(p.alias, attributes);
        if (!alias) return std::nullopt;
        return SSMLParsedTag::Sub{std::move(*alias), std::move(content)};
    }, tags);
    enumerateMatches(p.sayAs, text, offsets, [&](std::u16string_view attributes, std::string content) -> std::optional<SSMLParsedTag::TagType> {
        auto kind = attributeValue(p.interpretAs, attributes);
        if (!kind) return std::nullopt;
        return SSMLParsedTag::SayAs{std::move(*kind), attributeValue(p.format, attributes), std::move(content)};
    }, tags);
    std::stable_sort(tags.begin(), tags.end(), [](const SSMLParsedTag& a, const SSMLParsedTag& b) { return a.start > b.start; });
    return tags;
}

}  // namespace sonvale
