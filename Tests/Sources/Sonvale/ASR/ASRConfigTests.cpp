// The recogniser's configuration: its printable form and the checks at the door.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Sonvale/ASR/AsrManager.hpp"
#include "Sonvale/ASR/Core/ASRConfig.hpp"
#include "Sonvale/ASR/Core/ASRError.hpp"
#include "Sonvale/ASR/Core/TdtConfig.hpp"

namespace {

using sonvale::ASRConfig;
using sonvale::ASRError;
using sonvale::TdtConfig;

// The description is one line of text with the fields in a fixed order and the nested TdtConfig
// printed inside the ASRConfig, so reordering or renaming a field breaks these exact strings.
TEST(TdtConfig, DescriptionListsEveryFieldInOrder) {
    EXPECT_EQ(TdtConfig::defaultConfig().description(),
              "TdtConfig(includeTokenDuration: true, maxSymbolsPerStep: 10, durationBins: [0, 1, 2, 3, 4], "
              "blankId: 8192, boundarySearchFrames: 20, maxTokensPerChunk: 150, consecutiveBlankLimit: 5)");
    // Initialised by position, with values that all differ from the defaults: 3 symbols per step,
    // bins 0 and 2, blank 1024, 5 search frames, 40 tokens, 2 blanks. Two integer fields printed
    // in each other's place would therefore show.
    const ASRConfig custom{22050, TdtConfig{false, 3, {0, 2}, 1024, 5, 40, 2}, false, 100};
    EXPECT_EQ(custom.description(),
              "ASRConfig(sampleRate: 22050, tdtConfig: TdtConfig(includeTokenDuration: false, maxSymbolsPerStep: 3, "
              "durationBins: [0, 2], blankId: 1024, boundarySearchFrames: 5, maxTokensPerChunk: 40, "
              "consecutiveBlankLimit: 2), streamingEnabled: false, streamingThreshold: 100)");
}

// Writing to a returned configuration must not reach the next caller: after blankId is set to 1024
// here, a fresh defaultConfig() still answers 8192. A default-constructed ASRConfig has to equal
// it as well.
TEST(ASRConfig, DefaultsAreHandedOutAsCopies) {
    ASRConfig config = ASRConfig::defaultConfig();
    config.tdtConfig.blankId = 1024;
    EXPECT_EQ(ASRConfig::defaultConfig().tdtConfig.blankId, 8192);
    EXPECT_EQ(ASRConfig{}, ASRConfig::defaultConfig());
}

// One row of the validation table. The change is applied to a fresh default configuration, so a
// row states only what differs from valid settings, and the message is the bare reason without the
// prefix that what() adds.
struct ValidationCase {
    const char* name;
    std::function<void(ASRConfig&)> change;
    std::string message;  // empty: valid
};

TEST(ASRConfig, ValidationNamesTheFieldAndTheReason) {
    const std::vector<ValidationCase> cases{
        {"defaults", [](ASRConfig&) {}, ""},
        {"v2 blank, one bin, no symbols", [](ASRConfig& c) {
             // Lower limits that still pass: zero is allowed for the symbols per step and for the
             // streaming threshold, and a single duration bin is enough, even one that is not 0.
             c.tdtConfig.blankId = 1024;
             c.tdtConfig.durationBins = {1};
             c.tdtConfig.maxSymbolsPerStep = 0;
             c.streamingThreshold = 0;
         }, ""},
        {"zero sample rate", [](ASRConfig& c) { c.sampleRate = 0; }, "ASRConfig.sampleRate must be positive: 0"},
        {"negative sample rate", [](ASRConfig& c) { c.sampleRate = -16000; },
         "ASRConfig.sampleRate must be positive: -16000"},
        {"negative threshold", [](ASRConfig& c) { c.streamingThreshold = -1; },
         "ASRConfig.streamingThreshold must not be negative: -1"},
        {"empty duration bins", [](ASRConfig& c) { c.tdtConfig.durationBins.clear(); },
         "TdtConfig.durationBins is empty"},
        {"negative duration bin", [](ASRConfig& c) { c.tdtConfig.durationBins = {0, -1, 2}; },
         "TdtConfig.durationBins holds a negative duration: -1"},
        {"blank outside the token ids", [](ASRConfig& c) { c.tdtConfig.blankId = -1; },
         "TdtConfig.blankId is no token id: -1"},
        {"negative symbols per step", [](ASRConfig& c) { c.tdtConfig.maxSymbolsPerStep = -2; },
         "TdtConfig.maxSymbolsPerStep must not be negative: -2"},
        {"negative boundary search", [](ASRConfig& c) { c.tdtConfig.boundarySearchFrames = -3; },
         "TdtConfig.boundarySearchFrames must not be negative: -3"},
        {"negative token limit", [](ASRConfig& c) { c.tdtConfig.maxTokensPerChunk = -4; },
         "TdtConfig.maxTokensPerChunk must not be negative: -4"},
        {"negative blank limit", [](ASRConfig& c) { c.tdtConfig.consecutiveBlankLimit = -5; },
         "TdtConfig.consecutiveBlankLimit must not be negative: -5"},
        {"the first fault is named", [](ASRConfig& c) {
             // Two faults at once fix the order of the checks: the sample rate is tested before
             // the duration bins, and validation stops at the first fault instead of collecting
             // them.
             c.sampleRate = 0;
             c.tdtConfig.durationBins.clear();
         }, "ASRConfig.sampleRate must be positive: 0"},
    };
    for (const ValidationCase& row : cases) {
        SCOPED_TRACE(row.name);
        ASRConfig config = ASRConfig::defaultConfig();
        row.change(config);
        if (row.message.empty()) {
            EXPECT_NO_THROW(config.validate());
            EXPECT_NO_THROW(sonvale::AsrManager{config});
            continue;
        }
        // The same expectations run against validate() and against the AsrManager constructor, so
        // a manager can't be built from a configuration that validate() refuses. Both lambdas hold
        // config by reference, which is fine because they run within this iteration.
        for (const auto& check : std::vector<std::function<void()>>{[&] { config.validate(); },
                                                                   [&] { sonvale::AsrManager manager(config); }}) {
            // Caught by hand because the error's case and texts are compared, not just its type.
            // ADD_FAILURE doesn't leave the test, so the second check and the remaining rows still
            // run.
            try {
                check();
                ADD_FAILURE() << "no error";
            } catch (const ASRError& error) {
                EXPECT_EQ(error.errorCase(), ASRError::Case::invalidConfiguration);
                EXPECT_EQ(error.message(), row.message);
                EXPECT_EQ(std::string(error.what()), "Invalid ASR configuration: " + row.message);
            }
        }
    }
}

}  // namespace
