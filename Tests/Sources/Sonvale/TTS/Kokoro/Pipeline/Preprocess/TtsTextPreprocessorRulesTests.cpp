#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "Sonvale/TTS/Kokoro/Pipeline/Preprocess/TtsTextPreprocessor.hpp"

namespace {

using sonvale::TtsTextPreprocessor;
using Rule = std::function<std::string(std::string_view)>;

struct Case {
    const char* input;
    const char* output;
};

void check(const Rule& rule, const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(rule(c.input), c.output);
    }
}

TEST(TtsTextPreprocessorRules, RemovesOnlyDigitGroupCommas) {
    check(TtsTextPreprocessor::removeDigitGroupCommas, {
        {"1,234,567", "1234567"},
        {"1,000.50", "1000.50"},
        // Punctuation commas are pauses for the sentence splitter and the chunker.
        {"Hello, world", "Hello, world"},
        {"Yes, please, 1, 2, 3", "Yes, please, 1, 2, 3"},
        {"3,5 and 12,3456", "3,5 and 12,3456"},
        {"In 2020, 1,500 people", "In 2020, 1500 people"},
    });
}

TEST(TtsTextPreprocessorRules, RewritesRangesButNotDatesOrPhoneNumbers) {
    check(TtsTextPreprocessor::processNumberRanges, {
        {"10-20", "10 to 20"},
        {"$5-$10", "$5 to $10"},
        {"pages 3-4 and 7-9", "pages 3 to 4 and 7 to 9"},
        {"555-1234", "555 to 1234"},
        {"2024-01-15", "2024-01-15"},
        {"call 555-123-4567 now", "call 555-123-4567 now"},
        {"x-ray", "x-ray"},
        {"\u0663-\u0665", "\u0663 to \u0665"},
        {"1$2-3", "1$2 to 3"},
        {"12 34-5", "12 34 to 5"},
    });
    // A long run of digits that no range follows is read once, not from each of its digits.
    const std::string digits(200000, '1');
    EXPECT_EQ(TtsTextPreprocessor::processNumberRanges(digits + " a-b"), digits + " a-b");
    EXPECT_EQ(TtsTextPreprocessor::processNumberRanges(digits + "-2"), digits + " to 2");
}

TEST(TtsTextPreprocessorRules, ReadsCurrencyAmounts) {
    check(TtsTextPreprocessor::processCurrencies, {
        {"$1", "one dollar"},
        {"$20", "twenty dollars"},
        {"$3.75", "three dollars and seventy-five cents"},
        {"€2.01", "two euros and one cent"},
        {"$1.00", "one dollar"},
        {"£1", "one pound"},
        {"£2.50", "two pounds and fifty pence"},
        {"£3.01", "three pounds and one pence"},
        // One fraction digit is tenths.
        {"$5.5", "five dollars and fifty cents"},
        {"$0.1", "zero dollars and ten cents"},
        // A scale word stays with the amount.
        {"$1.5 billion", "one point five billion dollars"},
        {"$5 million", "five million dollars"},
        {"$1 hundred thousand", "one hundred thousand dollars"},
        {"$2.125", "two point one two five dollars"},
        {"costs $99999999999999999999", "costs nine nine nine nine nine nine nine nine nine nine nine nine nine nine "
                                        "nine nine nine nine nine nine dollars"},
        {"$10000000000000000000.01", "one zero zero zero zero zero zero zero zero zero zero zero zero zero zero zero zero "
                                     "zero zero zero dollars and one cent"},
        {"$1000000000000000000.50", "one quintillion dollars and fifty cents"},
        // Fraction digits of another script count no subunits.
        {"$5.\u0663", "five dollars"},
        {"$5.\u0663\u0663\u0663", "five dollars"},
        {"$5.\u0663 million", "five million dollars"},
    });
}

TEST(TtsTextPreprocessorRules, ReadsClockTimes) {
    check(TtsTextPreprocessor::processTimes, {
        {"3:00", "3 o'clock"},
        {"12:00", "12 o'clock"},
        {"9:05", "9 oh 5"},
        {"10:30", "10 30"},
        {"13:45", "13:45"},
        {"0:30", "0:30"},
    });
}

TEST(TtsTextPreprocessorRules, ReadsDecimalNumbers) {
    check(TtsTextPreprocessor::processDecimalNumbers, {
        {"3.14 is pi", "three point one four is pi"},
        {"2.5kg", "two point five kg"},
        {"a.5 b", "a point five b"},
        {"at 0.75", "at zero point seven five"},
        // Digits of other scripts have no names: a fraction of them is not dropped.
        {"\u0663.\u0665 kg", "\u0663.\u0665 kg"},
        {"1.\u0665 kg", "1.\u0665 kg"},
        {"\u0663.5 kg", "\u0663 point five kg"},
    });
}

TEST(TtsTextPreprocessorRules, ReadsDecimalNumbersBeforePunctuationAndSigns) {
    // A decimal that ends a sentence or a clause, stands in brackets or quotes, or carries a
    // percent or degree sign is still one number: left to the whole-number rule it was read
    // as two ("three.five", heard as "three five").
    check(TtsTextPreprocessor::processDecimalNumbers, {
        {"It rose 3.5.", "It rose three point five."},
        {"3.5, then 2.25; 0.5: end", "three point five, then two point two five; zero point five: end"},
        {"(3.5) 3.5? 3.5! \"3.5\"", "(three point five) three point five? three point five! \"three point five\""},
        {"3.5%", "three point five percent"},
        {"(-0.25%)", "(minus zero point two five percent)"},
        {"2.5\u00B0C", "two point five \u00B0C"},
        // A point with no digits before it is the number's own.
        {"x .5", "x point five"},
        {"it is .75 m", "it is point seven five m"},
        // Numbers of several points (versions, addresses) are no decimals.
        {"1.2.3", "1.2.3"},
        {"192.168.1.10.", "192.168.1.10."},
        {"1.5,2", "1.5,2"},
    });
    check([](std::string_view text) { return TtsTextPreprocessor::preprocessDetailed(text).text; }, {
        {"It rose 3.5%.", "It rose three point five percent."},
        {"It was 2.5\u00B0C and -0.5 \u00B0F.", "It was two point five degrees Celsius and minus zero point five degrees Fahrenheit."},
        {"Add .5 kg, then 1.25 l.", "Add point five kilograms, then one point two five liters."},
    });
}

TEST(TtsTextPreprocessorRules, ExpandsUnitsWithTheirPlurals) {
    using Table = TtsTextPreprocessor::UnitTable;
    const auto with = [](Table table) { return [table](std::string_view text) { return TtsTextPreprocessor::processUnits(text, table); }; };
    check(with(Table::weight), {
        {"5kg", "5 kilograms"},
        {"1 kg", "1 kilogram"},
        {"1.0 kg", "1.0 kilogram"},
        {"2 kg", "2 kilograms"},
        {"one kg", "one kilogram"},
        {"One kg", "One kilograms"},
        {"two point five KG", "two point five kilograms"},
        {"3 lbs", "3 pounds"},  // already plural
        {"5 tsp", "5 tsp"},
    });
    check(with(Table::volume), {{"5 fl oz", "5 fluid ounces"}, {"5 tsp", "5 teaspoons"}, {"1 cup", "1 cup"}});
    check(with(Table::length), {
        {"12 in", "12 inches"},
        {"6 ft", "6 feet"},
        {"1 ft", "1 foot"},
        {"one in three", "one inch three"},
    });
    check(with(Table::temperature), {
        {"30°C", "30 degrees Celsius"},
        {"-5 °F outside", "-5 degrees Fahrenheit outside"},
        {"2 C", "2 degrees Celsius"},
        {"1 °C", "1 degree Celsius"},
        {"one F", "one degree Fahrenheit"},
    });
    check(with(Table::time), {
        {"5 s", "5 seconds"},
        {"30 s", "30 seconds"},
        {"5s", "5 seconds"},
        // An "s" straight after a number ending in 0 names a decade.
        {"the 1990s", "the 1990s"},
        {"the 80s", "the 80s"},
        {"2 hr", "2 hours"},
        {"1 min", "1 minute"},
    });
}

TEST(TtsTextPreprocessorRules, ReadsUnitsAfterWholeRunsOfNumberWords) {
    using Table = TtsTextPreprocessor::UnitTable;
    const auto weight = [](std::string_view text) { return TtsTextPreprocessor::processUnits(text, Table::weight); };
    check(weight, {
        {"ninety kg", "ninety kilograms"},
        {"eighteen kg", "eighteen kilograms"},
        {"three hundred\n\tkg", "three hundred kilograms"},
        {"one kg and two kg", "one kilogram and two kilograms"},
        {"ONE KG", "ONE kilograms"},
        {"one-two kg", "one-two kilograms"},
        {"one two-kg", "one two-kg"},
        {"someone kg", "someone kg"},
        {"one kgs", "one kgs"},
        {"one one one. one kg", "one one one. one kilogram"},
    });
    // A long run that no abbreviation follows, before one that is.
    std::string run;
    for (int i = 0; i < 2000; ++i) run += "one ";
    EXPECT_EQ(weight(run + ". two kg"), run + ". two kilograms");
    EXPECT_EQ(weight(run + "kg"), run.substr(0, run.size() - 1) + " kilograms");
}

// The synthesiser has no sound for a minus sign: it is said, on every path a number takes.
TEST(TtsTextPreprocessorRules, SaysTheMinusSignOfNegativeNumbers) {
    check(TtsTextPreprocessor::spellOutWholeNumbers, {
        {"-5", "minus five"},
        {"it was -12 today", "it was minus twelve today"},
        {"\u22125", "minus five"},
        {"(-5%)", "(minus five percent)"},
        // A hyphen joining the number to what comes before is no sign.
        {"COVID-19", "COVID-nineteen"},
        {"2024-01-15", "two thousand twenty-four-one-fifteen"},
        {"--5", "--five"},
        {"-12345678901234567890", "minus one two three four five six seven eight nine zero one two three four five six "
                                  "seven eight nine zero"},
        {"-9223372036854775808", "minus nine two two three three seven two zero three six eight five four seven seven "
                                 "five eight zero eight"},
    });
    check(TtsTextPreprocessor::processDecimalNumbers, {
        {"-3.5 degrees", "minus three point five degrees"},
        {"\u22122.5 kg", "minus two point five kg"},
        {"1-2.5 x", "1-two point five x"},
        {"-.5 x", "minus point five x"},
    });
    check(TtsTextPreprocessor::processCurrencies, {
        {"-$5", "minus five dollars"},
        {"(\u2212\u00A33.50)", "(minus three pounds and fifty pence)"},
        {"x-$5", "x-five dollars"},
    });
    EXPECT_EQ(TtsTextPreprocessor::preprocessDetailed("-5 \u00B0F and -1.5 kg").text,
              "minus five degrees Fahrenheit and minus one point five kilograms");
}

TEST(TtsTextPreprocessorRules, PluralizesNames) {
    const Case cases[] = {
        {"box", "boxes"}, {"inch", "inches"}, {"day", "days"}, {"city", "cities"}, {"leaf", "leaves"},
        {"knife", "knives"}, {"gram", "grams"}, {"foot", "feet"}, {"pounds", "pounds"},
        {"degrees Celsius", "degrees Celsius"}, {"degrees Fahrenheit", "degrees Fahrenheit"},
        {"degrees Kelvin", "degrees Kelvin"}, {"pence", "pence"}, {"y", "ys"},
    };
    for (const auto& c : cases) EXPECT_EQ(TtsTextPreprocessor::pluralize(c.input), c.output) << c.input;
}

TEST(TtsTextPreprocessorRules, ExpandsAbbreviationsAtWordBoundaries) {
    check(TtsTextPreprocessor::processCommonAbbreviations, {
        {"cats vs dogs", "cats versus dogs"},
        {"cats VS dogs", "cats versus dogs"},
        {"and so on etc", "and so on etcetera"},
        // Dotted abbreviations end at their dot and keep the spacing after it.
        {"Dr. Who", "Doctor Who"},
        {"Ask Mr. Smith and Mrs. Jones", "Ask Mister Smith and Missus Jones"},
        {"fruit, e.g. apples", "fruit, for example apples"},
        {"i.e., this", "that is, this"},
        {"cats vs. dogs", "cats versus dogs"},
        {"and so on etc.", "and so on etcetera."},
        {"Prof. X met St. Paul", "Professor X met Saint Paul"},
        {"Dr.Who", "Dr.Who"},
        {"vsop versus", "vsop versus"},
        {"adr. x", "adr. x"},
    });
}

TEST(TtsTextPreprocessorRules, SpellsOutWholeNumbers) {
    check(TtsTextPreprocessor::spellOutWholeNumbers, {
        {"42", "forty-two"},
        {"007", "seven"},
        {"1000000", "one million"},
        {"3.5.", "three.five."},
        // A number too large for words is read digit by digit: no lexicon or number word says
        // it, so left in digits it was dropped from the speech or guessed at.
        {"12345678901234567890", "one two three four five six seven eight nine zero one two three four five six seven "
                                 "eight nine zero"},
        {"ref 000000000000000000000042.", "ref forty-two."},  // its value fits
        // From 10^18 on the numbers are still words, not digits with group commas.
        {"1000000000000000000", "one quintillion"},
        {"9223372036854775807",
         "nine quintillion two hundred twenty-three quadrillion three hundred seventy-two trillion thirty-six billion "
         "eight hundred fifty-four million seven hundred seventy-five thousand eight hundred seven"},
        {"9223372036854775808", "nine two two three three seven two zero three six eight five four seven seven five "
                                "eight zero eight"},
        {"\u0663", "\u0663"},
        {"abc123", "abc123"},
        // A percent sign after the number is said: the synthesiser would leave the sign out.
        {"100%", "one hundred percent"},
        {"up 3.5%.", "up three.five percent."},
        {"0% and 7%", "zero percent and seven percent"},
        {"12345678901234567890%", "one two three four five six seven eight nine zero one two three four five six "
                                  "seven eight nine zero percent"},
        {"% 5", "% five"},
        // Ordinals are said as ordinals; a suffix that does not fit the number stays.
        {"the 3rd time", "the third time"},
        {"1st 2nd 11th 12th 13th 21st 22nd 23rd 100th 111th", "first second eleventh twelfth thirteenth twenty-first "
                                                              "twenty-second twenty-third one hundredth one hundred eleventh"},
        {"3th 11st 2rd", "3th 11st 2rd"},
        {"3rds 3RD", "3rds 3RD"},
        {"12345678901234567890th", "12345678901234567890th"},
        {"\u0663\u0664", "\u0663\u0664"},
    });
}

// Runs of several hundred thousand digits or spaces are read like short ones: the rules never
// give up on a text (the matcher once ran out of stack on such a run and the rule threw).
TEST(TtsTextPreprocessorRules, ReadsRunsOfAnyLength) {
    const std::size_t n = 300000;
    const std::string ones(n, '1');
    const auto words = [](const std::string& text) { return std::count(text.begin(), text.end(), ' ') + 1; };

    std::string spoken;
    ASSERT_NO_THROW(spoken = TtsTextPreprocessor::preprocessDetailed(ones).text);
    EXPECT_TRUE(spoken.starts_with("one one one"));
    EXPECT_EQ(words(spoken), static_cast<long>(n));

    ASSERT_NO_THROW(spoken = TtsTextPreprocessor::preprocessDetailed("pi is 3." + ones + " exactly").text);
    EXPECT_TRUE(spoken.starts_with("pi is three point one one"));
    EXPECT_TRUE(spoken.ends_with("one one exactly"));

    // No ordinal this long fits 64 bits: it stays as written.
    ASSERT_NO_THROW(spoken = TtsTextPreprocessor::spellOutWholeNumbers(ones + "st"));
    EXPECT_EQ(spoken, ones + "st");

    ASSERT_NO_THROW(spoken = TtsTextPreprocessor::preprocessDetailed("5" + std::string(n, ' ') + "kg").text);
    EXPECT_EQ(spoken, "five kilograms");

    ASSERT_NO_THROW(spoken = TtsTextPreprocessor::preprocessDetailed("two" + std::string(n, ' ') + "one kg").text);
    EXPECT_EQ(spoken, "two" + std::string(n, ' ') + "one kilograms");
}

}  // namespace
