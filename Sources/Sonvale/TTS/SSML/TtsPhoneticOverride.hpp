#pragma once
// A pronunciation given in the text for one of its words (by an SSML phoneme element or an
// inline phonetic span), applied by the chunker to the word with that index.

#include <cstddef>
#include <string>
#include <vector>

namespace sonvale {

struct TtsPhoneticOverride {
    std::size_t wordIndex = 0;              // word of the final text, from 0, counted as the chunker counts
    std::vector<std::string> tokens;        // the phoneme text cut into tokens
    std::vector<std::string> scalarTokens;  // the phoneme text, one string per Unicode scalar
    std::string raw;                        // the phoneme text
    std::string word;                       // the word it applies to, as it stands in the text

    friend bool operator==(const TtsPhoneticOverride&, const TtsPhoneticOverride&) = default;
};

}  // namespace sonvale
