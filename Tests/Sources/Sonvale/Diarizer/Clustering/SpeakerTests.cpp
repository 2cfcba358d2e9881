#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <unordered_set>

#include "Sonvale/Diarizer/Clustering/SendableSpeaker.hpp"
#include "Sonvale/Diarizer/Clustering/Speaker.hpp"
#include "Sonvale/Diarizer/Core/DiarizerCodingError.hpp"
#include "Tests/Sources/Sonvale/Diarizer/Clustering/EmbeddingFixtures.hpp"

namespace {

using clusteringtest::at;
using clusteringtest::axis;
using sonvale::RawEmbedding;
using sonvale::SendableSpeaker;
using sonvale::Speaker;
using sonvale::UUID;

std::vector<RawEmbedding> rawList(int count, int firstSecond, std::size_t axisIndex) {
    std::vector<RawEmbedding> list;
    for (int i = 0; i < count; ++i) list.emplace_back(UUID::random(), axis(axisIndex), at(firstSecond + i));
    return list;
}

TEST(Speaker, CreationNormalisesAndNamesAfterTheId) {
    const Speaker unnamed(std::nullopt, std::nullopt, std::vector<float>{3, 4});
    EXPECT_TRUE(UUID::fromString(unnamed.id()));
    EXPECT_EQ(unnamed.name, unnamed.id());
    EXPECT_FLOAT_EQ(unnamed.currentEmbedding[0], 0.6f);
    EXPECT_FLOAT_EQ(unnamed.currentEmbedding[1], 0.8f);
    EXPECT_EQ(unnamed.createdAt, unnamed.updatedAt);
    EXPECT_EQ(unnamed.updateCount, 1);
    EXPECT_TRUE(unnamed.rawEmbeddings.empty());

    const Speaker named("7", "Alice", axis(0), 2.5f, at(1), at(2), true);
    EXPECT_EQ(named.id(), "7");
    EXPECT_EQ(named.name, "Alice");
    EXPECT_EQ(named.createdAt, at(1));
    EXPECT_EQ(named.updatedAt, at(2));
    EXPECT_TRUE(named.isPermanent);
    EXPECT_FLOAT_EQ(named.duration, 2.5f);

    // Equality and hashing follow the id alone.
    const Speaker twin("7", "Bob", axis(3));
    EXPECT_EQ(named, twin);
    EXPECT_EQ(std::hash<Speaker>{}(named), std::hash<Speaker>{}(twin));
}

TEST(Speaker, UpdateMainEmbeddingAddsBlendsAndCounts) {
    Speaker speaker("1", std::nullopt, axis(0), 1.0f, at(0), at(0));
    speaker.updateMainEmbedding(2.0f, std::vector<float>(axis(1)), UUID::random(), 0.9f);
    ASSERT_EQ(speaker.rawEmbeddings.size(), 1u);
    // The rebuilt mean is the new vector itself; blended with it the result stays there.
    EXPECT_NEAR(speaker.currentEmbedding[1], 1.0f, 1e-6);
    EXPECT_FLOAT_EQ(speaker.duration, 3.0f);
    EXPECT_EQ(speaker.updateCount, 2);
    EXPECT_GT(speaker.updatedAt, at(0));

    // An embedding without energy changes nothing at all.
    const Speaker before = speaker;
    speaker.updateMainEmbedding(5.0f, std::vector<float>(256, 0.0f), UUID::random(), 0.9f);
    speaker.updateMainEmbedding(5.0f, std::vector<float>{0.05f, 0.05f}, UUID::random(), 0.9f);
    EXPECT_EQ(speaker.rawEmbeddings.size(), 1u);
    EXPECT_EQ(speaker.updateCount, before.updateCount);
    EXPECT_EQ(speaker.duration, before.duration);
    EXPECT_EQ(speaker.updatedAt, before.updatedAt);
}

// A segment length that is no length of time (NaN from an empty segment's 0/0, infinite,
// negative) adds nothing: kept in the total, a NaN or an infinity would stay there for good
// and the record could no longer be written, and a negative one would shrink it.
TEST(Speaker, DurationsThatAreNoLengthOfTimeAddNothing) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    for (const float seconds : {nan, std::numeric_limits<float>::infinity(), -5.0f}) {
        SCOPED_TRACE(seconds);
        Speaker speaker("1", std::nullopt, axis(0), 1.0f, at(0), at(0));
        speaker.updateMainEmbedding(seconds, std::vector<float>(axis(1)), UUID::random(), 0.9f);
        EXPECT_FLOAT_EQ(speaker.duration, 1.0f);
        EXPECT_EQ(speaker.updateCount, 2);  // the voice itself is still updated
        EXPECT_EQ(speaker.rawEmbeddings.size(), 1u);
        EXPECT_NO_THROW((void)speaker.toJSON());
    }
}

TEST(Speaker, RawEmbeddingsStayCappedAndRebuildTheMain) {
    Speaker speaker("1", std::nullopt, axis(0));
    const auto list = rawList(50, 0, 0);
    for (const auto& entry : list) speaker.addRawEmbedding(entry);
    ASSERT_EQ(speaker.rawEmbeddings.size(), 50u);
    speaker.addRawEmbedding(RawEmbedding(UUID::random(), axis(1), at(100)));
    ASSERT_EQ(speaker.rawEmbeddings.size(), 50u);
    EXPECT_EQ(speaker.rawEmbeddings.front().segmentId, list[1].segmentId);
    // 49 along axis 0 and one along axis 1, averaged and normalised.
    EXPECT_NEAR(speaker.currentEmbedding[1] / speaker.currentEmbedding[0], 1.0f / 49.0f, 1e-5);

    // Removing an unknown segment changes nothing; removing a known one rebuilds.
    EXPECT_FALSE(speaker.removeRawEmbedding(UUID::random()));
    EXPECT_EQ(speaker.rawEmbeddings.size(), 50u);
    const auto removed = speaker.removeRawEmbedding(speaker.rawEmbeddings.back().segmentId);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->embedding, axis(1));
    EXPECT_NEAR(speaker.currentEmbedding[0], 1.0f, 1e-6);
}

TEST(Speaker, MainEmbeddingUsesOnlyTheFirstEntrysLength) {
    Speaker speaker("1", std::nullopt, axis(0, 4));
    speaker.rawEmbeddings.push_back(RawEmbedding(UUID::random(), axis(0, 2), at(0)));
    speaker.rawEmbeddings.push_back(RawEmbedding(UUID::random(), axis(2, 3), at(1)));
    speaker.rawEmbeddings.push_back(RawEmbedding(UUID::random(), axis(1, 2), at(2)));
    speaker.recalculateMainEmbedding();
    ASSERT_EQ(speaker.currentEmbedding.size(), 2u);
    EXPECT_NEAR(speaker.currentEmbedding[0], std::sqrt(0.5f), 1e-6);
    EXPECT_NEAR(speaker.currentEmbedding[1], std::sqrt(0.5f), 1e-6);
}

// A silent clip can give an embedding holding NaN or infinities. Kept in the running mean it
// would make the main embedding NaN, after which no distance to the voice is a number and the
// speaker can never be matched again: such an embedding is turned away by the update and left
// out of every rebuilt mean, while the finite ones still count.
TEST(Speaker, NonFiniteEmbeddingsStayOutOfTheMainEmbedding) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> infinite = axis(0);
    infinite[1] = inf;

    Speaker updated("1", std::nullopt, axis(0), 1.0f, at(0), at(0));
    updated.updateMainEmbedding(2.0f, infinite, UUID::random(), 0.9f);
    EXPECT_EQ(updated.currentEmbedding, axis(0));
    EXPECT_TRUE(updated.rawEmbeddings.empty());
    EXPECT_EQ(updated.updateCount, 1);
    EXPECT_FLOAT_EQ(updated.duration, 1.0f);

    std::vector<float> withNaN = axis(1);
    withNaN[2] = nan;
    const RawEmbedding poisoned = RawEmbedding::stored(UUID::random(), withNaN, at(0));
    const RawEmbedding voice(UUID::random(), axis(0), at(1));
    struct Case {
        const char* name;
        std::vector<RawEmbedding> raw;
        std::vector<float> expected;
    };
    const Case cases[] = {
        {"poisoned entry last", {voice, poisoned}, axis(0)},
        {"poisoned entry first", {poisoned, voice}, axis(0)},
        {"only poisoned entries keep the main embedding", {poisoned, poisoned}, axis(3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Speaker speaker("2", std::nullopt, axis(3));
        speaker.rawEmbeddings = c.raw;
        speaker.recalculateMainEmbedding();
        EXPECT_EQ(speaker.currentEmbedding, c.expected);
        EXPECT_EQ(speaker.rawEmbeddings.size(), c.raw.size());  // kept as stored, only not averaged
    }
}

TEST(Speaker, MergeKeepsTheNewestFiftyAndSumsTotals) {
    struct Case {
        int receiverCount;
        int otherCount;
        std::size_t kept;
        bool newestFirst;
    };
    for (const Case c : {Case{30, 30, 50, true}, Case{20, 20, 40, false}}) {
        Speaker receiver("1", "Receiver", axis(0), 2.0f);
        receiver.rawEmbeddings = rawList(c.receiverCount, 0, 0);
        receiver.updateCount = 3;
        Speaker other("2", "Other", axis(1), 5.0f);
        other.rawEmbeddings = rawList(c.otherCount, 1000, 1);
        other.updateCount = 4;
        receiver.mergeWith(other, std::nullopt);

        ASSERT_EQ(receiver.rawEmbeddings.size(), c.kept);
        if (c.newestFirst) {
            EXPECT_EQ(receiver.rawEmbeddings.front().timestamp, at(1000 + c.otherCount - 1));
            EXPECT_EQ(receiver.rawEmbeddings.back().timestamp, at(c.receiverCount - 20));
        } else {
            EXPECT_EQ(receiver.rawEmbeddings.front().timestamp, at(0));
            EXPECT_EQ(receiver.rawEmbeddings.back().timestamp, at(1000 + c.otherCount - 1));
        }
        EXPECT_FLOAT_EQ(receiver.duration, 7.0f);
        EXPECT_EQ(receiver.updateCount, 7);
        EXPECT_EQ(receiver.name, "Receiver");
        EXPECT_EQ(other.rawEmbeddings.size(), static_cast<std::size_t>(c.otherCount));  // untouched
    }
    Speaker receiver("1", "Receiver", axis(0));
    receiver.mergeWith(Speaker("2", "Other", axis(1)), std::string("Merged"));
    EXPECT_EQ(receiver.name, "Merged");
    EXPECT_EQ(receiver.id(), "1");
}

// Update counts come from stored records and may sit at the ends of the 64-bit range: merging
// and updating stop there instead of overflowing into the other end.
TEST(Speaker, UpdateCountsStopAtTheEndsOfTheirRange) {
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t least = std::numeric_limits<std::int64_t>::min();
    struct Case {
        std::int64_t receiver;
        std::int64_t other;
        std::int64_t merged;
    };
    for (const Case c : {Case{most, most, most}, Case{most, 1, most}, Case{least, -1, least}, Case{5, 7, 12}}) {
        SCOPED_TRACE(std::to_string(c.receiver) + " + " + std::to_string(c.other));
        Speaker receiver("1", std::nullopt, axis(0));
        receiver.updateCount = c.receiver;
        Speaker other("2", std::nullopt, axis(0));
        other.updateCount = c.other;
        receiver.mergeWith(other, std::nullopt);
        EXPECT_EQ(receiver.updateCount, c.merged);
    }
    Speaker busiest("3", std::nullopt, axis(0));
    busiest.updateCount = most;
    busiest.updateMainEmbedding(1.0f, axis(1), UUID::random(), 0.9f);
    EXPECT_EQ(busiest.updateCount, most);
    EXPECT_EQ(busiest.rawEmbeddings.size(), 1u);
}

TEST(SendableSpeaker, NumericIdsAndLabels) {
    struct Case {
        const char* id;
        long long expected;  // -1: hash-derived, non-negative
    };
    const Case cases[] = {{"7", 7}, {"+7", 7}, {"-3", -3}, {"S1", -1}, {"", -1}, {"-", -1},
                          {"99999999999999999999", -1}};
    for (const auto& c : cases) {
        const SendableSpeaker snapshot(Speaker(std::string(c.id), std::string("n"), axis(0), 1.5f));
        if (c.expected == -1) {
            EXPECT_GE(snapshot.id, 0) << c.id;
            EXPECT_EQ(SendableSpeaker(Speaker(std::string(c.id), std::string("n"), axis(0))).id, snapshot.id);
        } else {
            EXPECT_EQ(snapshot.id, c.expected) << c.id;
        }
        EXPECT_FLOAT_EQ(snapshot.duration, 1.5f);
        EXPECT_EQ(snapshot.mainEmbedding, axis(0));
    }
    EXPECT_EQ(SendableSpeaker(7, "", 0, {}, at(0), at(0)).label(), "Speaker #7");
    EXPECT_EQ(SendableSpeaker(7, "Alice", 0, {}, at(0), at(0)).label(), "Alice");
    EXPECT_EQ(SendableSpeaker(7, "A", 0, {}, at(0), at(0)), SendableSpeaker(7, "A", 1, {1}, at(1), at(2)));
    EXPECT_NE(SendableSpeaker(7, "A", 0, {}, at(0), at(0)), SendableSpeaker(7, "B", 0, {}, at(0), at(0)));
}

TEST(Speaker, JsonRoundTripKeepsStoredValuesAndNeedsEveryKey) {
    Speaker speaker("4", "Dana", std::vector<float>{0.6f, 0.8f}, 12.5f, at(10), at(20), true);
    speaker.rawEmbeddings.push_back(RawEmbedding(UUID::random(), std::vector<float>{1, 0}, at(15)));
    speaker.currentEmbedding = {3, 4};  // not unit length: decoding must keep it as stored
    speaker.updateCount = 9;

    const std::string json = speaker.toJSON();
    EXPECT_EQ(json.find("{\"id\":\"4\",\"name\":\"Dana\",\"currentEmbedding\":"), 0u) << json;
    const Speaker decoded = Speaker::fromJSON(json);
    EXPECT_EQ(decoded.id(), "4");
    EXPECT_EQ(decoded.name, "Dana");
    EXPECT_EQ(decoded.currentEmbedding, (std::vector<float>{3, 4}));
    EXPECT_FLOAT_EQ(decoded.duration, 12.5f);
    EXPECT_EQ(decoded.createdAt, at(10));
    EXPECT_EQ(decoded.updatedAt, at(20));
    EXPECT_EQ(decoded.updateCount, 9);
    EXPECT_TRUE(decoded.isPermanent);
    ASSERT_EQ(decoded.rawEmbeddings.size(), 1u);
    EXPECT_EQ(decoded.rawEmbeddings[0], speaker.rawEmbeddings[0]);

    for (const char* key : {"\"isPermanent\"", "\"rawEmbeddings\"", "\"updateCount\"", "\"id\""}) {
        std::string broken = json;
        const auto position = broken.find(key);
        ASSERT_NE(position, std::string::npos);
        broken.replace(position, std::string(key).size(), "\"renamed\"");
        EXPECT_THROW(Speaker::fromJSON(broken), sonvale::DiarizerCodingError) << key;
    }
    EXPECT_THROW(Speaker::fromJSON("[]"), sonvale::DiarizerCodingError);
}

// Stored records are outside input: a value the record cannot hold (a time past the clock's
// range, a number past the 32-bit float range, a count past the signed range) is refused by
// name instead of turning into an arbitrary time, an infinity or a negative count. What the
// writer cannot put into JSON (an infinite duration) is refused too rather than written as
// null, which no reader takes back.
TEST(Speaker, JsonValuesTheRecordCannotHoldAreRefused) {
    const auto record = [](const std::string& createdAt, const std::string& duration, const std::string& updateCount,
                           const std::string& embeddingValue, const std::string& timestamp) {
        return "{\"id\":\"1\",\"name\":\"A\",\"currentEmbedding\":[" + embeddingValue + ",0],\"duration\":" +
               duration + ",\"createdAt\":" + createdAt + ",\"updatedAt\":20,\"updateCount\":" + updateCount +
               ",\"rawEmbeddings\":[{\"segmentId\":\"" + UUID::random().uuidString() +
               "\",\"embedding\":[1,0],\"timestamp\":" + timestamp + "}],\"isPermanent\":false}";
    };
    const Speaker within = Speaker::fromJSON(record("9000000000", "2.5", "3", "1", "-9000000000"));
    const auto secondsAfter1970 = [](long long seconds) {
        return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
    };
    EXPECT_EQ(within.createdAt, secondsAfter1970(9000000000LL));
    EXPECT_EQ(within.rawEmbeddings.at(0).timestamp, secondsAfter1970(-9000000000LL));
    EXPECT_EQ(within.updateCount, 3);

    struct Case {
        const char* name;
        std::string json;
        const char* key;
    };
    const Case cases[] = {
        {"createdAt far in the future", record("1e300", "2.5", "3", "1", "15"), "\"createdAt\""},
        {"createdAt just past the clock", record("9300000000", "2.5", "3", "1", "15"), "\"createdAt\""},
        {"timestamp far in the past", record("10", "2.5", "3", "1", "-1e19"), "\"timestamp\""},
        {"duration past float", record("10", "1e39", "3", "1", "15"), "\"duration\""},
        {"embedding value past float", record("10", "2.5", "3", "-1e39", "15"), "\"currentEmbedding\""},
        {"update count past int64", record("10", "2.5", "9223372036854775808", "1", "15"), "\"updateCount\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            Speaker::fromJSON(c.json);
            ADD_FAILURE() << "accepted";
        } catch (const sonvale::DiarizerCodingError& error) {
            EXPECT_NE(std::string(error.what()).find(c.key), std::string::npos) << error.what();
        }
    }

    Speaker endless("2", std::nullopt, std::vector<float>{1, 0}, std::numeric_limits<float>::infinity());
    EXPECT_THROW(endless.toJSON(), sonvale::DiarizerCodingError);
}

}  // namespace
