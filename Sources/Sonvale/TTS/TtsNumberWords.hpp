#pragma once
// Number words shared by the synthesis text front end: the English spell-out formatter, the
// ten digit names, and the one reading of "a text that is an integer" every rule uses.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Text/NumberSpellOut.hpp"

namespace sonvale {

/// The process-wide English cardinal formatter (locale "en_US_POSIX"), built on first use.
const text::NumberSpellOut& spellOutFormatter();

/// The names of the digits 0 to 9.
const std::array<std::string, 10>& digitWords();

/// The English cardinal words for `value` (the formatter's, with the quintillions it does not
/// name added), or nothing; never digits.
std::optional<std::string> spellOut(std::int64_t value);

/// `text` read as an integer: an optional "+" or "-" and one or more ASCII digits whose value
/// fits 64 bits; anything else is nothing.
std::optional<std::int64_t> readInteger(std::string_view text);

}  // namespace sonvale
