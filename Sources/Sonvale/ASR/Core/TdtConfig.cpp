/*
 * Supplies the decoder's default settings, checks them and formats them for logs. Validation
 * throws at the first bad value, so a configuration with several faults reports just one, in the
 * order of the checks.
 */
#include "Sonvale/ASR/Core/TdtConfig.hpp"

#include "Sonvale/ASR/Core/ASRError.hpp"

namespace sonvale {

TdtConfig TdtConfig::defaultConfig() {
    // Built on the first call, so it is ready even when another static object's initialiser asks
    // for it.
    static const TdtConfig defaults{};
    return defaults;
}

namespace {

// Zero passes; the field name is given without its struct prefix, which is added here.
void requireNotNegative(int value, const char* field) {
    if (value < 0) {
        throw ASRError::invalidConfiguration(std::string("TdtConfig.") + field + " must not be negative: " +
                                             std::to_string(value));
    }
}

}  // namespace

void TdtConfig::validate() const {
    if (durationBins.empty()) throw ASRError::invalidConfiguration("TdtConfig.durationBins is empty");
    // Only the sign is checked: unsorted or repeated durations pass, and 0 is allowed, as in the
    // default bins.
    for (int bin : durationBins) {
        if (bin < 0) {
            throw ASRError::invalidConfiguration("TdtConfig.durationBins holds a negative duration: " +
                                                 std::to_string(bin));
        }
    }
    if (blankId < 0) {
        throw ASRError::invalidConfiguration("TdtConfig.blankId is no token id: " + std::to_string(blankId));
    }
    requireNotNegative(maxSymbolsPerStep, "maxSymbolsPerStep");
    requireNotNegative(boundarySearchFrames, "boundarySearchFrames");
    requireNotNegative(maxTokensPerChunk, "maxTokensPerChunk");
    requireNotNegative(consecutiveBlankLimit, "consecutiveBlankLimit");
}

std::string TdtConfig::description() const {
    std::string bins;
    for (std::size_t index = 0; index < durationBins.size(); ++index) {
        // The separator goes before every bin but the first: {0, 1, 2} becomes "0, 1, 2", and an
        // empty list gives "[]".
        if (index > 0) bins += ", ";
        bins += std::to_string(durationBins[index]);
    }
    // The std::string wrapper is needed because two character pointers cannot be joined with +.
    return "TdtConfig(includeTokenDuration: " + std::string(includeTokenDuration ? "true" : "false") +
           ", maxSymbolsPerStep: " + std::to_string(maxSymbolsPerStep) + ", durationBins: [" + bins +
           "], blankId: " + std::to_string(blankId) + ", boundarySearchFrames: " +
           std::to_string(boundarySearchFrames) + ", maxTokensPerChunk: " + std::to_string(maxTokensPerChunk) +
           ", consecutiveBlankLimit: " + std::to_string(consecutiveBlankLimit) + ")";
}

}  // namespace sonvale
