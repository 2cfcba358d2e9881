/*
 * Supplies the shared defaults, the range checks and the log text of the recogniser configuration,
 * handing the nested decoder part to its own methods.
 */
#include "Sonvale/ASR/Core/ASRConfig.hpp"

#include "Sonvale/ASR/Core/ASRError.hpp"

namespace sonvale {

ASRConfig ASRConfig::defaultConfig() {
    static const ASRConfig defaults{};
    return defaults;
}

void ASRConfig::validate() const {
    if (sampleRate <= 0) {
        throw ASRError::invalidConfiguration("ASRConfig.sampleRate must be positive: " + std::to_string(sampleRate));
    }
    // Zero passes here, whereas a sampleRate of zero is rejected above because durations are
    // divided by it.
    if (streamingThreshold < 0) {
        throw ASRError::invalidConfiguration("ASRConfig.streamingThreshold must not be negative: " +
                                             std::to_string(streamingThreshold));
    }
    tdtConfig.validate();
}

std::string ASRConfig::description() const {
    // The parentheses around the conditional are needed, since + binds tighter than ?:.
    return "ASRConfig(sampleRate: " + std::to_string(sampleRate) + ", tdtConfig: " + tdtConfig.description() +
           ", streamingEnabled: " + (streamingEnabled ? "true" : "false") +
           ", streamingThreshold: " + std::to_string(streamingThreshold) + ")";
}

}  // namespace sonvale
