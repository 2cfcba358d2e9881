#include "Sonvale/ITN/TextNormalizer.hpp"

#include <dlfcn.h>

#include <array>
#include <vector>

#include "Platform/Text/Utf16.hpp"

namespace sonvale {

namespace {

constexpr std::array<std::string_view, 9> ambiguousWords{"period", "dash",  "colon", "pipe",   "slash",
                                                         "dot",    "plus",  "hash",  "percent"};

template <typename Function>
Function lookUp(void* handle, const char* symbol) {
    return reinterpret_cast<Function>(dlsym(handle, symbol));
}

// Whether the text can cross the library's interface whole: its texts end at the first NUL,
// so a text holding one would reach the library cut short, and its answer would silently
// drop everything after that NUL.
bool passesWhole(std::string_view text) { return text.find('\0') == std::string_view::npos; }

// Pieces between U+0020 characters; runs of spaces give no empty pieces. Tabs and line
// breaks belong to the pieces.
std::vector<std::string_view> spaceSeparatedPieces(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find(' ', start);
        const std::size_t stop = end == std::string_view::npos ? text.size() : end;
        if (stop > start) pieces.push_back(text.substr(start, stop - start));
        start = stop + 1;
    }
    return pieces;
}

}  // namespace

TextNormalizer& TextNormalizer::shared() {
    static TextNormalizer instance;
    return instance;
}

TextNormalizer::TextNormalizer() : logger_("Sonvale", "ITN") {
    // The program's own handle: symbols of the program and of every library loaded with
    // global visibility. No library file is opened by name, and the handle stays open for
    // the life of the process.
    void* handle = dlopen(nullptr, RTLD_NOW);
    if (handle == nullptr) return;
    auto normalize = lookUp<NormalizeFunction>(handle, "nemo_normalize");
    auto freeString = lookUp<FreeStringFunction>(handle, "nemo_free_string");
    auto version = lookUp<VersionFunction>(handle, "nemo_version");
    if (normalize == nullptr || freeString == nullptr || version == nullptr) return;

    nemoNormalize_ = normalize;
    nemoFreeString_ = freeString;
    nemoVersion_ = version;
    nemoNormalizeSentence_ = lookUp<NormalizeFunction>(handle, "nemo_normalize_sentence");
    nemoNormalizeSentenceMaxSpan_ = lookUp<NormalizeWithSpanFunction>(handle, "nemo_normalize_sentence_with_max_span");
    nemoAddRule_ = lookUp<AddRuleFunction>(handle, "nemo_add_rule");
    nemoRemoveRule_ = lookUp<RemoveRuleFunction>(handle, "nemo_remove_rule");
    nemoClearRules_ = lookUp<ClearRulesFunction>(handle, "nemo_clear_rules");
    nemoRuleCount_ = lookUp<RuleCountFunction>(handle, "nemo_rule_count");
    isNativeAvailable_ = true;
}

std::string TextNormalizer::callNormalizing(NormalizeFunction function, std::string_view text) const {
    const std::string input(text);
    if (!passesWhole(input)) return input;  // as when the library gives no answer
    char* output = function(input.c_str());
    if (output == nullptr) return input;
    return takeText(output);
}

std::string TextNormalizer::takeText(char* output) const {
    // The library's answer is read as UTF-8: a sequence it cut or got wrong becomes U+FFFD
    // instead of travelling on as bytes that no later reader (JSON among them) would take.
    std::string result = text::wellFormedUtf8(output);
    nemoFreeString_(output);
    return result;
}

std::string TextNormalizer::sentenceCall(std::string_view text) const {
    if (nemoNormalizeSentence_ != nullptr && nemoFreeString_ != nullptr) {
        return callNormalizing(nemoNormalizeSentence_, text);
    }
    if (isNativeAvailable_ && nemoNormalize_ != nullptr && nemoFreeString_ != nullptr) {
        return callNormalizing(nemoNormalize_, text);
    }
    return std::string(text);
}

std::string TextNormalizer::normalize(std::string_view text) const {
    if (!isNativeAvailable_ || nemoNormalize_ == nullptr || nemoFreeString_ == nullptr) return std::string(text);
    return callNormalizing(nemoNormalize_, text);
}

std::string TextNormalizer::normalizeSentence(std::string_view text) const {
    if (!isNativeAvailable_) return std::string(text);
    return sentenceCall(filterAmbiguousWords(text));
}

std::string TextNormalizer::normalizeSentence(std::string_view text, std::uint32_t maxSpanTokens) const {
    if (!isNativeAvailable_) return std::string(text);
    const std::string filtered = filterAmbiguousWords(text);
    if (nemoNormalizeSentenceMaxSpan_ != nullptr && nemoFreeString_ != nullptr) {
        if (!passesWhole(filtered)) return filtered;
        char* output = nemoNormalizeSentenceMaxSpan_(filtered.c_str(), maxSpanTokens);
        if (output == nullptr) return filtered;
        return takeText(output);
    }
    return sentenceCall(filtered);
}

ASRResult TextNormalizer::normalize(const ASRResult& result) const {
    if (!isNativeAvailable_) return result;
    std::string text = sentenceCall(filterAmbiguousWords(result.text));
    if (text == result.text) return result;
    ASRResult normalized = result;
    normalized.text = std::move(text);
    normalized.performanceMetrics.reset();
    return normalized;
}

void TextNormalizer::addRule(std::string_view spoken, std::string_view written) const {
    // A rule for a form cut at a NUL would be a rule for another form.
    if (nemoAddRule_ == nullptr || !passesWhole(spoken) || !passesWhole(written)) return;
    nemoAddRule_(std::string(spoken).c_str(), std::string(written).c_str());
}

bool TextNormalizer::removeRule(std::string_view spoken) const {
    if (nemoRemoveRule_ == nullptr || !passesWhole(spoken)) return false;
    return nemoRemoveRule_(std::string(spoken).c_str()) != 0;
}

void TextNormalizer::clearRules() const {
    if (nemoClearRules_ != nullptr) nemoClearRules_();
}

std::int64_t TextNormalizer::ruleCount() const {
    if (nemoRuleCount_ == nullptr) return 0;
    return static_cast<std::int64_t>(nemoRuleCount_());
}

std::optional<std::string> TextNormalizer::version() const {
    if (!isNativeAvailable_ || nemoVersion_ == nullptr) return std::nullopt;
    const char* text = nemoVersion_();
    if (text == nullptr) return std::nullopt;
    // Read as UTF-8 like every other text of the library.
    return text::wellFormedUtf8(text);
}

bool TextNormalizer::isAmbiguousWord(std::string_view piece) {
    // The nine words are ASCII, and no other character lower-cases to one of their letters,
    // so an ASCII comparison without case is exact.
    for (std::string_view word : ambiguousWords) {
        if (word.size() != piece.size()) continue;
        bool equal = true;
        for (std::size_t i = 0; i < word.size() && equal; ++i) {
            char c = piece[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            equal = c == word[i];
        }
        if (equal) return true;
    }
    return false;
}

std::string TextNormalizer::filterAmbiguousWords(std::string_view text) {
    const std::vector<std::string_view> pieces = spaceSeparatedPieces(text);
    bool anyAmbiguous = false;
    for (std::string_view piece : pieces) anyAmbiguous = anyAmbiguous || isAmbiguousWord(piece);
    if (!anyAmbiguous) return std::string(text);
    std::string joined;
    for (std::string_view piece : pieces) {
        if (!joined.empty()) joined += ' ';
        joined += piece;
    }
    return joined;
}

}  // namespace sonvale
