#pragma once
// Raised when diarizer values (stage timings, speaker records) cannot be read from JSON:
// a missing key or a value of the wrong type. The message names what was wrong.

#include "Sonvale/Shared/Error.hpp"

namespace sonvale {

class DiarizerCodingError : public Error {
public:
    using Error::Error;
};

}  // namespace sonvale
