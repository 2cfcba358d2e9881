#include "Sonvale/TTS/TtsNumberWords.hpp"

#include <charconv>

namespace sonvale {

const text::NumberSpellOut& spellOutFormatter() {
    static const text::NumberSpellOut formatter("en_US_POSIX");
    return formatter;
}

const std::array<std::string, 10>& digitWords() {
    static const std::array<std::string, 10> words = {"zero", "one", "two",   "three", "four",
                                                      "five", "six", "seven", "eight", "nine"};
    return words;
}

std::optional<std::string> spellOut(std::int64_t value) {
    auto words = spellOutFormatter().format(value);
    const auto hasDigit = [](const std::string& text) {
        return text.find_first_of("0123456789") != std::string::npos;
    };
    if (words && !hasDigit(*words)) return words;
    // The English rules name nothing above the quadrillions: from 10^18 on they write the
    // number in digits with group commas ("1,000,000,000,000,000,000"), which later rules
    // would read as several numbers. The quintillions (1 to 9 in 64 bits) are named here and
    // the rest is left to the rules.
    constexpr std::uint64_t quintillion = 1'000'000'000'000'000'000ULL;
    const std::uint64_t magnitude =
        value < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    if (magnitude < quintillion) return std::nullopt;
    const auto head = spellOutFormatter().format(static_cast<std::int64_t>(magnitude / quintillion));
    const auto restValue = static_cast<std::int64_t>(magnitude % quintillion);
    const auto rest = restValue == 0 ? std::optional<std::string>(std::string()) : spellOutFormatter().format(restValue);
    if (!head || !rest || hasDigit(*head) || hasDigit(*rest)) return std::nullopt;
    std::string spelled = (value < 0 ? "minus " : "") + *head + " quintillion";
    if (!rest->empty()) spelled += " " + *rest;
    return spelled;
}

std::optional<std::int64_t> readInteger(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    // Parse with the sign attached so that the most negative value still fits.
    std::string signedDigits = negative ? "-" + std::string(digits) : std::string(digits);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
    if (error != std::errc() || end != signedDigits.data() + signedDigits.size()) return std::nullopt;
    return value;
}

}  // namespace sonvale
