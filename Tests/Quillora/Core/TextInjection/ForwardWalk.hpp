#pragma once
// The last characters of a text found by the forward walk over all of it: what reading only
// the end of a field must give.

#include <algorithm>
#include <cstddef>
#include <string>

#include "Platform/Text/Graphemes.hpp"

namespace textinjectiontest {

inline std::string lastCharactersByForwardWalk(const std::string& text, std::size_t count) {
    const auto characters = text::Graphemes::split(text);
    std::string joined;
    for (std::size_t i = characters.size() - std::min(count, characters.size()); i < characters.size(); ++i) {
        joined += characters[i];
    }
    return joined;
}

}  // namespace textinjectiontest
