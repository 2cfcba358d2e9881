/*
 * Maps languages to their codes and English names through one constant table indexed by the enum
 * value. Parsing goes the other way by scanning all the cases and comparing their table texts, so
 * a lookup and its reverse cannot disagree.
 */
#include "Sonvale/ASR/Qwen3/Qwen3AsrConfig.hpp"

#include <string>
#include <utility>

#include "Platform/Text/CaseMapping.hpp"

namespace sonvale::Qwen3AsrConfig {

namespace {

// Both views point at string literals, so the texts handed out stay valid for the whole run.
struct LanguageRow {
    std::string_view code;
    std::string_view name;
};

// In declaration order of Language::Case.
constexpr std::array<LanguageRow, Language::caseCount> languageRows{{
    {"zh", "Chinese"},   {"en", "English"},     {"yue", "Cantonese"}, {"ar", "Arabic"},      {"de", "German"},
    {"fr", "French"},    {"es", "Spanish"},     {"pt", "Portuguese"}, {"id", "Indonesian"},  {"it", "Italian"},
    {"ko", "Korean"},    {"ru", "Russian"},     {"th", "Thai"},       {"vi", "Vietnamese"},  {"ja", "Japanese"},
    {"tr", "Turkish"},   {"hi", "Hindi"},       {"ms", "Malay"},      {"nl", "Dutch"},       {"sv", "Swedish"},
    {"da", "Danish"},    {"fi", "Finnish"},     {"pl", "Polish"},     {"cs", "Czech"},       {"fil", "Filipino"},
    {"fa", "Persian"},   {"el", "Greek"},       {"hu", "Hungarian"},  {"mk", "Macedonian"},  {"ro", "Romanian"},
}};

}  // namespace

const std::array<Language, Language::caseCount>& Language::allCases() {
    // Expands the indices 0 to 29 into one Language each, which works because the enumerators are
    // numbered from 0 without gaps. The array is static, so the returned reference never dangles.
    static constexpr auto cases = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<Language, caseCount>{Language(static_cast<Case>(I))...};
    }(std::make_index_sequence<caseCount>{});
    return cases;
}

std::optional<Language> Language::fromRawValue(std::string_view rawValue) {
    for (Language language : allCases()) {
        if (language.rawValue() == rawValue) return language;
    }
    return std::nullopt;
}

std::optional<Language> Language::from(std::string_view text) {
    // Unicode lower case without the process locale: the C library's tolower follows it, and
    // under a Turkish one leaves "I" as it is, so "ITALIAN", "FI" or even "ENGLISH" named
    // no language there.
    const std::string lower = text::lowercased(text);
    // Codes are stored in lower case, so lowering the input is enough here; names are capitalised
    // and must be lowered too.
    if (auto byCode = fromRawValue(lower)) return byCode;
    for (Language language : allCases()) {
        if (text::lowercased(language.englishName()) == lower) return language;
    }
    return std::nullopt;
}

// Indexes without a check: a new or moved enumerator needs its table row at the same position, or
// languages silently swap texts.
std::string_view Language::rawValue() const { return languageRows[value_].code; }

std::string_view Language::englishName() const { return languageRows[value_].name; }

}  // namespace sonvale::Qwen3AsrConfig
