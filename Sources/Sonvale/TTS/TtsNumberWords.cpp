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

std::optional<std::string> spellOut(std::int64_t value) { return spellOutFormatter().format(value); }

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
