/*
 * Calls the speaker clustering helpers with small vectors whose results can be worked out by hand,
 * then compares values, optional results and log text. The tests climb from distance and
 * validation to assignment decisions, speaker creation, raw embedding lists, segment updates and
 * merging. Bad input is expected back as an infinite distance, an empty optional or a failure
 * value rather than as an exception. Where logging is checked, a LogCapture has to exist before
 * the call and is queried afterwards under one shared category.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Sonvale/Diarizer/Clustering/SpeakerUtilities.hpp"
#include "Tests/Sources/Sonvale/Diarizer/Clustering/EmbeddingFixtures.hpp"
#include "Tests/Sources/Sonvale/HubTestSupport.hpp"

namespace {

using clusteringtest::at;
using clusteringtest::axis;
using sonvale::RawEmbedding;
using sonvale::Speaker;
using sonvale::SpeakerUtilities;
using sonvale::UUID;
using Config = SpeakerUtilities::AssignmentConfig;

constexpr float inf = std::numeric_limits<float>::infinity();
// This has to match the category the helpers log under. With a wrong name the checks for a message
// would fail, while the checks for silence would pass without proving anything.
constexpr const char* utilitiesLogCategory = "SpeakerUtilities";

// Unusable pairs must come out infinitely far apart, so that they can never look like a close
// match, and each of them must also say why in the log.
TEST(SpeakerUtilities, CosineDistanceTable) {
    struct Case {
        const char* name;
        std::vector<float> a;
        std::vector<float> b;
        float expected;
        const char* message;  // logged, or nullptr
    };
    // Inside the tolerance the distance is simply one minus the dot product. Here the dot product
    // is 1.0005 * 0.6 = 0.6003, giving 0.3997, whereas dividing by the magnitudes would give 0.4.
    // The gap of 0.0003 is far above the 1e-6 allowed below, so the row fails if the shortcut is
    // not taken.
    const float n = std::sqrt(1.0005f);  // squared norm 1.0005: within the unit-length tolerance
    const Case cases[] = {
        {"identical", {1, 0}, {1, 0}, 0, nullptr},
        {"opposite", {1, 0}, {-1, 0}, 2, nullptr},
        {"orthogonal", {1, 0}, {0, 1}, 1, nullptr},
        {"unnormalised", {3, 4}, {6, 8}, 0, nullptr},
        {"shortcut", {n, 0}, {n * 0.6f, n * 0.8f}, 1 - 1.0005f * 0.6f, nullptr},
        {"empty", {}, {1}, inf, "Invalid embeddings: a.count=0, b.count=1"},
        {"lengths", {1, 0}, {1, 0, 0}, inf, "Invalid embeddings: a.count=2, b.count=3"},
        {"zero", {0, 0}, {1, 0}, inf, "Zero magnitude embedding detected"},
    };
    for (const auto& c : cases) {
        // A new capture for each row keeps one row's messages from upsetting the silence check of
        // the next.
        hubtest::LogCapture log;
        const float distance = SpeakerUtilities::cosineDistance(c.a, c.b);
        // Infinity is tested apart because infinity minus infinity is NaN, which is no use in a
        // tolerance check. The sign is tested too, since isinf also accepts negative infinity.
        if (std::isinf(c.expected)) {
            EXPECT_TRUE(std::isinf(distance) && distance > 0) << c.name;
        } else {
            EXPECT_NEAR(distance, c.expected, 1e-6) << c.name;
        }
        if (c.message) {
            EXPECT_TRUE(log.has(c.message, utilitiesLogCategory)) << c.name;
        } else {
            EXPECT_TRUE(log.messages(utilitiesLogCategory).empty()) << c.name;
        }
    }
}

TEST(SpeakerUtilities, ValidateEmbeddingTable) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<float> embedding;
        bool valid;
        const char* message;
    };
    // The minimum magnitude is 0.1. The vector {0.05, 0.05} has length sqrt(0.005), about 0.0707,
    // and falls below it. An infinite component gives an infinite length, which passes the minimum
    // and is caught by the finite check. A NaN component gives a NaN length and is reported as low
    // magnitude, so the magnitude check has to come first and has to reject NaN.
    const Case cases[] = {
        {{0.6f, 0.8f}, true, nullptr},
        {{}, false, "Empty embedding"},
        {{0.05f, 0.05f}, false, "Low magnitude embedding: 0.07071068"},
        {{1, inf}, false, "Embedding contains NaN or Inf"},
        {{1, nan}, false, "Low magnitude embedding: nan"},
    };
    for (const auto& c : cases) {
        hubtest::LogCapture log;
        EXPECT_EQ(SpeakerUtilities::validateEmbedding(c.embedding, 0.1f), c.valid);
        if (c.message) {
            const auto messages = log.messages(utilitiesLogCategory);
            // Exactly one message is wanted, so a vector with several faults may not be reported
            // twice. The assertion stops the test before messages[0] could be read from an empty
            // list.
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_EQ(messages[0], c.message);
        }
    }
}

TEST(SpeakerUtilities, UpdateAndAverage) {
    // The factor 0.9 weights the old embedding: 0.9 * {1, 0} + 0.1 * {0, 1} = {0.9, 0.1}. Its
    // length is sqrt(0.82), about 0.9055, and dividing by that gives 0.9939 and 0.1104.
    const auto mixed = SpeakerUtilities::updateEmbedding(std::vector<float>{1, 0}, std::vector<float>{0, 1}, 0.9f);
    ASSERT_TRUE(mixed);
    EXPECT_NEAR((*mixed)[0], 0.9939f, 1e-4);
    EXPECT_NEAR((*mixed)[1], 0.1104f, 1e-4);
    {
        hubtest::LogCapture log;
        EXPECT_FALSE(SpeakerUtilities::updateEmbedding(std::vector<float>{}, std::vector<float>{}, 0.9f));
        EXPECT_FALSE(SpeakerUtilities::updateEmbedding(std::vector<float>{1, 0}, std::vector<float>{1}, 0.9f));
        // Blending with a zero vector would still leave {0.9, 0}, which could be normalised. The
        // refusal therefore depends on the new embedding itself and not on the blended result.
        EXPECT_FALSE(SpeakerUtilities::updateEmbedding(std::vector<float>{1, 0}, std::vector<float>{0, 0}, 0.9f));
        EXPECT_EQ(log.countStartingWith("Invalid embeddings for update", utilitiesLogCategory), 3u);
    }
    // The three-element vector is skipped because its length differs from that of the first, so
    // the mean is taken over {1, 0} alone.
    EXPECT_EQ(SpeakerUtilities::averageEmbeddings({{1, 0}, {0, 1, 0}}), (std::vector<float>{1, 0}));
    // The plain mean is {0.5, 0.5} with length sqrt(0.5). After normalising, each component is 0.5
    // / sqrt(0.5) = sqrt(0.5).
    const auto average = SpeakerUtilities::averageEmbeddings({{1, 0}, {0, 1}});
    ASSERT_TRUE(average);
    EXPECT_NEAR((*average)[0], std::sqrt(0.5f), 1e-6);
    EXPECT_FALSE(SpeakerUtilities::averageEmbeddings({}));
    // An empty first vector means no result, even though a usable one follows it.
    EXPECT_FALSE(SpeakerUtilities::averageEmbeddings({{}, {1}}));
    // An embedding holding NaN or an infinity is left out rather than turning the mean into NaN.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(SpeakerUtilities::averageEmbeddings({{nan, 1}, {1, 0}, {0, inf}}), (std::vector<float>{1, 0}));
    EXPECT_FALSE(SpeakerUtilities::averageEmbeddings({{nan, 1}}));
}

TEST(SpeakerUtilities, FindClosestSpeakerPrefersTheFirstOfEquals) {
    const std::vector<Speaker> candidates = {Speaker("a", std::nullopt, axis(1)), Speaker("b", std::nullopt, axis(2)),
                                             Speaker("c", std::nullopt, axis(0))};
    // The match sits last in the list, so a search that stopped early or kept the first candidate
    // would fail here.
    auto closest = SpeakerUtilities::findClosestSpeaker(axis(0), candidates);
    ASSERT_TRUE(closest.speaker);
    EXPECT_EQ(closest.speaker->id(), "c");
    EXPECT_FLOAT_EQ(closest.distance, 0);

    // A later candidate must be strictly closer to replace the current best, which keeps the
    // answer stable for a given order of candidates.
    closest = SpeakerUtilities::findClosestSpeaker(axis(5), candidates);  // all at distance 1
    ASSERT_TRUE(closest.speaker);
    EXPECT_EQ(closest.speaker->id(), "a");

    hubtest::LogCapture log;
    // A zero vector is infinitely far from each candidate, and an infinite distance does not count
    // as a match, so no speaker is returned.
    closest = SpeakerUtilities::findClosestSpeaker(std::vector<float>(256, 0.0f), candidates);
    EXPECT_FALSE(closest.speaker);
    EXPECT_TRUE(std::isinf(closest.distance));
    EXPECT_FALSE(SpeakerUtilities::findClosestSpeaker(axis(0), {}).speaker);
}

TEST(SpeakerUtilities, AssignmentDecisionTable) {
    struct Case {
        float distance;
        float duration;
        bool assign;
        bool update;
        const char* reason;
    };
    const Case cases[] = {
        {0.1f, 0.5f, true, false, "Very high confidence match"},
        {0.1f, 4.0f, true, true, "Very high confidence match"},
        {0.5f, 5.0f, true, false, "Sufficient confidence and duration"},
        {0.4f, 5.0f, true, true, "Sufficient confidence and duration"},
        {0.45f, 5.0f, true, true, "Sufficient confidence and duration"},
        {0.4f, 3.0f, true, false, "Sufficient confidence and duration"},
        {0.5f, 0.5f, false, false, "Duration too short"},
        {0.7f, 10.0f, false, false, "Distance too far"},
        {0.65f, 10.0f, false, false, "Distance too far"},
    };
    for (const auto& c : cases) {
        const auto decision = SpeakerUtilities::shouldAssignSpeaker(c.distance, c.duration, Config::macOS);
        EXPECT_EQ(decision.shouldAssign, c.assign) << c.distance << " " << c.duration;
        EXPECT_EQ(decision.shouldUpdate, c.update) << c.distance << " " << c.duration;
        EXPECT_EQ(decision.reason, c.reason) << c.distance << " " << c.duration;
        // Confidence is filled in for refusals as well, for example 1 - 0.7 = 0.3 for a segment
        // that is too far away.
        EXPECT_FLOAT_EQ(decision.confidence, 1 - c.distance);
    }
    // The table above runs on the macOS values only, so the iOS limit is pinned here by itself.
    EXPECT_FLOAT_EQ(Config::iOS.maxDistanceForAssignment, 0.55f);
    EXPECT_FLOAT_EQ(Config::current.maxDistanceForAssignment, Config::macOS.maxDistanceForAssignment);
}

TEST(SpeakerUtilities, SpeakerCreation) {
    // The result is a variant holding either a failure with its reason or the parameters for a new
    // speaker. Callers must check which one it is before reading it.
    const auto tooShort = SpeakerUtilities::validateSpeakerCreation("7", std::nullopt, 3.5f, axis(0), Config::macOS);
    ASSERT_TRUE(std::holds_alternative<SpeakerUtilities::SpeakerCreationFailure>(tooShort));
    EXPECT_EQ(std::get<SpeakerUtilities::SpeakerCreationFailure>(tooShort).reason, "Duration 3.5 < minimum 4.0");

    // The minimum of 4.0 seconds is inclusive. With no name given, one is built from the id, and
    // {3, 4} is divided by its length 5, so the first component becomes 0.6.
    const auto ok = SpeakerUtilities::validateSpeakerCreation("7", std::nullopt, 4.0f, std::vector<float>{3, 4},
                                                              Config::macOS);
    ASSERT_TRUE(std::holds_alternative<SpeakerUtilities::SpeakerCreationParams>(ok));
    const auto& params = std::get<SpeakerUtilities::SpeakerCreationParams>(ok);
    EXPECT_EQ(params.name, "Speaker 7");
    EXPECT_FLOAT_EQ(params.embedding[0], 0.6f);

    hubtest::LogCapture log;
    // Five seconds is long enough, so only the zero vector can cause this refusal. The reason
    // found by the validation is logged behind a fixed prefix.
    EXPECT_FALSE(SpeakerUtilities::createSpeaker("8", std::nullopt, 5.0f, std::vector<float>(4, 0.0f), Config::macOS));
    EXPECT_TRUE(log.has("Failed to create speaker: Invalid embedding: failed quality checks", utilitiesLogCategory));
    const auto speaker = SpeakerUtilities::createSpeaker("9", std::string("Nine"), 5.0f, axis(3), Config::macOS);
    ASSERT_TRUE(speaker);
    EXPECT_EQ(speaker->name, "Nine");
    // The founding embedding counts as the first update, yet it is not entered in the raw
    // embedding list.
    EXPECT_EQ(speaker->updateCount, 1);
    EXPECT_TRUE(speaker->rawEmbeddings.empty());
    EXPECT_FALSE(speaker->isPermanent);
}

// A duration that is no length of time counts as none: it neither founds a speaker nor
// enters a speaker's total, where a NaN or an infinity would stay for good.
TEST(SpeakerUtilities, DurationsThatAreNoLengthOfTimeCountAsNone) {
    const std::vector<RawEmbedding> raw = {RawEmbedding(UUID::random(), axis(0), at(0))};
    for (const float seconds : {std::numeric_limits<float>::quiet_NaN(), inf, -5.0f}) {
        SCOPED_TRACE(seconds);
        const auto creation =
            SpeakerUtilities::validateSpeakerCreation("7", std::nullopt, seconds, axis(0), Config::macOS);
        ASSERT_TRUE(std::holds_alternative<SpeakerUtilities::SpeakerCreationFailure>(creation));
        // The text shows 0.0 rather than nan, inf or -5.0, which means the duration is replaced
        // before it is compared and printed.
        EXPECT_EQ(std::get<SpeakerUtilities::SpeakerCreationFailure>(creation).reason, "Duration 0.0 < minimum 4.0");
        hubtest::LogCapture log;
        EXPECT_FALSE(SpeakerUtilities::createSpeaker("7", std::nullopt, seconds, axis(0), Config::macOS));

        // In these braces 3.0 is the speaker's total so far, followed by the segment's duration,
        // and the last value is the minimum duration. A duration counted as 0 is below the minimum
        // of 1.0, so there is no update.
        EXPECT_FALSE(SpeakerUtilities::updateSpeakerWithSegment(
            {axis(0), raw, 3.0f, seconds, axis(1), UUID::random(), 0.9f, 1.0f}));
        // With a minimum of 0.0 the segment is let through, which exposes the sum: 3.0 + 0 stays
        // 3.0. Unreplaced, -5.0 would give -2.0 and NaN would give NaN.
        const auto noMinimum = SpeakerUtilities::updateSpeakerWithSegment(
            {axis(0), raw, 3.0f, seconds, axis(1), UUID::random(), 0.9f, 0.0f});
        ASSERT_TRUE(noMinimum);
        EXPECT_FLOAT_EQ(noMinimum->updatedDuration, 3.0f);
    }
}

TEST(SpeakerUtilities, RawEmbeddingLists) {
    std::vector<RawEmbedding> two = {RawEmbedding(UUID::random(), axis(0), at(0)),
                                     RawEmbedding(UUID::random(), axis(1), at(1))};
    auto added = SpeakerUtilities::addRawEmbedding(two, UUID::random(), axis(2), at(2), 50);
    ASSERT_TRUE(added);
    EXPECT_EQ(added->updated.size(), 3u);
    EXPECT_TRUE(added->shouldRecalculate);
    EXPECT_EQ(two.size(), 2u);  // the input is not changed

    added = SpeakerUtilities::addRawEmbedding({}, UUID::random(), std::vector<float>{3, 4}, at(0), 50);
    ASSERT_TRUE(added);
    ASSERT_EQ(added->updated.size(), 1u);
    // A list holding just the new entry asks for no recalculation, unlike the step from two
    // entries to three above.
    EXPECT_FALSE(added->shouldRecalculate);
    EXPECT_FLOAT_EQ(added->updated[0].embedding[1], 0.8f);

    two.push_back(RawEmbedding(UUID::random(), axis(2), at(2)));
    // The list is already at its capacity of 3, so the front entry is dropped to make room and the
    // former second entry moves to index 0.
    added = SpeakerUtilities::addRawEmbedding(two, UUID::random(), axis(3), at(3), 3);
    ASSERT_TRUE(added);
    ASSERT_EQ(added->updated.size(), 3u);
    EXPECT_EQ(added->updated[0].segmentId, two[1].segmentId);

    // A capacity below one still returns the new entry.
    added = SpeakerUtilities::addRawEmbedding({}, UUID::random(), axis(0), at(0), 0);
    ASSERT_TRUE(added);
    EXPECT_EQ(added->updated.size(), 1u);

    hubtest::LogCapture log;
    // The id is kept in a variable because the expected log text has to contain it.
    const UUID rejected = UUID::random();
    EXPECT_FALSE(SpeakerUtilities::addRawEmbedding(two, rejected, std::vector<float>{0, 0}, at(0), 50));
    EXPECT_TRUE(log.has("Invalid embedding for segment " + rejected.uuidString(), utilitiesLogCategory));

    // The list has held three entries since the push_back above, so two remain. The input itself
    // stays whole, which the next removal relies on when it counts three again.
    auto removed = SpeakerUtilities::removeRawEmbedding(two, two[1].segmentId);
    EXPECT_EQ(removed.updated.size(), 2u);
    ASSERT_TRUE(removed.removed);
    EXPECT_EQ(removed.removed->segmentId, two[1].segmentId);
    EXPECT_TRUE(removed.shouldRecalculate);
    // An unknown id is not an error: the list comes back complete, with nothing removed and no
    // recalculation requested.
    removed = SpeakerUtilities::removeRawEmbedding(two, UUID::random());
    EXPECT_EQ(removed.updated.size(), 3u);
    EXPECT_FALSE(removed.removed);
    EXPECT_FALSE(removed.shouldRecalculate);
}

TEST(SpeakerUtilities, UpdateSpeakerWithSegment) {
    const std::vector<RawEmbedding> raw = {RawEmbedding(UUID::random(), axis(0), at(0))};
    const std::vector<float> main = axis(0);
    const std::vector<float> segment = axis(1);
    {
        hubtest::LogCapture log;
        EXPECT_FALSE(SpeakerUtilities::updateSpeakerWithSegment(
            {main, raw, 3.0f, 0.5f, segment, UUID::random(), 0.9f, 1.0f}));
        // A segment that is too short is an ordinary event, so it is turned away without a log
        // message.
        EXPECT_TRUE(log.messages(utilitiesLogCategory).empty());
    }
    // The total becomes 3.0 + 2.0 = 5.0 and the raw list grows from one entry to two. The main
    // embedding is blended with factor 0.9, giving the same 0.9939 as in UpdateAndAverage.
    const auto result =
        SpeakerUtilities::updateSpeakerWithSegment({main, raw, 3.0f, 2.0f, segment, UUID::random(), 0.9f, 1.0f});
    ASSERT_TRUE(result);
    EXPECT_FLOAT_EQ(result->updatedDuration, 5.0f);
    EXPECT_EQ(result->updatedRawEmbeddings.size(), 2u);
    EXPECT_FALSE(result->shouldRecalculate);
    ASSERT_TRUE(result->updatedMainEmbedding);
    EXPECT_NEAR((*result->updatedMainEmbedding)[0], 0.9939f, 1e-4);

    hubtest::LogCapture log;
    // An empty main embedding cannot be blended with the segment, but the update still succeeds
    // and only the new main embedding is absent. Callers must check that field separately. An
    // unusable segment embedding, in contrast, fails the whole update below.
    const auto mismatched = SpeakerUtilities::updateSpeakerWithSegment(
        {std::vector<float>{}, raw, 3.0f, 2.0f, segment, UUID::random(), 0.9f, 1.0f});
    ASSERT_TRUE(mismatched);
    EXPECT_FALSE(mismatched->updatedMainEmbedding);
    EXPECT_FALSE(SpeakerUtilities::updateSpeakerWithSegment(
        {main, raw, 3.0f, 2.0f, std::vector<float>(256, 0.0f), UUID::random(), 0.9f, 1.0f}));
}

TEST(SpeakerUtilities, MergeSpeakersKeepsTheNewest) {
    std::vector<RawEmbedding> first;
    std::vector<RawEmbedding> second;
    for (int i = 0; i < 30; ++i) first.emplace_back(UUID::random(), axis(0), at(i));
    for (int i = 0; i < 30; ++i) second.emplace_back(UUID::random(), axis(1), at(100 + i));
    // Of the 60 entries only the newest 50 fit, sorted newest first: times 129 down to 100 from
    // the second speaker, then 29 down to 10 from the first.
    auto merged = SpeakerUtilities::mergeSpeakers(first, 2.0f, second, 3.0f, 50);
    ASSERT_EQ(merged.mergedRaw.size(), 50u);
    EXPECT_EQ(merged.mergedRaw.front().timestamp, at(129));
    EXPECT_EQ(merged.mergedRaw.back().timestamp, at(10));
    // Durations are added in full, even though ten raw entries were dropped.
    EXPECT_FLOAT_EQ(merged.mergedDuration, 5.0f);
    ASSERT_TRUE(merged.newMainEmbedding);
    // The mean covers 20 entries on axis 0 and 30 on axis 1. Normalising scales both components
    // alike, so their ratio stays 30 / 20 = 1.5.
    EXPECT_NEAR((*merged.newMainEmbedding)[1] / (*merged.newMainEmbedding)[0], 30.0f / 20.0f, 1e-5);

    first.erase(first.begin() + 10, first.end());
    second.erase(second.begin() + 10, second.end());
    // Twenty entries fit within 50, so nothing is sorted and the first speaker's entries stay in
    // front, although the second speaker's are newer.
    merged = SpeakerUtilities::mergeSpeakers(first, 1.0f, second, 1.0f, 50);
    ASSERT_EQ(merged.mergedRaw.size(), 20u);
    EXPECT_EQ(merged.mergedRaw.front().segmentId, first.front().segmentId);
    EXPECT_EQ(merged.mergedRaw[10].segmentId, second.front().segmentId);
    EXPECT_FALSE(SpeakerUtilities::mergeSpeakers({}, 0, {}, 0, 50).newMainEmbedding);
}

}  // namespace
