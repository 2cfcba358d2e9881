#pragma once
// Words to speak for the content of an SSML say-as element: letter by letter, as a cardinal
// or ordinal number, digit by digit, as a date, a duration or clock time, a telephone number
// or a fraction. Pure; content it cannot interpret comes back unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonvale {

class SayAsInterpreter {
public:
    SayAsInterpreter() = delete;

    /// The words for `content` read as `interpretAs` ("characters", "cardinal", "date", ...).
    static std::string interpret(std::string_view content, std::string_view interpretAs,
                                 const std::optional<std::string>& format = std::nullopt);

    /// The ordinal words of `n` ("first", "twenty-first", "one hundredth").
    static std::string ordinalWord(std::int64_t n);

private:
    static std::string interpretCharacters(std::string_view text);
    static std::string interpretCardinal(std::string_view text);
    static std::string interpretOrdinal(std::string_view text);
    static std::string interpretDigits(std::string_view text);
    static std::string interpretDate(std::string_view text, const std::optional<std::string>& format);
    static std::vector<std::int64_t> extractDateComponents(std::string_view text);
    static std::string formatDate(const std::vector<std::int64_t>& components, std::string_view format);
    static std::string interpretYear(std::int64_t year);
    static std::string interpretTime(std::string_view text);
    static std::string interpretDuration(std::string_view text);
    static std::string interpretClockTime(std::string_view text);
    static std::string interpretTelephone(std::string_view text);
    static std::string interpretFraction(std::string_view text);
    static std::optional<std::string> parseFractionPart(std::string_view text);
    static std::string spellFraction(std::int64_t numerator, std::int64_t denominator);
    static std::string addOrdinalSuffix(std::string words, std::int64_t number);
};

}  // namespace sonvale
