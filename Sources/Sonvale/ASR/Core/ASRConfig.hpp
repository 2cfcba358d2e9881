#pragma once
// The recogniser's configuration.

#include <string>

#include "Sonvale/ASR/Core/TdtConfig.hpp"

namespace sonvale {

struct ASRConfig {
    /// Sample rate of the recogniser's input, Hz: a result's duration is its sample count
    /// divided by this, and file lengths are measured at it.
    int sampleRate = 16000;
    /// The decoder's configuration.
    TdtConfig tdtConfig = TdtConfig::defaultConfig();
    /// When true, a file longer than streamingThreshold is read piecewise through a
    /// disk-backed sample source instead of being converted whole in memory.
    bool streamingEnabled = true;
    /// That limit, in samples at sampleRate (480000: 30 s at 16 kHz).
    int streamingThreshold = 480000;

    /// The defaults above (built once, handed out as copies).
    static ASRConfig defaultConfig();

    /// Checks the configuration before a manager takes it; throws ASRError.invalidConfiguration
    /// naming the field and the reason: a sampleRate that is not positive ("ASRConfig.sampleRate
    /// must be positive: 0"), a negative streamingThreshold, then whatever
    /// TdtConfig::validate() finds in tdtConfig.
    void validate() const;

    /// One-line form for log lines.
    std::string description() const;

    friend bool operator==(const ASRConfig&, const ASRConfig&) = default;
};

}  // namespace sonvale
