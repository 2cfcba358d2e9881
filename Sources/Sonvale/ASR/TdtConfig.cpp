/*
 * Supplies the default TdtConfig and renders a configuration as one line of text for people to
 * read.
 */
#include "Sonvale/ASR/TdtConfig.hpp"

namespace sonvale {

TdtConfig TdtConfig::defaultConfig() {
    // Built once, on the first call, and returned by copy, so a caller may change its own.
    static const TdtConfig defaults{};
    return defaults;
}

std::string TdtConfig::description() const {
    std::string bins;
    for (std::size_t index = 0; index < durationBins.size(); ++index) {
        // The separator goes before every bin but the first: bins 0, 1, 2 give "0, 1, 2".
        if (index > 0) bins += ", ";
        bins += std::to_string(durationBins[index]);
    }
    return "TdtConfig(includeTokenDuration: " + std::string(includeTokenDuration ? "true" : "false") +
           ", maxSymbolsPerStep: " + std::to_string(maxSymbolsPerStep) + ", durationBins: [" + bins +
           "], blankId: " + std::to_string(blankId) + ", boundarySearchFrames: " +
           std::to_string(boundarySearchFrames) + ", maxTokensPerChunk: " + std::to_string(maxTokensPerChunk) +
           ", consecutiveBlankLimit: " + std::to_string(consecutiveBlankLimit) + ")";
}

}  // namespace sonvale
