// The written-form rules of the preprocessor.
#include "Sonvale/TTS/Kokoro/Pipeline/Preprocess/TtsTextPreprocessor.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <span>
#include <unordered_map>

#include "Platform/Text/CaseMapping.hpp"
#include "Platform/Text/RegularExpression.hpp"
#include "Platform/Text/Utf16.hpp"
#include "Sonvale/TTS/SSML/SayAsInterpreter.hpp"
#include "Sonvale/TTS/TtsNumberWords.hpp"

namespace sonvale {

namespace {

using text::RegexMatch;
using text::RegexOptions;
using text::RegularExpression;

struct Unit {
    const char* abbreviation;
    const char* name;
};

// Fixed orders: every run rewrites a text the same way.
constexpr Unit weightUnits[] = {{"g", "gram"},  {"kg", "kilogram"}, {"mg", "milligram"}, {"lb", "pound"},
                                {"lbs", "pounds"}, {"oz", "ounce"}, {"t", "ton"},        {"ton", "ton"}};
constexpr Unit volumeUnits[] = {{"ml", "milliliter"}, {"l", "liter"},   {"cl", "centiliter"}, {"dl", "deciliter"},
                                {"fl oz", "fluid ounce"}, {"cup", "cup"}, {"pt", "pint"},      {"qt", "quart"},
                                {"gal", "gallon"},     {"tsp", "teaspoon"}, {"tbsp", "tablespoon"}};
constexpr Unit lengthUnits[] = {{"mm", "millimeter"}, {"cm", "centimeter"}, {"m", "meter"}, {"km", "kilometer"},
                                {"in", "inch"},       {"ft", "foot"},       {"yd", "yard"}, {"mi", "mile"}};
constexpr Unit temperatureUnits[] = {{"°C", "degrees Celsius"}, {"°F", "degrees Fahrenheit"}, {"°K", "degrees Kelvin"},
                                     {"C", "degrees Celsius"},  {"F", "degrees Fahrenheit"}};
constexpr Unit timeUnits[] = {{"s", "second"}, {"sec", "second"}, {"min", "minute"}, {"hr", "hour"}, {"h", "hour"}};

// Longer abbreviations first, so that "vs." is read whole before "vs" could take its letters.
constexpr Unit commonAbbreviations[] = {{"e.g.", "for example"}, {"i.e.", "that is"}, {"Prof.", "Professor"},
                                        {"etc.", "etcetera"},    {"Mrs.", "Missus"},  {"vs.", "versus"},
                                        {"Mr.", "Mister"},       {"Dr.", "Doctor"},   {"St.", "Saint"},
                                        {"etc", "etcetera"},     {"vs", "versus"}};

struct Currency {
    const char* unit;
    const char* subunit;
};

const char* numberWordsAlternation() {
    return "zero|one|two|three|four|five|six|seven|eight|nine|ten|eleven|twelve|thirteen|fourteen|fifteen|sixteen|"
           "seventeen|eighteen|nineteen|twenty|thirty|forty|fifty|sixty|seventy|eighty|ninety|hundred|thousand|"
           "million|billion|trillion|point";
}

struct UnitPatterns {
    std::u16string abbreviation;
    std::u16string name;
    RegularExpression numerals;
    // The abbreviation after the whitespace that ends a run of number words, anchored at the
    // run's end.
    RegularExpression afterNumberWords;
};

std::vector<UnitPatterns> compileUnits(std::span<const Unit> units) {
    std::vector<UnitPatterns> compiled;
    for (const auto& unit : units) {
        const std::string escaped = RegularExpression::escapedPattern(std::string_view(unit.abbreviation));
        compiled.push_back(UnitPatterns{
            text::toUtf16(unit.abbreviation), text::toUtf16(unit.name),
            RegularExpression(R"(\b(\p{Nd}+(?:\.\p{Nd}+)?)\p{WhiteSpace}*)" + escaped + R"(\b)"),
            RegularExpression(R"(^\p{WhiteSpace}+)" + escaped + R"(\b)", RegexOptions::caseInsensitive)});
    }
    return compiled;
}

// Digits and whitespace are written \p{Nd} and \p{WhiteSpace}, the classes \d and \s stand for:
// the matcher repeats those escapes one saved state per character, so a run of some hundred
// thousand digits or spaces overflowed its stack and the rule threw instead of reading the text.
// It repeats a property class without saving a state per character.

// A minus sign ("-" or U+2212) standing before a number, not joining it to a word or number
// before it ("x-5", "2024-01" stay), is taken into the number's match and said as "minus":
// the synthesiser has no sound for the sign and left it out, so "-5" was heard as "five".
constexpr std::string_view minusPattern = R"((?:(?<![\w\-\x{2212}])[\-\x{2212}])?)";

struct Rules {
    RegularExpression digitGroupComma{std::string_view(R"((?<=\p{Nd}),(?=\p{Nd}{3}(?!\p{Nd})))")};
    // A range starts where its digits do, never inside a run of them: a match could only begin
    // there once every earlier start had failed, and the search tried each digit of a long run
    // again to the run's end (a run of 20,000 digits took seconds, and time grew with the
    // square of its length). The matches are the same.
    RegularExpression range{std::string_view(R"(([\$£€]?(?<!\p{Nd})\p{Nd}+)-([\$£€]?\p{Nd}+))")};
    RegularExpression currency{std::string(minusPattern) +
                               R"((?:[\$£€]\p{Nd}+(?:\.\p{Nd}+)?(?:\ hundred|\ thousand|\ (?:[bm]|tr)illion)*\b|[\$£€]\p{Nd}+\.\p{Nd}\p{Nd}?\b))"};
    RegularExpression time{std::string_view(R"(\b(?:[1-9]|1[0-2]):[0-5]\p{Nd}\b)")};
    // A decimal number (group 1), a percent sign written straight after it (group 2), and the
    // letter or sign that follows it directly, if any (group 3). It ends where no digit, nor a
    // point or comma with a digit, follows: before a sentence's full stop, a comma, a bracket
    // or a "%" it is still one number, where otherwise the whole-number rule read it as two
    // ("three.five"). It starts at its first digit, or at the point when no digits precede it
    // (".5"), but never after a digit and a point or comma: "1.2.3" and "192.168.1.10" are no
    // decimals.
    RegularExpression decimal{std::string(minusPattern) +
                              R"(((?:(?<![\p{Nd}.,])(?=\.\p{Nd})|(?<!\p{Nd}[.,])\b(?=\p{Nd}))\p{Nd}*\.\p{Nd}+)(?!\p{Nd}|[.,]\p{Nd})(%?)(?=([\p{L}\p{S}])?))"};
    // A percent sign written straight after the number is taken with it.
    RegularExpression wholeNumber{std::string(minusPattern) + R"(\b(\p{Nd}+)\b(%?))"};
    // A number written as an ordinal: "1st", "22nd", "3rd", "11th".
    RegularExpression ordinalNumber{std::string_view(R"(\b(\p{Nd}+)(st|nd|rd|th)\b)")};
    // A maximal run of number words ("two point five"). Each word must end at a word boundary,
    // as it must when whitespace follows it, so "ninety" is never read as "nine" and "ty".
    RegularExpression numberWordRun{std::string("\\b(?:") + numberWordsAlternation() + ")\\b(?:\\p{WhiteSpace}+(?:" +
                                        numberWordsAlternation() + ")\\b)*",
                                    RegexOptions::caseInsensitive};
    std::array<std::vector<UnitPatterns>, 5> units{compileUnits(weightUnits), compileUnits(volumeUnits),
                                                   compileUnits(lengthUnits), compileUnits(temperatureUnits),
                                                   compileUnits(timeUnits)};
    std::vector<std::pair<RegularExpression, std::u16string>> abbreviations = [] {
        std::vector<std::pair<RegularExpression, std::u16string>> compiled;
        for (const auto& entry : commonAbbreviations) {
            const std::string_view key = entry.abbreviation;
            // A dotted abbreviation ends at its dot: it is taken before whitespace, punctuation
            // or the end of the text, and the spacing after it is kept.
            const std::string ending = key.ends_with('.') ? R"((?!\w))" : R"(\b)";
            compiled.emplace_back(RegularExpression(R"(\b)" + RegularExpression::escapedPattern(key) + ending,
                                                    RegexOptions::caseInsensitive),
                                  text::toUtf16(entry.name));
        }
        return compiled;
    }();
    std::unordered_map<char16_t, Currency> currencies{
        {u'$', {"dollar", "cent"}}, {u'£', {"pound", "pence"}}, {u'€', {"euro", "cent"}}};
};

const Rules& rules() {
    static const Rules compiled;
    return compiled;
}

// `text` with each match for which `rewrite` answers a text replaced by it. Matches never
// overlap, so building the output left to right equals replacing from the last to the first.
template <typename Rewrite>
std::u16string rewriteMatches(const RegularExpression& pattern, std::u16string_view text, Rewrite&& rewrite) {
    std::u16string output;
    std::size_t copied = 0;
    bool changed = false;
    pattern.enumerateMatches(text, [&](const RegexMatch& match) {
        std::optional<std::u16string> replacement = rewrite(match);
        if (replacement) {
            output.append(text.substr(copied, match.range().location - copied));
            output += *replacement;
            copied = match.range().end();
            changed = true;
        }
        return true;
    });
    if (!changed) return std::u16string(text);
    output.append(text.substr(copied));
    return output;
}

std::string utf8(std::u16string_view text) { return text::toUtf8(text); }
std::u16string utf16(std::string_view text) { return text::toUtf16(text); }

std::string group(const RegexMatch& match, std::u16string_view text, std::size_t index) {
    const auto range = match.range(index);
    return range ? utf8(text::substring(text, *range)) : std::string();
}

std::string wordsOrDigits(std::string_view digits) {
    if (const auto value = readInteger(digits))
        if (auto words = spellOut(*value)) return *words;
    return std::string(digits);
}

std::string digitNames(std::string_view digits) {
    std::string words;
    for (char c : digits) {
        if (c < '0' || c > '9') continue;
        if (!words.empty()) words += ' ';
        words += digitWords()[static_cast<std::size_t>(c - '0')];
    }
    return words;
}

bool isAsciiDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// The words of a number of ASCII digits: its cardinal when it fits 64 bits, else its digits
// one by one. No lexicon or number word says a longer number, so left in digits it was
// dropped from the speech or guessed at. Digits of other scripts have no words here.
std::optional<std::string> numberWords(std::string_view digits) {
    if (const auto value = readInteger(digits)) return spellOut(*value);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return digitNames(digits);
}

// Numeric value of a numeral such as "1", "1.0" or "2.5".
double numericValue(std::string_view numeral) {
    double value = 0;
    std::from_chars(numeral.data(), numeral.data() + numeral.size(), value);
    return value;
}

// Whether `c` of the text may equal `a` of an abbreviation: exactly, or (when `ignoringCase`)
// in another ASCII case or as a non-ASCII character that case-folds to an ASCII letter (the
// Kelvin sign to "k", the long s to "s").
bool mayEqual(char16_t c, char16_t a, bool ignoringCase) {
    if (c == a) return true;
    if (!ignoringCase) return false;
    const auto lower = [](char16_t x) { return x >= u'A' && x <= u'Z' ? static_cast<char16_t>(x + 32) : x; };
    if (c < 0x80) return lower(c) == lower(a);
    return (c == u'\u212A' && lower(a) == u'k') || (c == u'\u017F' && lower(a) == u's');
}

bool isAsciiWordCharacter(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_';
}

bool isAsciiWhitespace(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

// A cheap look for the places a unit pattern could match, so that the patterns run only on
// texts where they may: `abbreviation` not followed by an ASCII word character and preceded,
// across whitespace, by a digit (numerals; whitespace optional) or by a letter that ends a
// number word (at least one whitespace). Non-ASCII neighbours always count as possible, so
// the look never misses a match.
bool mayMatchUnit(std::u16string_view text, std::u16string_view abbreviation, bool afterNumberWords) {
    const std::size_t n = abbreviation.size();
    for (std::size_t i = 0; i + n <= text.size(); ++i) {
        std::size_t j = 0;
        while (j < n && mayEqual(text[i + j], abbreviation[j], afterNumberWords)) ++j;
        if (j < n) continue;
        if (i + n < text.size() && isAsciiWordCharacter(text[i + n])) continue;
        std::size_t k = i;
        while (k > 0 && isAsciiWhitespace(text[k - 1])) --k;
        if (k == 0) continue;
        const char16_t before = text[k - 1];
        if (before >= 0x80) return true;
        if (k < i && text[k] >= 0x80) return true;
        if (afterNumberWords) {
            if (k == i) continue;
            const char16_t letter = before >= u'A' && before <= u'Z' ? static_cast<char16_t>(before + 32) : before;
            if (std::u16string_view(u"oerxntyd").find(letter) != std::u16string_view::npos) return true;
        } else if (before >= u'0' && before <= u'9') {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string TtsTextPreprocessor::removeDigitGroupCommas(std::string_view input) {
    if (input.find(',') == std::string_view::npos) return std::string(input);
    const auto text = utf16(input);
    return utf8(rewriteMatches(rules().digitGroupComma, text, [](const RegexMatch&) { return std::u16string(); }));
}

std::string TtsTextPreprocessor::processNumberRanges(std::string_view input) {
    if (input.find('-') == std::string_view::npos) return std::string(input);
    const auto text = utf16(input);
    return utf8(rewriteMatches(rules().range, text, [&](const RegexMatch& match) -> std::optional<std::u16string> {
        // A pair inside a longer run of "-digit" groups (a date, a telephone number) is no range.
        const std::size_t start = match.range().location;
        const std::size_t end = match.range().end();
        if (end + 1 < text.size() && text[end] == u'-' && isAsciiDigit(text[end + 1])) return std::nullopt;
        if (start >= 2 && text[start - 1] == u'-' && isAsciiDigit(text[start - 2])) return std::nullopt;
        return text::toUtf16(group(match, text, 1) + " to " + group(match, text, 2));
    }));
}

std::string TtsTextPreprocessor::processCurrencies(std::string_view input) {
    const auto text = utf16(input);
    const auto& r = rules();
    return utf8(rewriteMatches(r.currency, text, [&](const RegexMatch& match) -> std::optional<std::u16string> {
        auto matched = text::substring(text, match.range());
        const bool negative = matched.front() == u'-' || matched.front() == u'\u2212';
        if (negative) matched.remove_prefix(1);
        const std::string minus = negative ? "minus " : "";
        const auto currency = r.currencies.find(matched.front());
        if (currency == r.currencies.end()) return std::nullopt;
        const std::string body = utf8(matched.substr(1));
        const auto space = body.find(' ');
        const std::string amount = body.substr(0, space);
        const std::string scale = space == std::string::npos ? std::string() : body.substr(space + 1);
        const auto point = amount.find('.');
        const std::string wholeDigits = amount.substr(0, point);
        std::string fraction = point == std::string::npos ? std::string() : amount.substr(point + 1);
        // The pattern's \d also takes digits of other scripts; those are no count of subunits
        // (nor digits to name), so the amount is read as its whole part.
        if (!std::all_of(fraction.begin(), fraction.end(), [](char c) { return c >= '0' && c <= '9'; })) fraction.clear();
        const auto spokenWhole = numberWords(wholeDigits);
        if (!spokenWhole) return std::nullopt;
        // An amount too large to count is never one.
        const auto whole = readInteger(wholeDigits).value_or(2);
        const std::string& wholeWords = *spokenWhole;
        const std::string unit = currency->second.unit;
        const std::string subunit = currency->second.subunit;
        const auto units = [&](std::int64_t count) { return count == 1 ? unit : pluralize(unit); };

        // "$1.5 billion": the amount is a decimal number of the scale, said with its point.
        if (!scale.empty()) {
            std::string words = wholeWords;
            if (!fraction.empty()) words += " point " + digitNames(fraction);
            return utf16(minus + words + " " + scale + " " + pluralize(unit));
        }
        // More than two fraction digits are no count of subunits.
        if (fraction.size() > 2)
            return utf16(minus + wholeWords + " point " + digitNames(fraction) + " " + pluralize(unit));
        // One fraction digit is tenths: "$5.5" is five dollars and fifty cents.
        const std::int64_t subunits = fraction.empty() ? 0 : *readInteger(fraction) * (fraction.size() == 1 ? 10 : 1);
        std::string result = minus + wholeWords + " " + units(whole);
        if (subunits != 0) {
            const std::string subunitWords = spellOut(subunits).value_or(std::to_string(subunits));
            result += " and " + subunitWords + " " + (subunits == 1 ? subunit : pluralize(subunit));
        }
        return utf16(result);
    }));
}

std::string TtsTextPreprocessor::processTimes(std::string_view input) {
    if (input.find(':') == std::string_view::npos) return std::string(input);
    const auto text = utf16(input);
    return utf8(rewriteMatches(rules().time, text, [&](const RegexMatch& match) -> std::optional<std::u16string> {
        const std::string matched = utf8(text::substring(text, match.range()));
        const auto colon = matched.find(':');
        const auto hour = readInteger(matched.substr(0, colon));
        const auto minute = readInteger(matched.substr(colon + 1));
        if (!hour || !minute) return std::nullopt;
        const std::string h = std::to_string(*hour);
        if (*minute == 0) return utf16(h + " o'clock");
        if (*minute <= 9) return utf16(h + " oh " + std::to_string(*minute));
        return utf16(h + " " + std::to_string(*minute));
    }));
}

std::string TtsTextPreprocessor::processDecimalNumbers(std::string_view input) {
    if (input.find('.') == std::string_view::npos) return std::string(input);
    const auto text = utf16(input);
    return utf8(rewriteMatches(rules().decimal, text, [&](const RegexMatch& match) -> std::optional<std::u16string> {
        const std::string matched = group(match, text, 1);
        const bool negative = match.range(1)->location > match.range().location;
        const auto point = matched.find('.');
        const std::string integer = matched.substr(0, point);
        // \d also takes digits of other scripts, which have no name here: a fraction holding
        // one is left as written rather than read with its digits dropped.
        const std::string fraction = matched.substr(point + 1);
        if (!std::all_of(fraction.begin(), fraction.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        std::string result = negative ? "minus " : "";
        // "a.5": a point glued to a word is said as a word of its own.
        const std::size_t start = match.range(1)->location;
        if (integer.empty() && !negative && start > 0 && !isAsciiWhitespace(text[start - 1])) result += ' ';
        result += integer.empty() ? std::string() : wordsOrDigits(integer) + " ";
        result += "point " + digitNames(fraction);
        // The synthesiser has no sound for "%": it is said as a word, as after whole numbers.
        if (!group(match, text, 2).empty()) result += " percent";
        // A unit written straight after the number ("2.5kg", "2.5°C") stays a word of its own.
        if (match.range(3)) result += ' ';
        return utf16(result);
    }));
}

std::string TtsTextPreprocessor::pluralize(std::string_view name) {
    // Names whose plural the suffix rule gets wrong: already plural, invariant, or irregular.
    static const std::unordered_map<std::string_view, std::string_view> irregular = {
        {"foot", "feet"},
        {"pounds", "pounds"},
        {"pence", "pence"},
        {"degrees Celsius", "degrees Celsius"},
        {"degrees Fahrenheit", "degrees Fahrenheit"},
        {"degrees Kelvin", "degrees Kelvin"},
    };
    if (const auto found = irregular.find(name); found != irregular.end()) return std::string(found->second);
    const std::string word(name);
    const auto endsWith = [&](std::string_view ending) { return word.ends_with(ending); };
    if (endsWith("s") || endsWith("x") || endsWith("ch") || endsWith("sh")) return word + "es";
    if (endsWith("y") && word.size() > 1) {
        const char before = word[word.size() - 2];
        if (std::string_view("aeiou").find(before) != std::string_view::npos) return word + "s";
        return word.substr(0, word.size() - 1) + "ies";
    }
    if (endsWith("f")) return word.substr(0, word.size() - 1) + "ves";
    if (endsWith("fe")) return word.substr(0, word.size() - 2) + "ves";
    return word + "s";
}

std::string TtsTextPreprocessor::processUnits(std::string_view input, UnitTable table) {
    std::u16string text = utf16(input);
    const bool seconds = table == UnitTable::time;
    for (const auto& unit : rules().units[static_cast<std::size_t>(table)]) {
        const std::string plural = pluralize(utf8(unit.name));
        // The temperature names are written in the plural; one of them is one degree.
        const std::string singular = utf8(unit.name).starts_with("degrees ") ? "degree" + utf8(unit.name).substr(7)
                                                                              : utf8(unit.name);
        const bool isSecondsUnit = seconds && unit.abbreviation == u"s";
        if (mayMatchUnit(text, unit.abbreviation, false)) {
            text = rewriteMatches(unit.numerals, text, [&](const RegexMatch& match) -> std::optional<std::u16string> {
                const std::string number = group(match, text, 1);
                // "1990s", "80s": an "s" written straight after a number ending in 0 is a decade.
                if (isSecondsUnit && number.ends_with('0') && match.range(1)->end() == match.range().end() - 1)
                    return std::nullopt;
                return utf16(number + " " + (numericValue(number) == 1.0 ? singular : plural));
            });
        }
        if (!mayMatchUnit(text, unit.abbreviation, true)) continue;
        // Number words then the abbreviation. Each run of number words is found once and only
        // its end is tried: a pattern of the words and the abbreviation together tried again
        // from every word of a run that the abbreviation does not follow, so a long run took
        // time growing with the square of its length. Every match starts a run and holds all
        // of it (no number word is an abbreviation), so the two readings agree.
        std::u16string output;
        std::size_t copied = 0;
        rules().numberWordRun.enumerateMatches(text, [&](const RegexMatch& run) {
            if (run.range().location < copied) return true;
            const std::size_t runEnd = run.range().end();
            const auto tail = unit.afterNumberWords.firstMatch(std::u16string_view(text).substr(runEnd));
            if (!tail) return true;
            const std::string words = utf8(text::substring(text, run.range()));
            output.append(text, copied, run.range().location - copied);
            output += utf16(words + " " + (words == "one" ? singular : plural));
            copied = runEnd + tail->range().end();
            return true;
        });
        if (copied == 0) continue;
        output.append(text, copied);
        text = std::move(output);
    }
    return utf8(text);
}

std::string TtsTextPreprocessor::processCommonAbbreviations(std::string_view input) {
    std::u16string text = utf16(input);
    for (const auto& [pattern, fullForm] : rules().abbreviations) {
        text = rewriteMatches(pattern, text, [&](const RegexMatch& match) -> std::optional<std::u16string> {
            // An abbreviation's dot that also ends the text stays as the sentence's full stop.
            if (match.range().end() == text.size() && text.back() == u'.') return fullForm + u".";
            return fullForm;
        });
    }
    return utf8(text);
}

std::string TtsTextPreprocessor::spellOutWholeNumbers(std::string_view input) {
    // Ordinals first: no lexicon holds "3rd" and the synthesiser says numbers only for words
    // of digits alone, so such a word was guessed at letter by letter or left out unspoken. A
    // suffix that does not fit the number ("3th") is no ordinal and stays.
    const auto written = utf16(input);
    const auto text = rewriteMatches(rules().ordinalNumber, written, [&](const RegexMatch& match) -> std::optional<std::u16string> {
        const auto value = readInteger(group(match, written, 1));
        if (!value) return std::nullopt;
        const std::int64_t lastTwo = *value % 100;
        const std::int64_t last = *value % 10;
        const char* suffix = lastTwo >= 11 && lastTwo <= 13 ? "th"
                             : last == 1                   ? "st"
                             : last == 2                   ? "nd"
                             : last == 3                   ? "rd"
                                                           : "th";
        if (group(match, written, 2) != suffix) return std::nullopt;
        return utf16(SayAsInterpreter::ordinalWord(*value));
    });
    return utf8(rewriteMatches(rules().wholeNumber, text, [&](const RegexMatch& match) -> std::optional<std::u16string> {
        const auto words = numberWords(group(match, text, 1));
        if (!words) return std::nullopt;
        // The synthesiser has no sound for "%" and leaves it out, so "100%" was heard as "one
        // hundred": the sign is said as a word.
        const std::string minus = match.range(1)->location > match.range().location ? "minus " : "";
        if (!group(match, text, 2).empty()) return utf16(minus + *words + " percent");
        return utf16(minus + *words);
    }));
}

}  // namespace sonvale
