/*
 * Checks the texts, accessors and equality of TTSError, then the helpers that parse integers and
 * spell numbers out. Both tests are table driven where many inputs share one rule, and nothing
 * carries over between them.
 */
#include <gtest/gtest.h>

#include "Sonvale/TTS/TTSError.hpp"
#include "Sonvale/TTS/TtsNumberWords.hpp"

namespace {

using sonvale::TTSError;

TEST(TTSError, DescribesEveryCaseWithItsText) {
    const std::pair<TTSError, const char*> cases[] = {
        {TTSError::downloadFailed("no network"), "Download failed: no network"},
        {TTSError::corruptedModel("kokoro_21_5s.mlmodelc"), "Model kokoro_21_5s.mlmodelc is corrupted"},
        {TTSError::modelNotFound("kokoro_21_15s.mlmodelc"), "Model kokoro_21_15s.mlmodelc not found"},
        {TTSError::processingFailed("bad input"), "Processing failed: bad input"},
    };
    for (const auto& [error, description] : cases) {
        // what() is compared by its characters, since EXPECT_EQ on two C strings would compare
        // pointers.
        EXPECT_STREQ(error.what(), description);
        EXPECT_EQ(error.description(), description);
    }
    EXPECT_EQ(TTSError::processingFailed("x").errorCase(), TTSError::Case::processingFailed);
    EXPECT_EQ(TTSError::processingFailed("x").message(), "x");
    EXPECT_EQ(TTSError::processingFailed("x"), TTSError::processingFailed("x"));
    // The messages are equal here, so the case alone must make the errors differ.
    EXPECT_FALSE(TTSError::processingFailed("x") == TTSError::downloadFailed("x"));
}

// readInteger must use up the whole text: a sign and leading zeros are accepted, a blank or a
// point is not. One past INT64_MAX gives no value instead of wrapping, and so does a digit outside
// ASCII.
TEST(TtsNumberWords, ReadsIntegersAndNamesNumbers) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> value;
    };
    const Case cases[] = {
        {"42", 42},   {"+7", 7},      {"-15", -15},  {"007", 7}, {"", std::nullopt}, {"-", std::nullopt},
        {"1.5", std::nullopt}, {" 1", std::nullopt}, {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN}, {"9223372036854775808", std::nullopt}, {"\u0663", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(sonvale::readInteger(c.text), c.value);
    }
    EXPECT_EQ(sonvale::spellOut(21), "twenty-one");
    EXPECT_EQ(sonvale::spellOut(1234), "one thousand two hundred thirty-four");
    EXPECT_EQ(sonvale::digitWords()[0], "zero");
    EXPECT_EQ(sonvale::digitWords()[9], "nine");
    EXPECT_EQ(sonvale::spellOutFormatter().locale(), "en_US_POSIX");
}

}  // namespace
