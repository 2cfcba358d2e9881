/*
 * Creates, parses, prints and hashes 128-bit identifiers, held as 16 bytes in the order their hex
 * digits are written. Parsing accepts either case and printing uses upper case, so text that makes
 * the round trip comes back in upper case.
 */
#include "Sonvale/Shared/UUID.hpp"

#include <cstring>
#include <random>

namespace sonvale {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isHyphenPosition(std::size_t index) { return index == 8 || index == 13 || index == 18 || index == 23; }

}  // namespace

UUID UUID::random() {
    // One generator per thread, seeded from the system's entropy: no lock on a hot path.
    static thread_local std::mt19937_64 generator{std::random_device{}() ^
                                                  (std::uint64_t(std::random_device{}()) << 32)};
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < 16; i += 8) {
        const std::uint64_t value = generator();
        std::memcpy(bytes.data() + i, &value, 8);
    }
    // The version takes the high four bits and the low four stay random: 0xAB becomes 0x4B.
    bytes[6] = std::uint8_t((bytes[6] & 0x0F) | 0x40);  // version 4
    // Forces the top two bits to 10, so 0xFF becomes 0xBF.
    bytes[8] = std::uint8_t((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return UUID(bytes);
}

std::optional<UUID> UUID::fromString(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    std::array<std::uint8_t, 16> bytes{};
    std::size_t byte = 0;
    for (std::size_t i = 0; i < 36;) {
        if (isHyphenPosition(i)) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        const int high = hexValue(text[i]);
        // The digit groups are 8, 4, 4, 4 and 12 long, all even, so i + 1 never lands on a hyphen
        // position or past index 35, and exactly 16 bytes are filled.
        const int low = hexValue(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes[byte++] = std::uint8_t(high << 4 | low);
        i += 2;
    }
    return UUID(bytes);
}

std::string UUID::uuidString() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        // These byte indices put the hyphens at text positions 8, 13, 18 and 23, where fromString
        // expects them.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += digits[bytes_[i] >> 4];
        text += digits[bytes_[i] & 0x0F];
    }
    return text;
}

}  // namespace sonvale

std::size_t std::hash<sonvale::UUID>::operator()(const sonvale::UUID& uuid) const noexcept {
    std::uint64_t halves[2];
    std::memcpy(halves, uuid.bytes().data(), 16);
    // The multiplication makes the two halves count differently. With a plain XOR, every
    // identifier whose halves are equal would hash alike, and so would two with swapped halves.
    return std::hash<std::uint64_t>{}(halves[0] ^ (halves[1] * 0x9E3779B97F4A7C15ULL));
}
