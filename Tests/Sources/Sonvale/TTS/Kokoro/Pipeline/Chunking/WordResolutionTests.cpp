/*
 * Covers how one word gets its phonemes: the lexicons first, with suffix rules for inflected
 * forms, then the model, then number words or letter names. Small lexicons and a fake model that
 * counts its calls show which source answered and when the model was consulted. Further tests
 * cover the mapping of IPA onto the allowed tokens. The last ones check that composed and
 * decomposed spellings of a word lead to the same entry.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "Sonvale/TTS/Kokoro/Pipeline/Chunking/WordResolution.hpp"

namespace {

using sonvale::PhonemeLexicon;
using sonvale::PhonemeMapper;
using sonvale::WordResolution;
using Tokens = std::vector<std::string>;

// Holds base forms only, so inflected words in the tests must go through the suffix rules.
// "blocked" has a token outside the allowed set, to show what an unusable entry does.
const PhonemeLexicon kLexicon = {
    {"cat", {"k", "æ", "t"}},     {"dog", {"d", "ɔ", "g"}},      {"bus", {"b", "ʌ", "s"}},
    {"city", {"s", "ɪ", "t", "i"}}, {"want", {"w", "ɑ", "n", "t"}}, {"wait", {"w", "e", "ɪ", "t"}},
    {"agree", {"ə", "g", "r", "i"}}, {"run", {"r", "ʌ", "n"}},     {"hit", {"h", "ɪ", "t"}},
    {"make", {"m", "e", "k"}},    {"panic", {"p", "æ", "n", "ɪ", "k"}}, {"forty", {"f", "ɔ", "r", "t", "i"}},
    {"two", {"t", "u"}},          {"blocked", {"X"}},            {"bake", {"b", "e", "k"}},
};
const PhonemeLexicon kCased = {{"NASA", {"n", "æ", "s", "ə"}}};
// "X", "Q" and "əl" are absent, and the tests rely on that to see tokens filtered out.
const std::unordered_set<std::string> kAllowedPhonemes = {
    "k", "æ", "t", "s", "d", "ɔ", "g", "z", "b", "ʌ", "ᵻ", "ɪ", "i", "w", "ɑ", "n", "e", "ɾ", "ə",
    "r", "ŋ", "h", "m", "p", "f", "u", "a", "ʤ", "j", "ɛ", "l", " "};

// The model pronounces only "zork"; it knows no number words and fails on "boom".
WordResolution resolution(int& modelCalls) {
    WordResolution result{kLexicon, kCased, kAllowedPhonemes, {}, {}};
    // The counter is captured by reference, so the caller's variable must outlive the returned
    // object.
    result.phonemize = [&modelCalls](const std::string& word) -> std::optional<Tokens> {
        ++modelCalls;
        if (word == "boom") throw std::runtime_error("prediction failed");
        // "Q" is not allowed and is filtered out. For other words it is the whole answer, which
        // leaves nothing and lets the later sources have their turn.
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
    // The plural sound follows the base's last phoneme: s after t, z after g, ᵻz after s. The past
    // tense gives t after k and ᵻd after t. A t after a vowel becomes the flap ɾ, as in "waited",
    // but not after n, as in "wanted". Spelling changes are undone to find the base: "cities" from
    // "city", "running" from "run", "making" from "make", "panicking" from "panic".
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
        // Only "NASA" is passed with a different normalised form. "nasa" is in neither lexicon, so
        // a hit proves that the word was looked up as written.
        const auto tokens = resolution(modelCalls).resolvePhonemes(c.word, c.word == "NASA" ? "nasa" : c.word, missing);
        EXPECT_EQ(tokens, c.tokens) << c.word;
        // "blocked" must not reach the model: its entry ends the search even though filtering
        // leaves it empty.
        EXPECT_EQ(modelCalls > 0, c.asksModel) << c.word;
        // Failures are recorded under the normalised form, and a word that resolves must leave no
        // entry behind.
        EXPECT_EQ(missing.count(c.word == "NASA" ? "nasa" : c.word) > 0, !c.tokens.has_value()) << c.word;
    }
}

TEST(WordResolution, ModelErrorsPassThrough) {
    int modelCalls = 0;
    std::set<std::string> missing;
    // A failing model must surface as an exception; it is not the same as a word without a
    // pronunciation.
    EXPECT_THROW(resolution(modelCalls).resolvePhonemes("boom", "boom", missing), std::runtime_error);
}

TEST(WordResolution, NumberWordsNeedPlainDigitsAndSayTooLargeOnesOneByOne) {
    int modelCalls = 0;
    const auto r = resolution(modelCalls);
    // The hyphen in "forty-two" separates two words, so each can be looked up on its own.
    EXPECT_EQ(r.spelledOutTokens("42"), (std::optional<Tokens>{{"forty", "two"}}));
    // Too large for 64 bits: digit by digit.
    EXPECT_EQ(r.spelledOutTokens("09223372036854775808"),
              (std::optional<Tokens>{{"zero", "nine", "two", "two", "three", "three", "seven", "two", "zero", "three",
                                      "six", "eight", "five", "four", "seven", "seven", "five", "eight", "zero",
                                      "eight"}}));
    // Only ASCII digits qualify, even in a number too long for 64 bits that ends in another
    // script's digit. "13" is well formed, but spellOut has no words for it.
    for (const char* word : {"", "4a", "\u0664\u0662", "99999999999999999999\u0664", "13"})
        EXPECT_EQ(r.spelledOutTokens(word), std::nullopt) << word;
}

TEST(PhonemeMapper, PairsBeforeSinglesAndAllowedTokensKept) {
    struct Case {
        Tokens input;
        std::unordered_set<std::string> allowed;
        Tokens output;
    };
    // The allowed set decides the outcome: t and ʃ become ʧ where only that is allowed, but stay
    // separate where they are allowed themselves. Sounds with no allowed counterpart, such as ʔ,
    // are dropped.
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
    // Guards against entries being added to or lost from the table unnoticed.
    EXPECT_EQ(PhonemeMapper::ipaTable().size(), 32u);
}

}  // namespace

namespace {

// "é" written as one code point and as "e" with a combining acute accent.
const std::string composedE = "\u00e9";
// Canonically equivalent to the form above but made of different bytes, so a plain string lookup
// would not match the two.
const std::string decomposedE = "e\u0301";

TEST(WordResolution, CanonicallyEquivalentSpellingsMeet) {
    // The lexicon and the allowed tokens arrive decomposed, as outside data may.
    const PhonemeLexicon lexicon = sonvale::canonicalLexicon({{"caf" + decomposedE, {"k", "æ", "f", decomposedE}}});
    const PhonemeLexicon cased = sonvale::canonicalLexicon({{"Ren" + decomposedE, {"r", "ə", "n", "e"}}});
    const auto allowed = sonvale::canonicalTokenSet({"k", "æ", "f", decomposedE, "r", "ə", "n", "e", "z", "ʧ"});
    // There is no model and no number speller, so any answer must come from the lexicons.
    const WordResolution resolution{lexicon, cased, allowed, {}, {}};
    // The expected é is composed although the lexicon above wrote it decomposed: tokens are
    // converted along with the words.
    const Tokens cafe{"k", "æ", "f", composedE};

    struct Case {
        std::string word, normalized;
        std::optional<Tokens> tokens;
    };
    const Case cases[] = {
        {"caf" + composedE, "caf" + composedE, cafe},
        {"caf" + decomposedE, "caf" + decomposedE, cafe},
        {"Caf" + decomposedE, "caf" + composedE, cafe},
        {"Ren" + composedE, "ren" + composedE, Tokens{"r", "ə", "n", "e"}},
        // Stems find the base in either spelling and keep the suffix rules.
        {"caf" + decomposedE + "s", "caf" + decomposedE + "s", Tokens{"k", "æ", "f", composedE, "z"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        std::set<std::string> missing;
        EXPECT_EQ(resolution.resolvePhonemes(c.word, c.normalized, missing), c.tokens);
        EXPECT_TRUE(missing.empty());
    }
    std::set<std::string> missing;
    EXPECT_FALSE(resolution.resolvePhonemes("na" + decomposedE + "ve", "na" + decomposedE + "ve", missing));
    // The missing word is recorded composed although it was passed decomposed, so both spellings
    // share one entry.
    EXPECT_EQ(missing, std::set<std::string>{"na" + composedE + "ve"});

    // Joined tokens compose before they are looked up; allowed ones come out composed.
    const auto accented = sonvale::canonicalTokenSet({decomposedE, "k"});
    // "e" alone is not in the accented set; only the joined and composed pair is.
    EXPECT_EQ(PhonemeMapper::mapIPA({"e", "\u0301", "k"}, accented), (Tokens{composedE, "k"}));
    // A tied t͡ʃ inside a single token does map to ʧ, unlike a tie bar passed as a token of its
    // own.
    EXPECT_EQ(PhonemeMapper::mapIPA({decomposedE, "t\u0361\u0283"}, allowed), (Tokens{composedE, "ʧ"}));
}

TEST(WordResolution, CanonicalLexiconKeepsOneEntryPerWordWhateverTheOrder) {
    // The spelling written composed wins; between two other spellings, the smaller one.
    const PhonemeLexicon both = sonvale::canonicalLexicon({{"caf" + decomposedE, {"decomposed"}},
                                                           {"caf" + composedE, {"composed"}}});
    // Both spellings compose to the same key, so one entry has to give way.
    ASSERT_EQ(both.size(), 1u);
    EXPECT_EQ(both.at("caf" + composedE), Tokens{"composed"});
    // "ǻ" as a + ring + acute, and as å + acute: neither is composed.
    const PhonemeLexicon neither = sonvale::canonicalLexicon({{"a\u030a\u0301", {"first"}}, {"\u00e5\u0301", {"second"}}});
    ASSERT_EQ(neither.size(), 1u);
    // The first spelling starts with a plain "a", whose byte is lower than the first byte of "å",
    // so its entry is kept whichever is met first.
    EXPECT_EQ(neither.at("\u01fb"), Tokens{"first"});
}

}  // namespace
