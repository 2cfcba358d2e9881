/*
 * Fixes the wording, case value and equality of DiarizerError, building each error through its
 * named function and reading it back both directly and as the base sonvale::Error.
 */
#include <gtest/gtest.h>

#include "Sonvale/Shared/DiarizerError.hpp"

namespace {

using sonvale::DiarizerError;

TEST(DiarizerError, DescriptionsOfEveryCase) {
    // Pairs an error with the case and text it must report; a new kind of error needs its own row
    // here, since nothing derives the table from the enum.
    struct Case {
        DiarizerError error;
        DiarizerError::Case errorCase;
        const char* description;
    };
    const Case cases[] = {
        {DiarizerError::processingFailed("Missing segments output from segmentation model"),
         DiarizerError::Case::processingFailed, "Processing failed: Missing segments output from segmentation model"},
        {DiarizerError::notInitialized(), DiarizerError::Case::notInitialized,
         "Diarization system not initialized. Call initialize() first."},
        {DiarizerError::modelDownloadFailed(), DiarizerError::Case::modelDownloadFailed,
         "Failed to download required models."},
        {DiarizerError::modelCompilationFailed(), DiarizerError::Case::modelCompilationFailed,
         "Failed to compile CoreML models."},
        {DiarizerError::embeddingExtractionFailed(), DiarizerError::Case::embeddingExtractionFailed,
         "Failed to extract speaker embedding from audio."},
        {DiarizerError::invalidAudioData(), DiarizerError::Case::invalidAudioData, "Invalid audio data provided."},
        {DiarizerError::memoryAllocationFailed(), DiarizerError::Case::memoryAllocationFailed,
         "Failed to allocate ANE-aligned memory."},
        {DiarizerError::invalidArrayBounds(), DiarizerError::Case::invalidArrayBounds,
         "Array bounds exceeded for zero-copy view."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(c.error.errorCase(), c.errorCase);
        // Compares the characters, not the pointers, so what() may return its own storage.
        EXPECT_STREQ(c.error.what(), c.description);
        // Reading through the base type checks that code handling any sonvale::Error gets the same
        // text as what().
        const sonvale::Error& base = c.error;
        EXPECT_EQ(base.description(), c.description);
    }
}

TEST(DiarizerError, ProcessingFailedPutsNothingBetweenPrefixAndMessage) {
    EXPECT_STREQ(DiarizerError::processingFailed("x").what(), "Processing failed: x");
    // An empty message leaves the prefix with its trailing space.
    EXPECT_STREQ(DiarizerError::processingFailed("").what(), "Processing failed: ");
    EXPECT_EQ(DiarizerError::processingFailed("x").message(), "x");
    // Two separately built errors are equal when case and message match; the next line shows that
    // the case alone isn't enough.
    EXPECT_EQ(DiarizerError::processingFailed("x"), DiarizerError::processingFailed("x"));
    EXPECT_FALSE(DiarizerError::processingFailed("x") == DiarizerError::processingFailed("y"));
}

}  // namespace
