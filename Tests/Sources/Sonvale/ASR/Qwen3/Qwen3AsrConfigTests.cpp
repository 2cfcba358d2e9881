// The recogniser's fixed data: languages and how callers name them, task tokens and the
// layout of the chat prompt.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "Sonvale/ASR/Qwen3/Qwen3AsrConfig.hpp"
#include "Sonvale/ASR/Qwen3/Qwen3AsrManager.hpp"
#include "Tests/Support/TurkishLocale.hpp"

namespace {

using sonvale::Qwen3AsrManager;
using Language = sonvale::Qwen3AsrConfig::Language;
using Ids = std::vector<std::int32_t>;

// The order is part of the contract: a language's numeric value is its position in allCases and
// also its index into the task token table.
TEST(Qwen3AsrConfig, LanguagesKeepTheirOrderCodesAndNames) {
    const auto& all = Language::allCases();
    ASSERT_EQ(all.size(), 30u);
    EXPECT_EQ(all.front(), Language::chinese);
    EXPECT_EQ(all.back(), Language::romanian);
    // A set drops duplicates, so its size of 30 at the end proves that no two languages share a
    // code.
    std::set<std::string_view> codes;
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(static_cast<std::size_t>(all[i]), i);
        codes.insert(all[i].rawValue());
        EXPECT_EQ(Language::fromRawValue(all[i].rawValue()), all[i]);
    }
    EXPECT_EQ(codes.size(), 30u);
    EXPECT_EQ(Language(Language::cantonese).rawValue(), "yue");
    EXPECT_EQ(Language(Language::filipino).englishName(), "Filipino");
    EXPECT_EQ(Language(Language::macedonian).rawValue(), "mk");
}

// Two lookups are compared. from takes a code or an English name in any case, while fromRawValue
// takes the lower-case code alone.
TEST(Qwen3AsrConfig, CallerTextsNameALanguageByCodeOrEnglishNameInAnyCase) {
    struct Row {
        const char* text;
        std::optional<Language> lenient;
        std::optional<Language> exact;
    };
    // The whole text has to match: a region suffix, a leading blank or an empty text gives no
    // language, and neither does "auto".
    const Row rows[] = {
        {"en", Language::english, Language::english},  {"EN", Language::english, std::nullopt},
        {"English", Language::english, std::nullopt},   {"ENGLISH", Language::english, std::nullopt},
        {"Chinese", Language::chinese, std::nullopt},   {"chinese", Language::chinese, std::nullopt},
        {"zh", Language::chinese, Language::chinese},   {"ZH", Language::chinese, std::nullopt},
        {"yue", Language::cantonese, Language::cantonese}, {"fil", Language::filipino, Language::filipino},
        {"Filipino", Language::filipino, std::nullopt}, {"auto", std::nullopt, std::nullopt},
        {"en-US", std::nullopt, std::nullopt},          {"", std::nullopt, std::nullopt},
        {" en", std::nullopt, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(Language::from(row.text), row.lenient);
        EXPECT_EQ(Language::fromRawValue(row.text), row.exact);
    }
}

TEST(Qwen3AsrConfig, CallerTextsNameTheSameLanguageUnderATurkishLocale) {
    // A program that takes the user's locale (as a Qt application does) may run under one
    // whose C library lower-cases "I" to something other than "i"; language names and codes
    // are matched the same there.
    testsupport::TurkishCtypeLocale turkish;
    // The skip comes first, for systems where the locale cannot be used. The assertion after it
    // keeps the test from passing under an ordinary locale, where it would prove nothing.
    if (turkish.skipReason()) GTEST_SKIP() << *turkish.skipReason();
    ASSERT_TRUE(turkish.applied());

    struct Row {
        const char* text;
        Language language;
    };
    // Each text has an i in one case or the other, the letter whose case mapping differs in
    // Turkish.
    const Row rows[] = {
        {"italian", Language::italian},  {"ITALIAN", Language::italian},       {"IT", Language::italian},
        {"ID", Language::indonesian},    {"indonesian", Language::indonesian}, {"FIL", Language::filipino},
        {"FINNISH", Language::finnish},  {"Hindi", Language::hindi},           {"HI", Language::hindi},
        {"Danish", Language::danish},    {"ENGLISH", Language::english},       {"Vietnamese", Language::vietnamese},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(Language::from(row.text), row.language);
    }
}

TEST(Qwen3AsrConfig, EveryLanguageHasTaskTokensAroundItsOwnIds) {
    const auto& table = Qwen3AsrManager::taskTokens();
    for (Language language : Language::allCases()) {
        SCOPED_TRACE(std::string(language.rawValue()));
        const Ids& tokens = table[static_cast<std::size_t>(language)];
        // These two languages have two ids of their own and the others one: 5 + 1 + 2 = 8 tokens,
        // or 5 + 2 + 2 = 9.
        const bool twoIds = language == Language::cantonese || language == Language::macedonian;
        // Has to stop the test on a mismatch, because the ranges below assume at least five
        // elements.
        ASSERT_EQ(tokens.size(), twoIds ? 9u : 8u);
        // The first five and the last two ids are the same for each language; only what lies
        // between them varies.
        EXPECT_EQ(Ids(tokens.begin(), tokens.begin() + 5), (Ids{3246, 56541, 279, 7461, 311}));
        EXPECT_EQ(Ids(tokens.end() - 2, tokens.end()), (Ids{1467, 13}));
    }
    EXPECT_EQ(table[Language::english], (Ids{3246, 56541, 279, 7461, 311, 6364, 1467, 13}));
    EXPECT_EQ(table[Language::cantonese], (Ids{3246, 56541, 279, 7461, 311, 56782, 26730, 1467, 13}));
    EXPECT_EQ(table[Language::macedonian], (Ids{3246, 56541, 279, 7461, 311, 17067, 103881, 1467, 13}));
    // Index 5 is the first place after the five shared ids.
    EXPECT_EQ(table[Language::romanian][5], 56949);
}

TEST(Qwen3AsrConfig, PromptFramesTheAudioInAThreeTurnChat) {
    // Without audio or language the frame is 15 ids long, and 151669 and 151670 stand side by
    // side.
    EXPECT_EQ(Qwen3AsrManager::buildPromptTokens(0, std::nullopt),
              (Ids{151644, 8948, 198, 151645, 198, 151644, 872, 198, 151669, 151670, 151645, 198, 151644, 77091, 198}));

    const Ids french = Qwen3AsrManager::buildPromptTokens(3, Language::french);
    // The task tokens go into the first turn, straight after 8948 and 198, and 151676 is repeated
    // once per frame between 151669 and 151670. That makes 15 + 8 + 3 = 26 ids.
    EXPECT_EQ(french, (Ids{151644, 8948, 198, 3246, 56541, 279, 7461, 311, 8620, 1467, 13, 151645, 198, 151644, 872,
                           198, 151669, 151676, 151676, 151676, 151670, 151645, 198, 151644, 77091, 198}));

    // The length is 15 plus the frames plus the task tokens: 15 + 390 = 405, 15 + 390 + 8 = 413,
    // 15 + 7 + 9 = 31 and 15 + 0 + 9 = 24.
    struct Row {
        std::optional<Language> language;
        std::int64_t frames;
        std::size_t length;
    };
    for (const auto& row : {Row{std::nullopt, 390, 405}, Row{Language::english, 390, 413},
                            Row{Language::cantonese, 7, 31}, Row{Language::macedonian, 0, 24}}) {
        const Ids prompt = Qwen3AsrManager::buildPromptTokens(row.frames, row.language);
        EXPECT_EQ(prompt.size(), row.length);
        // The placeholder count must equal the frame count whatever the language, since each
        // encoder frame takes the row of one placeholder.
        EXPECT_EQ(std::count(prompt.begin(), prompt.end(), 151676), row.frames);
    }
}

}  // namespace
