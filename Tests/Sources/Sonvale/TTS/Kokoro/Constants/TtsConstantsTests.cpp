/*
 * Pins the fixed values that Kokoro synthesis builds on: the voice catalogue with its order, the
 * bracket delimiters, the whitespace pattern, the audio numbers and the backend cases. The tests
 * read constant data and change no state, so they can run in any order. The order of the catalogue
 * matters because KokoroTtsManager turns a speaker id into a position in it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

#include "Sonvale/TTS/Kokoro/Constants/TtsBackend.hpp"
#include "Sonvale/TTS/Kokoro/Constants/TtsConstants.hpp"

namespace {

using sonvale::TtsConstants;

TEST(TtsConstants, VoiceCatalogueHasItsFixedOrder) {
    const auto& voices = TtsConstants::availableVoices();
    // An assertion rather than an expectation: the loop below indexes up to 53, so a shorter
    // catalogue would be read out of bounds.
    ASSERT_EQ(voices.size(), 54u);
    const std::pair<std::size_t, const char*> anchors[] = {
        {0, "af_alloy"}, {3, "af_heart"}, {11, "am_adam"}, {20, "bf_alice"}, {28, "ef_dora"},
        {31, "ff_siwis"}, {39, "jf_gongitsune"}, {46, "zf_xiaobei"}, {53, "zm_yunyang"},
    };
    // Anchors 0 and 53 pin both ends of the 54 names, and the others catch a shift in between: one
    // extra name at the front would move af_heart from 3 to 4.
    for (const auto& [index, name] : anchors) EXPECT_EQ(voices[index], name) << index;
    EXPECT_EQ(std::set<std::string>(voices.begin(), voices.end()).size(), voices.size()) << "duplicates";
    const std::regex shape("[a-z]{2}_[a-z]+");
    for (const auto& voice : voices) EXPECT_TRUE(std::regex_match(voice, shape)) << voice;
    EXPECT_NE(std::find(voices.begin(), voices.end(), TtsConstants::recommendedVoice), voices.end());
    EXPECT_EQ(voices[3], TtsConstants::recommendedVoice);
}

TEST(TtsConstants, DelimitersAreTheSixBracketsOnly) {
    const auto& delimiters = TtsConstants::delimiterCharacters();
    EXPECT_EQ(delimiters.size(), 6u);
    for (const char* kept : {"(", ")", "[", "]", "{", "}"}) EXPECT_TRUE(delimiters.count(kept)) << kept;
    for (const char* absent : {"<", ">", "\"", "'", "\u201C", "\u201D"}) EXPECT_FALSE(delimiters.count(absent)) << absent;
}

TEST(TtsConstants, OneWhitespaceMatchCoversAWholeRun) {
    const auto& pattern = TtsConstants::whitespacePattern();
    const std::u16string text = u"a \t\n b\u2028c";
    const auto matches = pattern.matches(text);
    ASSERT_EQ(matches.size(), 2u);
    EXPECT_EQ(matches[0].range().location, 1u);
    EXPECT_EQ(matches[0].range().length, 4u);
    // The pair "\r\n" also collapses to one space, not to one per character.
    EXPECT_EQ(pattern.replacingMatches(std::string_view("a \t\n b\r\nc"), std::string_view(" ")), "a b c");
}

TEST(TtsConstants, AudioFormatAndOutputGuard) {
    EXPECT_EQ(TtsConstants::audioSampleRate, 24000);
    EXPECT_EQ(TtsConstants::kokoroFrameSamples, 600);
    // At 24000 samples per second the guard runs from 0.1 s (2400 samples, 4 frames of 600) to 4.5
    // s (108000 samples, 180 frames).
    EXPECT_EQ(TtsConstants::shortVariantGuardMinimumSamples, 2400);
    EXPECT_EQ(TtsConstants::shortVariantGuardMaximumSamples, 108000);
    EXPECT_EQ(TtsConstants::shortSentenceMergeTokenThreshold, 242);
    EXPECT_EQ(TtsConstants::defaultRepository, "Veyrant/kokoro-82m-coreml");
    EXPECT_EQ(TtsConstants::defaultModelsSubdirectory, "Models");
}

TEST(TtsBackend, CasesAreDistinct) {
    EXPECT_NE(sonvale::TtsBackend::kokoro, sonvale::TtsBackend::pocketTts);
    EXPECT_EQ(std::hash<sonvale::TtsBackend>{}(sonvale::TtsBackend::kokoro),
              std::hash<sonvale::TtsBackend>{}(sonvale::TtsBackend::kokoro));
}

}  // namespace
