#pragma once
// Voice names become file names in the cache and the working folder and a path segment of
// a hub URL, so only the catalogue's character set is accepted: ASCII letters, digits and
// "_", at most `maximumLength` of them. Anything else ("../../x", "a/b", "", a space) could
// reach outside the voices folder or change the URL.

#include <cstddef>
#include <string_view>

namespace sonvale {

struct KokoroVoiceName {
    KokoroVoiceName() = delete;

    static constexpr std::size_t maximumLength = 128;

    static bool isValid(std::string_view name);
    /// Throws TTSError.processingFailed "Invalid voice name '<name>': only letters, digits and
    /// '_' are allowed" when the name is not valid.
    static void validate(std::string_view name);
};

}  // namespace sonvale
