#pragma once
// Language tools over UTF-8 text: the dominant language of a text, its sentences, and its
// word-break tokens with a lexical class that tells words from punctuation and spaces.
// Boundaries are ICU's break rules; the language only chooses the rules' locale.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace text {

/// The language most of the text's letters are written in, as a BCP-47 code ("en", "ru",
/// "ja", ...), judged by script; Latin letters count as English. Nullopt when the text has
/// no letters.
std::optional<std::string> dominantLanguage(std::string_view utf8);

/// The sentences of the text as the sentence break rules of `language` cut them, each
/// with its trailing spaces and line breaks, in order; their concatenation is the text.
std::vector<std::string> sentences(std::string_view utf8, std::string_view language);

enum class LexicalClass { word, number, punctuation, whitespace, other };

struct LexicalToken {
    std::string text;
    std::size_t offset = 0;  // UTF-8 byte offset of the token in the text
    LexicalClass lexicalClass = LexicalClass::other;
};

/// Every word-break token of the text, spaces and punctuation included, in order; their
/// concatenation is the text.
std::vector<LexicalToken> lexicalTokens(std::string_view utf8);

}  // namespace text
