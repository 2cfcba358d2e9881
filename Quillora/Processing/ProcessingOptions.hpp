#pragma once
// The user's processing switches for one dictation. The controller fills them from the
// settings before every dictation, so a change in the settings applies to the next one.

#include <optional>

namespace quillora {

/// The user switch that governs a stage.
enum class ProcessingSwitch { fillerRemoval, selfCorrection, autoPunctuation };

struct ProcessingOptions {
    bool fillerRemovalEnabled = true;    // run the filler-word stage ("fillerRemovalEnabled" setting)
    bool selfCorrectionEnabled = true;   // run the self-correction stage ("selfCorrectionEnabled" setting)
    bool autoPunctuationEnabled = true;  // run the spoken-punctuation stage ("autoPunctuationEnabled" setting)

    /// Whether a stage governed by `governing` runs; a stage without a switch always runs.
    bool allows(std::optional<ProcessingSwitch> governing) const {
        if (!governing) return true;
        switch (*governing) {
            case ProcessingSwitch::fillerRemoval: return fillerRemovalEnabled;
            case ProcessingSwitch::selfCorrection: return selfCorrectionEnabled;
            case ProcessingSwitch::autoPunctuation: return autoPunctuationEnabled;
        }
        return true;
    }

    friend bool operator==(const ProcessingOptions&, const ProcessingOptions&) = default;
};

}  // namespace quillora
