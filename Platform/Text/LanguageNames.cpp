#include "Platform/Text/LanguageNames.hpp"

#include <unicode/locdspnm.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>

namespace text {

std::string currentLocaleIdentifier() { return icu::Locale::getDefault().getName(); }

std::string languageDisplayName(std::string_view languageCode, std::string_view localeIdentifier) {
    std::string code(languageCode);
    if (code.empty()) return code;
    icu::Locale locale = localeIdentifier.empty() ? icu::Locale::getDefault()
                                                  : icu::Locale(std::string(localeIdentifier).c_str());

    // Menu capitalisation, and no substitution: a missing name comes back empty instead of
    // as the code dressed up as a name.
    UDisplayContext contexts[] = {UDISPCTX_CAPITALIZATION_FOR_UI_LIST_OR_MENU, UDISPCTX_NO_SUBSTITUTE};
    std::unique_ptr<icu::LocaleDisplayNames> names(
        icu::LocaleDisplayNames::createInstance(locale, contexts, 2));
    if (!names) return code;
    icu::UnicodeString name;
    names->languageDisplayName(code.c_str(), name);
    if (name.isBogus() || name.isEmpty()) return code;
    std::string result;
    name.toUTF8String(result);
    return result;
}

}  // namespace text
