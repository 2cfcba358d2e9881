#pragma once
// One timed piece of a transcription. For the Parakeet engine a piece is one recogniser
// token (a word piece), not a whole word.

#include <string>

namespace quillora {

struct TranscriptionSegment {
    std::string text;
    double startTime = 0;   // seconds from the start of the buffer
    double endTime = 0;     // seconds from the start of the buffer
    float confidence = 0;   // 0 to 1

    friend bool operator==(const TranscriptionSegment&, const TranscriptionSegment&) = default;
};

}  // namespace quillora
