/*
 * Turns the content of a say-as element into the words to be spoken, by the kind its interpret-as
 * value names. The entry point trims the text and hands it to one reader per kind, which picks the
 * numbers out of it and joins their words with spaces. Years, durations, clock times and fractions
 * turn their numbers back into digits and send them through the cardinal reader, so a change there
 * shows in all of them; ordinals also serve days and denominators. A reader that can make nothing
 * of its text answers it as written. The only shared state is constant tables and patterns built
 * on first use, so calls may come in any order.
 */
#include "Sonvale/TTS/SSML/SayAsInterpreter.hpp"

#include <array>

#include "Platform/Text/CaseMapping.hpp"
#include "Platform/Text/Graphemes.hpp"
#include "Platform/Text/RegularExpression.hpp"
#include "Platform/Text/UnicodeProperties.hpp"
#include "Platform/Text/Utf16.hpp"
#include "Sonvale/TTS/TtsCharacters.hpp"
#include "Sonvale/TTS/TtsNumberWords.hpp"

namespace sonvale {

namespace {

// Indexed by the number itself; the empty entry 0 only keeps "first" at index 1, and ordinalWord
// looks up 1 to 19 alone.
const std::array<const char*, 20>& ordinalWords() {
    static const std::array<const char*, 20> words = {
        "",          "first",      "second",     "third",      "fourth",    "fifth",    "sixth",
        "seventh",   "eighth",     "ninth",      "tenth",      "eleventh",  "twelfth",  "thirteenth",
        "fourteenth", "fifteenth", "sixteenth",  "seventeenth", "eighteenth", "nineteenth"};
    return words;
}

// Indexed by month number, with entry 0 as filler. formatDate checks for 1 to 12 before it reads
// an entry.
const std::array<const char*, 13>& monthNames() {
    static const std::array<const char*, 13> names = {"",     "January", "February",  "March",   "April",
                                                      "May",  "June",    "July",      "August",  "September",
                                                      "October", "November", "December"};
    return names;
}

// Digits are written \p{Nd}, the class \d stands for: the matcher repeats the escape one saved
// state per character, so a run of some hundred thousand digits overflowed its stack and the
// element's content threw instead of being read. A minute or second count starts where its
// digits do: a start inside a run never wins over the run's first digit, and trying each one
// to the run's end took time growing with the square of the run.
struct SayAsPatterns {
    text::RegularExpression digits{std::string_view(R"(\p{Nd}+)")};
    text::RegularExpression minutes{std::string_view(R"((?<!\p{Nd})(\p{Nd}+)')")};
    // The raw string needs its own delimiter x, since the pattern holds a parenthesis followed by
    // a double quote, which would end a plain raw literal early.
    text::RegularExpression seconds{std::string_view(R"x((?<!\p{Nd})(\p{Nd}+)")x")};
};

// Compiled once, at the first call, and shared by all later ones.
const SayAsPatterns& sayAsPatterns() {
    static const SayAsPatterns compiled;
    return compiled;
}

// Whether a character counts as numeric: its first scalar has a numeric type.
bool isNumericCharacter(std::string_view character) {
    // Only the first scalar decides, so a digit followed by a combining mark still counts; an
    // empty character does not.
    const auto scalars = text::codePoints(character);
    return !scalars.empty() && text::hasNumericType(scalars.front());
}

// The cardinal words of a number written in digits, or the digits when there are none.
std::string cardinalOf(std::int64_t value) { return spellOut(value).value_or(std::to_string(value)); }

std::string joinWords(const std::vector<std::string>& parts) {
    std::string joined;
    for (const auto& part : parts) {
        if (!joined.empty()) joined += ' ';
        joined += part;
    }
    return joined;
}

// The size test comes first because the subtraction is unsigned and would wrap for a text shorter
// than the ending.
bool endsWith(std::string_view text, std::string_view ending) {
    return text.size() >= ending.size() && text.substr(text.size() - ending.size()) == ending;
}

// The pattern runs on UTF-16, so the group's range must be cut from the UTF-16 copy, not from the
// UTF-8 text. Null means either no match or digits that readInteger cannot turn into a value;
// interpretDuration treats both as 0.
std::optional<std::int64_t> firstGroupInteger(const text::RegularExpression& pattern, std::string_view text) {
    const auto utf16 = text::toUtf16(text);
    const auto match = pattern.firstMatch(utf16);
    if (!match || !match->range(1)) return std::nullopt;
    return readInteger(text::toUtf8(text::substring(utf16, *match->range(1))));
}

}  // namespace

std::string SayAsInterpreter::interpret(std::string_view content, std::string_view interpretAs,
                                        const std::optional<std::string>& format) {
    // Case and outer blanks in the attribute do not matter: " Date " selects the date reader. The
    // result is copied into a string because the trimmed view points into a temporary.
    const std::string kind(trimSpacesAndTabs(text::lowercased(interpretAs)));
    const std::string_view body = trimSpacesAndTabs(content);
    if (kind == "characters" || kind == "spell-out") return interpretCharacters(body);
    if (kind == "cardinal" || kind == "number") return interpretCardinal(body);
    if (kind == "ordinal") return interpretOrdinal(body);
    if (kind == "digits") return interpretDigits(body);
    if (kind == "date") return interpretDate(body, format);
    if (kind == "time") return interpretTime(body);
    if (kind == "telephone") return interpretTelephone(body);
    if (kind == "fraction") return interpretFraction(body);
    // An unknown kind gives back the content untrimmed, unlike the readers above, which work on
    // the trimmed body.
    return std::string(content);
}

// Splits by grapheme cluster, not by byte or scalar, so a letter and its combining accent stay one
// item: "AB1" becomes "A B 1".
std::string SayAsInterpreter::interpretCharacters(std::string_view text) {
    return joinWords(text::Graphemes::split(text));
}

std::string SayAsInterpreter::interpretCardinal(std::string_view text) {
    // The numeric characters, the sign and the points, in order: "1,234" is read as 1234 and
    // "12.5" as a decimal number.
    std::string kept;
    for (const auto& character : text::Graphemes::split(text))
        if (isNumericCharacter(character) || character == "-" || character == ".") kept += character;
    const auto point = kept.find('.');
    // Exactly one point means a decimal number. If that reading fails, control falls through to
    // the whole-number reading below.
    if (point != std::string::npos && kept.find('.', point + 1) == std::string::npos) {
        const std::string whole = kept.substr(0, point);
        const std::string fraction = kept.substr(point + 1);
        // With no digits before the point the whole part counts as 0, so ".5" and "-.5" can still
        // be read as decimals.
        const auto wholeValue = whole.empty() || whole == "-" ? std::optional<std::int64_t>(0) : readInteger(whole);
        std::vector<std::string> fractionWords;
        for (const auto& character : text::Graphemes::split(fraction)) {
            const auto digit = readInteger(character);
            // One character that is not a single digit spoils the whole fraction. Clearing the
            // list is the signal for that, the same state an empty fraction leaves.
            if (!digit || *digit < 0 || *digit > 9) {
                fractionWords.clear();
                break;
            }
            fractionWords.push_back(digitWords()[static_cast<std::size_t>(*digit)]);
        }
        if (wholeValue && !fractionWords.empty()) {
            std::string words = cardinalOf(*wholeValue);
            // The integer 0 cannot carry a sign, so for "-0.5" the "minus" would be lost; other
            // negative values keep theirs in wholeValue.
            if (whole.starts_with('-') && *wholeValue == 0) words = "minus " + words;
            return words + " point " + joinWords(fractionWords);
        }
    }
    // Several points are digit-group separators.
    std::erase(kept, '.');
    // A single point can lead here too: "12." has no fraction digits, so its point is erased and
    // it is read as 12. Nothing is left of a text such as ".", which is answered as written.
    if (kept.empty()) return std::string(text);
    const auto value = readInteger(kept);
    if (!value) return std::string(text);
    return spellOut(*value).value_or(std::string(text));
}

// Keeps numeric characters only, so the suffix in "3rd" and the comma in "1,234th" fall away, and
// so does a sign.
std::string SayAsInterpreter::interpretOrdinal(std::string_view text) {
    std::string kept;
    for (const auto& character : text::Graphemes::split(text))
        if (isNumericCharacter(character)) kept += character;
    const auto value = kept.empty() ? std::nullopt : readInteger(kept);
    if (!value) return std::string(text);
    return ordinalWord(*value);
}

// The table covers 1 to 19; other values get their cardinal words with the last one made ordinal.
// Where spellOut has no words, the digits take a plain "th".
std::string SayAsInterpreter::ordinalWord(std::int64_t n) {
    if (n >= 1 && n <= 19) return ordinalWords()[static_cast<std::size_t>(n)];
    const auto words = spellOut(n);
    if (!words) return std::to_string(n) + "th";
    return addOrdinalSuffix(*words, n);
}

std::string SayAsInterpreter::addOrdinalSuffix(std::string words, std::int64_t n) {
    const std::int64_t hundreds = n % 100;
    // These are tested by the last two digits before the last digit is looked at: 112 ends in
    // "twelve", which the entry for 2 would not match, leaving "twelveth".
    if (hundreds == 11 || hundreds == 12 || hundreds == 13) {
        static const std::pair<const char*, const char*> teens[] = {
            {"eleven", "eleventh"}, {"twelve", "twelfth"}, {"thirteen", "thirteenth"}};
        for (const auto& [cardinal, ordinal] : teens)
            if (endsWith(words, cardinal)) return words.substr(0, words.size() - std::string_view(cardinal).size()) + ordinal;
    } else {
        struct Ending {
            std::int64_t digit;
            const char* ending;
            const char* replacement;
        };
        // Digit and ending must both match. 20 ends in "y" and gives "twentieth", while 100 has
        // the same last digit but ends in "hundred" and just takes "th". Likewise 115 ends in
        // "fifteen", not "five", and becomes "fifteenth". The digits 4, 6 and 7 need no entry, as
        // "th" suits them.
        static const Ending endings[] = {{0, "y", "ieth"},   {1, "one", "first"},  {2, "two", "second"},
                                         {3, "three", "third"}, {5, "five", "fifth"}, {8, "eight", "eighth"},
                                         {9, "nine", "ninth"}};
        for (const auto& entry : endings)
            if (n % 10 == entry.digit && endsWith(words, entry.ending))
                return words.substr(0, words.size() - std::string_view(entry.ending).size()) + entry.replacement;
    }
    return words + "th";
}

std::string SayAsInterpreter::interpretDigits(std::string_view text) {
    std::vector<std::string> names;
    for (const auto& character : text::Graphemes::split(text)) {
        const auto digit = readInteger(character);
        // Characters that are not a digit from 0 to 9 are passed over, so "4-2" is read as "four
        // two".
        if (digit && *digit >= 0 && *digit <= 9) names.push_back(digitWords()[static_cast<std::size_t>(*digit)]);
    }
    // A text without digits is spoken as written rather than dropped.
    if (names.empty()) return std::string(text);
    return joinWords(names);
}

std::string SayAsInterpreter::interpretTelephone(std::string_view text) {
    std::string kept;
    for (const auto& character : text::Graphemes::split(text))
        if (isNumericCharacter(character)) kept += character;
    if (kept.empty()) return std::string(text);
    const std::string digits = interpretDigits(kept);
    // interpretDigits answers its input unchanged when no character reads as a digit from 0 to 9.
    // In that case the original text is returned, with the punctuation that kept has lost.
    return digits == kept ? std::string(text) : digits;
}

std::vector<std::int64_t> SayAsInterpreter::extractDateComponents(std::string_view text) {
    std::vector<std::int64_t> components;
    const auto utf16 = text::toUtf16(text);
    // Each run of digits is one component, whatever separates them: "2010-03-15" gives 2010, 3,
    // 15, the hyphens not being read as signs. A run readInteger cannot read is left out, and
    // later components move up a place.
    for (const auto& match : sayAsPatterns().digits.matches(utf16))
        if (const auto value = readInteger(text::toUtf8(text::substring(utf16, match.range())))) components.push_back(*value);
    return components;
}

std::string SayAsInterpreter::interpretDate(std::string_view text, const std::optional<std::string>& format) {
    const auto components = extractDateComponents(text);
    if (components.empty()) return std::string(text);
    // Lowercased to match the layout names, so "DMY" works. Without a format the order is month,
    // day, year.
    const std::string order = format ? text::lowercased(*format) : std::string("mdy");
    const std::string words = formatDate(components, order);
    return words.empty() ? std::string(text) : words;
}

// Answers an empty string when the components do not fit the layout, which interpretDate turns
// back into the written text. For 2010, 3, 15 and "ymd" the result is "twenty ten March
// fifteenth".
std::string SayAsInterpreter::formatDate(const std::vector<std::int64_t>& c, std::string_view format) {
    struct Layout {
        const char* name;
        const char* parts;  // one letter per component used, in order
    };
    static const Layout layouts[] = {{"mdy", "mdy"}, {"dmy", "dmy"}, {"ymd", "ymd"}, {"md", "md"},
                                     {"dm", "dm"},   {"y", "y"},     {"m", "m"},     {"d", "d"}};
    // Stays in force for a format that no layout names.
    std::string_view parts = "mdy";
    for (const auto& layout : layouts)
        if (format == layout.name) parts = layout.parts;
    // Too few components fail, while surplus ones are ignored: "dm" on 15, 3, 2010 uses the first
    // two.
    if (c.size() < parts.size()) return {};
    std::vector<std::string> words;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        switch (parts[i]) {
            case 'm':
                // Guards the table index and also rejects a wrong order: "15/3/2010" read as "mdy"
                // has month 15, so the whole date stays as written.
                if (c[i] < 1 || c[i] > 12) return {};
                words.emplace_back(monthNames()[static_cast<std::size_t>(c[i])]);
                break;
            case 'd': words.push_back(ordinalWord(c[i])); break;
            // Only the letter y is left here, given the layouts above.
            default: words.push_back(interpretYear(c[i])); break;
        }
    }
    return joinWords(words);
}

std::string SayAsInterpreter::interpretYear(std::int64_t y) {
    const auto cardinal = [](std::int64_t k) { return interpretCardinal(std::to_string(k)); };
    // The split into two pairs of digits below suits four-digit years only; others are read as
    // plain numbers.
    if (y < 1000 || y > 9999) return cardinal(y);
    const std::int64_t hi = y / 100;
    const std::int64_t lo = y % 100;
    // Whole thousands are said as thousands ("one thousand", "two thousand").
    if (y % 1000 == 0) return cardinal(y);
    // 1900 becomes "nineteen hundred". From here on lo is at least 1.
    if (lo == 0) return cardinal(hi) + " hundred";
    // Must come before the last return, which would read 2005 as "twenty oh five" instead of "two
    // thousand five".
    if (y >= 2001 && y <= 2009) return "two thousand " + cardinal(lo);
    if (lo >= 10) return cardinal(hi) + " " + cardinal(lo);
    // Here lo is 1 to 9, so 1905 becomes "nineteen oh five".
    return cardinal(hi) + " oh " + cardinal(lo);
}

std::string SayAsInterpreter::interpretTime(std::string_view text) {
    // Quote marks are tested first, so a text holding both a quote mark and a colon is read as a
    // duration.
    if (text.find('\'') != std::string_view::npos || text.find('"') != std::string_view::npos)
        return interpretDuration(text);
    if (text.find(':') != std::string_view::npos) return interpretClockTime(text);
    return std::string(text);
}

// Minutes and seconds are searched for separately, so either may be absent. A missing or zero part
// is not spoken: 1'30" gives "one minute thirty seconds", and 0'30" just "thirty seconds". If both
// are zero the text stays as written.
std::string SayAsInterpreter::interpretDuration(std::string_view text) {
    const std::int64_t minutes = firstGroupInteger(sayAsPatterns().minutes, text).value_or(0);
    const std::int64_t seconds = firstGroupInteger(sayAsPatterns().seconds, text).value_or(0);
    std::vector<std::string> parts;
    const auto cardinal = [](std::int64_t k) { return interpretCardinal(std::to_string(k)); };
    if (minutes >= 1) parts.push_back(cardinal(minutes) + (minutes == 1 ? " minute" : " minutes"));
    if (seconds >= 1) parts.push_back(cardinal(seconds) + (seconds == 1 ? " second" : " seconds"));
    if (parts.empty()) return std::string(text);
    return joinWords(parts);
}

std::string SayAsInterpreter::interpretClockTime(std::string_view text) {
    std::vector<std::int64_t> numbers;
    // Parts that readInteger refuses are skipped, and at least two numbers must remain.
    for (const auto part : splitNonEmpty(text, ':'))
        if (const auto value = readInteger(trimSpacesAndTabs(part))) numbers.push_back(*value);
    if (numbers.size() < 2) return std::string(text);
    const auto cardinal = [](std::int64_t k) { return interpretCardinal(std::to_string(k)); };
    const std::int64_t h = numbers[0];
    const std::int64_t m = numbers[1];
    // "3:00" becomes "three o'clock", "3:05" "three oh five" and "3:15" "three fifteen". A third
    // number, as in "3:15:20", is not spoken.
    if (m == 0) return cardinal(h) + " o'clock";
    if (m >= 1 && m <= 9) return cardinal(h) + " oh " + cardinal(m);
    return cardinal(h) + " " + cardinal(m);
}

std::string SayAsInterpreter::interpretFraction(std::string_view text) {
    std::string spaced(text);
    // A plus sign separates like a space, so "1+1/2" and "1 1/2" both split into a whole number
    // and a fraction and give "one and one half".
    for (char& c : spaced)
        if (c == '+') c = ' ';
    const auto parts = splitNonEmpty(spaced, ' ');
    if (parts.size() == 2) {
        const auto whole = readInteger(parts[0]);
        const auto fraction = parseFractionPart(parts[1]);
        if (whole && fraction) return interpretCardinal(std::to_string(*whole)) + " and " + *fraction;
    }
    // Reached for a plain fraction and for one with blanks around the slash: "1 / 2" makes three
    // pieces above, yet splits into two at the slash. It works on the original text, so a failed
    // reading returns its plus signs intact.
    return parseFractionPart(trimSpacesAndTabs(text)).value_or(std::string(text));
}

std::optional<std::string> SayAsInterpreter::parseFractionPart(std::string_view text) {
    const auto parts = splitNonEmpty(text, '/');
    if (parts.size() != 2) return std::nullopt;
    const auto numerator = readInteger(trimSpacesAndTabs(parts[0]));
    const auto denominator = readInteger(trimSpacesAndTabs(parts[1]));
    // A denominator below 1 is refused, so spellFraction and the ordinals it asks for get positive
    // values only.
    if (!numerator || !denominator || *denominator < 1) return std::nullopt;
    return spellFraction(*numerator, *denominator);
}

std::string SayAsInterpreter::spellFraction(std::int64_t n, std::int64_t d) {
    const auto cardinal = [](std::int64_t k) { return interpretCardinal(std::to_string(k)); };
    // Quarters and halves are handled first because the general rule would say "fourth" and
    // "second".
    if (d == 4) return n == 1 ? "one quarter" : cardinal(n) + " quarters";
    if (d == 2) return n == 1 ? "one half" : cardinal(n) + " halves";
    // The denominator is an ordinal, plural unless the numerator is 1: 1/8 is "one eighth", 2/3 is
    // "two thirds".
    return cardinal(n) + " " + ordinalWord(d) + (n == 1 ? "" : "s");
}

}  // namespace sonvale
