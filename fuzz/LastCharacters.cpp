// The end of a focused field's text, as the accessibility service hands it out: the last
// characters found from any end of the text (cut at any byte, the whole text included) must be
// those of the forward walk over the whole text, or, for an end too short to settle them,
// nothing. The first byte of the input is the number of characters asked for, the rest the text.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "FuzzSupport.hpp"
#include "Platform/Text/Graphemes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 4096) return 0;
    const std::size_t count = data[0] % 64;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

    const auto characters = text::Graphemes::split(text);
    std::string expected;
    for (std::size_t i = characters.size() - std::min(count, characters.size()); i < characters.size(); ++i) {
        expected += characters[i];
    }

    fuzzsupport::require(text::Graphemes::last(text, count) == expected,
                         "the last characters of a text differ from the forward walk's");
    const auto whole = text::Graphemes::lastOfEnd(text::TextEnd{text, true}, count);
    fuzzsupport::require(whole == expected, "the last characters of a whole text differ from the forward walk's");
    // Every cut of a short text, a spread of cuts of a longer one.
    const std::size_t step = std::max<std::size_t>(1, text.size() / 256);
    for (std::size_t cut = 1; cut < text.size(); cut += step) {
        const auto answer = text::Graphemes::lastOfEnd(text::TextEnd{text.substr(cut), false}, count);
        fuzzsupport::require(!answer || *answer == expected,
                             "the last characters of the end of a text differ from the forward walk's");
    }
    // A reader that cuts anywhere, even inside a character's bytes.
    const auto read = text::Graphemes::last(count, [&](std::size_t codePoints) -> std::optional<text::TextEnd> {
        const std::size_t start = codePoints >= text.size() ? 0 : text.size() - codePoints;
        return text::TextEnd{text.substr(start), start == 0};
    });
    fuzzsupport::require(read == expected, "the last characters read from the end differ from the forward walk's");
    return 0;
}
