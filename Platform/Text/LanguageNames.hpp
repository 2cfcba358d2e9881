#pragma once
// Names of languages as a user reads them, from the locale data of the system's Unicode
// library: "German" for "de" in English, "Allemand" in a French menu.

#include <string>
#include <string_view>

namespace text {

/// The identifier of the user's current locale ("en_US", "fr_FR"), as taken from the
/// process environment (LC_ALL, LC_MESSAGES, LANG); "en_US_POSIX" for the C locale.
std::string currentLocaleIdentifier();

/// The name of the language `languageCode` (an ISO 639 code such as "de") in the locale
/// `localeIdentifier`, capitalised as it stands in a list or menu of that locale. An empty
/// identifier means the user's current locale. The code itself when the locale data has
/// no name for it.
std::string languageDisplayName(std::string_view languageCode, std::string_view localeIdentifier = {});

}  // namespace text
