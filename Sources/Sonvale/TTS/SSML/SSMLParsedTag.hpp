#pragma once
// One recognised SSML element: what it asks for and where it stands in the text.

#include <cstddef>
#include <optional>
#include <string>
#include <variant>

namespace sonvale {

struct SSMLParsedTag {
    struct Phoneme {
        std::string alphabet;  // "ipa" when the element names none
        std::string ph;
        std::string content;
    };
    struct Sub {
        std::string alias;
        std::string content;
    };
    struct SayAs {
        std::string interpretAs;
        std::optional<std::string> format;
        std::string content;
    };
    using TagType = std::variant<Phoneme, Sub, SayAs>;

    TagType type;
    std::size_t start = 0;  // byte offset of the element's "<" in the UTF-8 text
    std::size_t end = 0;    // byte offset just past its closing tag
};

}  // namespace sonvale
