#include <gtest/gtest.h>

#include <stdexcept>

#include "Sonvale/TTS/Kokoro/Pipeline/Chunking/WordResolution.hpp"

namespace {

using sonvale::PhonemeLexicon;
using sonvale::PhonemeMapper;
using sonvale::WordResolution;
using Tokens = std::vector<std::string>;

const PhonemeLexicon kLexicon = {
    {"cat", {"k", "æ", "t"}},     {"dog", {"d", "ɔ", "g"}},      {"bus", {"b", "ʌ", "s"}},
    {"city", {"s", "ɪ", "t", "i"}}, {"want", {"w", "ɑ", "n", "t"}}, {"wait", {"w", "e", "ɪ", "t"}},
    {"agree", {"ə", "g", "r", "i"}}, {"run", {"r", "ʌ", "n"}},     {"hit", {"h", "ɪ", "t"}},
    {"make", {"m", "e", "k"}},    {"panic", {"p", "æ", "n", "ɪ", "k"}}, {"forty", {"f", "ɔ", "r", "t", "i"}},
    {"two", {"t", "u"}},          {"blocked", {"X"}},            {"bake", {"b", "e", "k"}},
};
const PhonemeLexicon kCased = {{"NASA", {"n", "æ", "s", "ə"}}};
const std::unordered_set<std::string> kAllowed = {
    "k", "æ", "t", "s", "d", "ɔ", "g", "z", "b", "ʌ", "ᵻ", "ɪ", "i", "w", "ɑ", "n", "e", "ɾ", "ə",
    "r", "ŋ", "h", "m", "p", "f", "u", "a", "ʤ", "j", "ɛ", "l", " "};

// The model pronounces only "zork"; it knows no number words and fails on "boom".
WordResolution resolution(int& modelCalls) {
    WordResolution result{kLexicon, kCased, kAllowed, {}, {}};
    result.phonemize = [&modelCalls](const std::string& word) -> std::optional<Tokens> {
        ++modelCalls;
        if (word == "boom") throw std::runtime_error("prediction failed");
        if (word == "zork") return Tokens{"z", "ɔ", "r", "k", "Q"};
        return Tokens{"Q"};
    };
    result.spellOut = [](std::int64_t number) -> std::optional<std::string> {
        if (number == 42) return "forty-two";
        if (number == 7) return "seven";
        return std::nullopt;
    };
    return result;
}

TEST(WordResolution, SourcesInOrder) {
    struct Case {
        std::string word;
        std::optional<Tokens> tokens;
        bool asksModel;
    };
    const Case cases[] = {
        {"NASA", Tokens{"n", "æ", "s", "ə"}, false},       // case-sensitive lexicon, as written
        {"cats", Tokens{"k", "æ", "t", "s"}, false},
        {"dogs", Tokens{"d", "ɔ", "g", "z"}, false},
        {"buses", Tokens{"b", "ʌ", "s", "ᵻ", "z"}, false},
        {"cities", Tokens{"s", "ɪ", "t", "i", "z"}, false},
        {"wanted", Tokens{"w", "ɑ", "n", "t", "ᵻ", "d"}, false},
        {"waited", Tokens{"w", "e", "ɪ", "ɾ", "ᵻ", "d"}, false},
        {"agreed", Tokens{"ə", "g", "r", "i", "d"}, false},
        {"baked", Tokens{"b", "e", "k", "t"}, false},
        {"running", Tokens{"r", "ʌ", "n", "ɪ", "ŋ"}, false},
        {"hitting", Tokens{"h", "ɪ", "ɾ", "ɪ", "ŋ"}, false},
        {"making", Tokens{"m", "e", "k", "ɪ", "ŋ"}, false},
        {"panicking", Tokens{"p", "æ", "n", "ɪ", "k", "ɪ", "ŋ"}, false},
        {"zork", Tokens{"z", "ɔ", "r", "k"}, true},           // the model, filtered to the vocabulary
        {"42", Tokens{"f", "ɔ", "r", "t", "i", " ", "t", "u"}, true},  // model first, then number words
        {"b", Tokens{"b", "i"}, true},
        {"w", Tokens{"d", "ʌ", "b", "j", "u"}, true},          // "əl" is not allowed
        {"blocked", std::nullopt, false},                      // an entry with no allowed token decides
        {"7", std::nullopt, true},                             // "seven" has no pronunciation at all
        {"xyzzy", std::nullopt, true},
    };
    for (const auto& c : cases) {
        int modelCalls = 0;
        std::set<std::string> missing;
        const auto tokens = resolution(modelCalls).resolvePhonemes(c.word, c.word == "NASA" ? "nasa" : c.word, missing);
        EXPECT_EQ(tokens, c.tokens) << c.word;
        EXPECT_EQ(modelCalls > 0, c.asksModel) << c.word;
        EXPECT_EQ(missing.count(c.word == "NASA" ? "nasa" : c.word) > 0, !c.tokens.has_value()) << c.word;
    }
}

TEST(WordResolution, ModelErrorsPassThrough) {
    int modelCalls = 0;
    std::set<std::string> missing;
    EXPECT_THROW(resolution(modelCalls).resolvePhonemes("boom", "boom", missing), std::runtime_error);
}

TEST(WordResolution, NumberWordsNeedPlainDigitsThatFit) {
    int modelCalls = 0;
    const auto r = resolution(modelCalls);
    EXPECT_EQ(r.spelledOutTokens("42"), (std::optional<Tokens>{{"forty", "two"}}));
    for (const char* word : {"", "4a", "\u0664\u0662", "99999999999999999999", "13"})
        EXPECT_EQ(r.spelledOutTokens(word), std::nullopt) << word;
}

TEST(PhonemeMapper, PairsBeforeSinglesAndAllowedTokensKept) {
    struct Case {
        Tokens input;
        std::unordered_set<std::string> allowed;
        Tokens output;
    };
    const Case cases[] = {
        {{"t", "ʃ"}, {"ʧ"}, {"ʧ"}},
        {{"t", "ʃ"}, {"t", "ʃ"}, {"t", "ʃ"}},
        {{"e", "ɪ"}, {"e"}, {"e"}},
        {{"ɹ", "ʌ", "n"}, {"r", "ʌ", "n"}, {"r", "ʌ", "n"}},
        {{"d", "\u0361", "ʒ"}, {"ʤ"}, {}},  // only two adjacent tokens are ever joined
        {{"ʔ", "o"}, {"o"}, {"o"}},
        {{"a", "ɪ"}, {"aɪ"}, {"aɪ"}},
    };
    for (const auto& c : cases) EXPECT_EQ(PhonemeMapper::mapIPA(c.input, c.allowed), c.output);
    EXPECT_EQ(PhonemeMapper::ipaTable().size(), 32u);
}

}  // namespace
