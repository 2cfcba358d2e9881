// The two rules of the models' fixed signal chain: how many encoder frames cover some
// samples, and how much of a padded model input counts as audio.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "Sonvale/ASR/Core/ASRConstants.hpp"

namespace {

namespace constants = sonvale::ASRConstants;

TEST(ASRConstants, EncoderFramesCoverTheSamplesRoundedUp) {
    const std::vector<std::pair<std::int64_t, int>> cases{{0, 0}, {1, 1}, {1280, 1}, {1281, 2}, {16640, 13},
                                                          {239500, 188}, {240000, 188}, {-5, 0},
                                                          // Counts near the limit neither overflow nor wrap.
                                                          {std::numeric_limits<std::int64_t>::max(),
                                                           std::numeric_limits<int>::max()},
                                                          {std::int64_t{std::numeric_limits<int>::max()} * 1280,
                                                           std::numeric_limits<int>::max()}};
    for (const auto& [samples, frames] : cases) {
        EXPECT_EQ(constants::calculateEncoderFrames(samples), frames) << samples;
    }
}

TEST(ASRConstants, AudioIsPaddedToWholeFramesWithinTheModelInput) {
    const std::vector<std::pair<std::int64_t, std::int64_t>> cases{
        {0, 0},            {1, 1280},           {1280, 1280},        {16000, 16640},       {16001, 16640},
        {238080, 238080},  {239000, 239360},    {239500, 239500},    {240000, 240000},     {250000, 250000},
        {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()}};
    for (const auto& [samples, counted] : cases) {
        EXPECT_EQ(constants::audioLengthPaddedToWholeFrames(samples), counted) << samples;
    }
}

}  // namespace
