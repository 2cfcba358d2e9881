/*
 * Finds the phoneme tokens for a single word and fits written phonemes to the vocabulary.
 * resolvePhonemes() tries in turn a lexicon entry, a stem plus spoken suffix, the model, number
 * words and letter names; a word that none of them settles goes into the caller's missing set.
 * Comparisons are made on composed text, so lexicons and allowed sets need composed entries too,
 * which canonicalLexicon() and canonicalTokenSet() produce. PhonemeMapper::mapIPA() stands apart
 * from that chain and serves phonetic overrides.
 */
#include "Sonvale/TTS/Kokoro/Pipeline/Chunking/WordResolution.hpp"

#include <algorithm>
#include <charconv>

#include "Platform/Text/CaseMapping.hpp"
#include "Platform/Text/Graphemes.hpp"
#include "Platform/Text/UnicodeProperties.hpp"
#include "Sonvale/TTS/TtsNumberWords.hpp"

namespace sonvale {

namespace {

using Tokens = WordResolution::Tokens;

std::size_t length(const std::string& word) { return text::Graphemes::count(word); }

// Every code point below U+0300 (Latin, the IPA letters, spacing modifiers) is its own
// composed form and composes with nothing before it: combining marks start at U+0300. Text made
// only of those is already composed, which spares the normaliser for nearly every word and token.
bool isComposedAsWritten(std::string_view text) {
    // False means only that the normaliser must be asked: "ï" (C3 AF) passes, while a combining
    // acute (CC 81) and the already composed "θ" (CE B8) do not.
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // Two-byte sequences C2..CB 80..BF encode U+0080..U+02FF.
        if (lead < 0xC2 || lead > 0xCB || i + 1 >= text.size()) return false;
        const auto next = static_cast<unsigned char>(text[i + 1]);
        if ((next & 0xC0) != 0x80) return false;
        i += 2;
    }
    return true;
}


bool endsWith(const std::string& word, std::string_view suffix) {
    return word.size() >= suffix.size() && word.compare(word.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The word without its last `count` characters.
std::string dropLast(const std::string& word, std::size_t count) {
    auto characters = text::Graphemes::split(word);
    characters.resize(characters.size() > count ? characters.size() - count : 0);
    std::string result;
    for (const auto& character : characters) result += character;
    return result;
}

std::string firstCharacter(const std::string& token) {
    const auto characters = text::Graphemes::split(token);
    return characters.empty() ? std::string() : characters.front();
}

bool firstCharacterIn(const std::string& token, std::initializer_list<std::string_view> set) {
    // A token may hold several characters, such as "əl"; only its first is compared, and an empty
    // token matches no listed sound.
    const std::string first = firstCharacter(token);
    for (const auto candidate : set)
        if (first == candidate) return true;
    return false;
}

}  // namespace

std::string canonicalForm(std::string_view text) {
    if (isComposedAsWritten(text)) return std::string(text);
    return text::canonicalComposition(text);
}

PhonemeLexicon canonicalLexicon(PhonemeLexicon lexicon) {
    // Worked in place: a lexicon read from a file holds some hundred thousand words, nearly all
    // composed as written, spelled with a few dozen distinct tokens.
    std::unordered_map<std::string, std::string> composedTokens;
    const auto compose = [&](std::vector<std::string>& tokens) {
        for (auto& token : tokens) {
            if (isComposedAsWritten(token)) continue;
            auto known = composedTokens.find(token);
            if (known == composedTokens.end()) known = composedTokens.emplace(token, canonicalForm(token)).first;
            token = known->second;
        }
    };
    std::vector<std::pair<std::string, std::vector<std::string>>> respelled;
    for (auto it = lexicon.begin(); it != lexicon.end();) {
        compose(it->second);
        if (isComposedAsWritten(it->first) || canonicalForm(it->first) == it->first) {
            ++it;
            continue;
        }
        // The iterator moves on before its node is taken out, which leaves other iterators valid.
        // Respelled entries go back in after the loop, since inserting during it could rehash the
        // map or bring an entry up twice.
        auto node = lexicon.extract(it++);
        respelled.emplace_back(std::move(node.key()), std::move(node.mapped()));
    }
    // Two spellings of one word meet under one key: the one written composed wins, else the
    // smaller spelling, so the outcome does not hang on the map's order.
    std::sort(respelled.begin(), respelled.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    // try_emplace leaves an existing key alone. Keys written composed never left the map, and the
    // sort puts the smaller spelling first, so both beat what comes later.
    for (auto& [word, tokens] : respelled) lexicon.try_emplace(canonicalForm(word), std::move(tokens));
    return lexicon;
}

std::unordered_set<std::string> canonicalTokenSet(const std::unordered_set<std::string>& tokens) {
    std::unordered_set<std::string> result;
    result.reserve(tokens.size());
    for (const auto& token : tokens) result.insert(canonicalForm(token));
    return result;
}

// Order and repeats are kept, and the tokens come back composed, so they can be compared with the
// vocabulary directly. An empty result means nothing was usable.
std::vector<std::string> allowedTokens(const std::vector<std::string>& tokens,
                                       const std::unordered_set<std::string>& allowed) {
    std::vector<std::string> kept;
    for (const auto& token : tokens) {
        std::string composed = canonicalForm(token);
        if (allowed.count(composed)) kept.push_back(std::move(composed));
    }
    return kept;
}

// Sounds after which the suffix rules turn a final t into the flap ɾ.
const std::unordered_set<std::string>& WordResolution::usTaus() {
    static const std::unordered_set<std::string> characters = {"A", "I", "O", "W", "Y", "i", "u", "æ",
                                                               "ɑ", "ə", "ɛ", "ɪ", "ɹ", "ʊ", "ʌ"};
    return characters;
}

// Keyed by lower-case letter, so lookups need a lower-cased word. A token such as "əl" counts as
// one and is kept only if the vocabulary has it whole.
const std::unordered_map<std::string, Tokens>& WordResolution::letterPronunciations() {
    static const std::unordered_map<std::string, Tokens> names = {
        {"a", {"e", "ɪ"}}, {"b", {"b", "i"}}, {"c", {"s", "i"}}, {"d", {"d", "i"}}, {"e", {"i"}},
        {"f", {"ɛ", "f"}}, {"g", {"ʤ", "i"}}, {"h", {"e", "ɪ", "ʧ"}}, {"i", {"a", "ɪ"}}, {"j", {"ʤ", "e"}},
        {"k", {"k", "e"}}, {"l", {"ɛ", "l"}}, {"m", {"ɛ", "m"}}, {"n", {"ɛ", "n"}}, {"o", {"o"}},
        {"p", {"p", "i"}}, {"q", {"k", "j", "u"}}, {"r", {"ɑ", "r"}}, {"s", {"ɛ", "s"}}, {"t", {"t", "i"}},
        {"u", {"j", "u"}}, {"v", {"v", "i"}}, {"w", {"d", "ʌ", "b", "əl", "j", "u"}}, {"x", {"ɛ", "k", "s"}},
        {"y", {"w", "a", "ɪ"}}, {"z", {"z", "i"}},
    };
    return names;
}


// Looks in the general lexicon alone, so the stemmers do not see case-sensitive entries.
bool WordResolution::inLexicon(const std::string& word) const { return lexicon.count(canonicalForm(word)) > 0; }

std::optional<Tokens> WordResolution::resolvePhonemes(const std::string& writtenWord, const std::string& normalizedWord,
                                                      std::set<std::string>& missing) const {
    // Lexicon keys are composed (NFC); so are the words looked up under them.
    const std::string word = canonicalForm(writtenWord);
    const std::string normalized = canonicalForm(normalizedWord);
    // A lexicon entry decides, even when none of its tokens is allowed.
    for (const auto* entry : {caseSensitiveLexicon.count(word) ? &caseSensitiveLexicon.at(word) : nullptr,
                              caseSensitiveLexicon.count(normalized) ? &caseSensitiveLexicon.at(normalized) : nullptr,
                              lexicon.count(normalized) ? &lexicon.at(normalized) : nullptr}) {
        // Candidates run from the written spelling to the normalised one in the case-sensitive
        // lexicon, then to the general lexicon, so an entry for a capitalised spelling beats the
        // lower-case one.
        if (!entry) continue;
        auto kept = allowedOf(*entry);
        // Leaves the loop instead of trying the next entry; inLexicon is then true below, the
        // fallbacks are skipped and the word is reported missing.
        if (kept.empty()) break;
        return kept;
    }
    const bool inLexicon = caseSensitiveLexicon.count(word) || caseSensitiveLexicon.count(normalized) ||
                           lexicon.count(normalized);
    if (!inLexicon) {
        std::optional<Tokens> stemmed = stemS(normalized);
        if (!stemmed) stemmed = stemEd(normalized);
        if (!stemmed) stemmed = stemIng(normalized);
        if (stemmed) {
            auto kept = allowedOf(*stemmed);
            // A known stem without usable tokens ends the search; the model is not asked.
            if (kept.empty()) {
                missing.insert(normalized);
                return std::nullopt;
            }
            return kept;
        }
        if (phonemize) {
            if (const auto predicted = phonemize(normalized)) {
                auto kept = allowedOf(*predicted);
                if (!kept.empty()) return kept;
            }
        }
        // If spellOut gives "twenty-one" for 21, the words are "twenty" and "one", and the result
        // is the tokens of the first, a space token, and the tokens of the second.
        if (const auto numberWords = spelledOutTokens(normalized)) {
            Tokens joined;
            bool failed = false;
            for (std::size_t i = 0; i < numberWords->size() && !failed; ++i) {
                const auto& numberWord = (*numberWords)[i];
                Tokens tokens;
                // A lexicon entry decides here too: with no allowed token the word fails, and
                // neither the model nor the letter names are tried.
                if (const auto found = lexicon.find(numberWord); found != lexicon.end()) {
                    tokens = allowedOf(found->second);
                } else {
                    if (phonemize)
                        if (const auto predicted = phonemize(numberWord)) tokens = allowedOf(*predicted);
                    if (tokens.empty())
                        if (const auto letters = letterPronunciations().find(numberWord);
                            letters != letterPronunciations().end())
                            tokens = allowedOf(letters->second);
                }
                // One unpronounceable word discards the whole number, so a number is not spoken
                // with a part left out.
                if (tokens.empty()) failed = true;
                if (i > 0) joined.push_back(" ");
                joined.insert(joined.end(), tokens.begin(), tokens.end());
            }
            // Filtered once more because the separators were added unchecked; they go if the
            // vocabulary has no space token.
            if (!failed) return allowedOf(joined);
        }
        if (const auto letters = letterPronunciations().find(normalized); letters != letterPronunciations().end()) {
            auto kept = allowedOf(letters->second);
            if (!kept.empty()) return kept;
        }
    }
    missing.insert(normalized);
    return std::nullopt;
}

std::optional<Tokens> WordResolution::stemBase(const std::string& base) const {
    const auto found = lexicon.find(canonicalForm(base));
    if (found == lexicon.end()) return std::nullopt;
    // May be an empty list when none of the entry's tokens is allowed, so the stemmers check for
    // that before adding a suffix.
    return allowedOf(found->second);
}

// Tries bases from the shortest cut to the longest. "cats" gives "cat"; "boxes" gives "box" once
// "boxe" is not found; "cities" gives "city". "glass" ends in "ss" and fits none of the later
// rules, so it has no base.
std::optional<Tokens> WordResolution::stemS(const std::string& written) const {
    const std::string word = canonicalForm(written);
    const std::size_t n = length(word);
    if (n < 3 || !endsWith(word, "s")) return std::nullopt;
    std::optional<std::string> base;
    if (!endsWith(word, "ss") && inLexicon(dropLast(word, 1))) base = dropLast(word, 1);
    if (!base && (endsWith(word, "'s") || (n > 4 && endsWith(word, "es") && !endsWith(word, "ies"))) &&
        inLexicon(dropLast(word, 2)))
        base = dropLast(word, 2);
    if (!base && n >= 5 && endsWith(word, "ies") && inLexicon(dropLast(word, 3) + "y"))
        base = dropLast(word, 3) + "y";
    if (!base) return std::nullopt;
    auto tokens = stemBase(*base);
    if (!tokens || tokens->empty()) return std::nullopt;
    return appendSSuffix(std::move(*tokens));
}

// Prefers a base that keeps the e: "baked" finds "bake", and "walked" reaches "walk" only because
// "walke" is unknown. Words of four characters or fewer, such as "used", are left alone.
std::optional<Tokens> WordResolution::stemEd(const std::string& written) const {
    const std::string word = canonicalForm(written);
    if (length(word) <= 4 || !endsWith(word, "ed")) return std::nullopt;
    std::optional<std::string> base;
    if (inLexicon(dropLast(word, 1))) base = dropLast(word, 1);
    if (!base) {
        // Only the one-letter cut is accepted for this ending: "agreed" gives "agree", but "agre"
        // is not tried.
        if (endsWith(word, "eed")) return std::nullopt;
        if (!inLexicon(dropLast(word, 2))) return std::nullopt;
        base = dropLast(word, 2);
    }
    auto tokens = stemBase(*base);
    if (!tokens || tokens->empty()) return std::nullopt;
    return appendEdSuffix(std::move(*tokens));
}

std::optional<Tokens> WordResolution::stemIng(const std::string& written) const {
    const std::string word = canonicalForm(written);
    const std::size_t n = length(word);
    if (n < 5 || !endsWith(word, "ing")) return std::nullopt;
    const std::string stem = dropLast(word, 3);
    std::optional<std::string> base;
    // A five-letter word skips the bare stem: "using" does not try "us" and finds "use".
    if (n >= 6 && inLexicon(stem)) base = stem;
    if (!base && inLexicon(stem + "e")) base = stem + "e";
    if (!base) {
        if (n < 6) return std::nullopt;
        const auto characters = text::Graphemes::split(stem);
        if (characters.size() < 2) return std::nullopt;
        const std::string& x = characters[characters.size() - 1];
        const std::string& y = characters[characters.size() - 2];
        static const std::unordered_set<std::string> doubled = {"b", "c", "d", "g", "k", "l", "m", "n",
                                                                "p", "r", "s", "t", "v", "x", "z"};
        // Undoes a doubled consonant or a c spelled ck: "running" goes from "runn" to "run",
        // "picnicking" from "picnick" to "picnic".
        if (!((x == y && doubled.count(x)) || (x == "k" && y == "c"))) return std::nullopt;
        const std::string shorter = dropLast(stem, 1);
        if (!inLexicon(shorter)) return std::nullopt;
        base = shorter;
    }
    auto tokens = stemBase(*base);
    if (!tokens || tokens->empty()) return std::nullopt;
    return appendIngSuffix(std::move(*tokens));
}

// Needs at least one token, which stemS ensures. The last sound picks the ending: s after t
// ("cats"), ᵻ z after s ("boxes"), z after g ("dogs").
Tokens WordResolution::appendSSuffix(Tokens tokens) {
    // A reference into tokens, which a push may reallocate, so it is not to be read after one.
    const std::string& last = tokens.back();
    if (firstCharacterIn(last, {"p", "t", "k", "f", "θ"})) {
        tokens.push_back("s");
    } else if (firstCharacterIn(last, {"s", "z", "ʃ", "ʒ", "ʧ", "ʤ"})) {
        tokens.insert(tokens.end(), {"ᵻ", "z"});
    } else {
        tokens.push_back("z");
    }
    return tokens;
}

Tokens WordResolution::appendEdSuffix(Tokens tokens) {
    const std::string last = tokens.back();
    if (firstCharacterIn(last, {"p", "k", "f", "θ", "ʃ", "s", "ʧ"})) {
        tokens.push_back("t");
    } else if (firstCharacterIn(last, {"d"})) {
        tokens.insert(tokens.end(), {"ᵻ", "d"});
    } else if (firstCharacterIn(last, {"t"})) {
        // A t after a listed sound is replaced, not followed: ɪ, t becomes ɪ, ɾ, ᵻ, d, while k, t
        // becomes k, t, ᵻ, d.
        if (tokens.size() >= 2 && usTaus().count(firstCharacter(tokens[tokens.size() - 2]))) {
            tokens.pop_back();
            tokens.insert(tokens.end(), {"ɾ", "ᵻ", "d"});
        } else {
            tokens.insert(tokens.end(), {"ᵻ", "d"});
        }
    } else {
        tokens.push_back("d");
    }
    return tokens;
}

Tokens WordResolution::appendIngSuffix(Tokens tokens) {
    // Same flap rule as for -ed: ɪ, t becomes ɪ, ɾ, ɪ, ŋ. A lone t, with no sound before it,
    // stays.
    if (tokens.size() >= 2 && firstCharacterIn(tokens.back(), {"t"}) &&
        usTaus().count(firstCharacter(tokens[tokens.size() - 2]))) {
        tokens.pop_back();
        tokens.insert(tokens.end(), {"ɾ", "ɪ", "ŋ"});
    } else {
        tokens.insert(tokens.end(), {"ɪ", "ŋ"});
    }
    return tokens;
}

std::optional<std::vector<std::string>> WordResolution::spelledOutTokens(const std::string& word) const {
    if (word.empty() || !spellOut) return std::nullopt;
    for (char32_t c : text::codePoints(word))
        if (!text::isDecimalDigit(c)) return std::nullopt;
    // Only ASCII digits parse as a number; digits of other scripts give nothing.
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), number);
    // A number too large for 64 bits is said digit by digit rather than not at all.
    if (error == std::errc::result_out_of_range && end == word.data() + word.size()) {
        std::vector<std::string> digits;
        // The parse consumed the whole word, so each character is an ASCII digit and the
        // subtraction stays within 0 to 9.
        for (char c : word) digits.push_back(digitWords()[static_cast<std::size_t>(c - '0')]);
        return digits;
    }
    if (error != std::errc() || end != word.data() + word.size()) return std::nullopt;
    const auto written = spellOut(number);
    if (!written) return std::nullopt;
    std::vector<std::string> words;
    std::string current;
    // Lower-cased to match the lexicon and letter-name keys, and cut at hyphens and white space;
    // runs of separators give no empty words.
    for (const auto& character : text::Graphemes::split(text::lowercased(*written))) {
        const bool separator = character == "-" || text::isWhiteSpace(text::codePoints(character).front());
        if (separator) {
            if (!current.empty()) words.push_back(std::move(current));
            current.clear();
        } else {
            current += character;
        }
    }
    if (!current.empty()) words.push_back(std::move(current));
    if (words.empty()) return std::nullopt;
    return words;
}

// Keys of two sounds match either one token or two neighbouring ones joined by mapIPA, as with
// "dʒ" and "d", "ʒ".
const std::unordered_map<std::string, std::string>& PhonemeMapper::ipaTable() {
    static const std::unordered_map<std::string, std::string> table = {
        {"t\u0361\u0283", "ʧ"}, {"tʃ", "ʧ"}, {"d\u0361\u0292", "ʤ"}, {"dʒ", "ʤ"}, {"ʃ", "ʃ"}, {"ʒ", "ʒ"},
        {"ɔ", "ɔ"}, {"θ", "θ"}, {"ð", "ð"}, {"ɹ", "r"}, {"ɾ", "t"}, {"ɫ", "l"}, {"ŋ", "ŋ"}, {"eɪ", "e"},
        {"æ", "æ"}, {"ɑ", "ɑ"}, {"ɒ", "ɑ"}, {"ʌ", "ʌ"}, {"ɪ", "ɪ"}, {"i", "i"}, {"ʊ", "ʊ"}, {"aʊ", "a"},
        {"ə", "ə"}, {"ɚ", "ɚ"}, {"ɝ", "ɝ"}, {"ɛ", "ɛ"}, {"e", "e"}, {"o", "o"}, {"oʊ", "o"}, {"aɪ", "a"},
        {"u", "u"}, {"ɔɪ", "ɔ"},
    };
    return table;
}

std::vector<std::string> PhonemeMapper::mapIPA(const std::vector<std::string>& written,
                                               const std::unordered_set<std::string>& allowed) {
    const auto& table = ipaTable();
    std::vector<std::string> tokens;
    tokens.reserve(written.size());
    for (const auto& token : written) tokens.push_back(canonicalForm(token));
    std::vector<std::string> mapped;
    for (std::size_t i = 0; i < tokens.size();) {
        // An allowed token is taken before a pair is tried, so two neighbours are joined only when
        // the first is not in the vocabulary: with "ʤ" allowed but neither "d" nor "dʒ", the
        // tokens "d", "ʒ" become "ʤ".
        if (allowed.count(tokens[i])) {
            mapped.push_back(tokens[i]);
            ++i;
            continue;
        }
        if (i + 1 < tokens.size()) {
            // Joined text may compose further ("e" and a combining accent give "é").
            const std::string pair = canonicalForm(tokens[i] + tokens[i + 1]);
            if (allowed.count(pair)) {
                mapped.push_back(pair);
                i += 2;
                continue;
            }
            if (const auto found = table.find(pair); found != table.end() && allowed.count(found->second)) {
                mapped.push_back(found->second);
                i += 2;
                continue;
            }
        }
        // A token with no allowed mapping is dropped without notice, so the result may be shorter
        // than the input or empty.
        if (const auto found = table.find(tokens[i]); found != table.end() && allowed.count(found->second))
            mapped.push_back(found->second);
        ++i;
    }
    return mapped;
}

}  // namespace sonvale
