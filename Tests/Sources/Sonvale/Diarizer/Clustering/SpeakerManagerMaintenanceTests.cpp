/*
 * Drives a small speaker database through its upkeep operations: permanence, merging, removal,
 * moving segments and statistics. The tests seed a database with databaseWith, call the operation
 * and then check the surviving speakers and, in many cases, the log text. Seeds mostly sit on
 * different axes, so two voices are either identical, at cosine distance 1, or at a distance
 * picked with atDistanceFromAxis0. Expected totals follow from the seed values, chiefly the 4
 * seconds of speech and single raw embedding given to a speaker. No database is shared between
 * tests.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>

#include "Sonvale/Diarizer/Clustering/SpeakerManager.hpp"
#include "Tests/Sources/Sonvale/Diarizer/Clustering/EmbeddingFixtures.hpp"
#include "Tests/Sources/Sonvale/HubTestSupport.hpp"

namespace {

using clusteringtest::at;
using clusteringtest::atDistanceFromAxis0;
using clusteringtest::axis;
using sonvale::RawEmbedding;
using sonvale::Speaker;
using sonvale::SpeakerInitializationMode;
using sonvale::SpeakerManager;
using sonvale::UUID;

// Log checks filter on this category, so it has to equal the one the database logs under;
// otherwise the expected messages are not found and the checks for silence prove nothing.
constexpr const char* maintenanceLogCategory = "SpeakerManager";

// Tables fill this by position, as in {"1", axis(0), true, 3}, so the order of the fields matters
// and a new one belongs at the end with a default.
struct Seed {
    std::string id;
    std::vector<float> embedding;
    bool permanent = false;
    std::int64_t updateCount = 1;
    // A fixed moment far in the past, so tests that compare against the real clock have to pass
    // their own time.
    std::chrono::system_clock::time_point updatedAt = at(0);
};

// A database holding these speakers, each with one raw embedding of its own voice.
std::unique_ptr<SpeakerManager> databaseWith(const std::vector<Seed>& seeds) {
    auto database = std::make_unique<SpeakerManager>(0.84f, 0.56f, 1.0f, 2.0f);
    std::vector<Speaker> speakers;
    for (const auto& seed : seeds) {
        Speaker speaker(seed.id, "Name " + seed.id, seed.embedding, 4.0f, at(0), seed.updatedAt, seed.permanent);
        // With one raw embedding equal to the main one, averaging the raw embeddings gives back
        // the same voice until a test adds or moves an entry.
        speaker.rawEmbeddings.push_back(RawEmbedding(UUID::random(), seed.embedding, at(0)));
        // Set directly and independent of the number of raw embeddings, which lets a test claim 30
        // updates, or the largest integer, while the speaker holds a single entry.
        speaker.updateCount = seed.updateCount;
        speakers.push_back(std::move(speaker));
    }
    database->initializeKnownSpeakers(speakers, SpeakerInitializationMode::skip, false);
    return database;
}

// Unknown ids must leave the set of permanent speakers alone and only log a failure. The messages
// are checked at the end, since the capture keeps them across all the calls.
TEST(SpeakerManagerMaintenance, Permanence) {
    auto database = databaseWith({{"1", axis(0)}, {"2", axis(1)}});
    hubtest::LogCapture log;
    database->makeSpeakerPermanent("1");
    database->makeSpeakerPermanent("9");
    EXPECT_EQ(database->permanentSpeakerIds(), std::vector<std::string>{"1"});
    database->revokePermanence("1");
    database->revokePermanence("9");
    EXPECT_TRUE(database->permanentSpeakerIds().empty());
    database->makeSpeakerPermanent("1");
    database->makeSpeakerPermanent("2");
    database->resetPermanentFlags();
    EXPECT_TRUE(database->permanentSpeakerIds().empty());
    for (const char* message : {"Marking speaker 1 as permanent.", "Failed to mark speaker 9 as permanent (speaker not found).",
                                "Revoking permanence from speaker 1.",
                                "Failed to revoke permanence from speaker 9 (speaker not found)."}) {
        EXPECT_TRUE(log.has(message, maintenanceLogCategory)) << message;
    }
}

// A merge adds the source's figures to the destination and removes the source; a refused merge
// must leave both speakers exactly as they were seeded.
TEST(SpeakerManagerMaintenance, MergeTable) {
    struct Case {
        const char* name;
        std::string source;
        std::string destination;
        bool sourcePermanent;
        bool destinationPermanent;
        // Looks at the source alone: a permanent source blocks the merge when this is set, while a
        // permanent destination never does, because it survives the merge anyway.
        bool stopIfPermanent;
        bool merged;
    };
    const Case cases[] = {
        {"plain", "2", "1", false, false, true, true},
        {"into itself", "1", "1", false, false, false, false},
        {"unknown source", "7", "1", false, false, false, false},
        {"permanent source stops", "2", "1", true, false, true, false},
        {"permanent source merges without the flag", "2", "1", true, false, false, true},
        {"permanent destination does not stop", "2", "1", false, true, true, true},
    };
    for (const auto& c : cases) {
        auto database = databaseWith({{"1", axis(0), c.destinationPermanent, 2}, {"2", axis(1), c.sourcePermanent, 3}});
        // Starts after the seeding, so the check for silence below covers the merge alone.
        hubtest::LogCapture log;
        database->mergeSpeaker(c.source, c.destination, std::string("Both"), c.stopIfPermanent);
        // Speaker 2 is the source in the cases that merge. In the refused ones it must still
        // exist, even where the call names 1 or 7 as the source.
        EXPECT_EQ(database->hasSpeaker("2"), !c.merged) << c.name;
        const auto one = database->getSpeaker("1");
        ASSERT_TRUE(one) << c.name;
        // Update counts 2 and 3 add up to 5, durations 4 and 4 to 8, and the two single raw
        // embeddings end up in one list of 2.
        EXPECT_EQ(one->updateCount, c.merged ? 5 : 2) << c.name;
        EXPECT_FLOAT_EQ(one->duration, c.merged ? 8.0f : 4.0f) << c.name;
        EXPECT_EQ(one->name, c.merged ? "Both" : "Name 1") << c.name;
        EXPECT_EQ(one->rawEmbeddings.size(), c.merged ? 2u : 1u) << c.name;
        EXPECT_TRUE(log.messages(maintenanceLogCategory).empty()) << c.name;
    }
}

TEST(SpeakerManagerMaintenance, MergeablePairsTable) {
    struct Case {
        const char* name;
        bool firstPermanent;
        bool secondPermanent;
        bool exclude;
        // Source first, destination second. The earlier speaker is the destination unless the
        // later one is permanent, which is why both permanent still gives 1 into 2 when such pairs
        // are kept.
        std::vector<SpeakerManager::MergeablePair> pairs;
    };
    const Case cases[] = {
        {"later merges into earlier", false, false, true, {{"2", "1"}}},
        {"permanent later is the destination", false, true, true, {{"1", "2"}}},
        {"both permanent excluded", true, true, true, {}},
        {"both permanent kept", true, true, false, {{"1", "2"}}},
    };
    for (const auto& c : cases) {
        // 1 and 2 are close; 3 is far from both.
        auto database = databaseWith({{"1", axis(0), c.firstPermanent},
                                      {"2", atDistanceFromAxis0(0.1f), c.secondPermanent},
                                      {"3", axis(5)}});
        hubtest::LogCapture log;
        // Speakers 1 and 2 are 0.1 apart, below the 0.3 limit, while 3 is at distance 1 from both
        // and must not appear in a pair.
        EXPECT_EQ(database->findMergeablePairs(0.3f, c.exclude), c.pairs) << c.name;
        EXPECT_EQ(log.has("findMergeablePairs: Skipping 1 and 2 as both are permanent", maintenanceLogCategory),
                  c.firstPermanent && c.secondPermanent && c.exclude)
            << c.name;
        // The search only reports pairs; merging them is left to the caller, so all three speakers
        // remain.
        EXPECT_EQ(database->speakerCount(), 3) << c.name;
    }
    // At distance 0.5 the pair lies under the default threshold but exactly on the explicit one,
    // which tells "below" from "at or below".
    auto database = databaseWith({{"1", axis(0)}, {"2", atDistanceFromAxis0(0.5f)}});
    EXPECT_TRUE(database->findMergeablePairs(std::nullopt, false).size() == 1u);  // own threshold 0.84
    EXPECT_TRUE(database->findMergeablePairs(0.5f, false).empty());               // strictly below
    EXPECT_TRUE(databaseWith({})->findMergeablePairs(std::nullopt, true).empty());
}

TEST(SpeakerManagerMaintenance, RemovalTable) {
    // Read once and reused for seeds and cut-offs, so that the equality case further down compares
    // identical times and not two readings of the clock.
    const auto now = std::chrono::system_clock::now();
    auto database = databaseWith({{"1", axis(0), true, 1, now - std::chrono::seconds(120)},
                                  {"2", axis(1), false, 1, now - std::chrono::seconds(120)},
                                  {"3", axis(2), false, 1, now},
                                  {"4", axis(3), true, 1, now}});
    hubtest::LogCapture log;
    database->removeSpeaker("4", true);
    EXPECT_TRUE(log.has("Failed to remove speaker: 4 (Speaker is permanent)", maintenanceLogCategory));
    database->removeSpeaker("9", true);
    EXPECT_TRUE(log.has("Failed to remove speaker: 9 (Speaker not found)", maintenanceLogCategory));
    // Speakers 1 and 2 are both 120 seconds old and past the 60 second limit, but 1 is permanent
    // and the flag protects it. Speakers 3 and 4 are too recent.
    database->removeSpeakersInactive(60.0, true);
    EXPECT_EQ(database->speakerIds(), (std::vector<std::string>{"1", "3", "4"}));
    EXPECT_TRUE(log.has("Removing speaker 2 due to inactivity", maintenanceLogCategory));
    database->removeSpeakersInactive(now - std::chrono::seconds(120), false);  // equal to the cut-off: stays
    EXPECT_TRUE(database->hasSpeaker("1"));
    // The cut-off is now later than speaker 1's last update, and with the flag off permanence no
    // longer helps it. Speakers 3 and 4 were updated at now and stay.
    database->removeSpeakersInactive(now - std::chrono::seconds(60), false);
    EXPECT_FALSE(database->hasSpeaker("1"));
    database->removeSpeakers([](const Speaker&) { return true; });  // never a permanent one
    EXPECT_EQ(database->speakerIds(), std::vector<std::string>{"4"});
    EXPECT_TRUE(log.has("Removing speaker 3 based on predicate", maintenanceLogCategory));
    database->removeSpeaker("4", false);
    EXPECT_TRUE(log.has("Removing speaker: 4", maintenanceLogCategory));
    EXPECT_EQ(database->speakerCount(), 0);
}

// An interval longer than the clock's ticks can count (about 292 years of nanoseconds) still
// has a cut-off: now minus the interval, or the clock's earliest time when that lies before
// it. Wrapping round instead put the cut-off centuries after a speaker it should have kept.
TEST(SpeakerManagerMaintenance, LongInactivityIntervalsKeepTheirCutOff) {
    using Clock = std::chrono::system_clock;
    // Still representable on a clock that counts nanoseconds, whose range ends near 9.2e9 seconds
    // either side of the epoch.
    const auto longAgo = Clock::time_point(std::chrono::seconds(-8000000000LL));  // about the year 1716
    struct Case {
        const char* name;
        double seconds;
        bool oldOneRemoved;
    };
    // With the clock near 1.75e9 seconds, 7e9 gives a cut-off near -5.25e9, after the old
    // speaker's -8e9, so it goes. 1e10 gives about -8.25e9, before it, so it stays, although 1e10
    // seconds alone would overflow a nanosecond count. Infinity and NaN must remove nobody.
    const Case cases[] = {
        {"7e9 s: cut-off after it", 7e9, true},
        {"1e10 s: cut-off before it", 1e10, false},
        {"1e300 s", 1e300, false},
        {"infinity", std::numeric_limits<double>::infinity(), false},
        {"NaN", std::numeric_limits<double>::quiet_NaN(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto database = databaseWith({{"1", axis(0), false, 1, longAgo}, {"2", axis(1), false, 1, Clock::now()}});
        database->removeSpeakersInactive(c.seconds, false);
        EXPECT_EQ(database->hasSpeaker("1"), !c.oldOneRemoved);
        // The fresh speaker is the control: a cut-off that wrapped into the future would remove it
        // as well.
        EXPECT_TRUE(database->hasSpeaker("2"));
    }
}

TEST(SpeakerManagerMaintenance, PredicatesMayCallTheDatabase) {
    auto database = databaseWith({{"1", axis(0)}, {"2", axis(1)}, {"3", axis(2), true}});
    // Under the database's own lock this predicate would wait on itself for ever.
    database->removeSpeakers(
        [&](const Speaker& speaker) {
            // The first two conditions hold for a speaker still in the database, so the id
            // decides: 2 and 3 go. Speaker 3 is permanent and goes only because the flag below is
            // false.
            return database->hasSpeaker(speaker.id()) && database->speakerCount() > 0 && speaker.id() != "1";
        },
        false);
    EXPECT_EQ(database->speakerIds(), std::vector<std::string>{"1"});
    EXPECT_EQ(database->findSpeakers([&](const Speaker& speaker) { return database->getSpeaker(speaker.id()).has_value(); }),
              std::vector<std::string>{"1"});
}

// The predicate judges a snapshot while the database goes on working (here: the predicate
// itself lets a segment land on the speaker, as a diarizing thread could meanwhile). A
// speaker that changed after it was judged is not removed for what it no longer is.
TEST(SpeakerManagerMaintenance, SpeakersChangedAfterTheyWereJudgedStay) {
    // Ways in which speaker 1 can change between being judged and being removed. They return
    // nothing, which the fatal assertion inside the first one requires.
    struct Change {
        const char* name;
        std::function<void(SpeakerManager&)> apply;
    };
    const Change changes[] = {
        {"a segment of its voice", [](SpeakerManager& db) { ASSERT_TRUE(db.assignSpeaker(axis(0), 30.0f)); }},
        {"replaced by an upsert",
         [](SpeakerManager& db) {
             SpeakerManager::SpeakerFields fields;
             fields.id = "1";
             fields.currentEmbedding = axis(0);
             fields.duration = 30.0f;
             // The same update time as the seed, so comparing times alone would not reveal that
             // the speaker was replaced.
             fields.updatedAt = at(0);
             db.upsertSpeaker(fields);
         }},
        {"another speaker merged in", [](SpeakerManager& db) { db.mergeSpeaker("3", "1", std::nullopt, false); }},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.name);
        auto database = databaseWith({{"1", axis(0)}, {"2", axis(1)}, {"3", axis(2)}});
        hubtest::LogCapture log;
        bool changed = false;
        // "Short" speakers: all three hold 4 s when judged; speaker 1 no longer does.
        database->removeSpeakers(
            [&](const Speaker& speaker) {
                // Applied on the first call only; repeating it for the later speakers would merge
                // or add speech again.
                if (!changed) {
                    changed = true;
                    change.apply(*database);
                }
                return speaker.duration < 6.0f;
            },
            false);
        const auto one = database->getSpeaker("1");
        EXPECT_TRUE(one);
        // Shows that the change itself survived, not just a speaker with the same id.
        if (one) EXPECT_GE(one->duration, 6.0f);
        // Speaker 2 was judged short and did not change, so it must go; otherwise a removal that
        // did nothing would pass.
        EXPECT_FALSE(database->hasSpeaker("2"));
    }
}

TEST(SpeakerManagerMaintenance, ReassignSegmentRebuildsBothSpeakers) {
    auto database = databaseWith({{"1", axis(0)}, {"2", axis(1)}});
    // Speaker 1 holds one more segment that really belongs to speaker 2's voice.
    const UUID stray = UUID::random();
    {
        // Works on a copy, so nothing reaches the database until the upsert below.
        auto one = *database->getSpeaker("1");
        one.rawEmbeddings.push_back(RawEmbedding(stray, axis(1), at(1)));
        one.recalculateMainEmbedding();
        database->upsertSpeaker(one);
    }
    // The mean of axes 0 and 1, scaled back to unit length, has about 0.707 on both. Confirming
    // this first shows that the stray segment really bent the voice before the move straightens
    // it.
    ASSERT_NEAR(database->getSpeaker("1")->currentEmbedding[1], std::sqrt(0.5f), 1e-6);

    hubtest::LogCapture log;
    EXPECT_TRUE(database->reassignSegment(stray, "1", "2"));
    EXPECT_TRUE(log.has("\u2705 Reassigned segment " + stray.uuidString() + " from 1 to 2", maintenanceLogCategory));
    const auto one = database->getSpeaker("1");
    const auto two = database->getSpeaker("2");
    EXPECT_EQ(one->rawEmbeddings.size(), 1u);
    EXPECT_EQ(two->rawEmbeddings.size(), 2u);
    // A moved segment is appended, so it counts as the newest entry of its new speaker.
    EXPECT_EQ(two->rawEmbeddings.back().segmentId, stray);
    EXPECT_NEAR(one->currentEmbedding[0], 1.0f, 1e-6);  // its own voice again
    EXPECT_NEAR(two->currentEmbedding[1], 1.0f, 1e-6);

    EXPECT_FALSE(database->reassignSegment(UUID::random(), "1", "2"));
    EXPECT_EQ(log.countStartingWith("Segment ", maintenanceLogCategory), 1u);
    // The segment has already left speaker 1 and speaker 9 does not exist; the message expected
    // here is the one about the speakers.
    EXPECT_FALSE(database->reassignSegment(stray, "1", "9"));
    EXPECT_TRUE(log.has("One or both speakers not found: from=1, to=9", maintenanceLogCategory));
}

TEST(SpeakerManagerMaintenance, ReassignSegmentCapsTheDestination) {
    auto database = databaseWith({{"1", axis(0)}, {"2", axis(1)}});
    auto two = *database->getSpeaker("2");
    // The seeded entry plus these 49 make 50, so one more arrival forces the oldest out.
    for (int i = 1; i < 50; ++i) two.rawEmbeddings.push_back(RawEmbedding(UUID::random(), axis(1), at(i)));
    // Read before the move, because afterwards this entry is gone and could not be named.
    const UUID oldest = two.rawEmbeddings.front().segmentId;
    database->upsertSpeaker(two);
    const UUID moved = database->getSpeaker("1")->rawEmbeddings.front().segmentId;
    EXPECT_TRUE(database->reassignSegment(moved, "1", "2"));
    const auto after = database->getSpeaker("2");
    ASSERT_EQ(after->rawEmbeddings.size(), Speaker::maxRawEmbeddings);
    EXPECT_NE(after->rawEmbeddings.front().segmentId, oldest);
    EXPECT_EQ(after->rawEmbeddings.back().segmentId, moved);
    // The source lost its only entry and keeps its last main embedding.
    EXPECT_TRUE(database->getSpeaker("1")->rawEmbeddings.empty());
    EXPECT_NEAR(database->getSpeaker("1")->currentEmbedding[0], 1.0f, 1e-6);

    // Within one speaker the entry moves to the end.
    auto three = databaseWith({{"3", axis(2)}});
    auto speaker = *three->getSpeaker("3");
    const UUID first = speaker.rawEmbeddings.front().segmentId;
    speaker.rawEmbeddings.push_back(RawEmbedding(UUID::random(), axis(2), at(1)));
    three->upsertSpeaker(speaker);
    // Source and destination are the same speaker here, so the entry must be taken out and put
    // back without being lost.
    EXPECT_TRUE(three->reassignSegment(first, "3", "3"));
    EXPECT_EQ(three->getSpeaker("3")->rawEmbeddings.back().segmentId, first);
}

TEST(SpeakerManagerMaintenance, GlobalStats) {
    hubtest::LogCapture log;
    auto empty = databaseWith({});
    const auto none = empty->getGlobalSpeakerStats();
    EXPECT_EQ(none.totalSpeakers, 0);
    // An empty database returns zero speakers without writing a statistics line; the count
    // converts to false only when it is 0.
    EXPECT_FALSE(log.countStartingWith("Global stats", maintenanceLogCategory));

    auto database = databaseWith({{"1", axis(0), false, 5}, {"2", axis(1), false, 30}});
    const auto stats = database->getGlobalSpeakerStats();
    EXPECT_EQ(stats.totalSpeakers, 2);
    EXPECT_FLOAT_EQ(stats.totalDuration, 8.0f);
    // The figures fit the mean update count divided by ten: (5 + 30) / 2 / 10 = 1.75. The returned
    // value is capped at 1, while the log line shows it uncapped.
    EXPECT_FLOAT_EQ(stats.averageConfidence, 1.0f);
    EXPECT_EQ(stats.speakersWithHistory, 2);
    EXPECT_TRUE(log.has("Global stats - Speakers: 2, Duration: 8.0s, Avg confidence: 1.75, With history: 2", maintenanceLogCategory));

    auto low = databaseWith({{"1", axis(0), false, 1}, {"2", axis(1), false, 1}});
    // One update per speaker gives 1 / 10 = 0.1, which checks the scale below the cap.
    EXPECT_FLOAT_EQ(low->getGlobalSpeakerStats().averageConfidence, 0.1f);

    // Stored update counts at the top of their range add up without overflowing.
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    auto busy = databaseWith({{"1", axis(0), false, most}, {"2", axis(1), false, most}});
    EXPECT_FLOAT_EQ(busy->getGlobalSpeakerStats().averageConfidence, 1.0f);
}

}  // namespace
