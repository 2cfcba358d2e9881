/*
 * Supplies a copy of the default configuration, built once on first use, and a one-line
 * description that includes the nested decoder configuration, which suits logging.
 */
#include "Sonvale/ASR/ASRConfig.hpp"

namespace sonvale {

ASRConfig ASRConfig::defaultConfig() {
    static const ASRConfig defaults{};
    return defaults;
}

std::string ASRConfig::description() const {
    return "ASRConfig(sampleRate: " + std::to_string(sampleRate) + ", tdtConfig: " + tdtConfig.description() +
           ", streamingEnabled: " + (streamingEnabled ? "true" : "false") +
           ", streamingThreshold: " + std::to_string(streamingThreshold) + ")";
}

}  // namespace sonvale
