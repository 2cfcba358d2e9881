#pragma once
// The application's own view of what an engine recognised in one recording.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Quillora/Core/STT/TranscriptionSegment.hpp"

namespace quillora {

struct TranscriptionResult {
    std::string text;                       // as the recogniser returned it
    std::optional<std::string> language;    // the language code that labels the text
    float confidence = 0;                   // the recogniser's confidence for the whole text
    std::vector<TranscriptionSegment> segments;  // in time order
    std::int64_t processingTimeMs = 0;      // wall-clock milliseconds spent in the recogniser

    friend bool operator==(const TranscriptionResult&, const TranscriptionResult&) = default;
};

}  // namespace quillora
