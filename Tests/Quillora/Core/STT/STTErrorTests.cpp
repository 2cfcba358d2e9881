/*
 * Checks the message, case and detail that STTError's factory functions give their errors.
 */
#include "Quillora/Core/STT/STTError.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace quillora {
namespace {

TEST(STTErrorTests, DescriptionsAreTheShownTexts) {
    const std::pair<STTError, std::string> cases[] = {
        {STTError::transcriptionFailed("no speech"), "Transcription failed: no speech"},
        {STTError::modelDownloadFailed("offline"), "Model download failed: offline"},
        {STTError::engineNotLoaded(), "STT engine is not loaded"},
    };
    // The expected text is a std::string, so this compares characters and not pointers.
    for (const auto& [error, text] : cases) EXPECT_EQ(error.what(), text);
    EXPECT_EQ(STTError::engineNotLoaded().errorCase(), STTError::Case::engineNotLoaded);
    // The detail is the bare argument, without the prefix that what() puts before it.
    EXPECT_EQ(STTError::modelDownloadFailed("offline").detail(), "offline");
}

}  // namespace
}  // namespace quillora
