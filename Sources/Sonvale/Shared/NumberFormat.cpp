/*
 * Turns numbers into text and text into integers, independent of the host's locale. Both
 * shortestString overloads run one template, which takes the shortest digits from std::to_chars
 * and lays them out again in fixed or exponent form. formatString measures the text with one
 * vsnprintf pass and writes it with a second, under a C locale set for the calling thread.
 * decimalKey checks the characters itself before std::from_chars converts them.
 */
#include "Sonvale/Shared/NumberFormat.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <vector>

namespace sonvale {
namespace {

template <typename F>
std::string shortest(F value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Minus zero also compares equal to 0, so only the sign bit can tell the two apart.
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

    // Shortest scientific digits, then lay them out in fixed or exponent form, in place: the
    // text is built in a buffer and becomes a string once.
    char scientific[64];
    // Without a precision, to_chars gives the fewest digits that read back to the same F: 1200.0
    // becomes "1.2e+03", which is split below into the digits "12" and the exponent 3.
    const char* end = std::to_chars(scientific, scientific + sizeof scientific, value, std::chars_format::scientific).ptr;
    const char* at = scientific;
    const bool negative = *at == '-';
    if (negative) ++at;
    const char* exponentMark = std::find(at, end, 'e');
    char digits[32];
    std::size_t digitCount = 0;
    for (const char* c = at; c < exponentMark; ++c)
        if (*c != '.') digits[digitCount++] = *c;
    const char* exponentText = exponentMark + 1;
    // from_chars accepts a leading "-" but not a "+".
    if (exponentText < end && *exponentText == '+') ++exponentText;
    int exponent = 0;
    std::from_chars(exponentText, end, exponent);

    char out[96];
    std::size_t length = 0;
    auto put = [&](const char* text, std::size_t count) {
        std::memcpy(out + length, text, count);
        length += count;
    };
    auto repeat = [&](char c, std::size_t count) {
        std::memset(out + length, c, count);
        length += count;
    };
    if (negative) repeat('-', 1);
    // The exponent is the power of ten of the first digit, so 0.0001 (-4) is still written in
    // fixed form and 0.00001 becomes "1e-05".
    if (exponent < -4 || exponent >= 16) {
        put(digits, 1);
        if (digitCount > 1) {
            repeat('.', 1);
            put(digits + 1, digitCount - 1);
        }
        repeat('e', 1);
        repeat(exponent < 0 ? '-' : '+', 1);
        const int magnitude = std::abs(exponent);
        if (magnitude < 10) repeat('0', 1);
        length = static_cast<std::size_t>(std::to_chars(out + length, out + sizeof out, magnitude).ptr - out);
    } else if (exponent < 0) {
        put("0.", 2);
        // For 0.00012 the digits are "12" and the exponent is -4: three zeros follow the point.
        repeat('0', static_cast<std::size_t>(-exponent - 1));
        put(digits, digitCount);
    } else {
        const std::size_t intDigits = static_cast<std::size_t>(exponent) + 1;
        // No digits are left for the fraction: "12" with exponent 3 has four integer places, so
        // two zeros and ".0" make "1200.0". Otherwise the point falls inside the digits, as in
        // "125" with exponent 1, giving "12.5".
        if (digitCount <= intDigits) {
            put(digits, digitCount);
            repeat('0', intDigits - digitCount);
            put(".0", 2);
        } else {
            put(digits, intDigits);
            repeat('.', 1);
            put(digits + intDigits, digitCount - intDigits);
        }
    }
    return std::string(out, length);
}

}  // namespace

std::string shortestString(double value) { return shortest(value); }
std::string shortestString(float value) { return shortest(value); }

std::string formatString(const char* format, ...) {
    // Numbers are written the same whatever locale the host process chose ("0.250", not "0,250").
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    // uselocale changes the calling thread only, so other threads keep their locale; the previous
    // one is put back before returning.
    locale_t previous = uselocale(cLocale);
    va_list args;
    va_start(args, format);
    va_list copy;
    // The measuring pass uses up its argument list, so it gets a copy and the writing pass keeps
    // the original.
    va_copy(copy, args);
    int size = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out;
    if (size > 0) {
        // One more than the measured size, for the terminating null that vsnprintf writes and the
        // result leaves out.
        std::vector<char> buffer(static_cast<size_t>(size) + 1);
        std::vsnprintf(buffer.data(), buffer.size(), format, args);
        out.assign(buffer.data(), static_cast<size_t>(size));
    }
    va_end(args);
    uselocale(previous);
    return out;
}

std::optional<std::int64_t> decimalKey(std::string_view key) {
    std::size_t start = (!key.empty() && (key[0] == '+' || key[0] == '-')) ? 1 : 0;
    // Catches both the empty key and a lone sign, which also makes reading key[0] below valid.
    if (start == key.size()) return std::nullopt;
    for (std::size_t index = start; index < key.size(); ++index) {
        if (key[index] < '0' || key[index] > '9') return std::nullopt;
    }
    const char* first = key.data() + (key[0] == '+' ? 1 : 0);  // from_chars takes "-" but not "+"
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(first, key.data() + key.size(), value);
    // Only digits are left after the sign here, so what fails is a value outside 64 bits, such as
    // "9223372036854775808".
    if (error != std::errc() || end != key.data() + key.size()) return std::nullopt;
    return value;
}

}  // namespace sonvale
