#pragma once
// How one word becomes Kokoro phoneme tokens: the pronunciation lexicons, the plural, past
// and -ing stems, the neural model, number words and letter names, tried in that order.
// Every result is restricted to the allowed tokens (the Kokoro vocabulary).

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace sonvale {

using PhonemeLexicon = std::unordered_map<std::string, std::vector<std::string>>;

// Words and tokens compare by canonical equivalence ("é" as one code point or as "e" and a
// combining accent): every lookup here uses the composed form (NFC) of what it looks up, so
// the lexicons' keys and the allowed tokens must be composed too. Whoever builds them from
// outside data passes them through canonicalLexicon / canonicalTokenSet once.

/// The composed form (NFC) of the text.
std::string canonicalForm(std::string_view text);
/// The lexicon with every word and token composed.
PhonemeLexicon canonicalLexicon(PhonemeLexicon lexicon);
/// The tokens composed.
std::unordered_set<std::string> canonicalTokenSet(const std::unordered_set<std::string>& tokens);
/// The tokens in `allowed` (composed), in their composed form and order.
std::vector<std::string> allowedTokens(const std::vector<std::string>& tokens,
                                       const std::unordered_set<std::string>& allowed);

struct WordResolution {
    using Tokens = std::vector<std::string>;

    const PhonemeLexicon& lexicon;               // keyed by lower-case words, composed
    const PhonemeLexicon& caseSensitiveLexicon;  // keyed by words as written, composed
    const std::unordered_set<std::string>& allowed;  // composed
    /// The neural model's tokens for a normalised word; nullopt when it gives none. Its
    /// exceptions pass through.
    std::function<std::optional<Tokens>(const std::string& word)> phonemize;
    /// A number written out in English words; nullopt when it cannot be.
    std::function<std::optional<std::string>(std::int64_t number)> spellOut;

    /// The word's allowed tokens from the first source that has it, or nullopt after adding
    /// `normalized` to `missing`.
    std::optional<Tokens> resolvePhonemes(const std::string& word, const std::string& normalized,
                                          std::set<std::string>& missing) const;

    std::optional<Tokens> stemS(const std::string& word) const;
    std::optional<Tokens> stemEd(const std::string& word) const;
    std::optional<Tokens> stemIng(const std::string& word) const;
    /// The words of an all-digit word's number, lower case: "21" gives "twenty", "one".
    std::optional<std::vector<std::string>> spelledOutTokens(const std::string& word) const;

    static Tokens appendSSuffix(Tokens tokens);
    static Tokens appendEdSuffix(Tokens tokens);
    static Tokens appendIngSuffix(Tokens tokens);
    /// The 26 lower-case letters' names as tokens.
    static const std::unordered_map<std::string, Tokens>& letterPronunciations();
    /// Characters after which a final t is flapped.
    static const std::unordered_set<std::string>& usTaus();

private:
    Tokens allowedOf(const Tokens& tokens) const { return allowedTokens(tokens, allowed); }
    bool inLexicon(const std::string& word) const;
    std::optional<Tokens> stemBase(const std::string& base) const;
};

/// Maps phoneme tokens written in IPA onto allowed Kokoro tokens.
struct PhonemeMapper {
    static const std::unordered_map<std::string, std::string>& ipaTable();
    /// Allowed tokens kept; otherwise a pair joined or mapped, then a single token mapped;
    /// anything else dropped.
    static std::vector<std::string> mapIPA(const std::vector<std::string>& tokens,
                                           const std::unordered_set<std::string>& allowed);
};

}  // namespace sonvale
