#pragma once
// User-perceived characters: the extended grapheme clusters of UTF-8 text. "é" written as
// one code point or as "e" plus a combining accent is one character either way, and
// "👍🏽" is one character.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace text {

/// The end of a text, as a reader that cannot afford the whole text hands it out.
struct TextEnd {
    std::string utf8;          // the last characters (code points) of the text
    bool isWholeText = false;  // `utf8` begins where the text begins
};

/// Reads at least the last `codePoints` code points of a text, or all of it when it has no
/// more; nullopt when the text cannot be read.
using TextEndReader = std::function<std::optional<TextEnd>(std::size_t codePoints)>;

struct Graphemes {
    /// The characters of the text as written, each as UTF-8. Invalid UTF-8 sequences
    /// become U+FFFD.
    static std::vector<std::string> split(std::string_view utf8);
    /// The characters of the text's canonical composition (NFC): two characters are
    /// canonically equivalent exactly when their entries here are equal.
    static std::vector<std::string> canonicalCharacters(std::string_view utf8);
    /// Number of characters.
    static std::size_t count(std::string_view utf8);

    /// The last `count` characters of the text, joined as split() gives them (the whole text
    /// when it has fewer). Only the end of the text is looked at: the work follows `count`,
    /// not the length of the text.
    static std::string last(std::string_view utf8, std::size_t count);
    /// The same for a text read through `readEnd`, which is asked for as little of its end as
    /// settles the answer (more when a character may reach further back); nullopt when a
    /// read fails.
    static std::optional<std::string> last(std::size_t count, const TextEndReader& readEnd);
    /// The last `count` characters of a text of which `end` is the end. A character at the
    /// start of a part that is not the whole text may belong with what comes before (the
    /// rest of a flag, of an emoji sequence, of a CR LF): only characters that nothing
    /// before `end` can change are counted, and when fewer than `count` of them are there
    /// the answer is nullopt: read more. The whole text always answers.
    static std::optional<std::string> lastOfEnd(const TextEnd& end, std::size_t count);
};

}  // namespace text
