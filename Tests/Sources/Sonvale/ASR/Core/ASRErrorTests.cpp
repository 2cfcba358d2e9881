// The recogniser's error texts.

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Sonvale/ASR/Core/ASRError.hpp"

namespace {

using sonvale::ASRError;

// Pins the full wording of each error case, so a changed text fails here. Cases that wrap another
// exception append its what() after their own prefix, while unsupportedPlatform passes its message
// through with no prefix.
TEST(ASRError, DescriptionsAreTheRecognisersTexts) {
    const std::runtime_error underlying("The file is damaged.");
    const std::vector<std::pair<ASRError, std::string>> cases{
        {ASRError::processingFailed("Invalid encoder output"), "ASR processing failed: Invalid encoder output"},
        {ASRError::unsupportedPlatform("Needs a newer system"), "Needs a newer system"},
        {ASRError::streamingConversionFailed(underlying), "Streaming audio conversion failed: The file is damaged."},
        {ASRError::fileAccessFailed(std::filesystem::path("/tmp/a b.wav"), underlying),
         "Failed to access audio file at /tmp/a b.wav: The file is damaged."},
        {ASRError::notInitialized(), "AsrManager not initialized. Call initialize() first."},
        {ASRError::invalidAudioData(), "Invalid audio data provided. Must be at least 1 second of 16kHz audio."},
        {ASRError::modelLoadFailed(), "Failed to load Parakeet CoreML models."},
        {ASRError::modelCompilationFailed(), "CoreML model compilation failed after recovery attempts."},
        {ASRError::invalidConfiguration("TdtConfig.durationBins is empty"),
         "Invalid ASR configuration: TdtConfig.durationBins is empty"}};
    for (const auto& [error, text] : cases) {
        // The expected side is a std::string, so this compares characters and not pointers. Both
        // accessors must give the same text.
        EXPECT_EQ(error.what(), text);
        EXPECT_EQ(error.errorDescription(), text);
    }
    // The message is the bare detail handed to the factory, without the "ASR processing failed: "
    // prefix that what() adds.
    EXPECT_EQ(ASRError::processingFailed("m").message(), "m");
    EXPECT_EQ(ASRError::fileAccessFailed("/tmp/a.wav", underlying).path(), std::filesystem::path("/tmp/a.wav"));
    EXPECT_EQ(ASRError::fileAccessFailed("/tmp/a.wav", underlying).errorCase(), ASRError::Case::fileAccessFailed);
    // Reads the text through the base class, as a handler catching sonvale::Error would. Both
    // sides are now C strings, so the comparison needs EXPECT_STREQ.
    const sonvale::Error& base = ASRError::notInitialized();
    EXPECT_STREQ(base.what(), "AsrManager not initialized. Call initialize() first.");
}

}  // namespace
