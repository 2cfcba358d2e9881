#pragma once
// What the dictation controller knows about the place the text is going to, handed to
// every stage with the text. The stages of the default pipeline do not read it.

#include <optional>
#include <string>

namespace quillora {

struct ProcessingContext {
    /// Bundle identifier of the frontmost application when processing began; absent when
    /// there is none or it has no identifier.
    std::optional<std::string> appBundleId;
    /// Language of the recognition result; "en" when the result carries none.
    std::string language = "en";
    /// The last characters (at most 500) of the focused text field; absent when unreadable.
    std::optional<std::string> surroundingText;
};

}  // namespace quillora
