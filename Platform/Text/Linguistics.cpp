/*
 * Guesses a text's language from the scripts of its letters and cuts text into sentences or
 * classified word-break tokens. Each function first converts its UTF-8 input to an ICU string, so
 * positions inside are UTF-16 units, while results go back out as UTF-8. Sentences and tokens
 * share one boundary loop, which hands each piece to a callback; they differ in the break iterator
 * they create and in what the callback does.
 */
#include "Platform/Text/Linguistics.hpp"

#include <map>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/rbbi.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/unistr.h>

#include "Platform/Text/IcuStrings.hpp"

namespace text {

namespace {

std::string toUtf8(const icu::UnicodeString& string, int32_t start, int32_t end) {
    std::string piece;
    string.tempSubStringBetween(start, end).toUTF8String(piece);
    return piece;
}

// Null means that letters of the script are not counted towards any language.
const char* languageOfScript(UScriptCode script) {
    switch (script) {
        case USCRIPT_LATIN: return "en";
        case USCRIPT_CYRILLIC: return "ru";
        case USCRIPT_GREEK: return "el";
        case USCRIPT_ARABIC: return "ar";
        case USCRIPT_HEBREW: return "he";
        case USCRIPT_HAN: return "zh";
        case USCRIPT_HIRAGANA:
        case USCRIPT_KATAKANA: return "ja";
        case USCRIPT_HANGUL: return "ko";
        case USCRIPT_THAI: return "th";
        case USCRIPT_DEVANAGARI: return "hi";
        case USCRIPT_ARMENIAN: return "hy";
        case USCRIPT_GEORGIAN: return "ka";
        default: return nullptr;
    }
}

// Cuts the text at the iterator's boundaries; the pieces cover the whole text.
template <typename Body>
void forEachPiece(icu::BreakIterator* iterator, const icu::UnicodeString& string, Body body) {
    // When the iterator could not be created, the whole text is passed on as a single piece.
    if (!iterator) {
        body(0, string.length());
        return;
    }
    iterator->setText(string);
    int32_t start = iterator->first();
    // Neighbouring boundaries form half-open ranges: 0, 5, 6, 11 for "Hello world" give (0,5),
    // (5,6) and (6,11). While body runs, the iterator still stands on end, and lexicalTokens()
    // relies on that.
    for (int32_t end = iterator->next(); end != icu::BreakIterator::DONE; start = end, end = iterator->next())
        body(start, end);
}

}  // namespace

std::optional<std::string> dominantLanguage(std::string_view utf8) {
    const auto string = icustrings::fromUtf8(utf8);
    std::map<std::string, int> letters;
    bool kana = false;
    for (int32_t i = 0; i < string.length();) {
        const UChar32 c = string.char32At(i);
        // Advanced before the checks below, so that a skipped character cannot stall the loop.
        i = string.moveIndex32(i, 1);
        if (!u_isalpha(c)) continue;
        UErrorCode status = U_ZERO_ERROR;
        const UScriptCode script = uscript_getScript(c, &status);
        if (U_FAILURE(status)) continue;
        if (script == USCRIPT_HIRAGANA || script == USCRIPT_KATAKANA) kana = true;
        if (const char* language = languageOfScript(script)) ++letters[language];
    }
    // Japanese mixes kanji with kana; any kana makes Han letters Japanese.
    if (kana && letters.count("zh")) {
        // Three Han letters and two kana, for example, become five for "ja"; counted apart, "zh"
        // would win by three to two.
        letters["ja"] += letters["zh"];
        letters.erase("zh");
    }
    std::optional<std::string> best;
    int bestCount = 0;
    for (const auto& [language, count] : letters)
        if (count > bestCount) best = language, bestCount = count;
    return best;
}

std::vector<std::string> sentences(std::string_view utf8, std::string_view language) {
    std::vector<std::string> result;
    const auto string = icustrings::fromUtf8(utf8);
    if (string.isEmpty()) return result;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> iterator(
        icu::BreakIterator::createSentenceInstance(icu::Locale(std::string(language).c_str()), status));
    if (U_FAILURE(status)) iterator.reset();
    forEachPiece(iterator.get(), string, [&](int32_t start, int32_t end) { result.push_back(toUtf8(string, start, end)); });
    return result;
}

std::vector<LexicalToken> lexicalTokens(std::string_view utf8) {
    std::vector<LexicalToken> tokens;
    const auto string = icustrings::fromUtf8(utf8);
    if (string.isEmpty()) return tokens;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> iterator(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) iterator.reset();
    std::size_t offset = 0;
    forEachPiece(iterator.get(), string, [&](int32_t start, int32_t end) {
        LexicalToken token;
        token.text = toUtf8(string, start, end);
        token.offset = offset;
        // Summed from the UTF-8 sizes of the pieces, since start counts UTF-16 units: in "é a" the
        // space has start 1 but offset 2.
        offset += token.text.size();
        // The rule status belongs to the boundary the iterator stands on, here the end of this
        // piece, so it must be read before the iterator moves on. Without an iterator, the
        // characters alone decide the class.
        const int32_t status = iterator ? iterator->getRuleStatus() : UBRK_WORD_NONE;
        if (status >= UBRK_WORD_NUMBER && status < UBRK_WORD_NUMBER_LIMIT) {
            token.lexicalClass = LexicalClass::number;
        } else if (status >= UBRK_WORD_LETTER) {
            // Everything from the letter range upwards lands here, including the higher ranges for
            // kana and ideographs.
            token.lexicalClass = LexicalClass::word;
        } else {
            bool allSpace = true;
            bool punctuation = false;
            for (int32_t i = start; i < end;) {
                const UChar32 c = string.char32At(i);
                i = string.moveIndex32(i, 1);
                if (!u_isUWhiteSpace(c)) allSpace = false;
                if (u_ispunct(c)) punctuation = true;
            }
            // One character that is not white space rules out whitespace, and then one punctuation
            // mark is enough: "," is punctuation, while "+" is a symbol to ICU and becomes other.
            token.lexicalClass = allSpace ? LexicalClass::whitespace
                                 : punctuation ? LexicalClass::punctuation
                                               : LexicalClass::other;
        }
        tokens.push_back(std::move(token));
    });
    return tokens;
}

}  // namespace text
