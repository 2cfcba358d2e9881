#pragma once
// Replaces the SSML elements of a text by what is to be spoken and records a phonetic
// override for the word each phoneme element leaves behind.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Sonvale/TTS/SSML/PhoneticWords.hpp"
#include "Sonvale/TTS/SSML/TtsPhoneticOverride.hpp"

namespace sonvale {

struct SSMLProcessingResult {
    std::string text;
    std::vector<TtsPhoneticOverride> phoneticOverrides;  // ascending wordIndex
};

class SSMLProcessor {
public:
    SSMLProcessor() = delete;

    /// The text with every recognised element replaced, and the phoneme overrides numbered on
    /// that text. A text without "<" comes back unchanged.
    static SSMLProcessingResult process(std::string_view text);

    /// As process, but each phoneme element's word is left as a placeholder of `protectedWords`
    /// (to be numbered once later rewrites are done). `protectContent`, when given, rewrites an
    /// element's content before it is set aside (it may set aside words of its own in it).
    static std::string processProtectingPhonemes(
        std::string_view text, ProtectedWords& protectedWords,
        const std::function<std::string(std::string_view)>& protectContent = {});

    /// Phoneme tokens of a ph value: split at spaces when it holds one, else the one trimmed text.
    static std::vector<std::string> tokenizePhonemes(std::string_view ph);
};

}  // namespace sonvale
