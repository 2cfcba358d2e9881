#pragma once
// A 128-bit universally unique identifier: random (version 4) ones for segments and
// speakers, written in the upper-case hyphenated form "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sonvale {

class UUID {
public:
    /// The nil identifier (all zero bits).
    UUID() = default;
    explicit UUID(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

    /// A fresh random (version 4) identifier.
    static UUID random();
    /// Reads the hyphenated 36-character form, in either case; nothing for anything else.
    static std::optional<UUID> fromString(std::string_view text);

    /// The upper-case hyphenated form.
    std::string uuidString() const;
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

    friend bool operator==(const UUID&, const UUID&) = default;
    friend auto operator<=>(const UUID&, const UUID&) = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace sonvale

template <>
struct std::hash<sonvale::UUID> {
    std::size_t operator()(const sonvale::UUID& uuid) const noexcept;
};
