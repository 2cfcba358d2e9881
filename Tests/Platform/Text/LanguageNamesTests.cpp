/*
 * Checks that a language code is turned into its name as written in a chosen locale's language,
 * with the code itself as the fallback.
 */
#include "Platform/Text/LanguageNames.hpp"

#include <gtest/gtest.h>

namespace text {
namespace {

TEST(LanguageNamesTests, NamesComeFromTheGivenLocale) {
    struct Case {
        const char* code;
        const char* locale;
        const char* name;
    };
    // The same code changes its name with the locale: "nl" is "Dutch" in en but "Niederländisch"
    // in de. Names start with a capital even where running text would use a small letter, as in
    // Spanish.
    const Case cases[] = {
        {"en", "en_US", "English"},    {"fr", "en", "French"},       {"de", "en_GB", "German"},
        {"es", "en", "Spanish"},       {"pt", "en", "Portuguese"},   {"it", "en", "Italian"},
        {"nl", "en", "Dutch"},         {"fr", "de_DE", "Französisch"}, {"nl", "de", "Niederländisch"},
        {"es", "es", "Español"},       {"de", "fr_FR", "Allemand"},  // a French menu capitalises
    };
    for (const auto& c : cases) {
        EXPECT_EQ(languageDisplayName(c.code, c.locale), c.name) << c.code << " in " << c.locale;
    }
}

TEST(LanguageNamesTests, UnknownOrEmptyCodeComesBackAsItIs) {
    EXPECT_EQ(languageDisplayName("qqq", "en"), "qqq");
    EXPECT_EQ(languageDisplayName("zz", "fr"), "zz");
    EXPECT_EQ(languageDisplayName("", "en"), "");
}

TEST(LanguageNamesTests, EmptyLocaleMeansTheCurrentOne) {
    EXPECT_FALSE(currentLocaleIdentifier().empty());
    // Both sides are computed, since the expected name depends on the locale of the machine
    // running the test.
    EXPECT_EQ(languageDisplayName("de"), languageDisplayName("de", currentLocaleIdentifier()));
}

}  // namespace
}  // namespace text
