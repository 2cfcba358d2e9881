/*
 * Checks a name byte by byte against fixed ASCII ranges; validate turns a refusal into an error.
 */
#include "Sonvale/TTS/Kokoro/Assets/Resources/KokoroVoiceName.hpp"

#include <string>

#include "Sonvale/TTS/TTSError.hpp"

namespace sonvale {

bool KokoroVoiceName::isValid(std::string_view name) {
    if (name.empty() || name.size() > maximumLength) return false;
    for (char c : name) {
        // Unlike std::isalpha, these ranges do not depend on the locale; both UTF-8 bytes of "é",
        // C3 A9, fall outside them.
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '_') return false;
    }
    return true;
}

void KokoroVoiceName::validate(std::string_view name) {
    if (!isValid(name)) {
        throw TTSError::processingFailed("Invalid voice name '" + std::string(name) +
                                         "': only letters, digits and '_' are allowed");
    }
}

}  // namespace sonvale
