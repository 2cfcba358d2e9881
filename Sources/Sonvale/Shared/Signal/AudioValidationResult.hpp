#pragma once
// The verdict of the audio check before diarization.

#include <string>
#include <vector>

namespace sonvale {

struct AudioValidationResult {
    bool isValid = false;
    /// Sample count / 16000.
    float durationSeconds = 0;
    /// Problems found, in the order they were tested.
    std::vector<std::string> issues;

    AudioValidationResult() = default;
    AudioValidationResult(bool isValid, float durationSeconds, std::vector<std::string> issues)
        : isValid(isValid), durationSeconds(durationSeconds), issues(std::move(issues)) {}

    friend bool operator==(const AudioValidationResult&, const AudioValidationResult&) = default;
};

}  // namespace sonvale
