/*
 * Places embeddings at chosen cosine distances from stored voices and checks which speaker a
 * SpeakerManager assigns, founds or declines, and what its records hold afterwards. A test seeds
 * its own database by loading Speaker objects or upserting field records, calls assignSpeaker or a
 * lookup, then reads the stored state back. Where a refusal or a chosen branch shows mainly in the
 * log, a LogCapture is opened before the call and its text is compared. The id counter is followed
 * through loading, upserting and resetting, since new speakers take their ids from it. Two tests
 * run assignments beside other threads, one against changing thresholds and one against more
 * assignments.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include "Sonvale/Diarizer/Clustering/SpeakerManager.hpp"
#include "Sonvale/Diarizer/Clustering/SpeakerUtilities.hpp"
#include "Tests/Sources/Sonvale/Diarizer/Clustering/EmbeddingFixtures.hpp"
#include "Tests/Sources/Sonvale/HubTestSupport.hpp"

namespace {

using clusteringtest::at;
using clusteringtest::atDistanceFromAxis0;
using clusteringtest::axis;
using sonvale::Speaker;
using sonvale::SpeakerInitializationMode;
using sonvale::SpeakerManager;

// Log expectations match on category as well as text, so this has to equal the category the
// manager logs under.
constexpr const char* managerLogCategory = "SpeakerManager";

// The online diarizer's thresholds with its default clustering threshold 0.7.
SpeakerManager makeDatabase() { return SpeakerManager(0.84f, 0.56f, 1.0f, 2.0f); }

// Fills three members and leaves the others at their defaults; tests that depend on kept
// embeddings or times set those on the result before upserting it.
SpeakerManager::SpeakerFields fields(const std::string& id, std::vector<float> embedding, float duration) {
    SpeakerManager::SpeakerFields result;
    result.id = id;
    result.currentEmbedding = std::move(embedding);
    result.duration = duration;
    return result;
}

// The fixed name prefix, the 10 seconds and the at(0) times are the baseline that later tests
// compare with to tell an untouched record from a changed one.
Speaker known(const std::string& id, std::size_t axisIndex, bool permanent = false) {
    Speaker speaker(id, "Known " + id, axis(axisIndex), 10.0f, at(0), at(0), permanent);
    return speaker;
}

// With nobody stored the closest distance is infinite, so no threshold can match and only the
// segment's length decides: 1.0 s just reaches the minimum of 1.0 s and founds a speaker, 0.5 s
// does not.
TEST(SpeakerManager, FirstAssignmentCreatesSpeakerOneOrDeclines) {
    {
        SpeakerManager database = makeDatabase();
        hubtest::LogCapture log;
        // A name is passed in, yet the speaker founded here is expected to be called after its
        // number.
        const auto speaker = database.assignSpeaker(axis(0), 1.0f, 1.0f, std::nullopt, std::string("Ignored"));
        ASSERT_TRUE(speaker);
        EXPECT_EQ(speaker->id(), "1");
        EXPECT_EQ(speaker->name, "Speaker 1");
        EXPECT_EQ(speaker->rawEmbeddings.size(), 1u);
        EXPECT_TRUE(log.has("Created new speaker 1 (distance to closest: inf)", managerLogCategory));
        EXPECT_EQ(database.nextSpeakerId(), 2);
        EXPECT_EQ(database.highestSpeakerId(), 1);
    }
    {
        SpeakerManager database = makeDatabase();
        hubtest::LogCapture log;
        EXPECT_FALSE(database.assignSpeaker(axis(0), 0.5f));
        EXPECT_TRUE(log.has("Audio segment too short (0.5s) to create new speaker", managerLogCategory));
        EXPECT_EQ(database.speakerCount(), 0);
    }
}

TEST(SpeakerManager, AssignmentRulesTable) {
    // Speaker 1 along axis 0; the incoming embedding at a planted distance from it.
    struct Case {
        const char* name;
        float distance;
        float duration;
        const char* expectedId;  // nullptr: declined
        // This and the next two members describe speaker 1 after the call, even in rows where
        // another speaker is returned. A count of 1 means its voice was not updated.
        std::int64_t updateCount;
        float speakerOneDuration;
        std::size_t speakerOneRaw;
    };
    // In the first row speaker 1 goes from 10 to 13 seconds, from one update to two and from one
    // kept embedding to two. At distance 0.7 only the seconds are added. At 0.9 speaker 1 is left
    // alone and the segment founds speaker 2 if it is long enough. The 0.5 s segment at distance
    // 0.3 still updates the voice, so the minimum length limits founding, not matching.
    const Case cases[] = {
        {"update voice (d < 0.56)", 0.3f, 3.0f, "1", 2, 13.0f, 2},
        {"assign, duration only (0.56 <= d < 0.84)", 0.7f, 3.0f, "1", 1, 13.0f, 1},
        {"new speaker (d >= 0.84)", 0.9f, 3.0f, "2", 1, 10.0f, 1},
        {"decline short far segment", 0.9f, 0.5f, nullptr, 1, 10.0f, 1},
        {"assign short near segment", 0.3f, 0.5f, "1", 2, 10.5f, 2},
        // A duration that is no length of time counts as none: the voice still matches, the
        // total stays a number, and a far one founds nobody.
        {"NaN duration, near", 0.3f, std::numeric_limits<float>::quiet_NaN(), "1", 2, 10.0f, 2},
        {"negative duration, duration only", 0.7f, -5.0f, "1", 1, 10.0f, 1},
        {"infinite duration, far", 0.9f, std::numeric_limits<float>::infinity(), nullptr, 1, 10.0f, 1},
    };
    for (const auto& c : cases) {
        SpeakerManager database = makeDatabase();
        auto seeded = fields("1", axis(0), 10.0f);
        // Seeding one kept embedding lets the table tell "nothing added" (1) from "added" (2).
        seeded.rawEmbeddings = {sonvale::RawEmbedding(sonvale::UUID::random(), axis(0), at(0))};
        seeded.createdAt = at(0);
        // A fixed old time makes a later refresh of updatedAt visible.
        seeded.updatedAt = at(0);
        database.upsertSpeaker(seeded);
        const auto result = database.assignSpeaker(atDistanceFromAxis0(c.distance), c.duration);
        if (c.expectedId) {
            ASSERT_TRUE(result) << c.name;
            EXPECT_EQ(result->id(), c.expectedId) << c.name;
        } else {
            EXPECT_FALSE(result) << c.name;
        }
        const auto one = database.getSpeaker("1");
        ASSERT_TRUE(one) << c.name;
        EXPECT_EQ(one->updateCount, c.updateCount) << c.name;
        EXPECT_FLOAT_EQ(one->duration, c.speakerOneDuration) << c.name;
        EXPECT_EQ(one->rawEmbeddings.size(), c.speakerOneRaw) << c.name;
        // The strict bound applies only where the total grew. Rows that leave it at 10 seconds,
        // including the NaN one that does update the voice, are held to at(-1), which the seeded
        // time at(0) also satisfies.
        EXPECT_GT(one->updatedAt, c.speakerOneDuration > 10.0f ? at(0) : at(-1)) << c.name;
    }
}

// The segments last 5 seconds, long enough to found a speaker, so a refusal here can only come
// from the embedding.
TEST(SpeakerManager, RejectsWrongSizesAndEmbeddingsWithoutAVoice) {
    SpeakerManager database = makeDatabase();
    database.initializeKnownSpeakers({known("1", 0)}, SpeakerInitializationMode::skip, true);
    hubtest::LogCapture log;
    // One value short of the expected 256; the size has its own message, separate from the quality
    // checks below.
    EXPECT_FALSE(database.assignSpeaker(std::vector<float>(255, 0.5f), 5.0f));
    EXPECT_TRUE(log.has("Invalid embedding size: 255", managerLogCategory));
    // A single NaN among 256 values is enough to have the embedding refused.
    std::vector<float> withNaN = axis(3);
    withNaN[7] = std::numeric_limits<float>::quiet_NaN();
    // The second vector is not zero but very weak: 256 values of 0.001 have a magnitude of 16 *
    // 0.001 = 0.016, which still fails the quality check.
    for (const auto& embedding : {std::vector<float>(256, 0.0f), std::vector<float>(256, 0.001f), withNaN}) {
        EXPECT_FALSE(database.assignSpeaker(embedding, 5.0f));
    }
    EXPECT_EQ(log.countStartingWith("Invalid embedding: failed quality checks", managerLogCategory), 3u);
    EXPECT_EQ(database.speakerIds(), std::vector<std::string>{"1"});
    // A refused embedding must not use up an id: speaker 1 is loaded, so the next stays 2.
    EXPECT_EQ(database.nextSpeakerId(), 2);
}

// A stored speaker whose kept embeddings include one of a silent clip (NaN) goes on being
// recognised after its voice is updated, instead of founding a second speaker for that voice.
TEST(SpeakerManager, ANaNRawEmbeddingDoesNotSplitTheVoice) {
    SpeakerManager database = makeDatabase();
    std::vector<float> silent(256, std::numeric_limits<float>::quiet_NaN());
    SpeakerManager::SpeakerFields stored = fields("1", axis(0), 10.0f);
    // The NaN entry comes first, ahead of the usable one, so a rebuilt mean has to pass over it to
    // reach a voice.
    stored.rawEmbeddings = {sonvale::RawEmbedding::stored(sonvale::UUID::random(), silent, at(0)),
                            sonvale::RawEmbedding(sonvale::UUID::random(), axis(0), at(1))};
    database.upsertSpeaker(stored);
    // One call would not show the damage: the first still matches the seeded voice and then
    // rebuilds it, and only the following calls are compared with the rebuilt embedding.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const auto speaker = database.assignSpeaker(atDistanceFromAxis0(0.1f), 2.0f);
        ASSERT_TRUE(speaker);
        EXPECT_EQ(speaker->id(), "1");
    }
    EXPECT_EQ(database.speakerCount(), 1);
    // Two stored entries plus one for each of the three updates; the NaN entry stays in the list
    // and is only left out of the mean.
    EXPECT_EQ(database.getSpeaker("1")->rawEmbeddings.size(), 5u);
}

// A stored record whose kept embeddings came from another embedding model (another length)
// must not take over the main embedding the first time the voice is updated: the speaker
// would then hold a main embedding of the wrong length, match no one again, and the same
// voice would found a second speaker.
TEST(SpeakerManager, KeptEmbeddingsOfAnotherLengthNeverReplaceTheVoice) {
    using sonvale::RawEmbedding;
    using sonvale::UUID;
    // An entry of 192 values stands first because recalculateMainEmbedding takes its length from
    // the first entry: kept there, it would shrink the voice from 256 values to 192. The other one
    // stands last, so looking at the front alone would miss it.
    const std::vector<RawEmbedding> mixed = {RawEmbedding(UUID::random(), axis(0, 192), at(0)),
                                             RawEmbedding(UUID::random(), axis(0), at(1)),
                                             RawEmbedding(UUID::random(), axis(5, 192), at(2))};
    // One way for a record to get into the database. Each has to filter the kept embeddings
    // itself, so each is run through the same checks.
    struct Door {
        const char* name;
        std::function<void(SpeakerManager&)> store;
    };
    const Door doors[] = {
        {"loaded",
         [&](SpeakerManager& database) {
             // The main embedding has the right length, so the record is accepted; only its kept
             // embeddings, assigned after construction, are mixed.
             Speaker speaker("1", "Known 1", axis(0), 10.0f, at(0), at(0), false);
             speaker.rawEmbeddings = mixed;
             database.initializeKnownSpeakers({speaker}, SpeakerInitializationMode::skip, true);
         }},
        {"merged into a stored speaker",
         [&](SpeakerManager& database) {
             // The first load stores speaker 1 without kept embeddings, so the second one meets an
             // existing id and takes the merge path.
             database.initializeKnownSpeakers({known("1", 0)}, SpeakerInitializationMode::skip, true);
             Speaker speaker("1", "Known 1", axis(0), 10.0f, at(0), at(0), false);
             speaker.rawEmbeddings = mixed;
             database.initializeKnownSpeakers({speaker}, SpeakerInitializationMode::merge, true);
         }},
        {"inserted",
         [&](SpeakerManager& database) {
             SpeakerManager::SpeakerFields stored = fields("1", axis(0), 10.0f);
             stored.rawEmbeddings = mixed;
             database.upsertSpeaker(stored);
         }},
        {"replaced",
         [&](SpeakerManager& database) {
             // The id has to exist already for the second upsert to replace a record instead of
             // inserting one.
             database.upsertSpeaker(fields("1", axis(0), 10.0f));
             SpeakerManager::SpeakerFields stored = fields("1", axis(0), 10.0f);
             stored.rawEmbeddings = mixed;
             database.upsertSpeaker(stored);
         }},
    };
    for (const auto& door : doors) {
        SCOPED_TRACE(door.name);
        SpeakerManager database = makeDatabase();
        // Opened before the record is stored, because the dropped entries are reported at that
        // moment and not at the later assignments.
        hubtest::LogCapture log;
        door.store(database);
        const auto stored = database.getSpeaker("1");
        ASSERT_TRUE(stored);
        for (const auto& entry : stored->rawEmbeddings) EXPECT_EQ(entry.embedding.size(), 256u);
        // Two of the three entries are too short, and they are reported together in one line, not
        // one line per entry.
        EXPECT_EQ(log.countStartingWith("Dropping 2 kept embeddings of speaker 1 - invalid embedding size: 192",
                                        managerLogCategory),
                  1u);
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            const auto speaker = database.assignSpeaker(atDistanceFromAxis0(0.1f), 2.0f);
            ASSERT_TRUE(speaker);
            EXPECT_EQ(speaker->id(), "1");
            // The length is checked after each update, since an update is what rebuilds the main
            // embedding from the kept ones.
            EXPECT_EQ(speaker->currentEmbedding.size(), 256u);
        }
        EXPECT_EQ(database.speakerCount(), 1);
    }
}

// A known speaker enrolled from a clip too short or silent for an embedding (all zeros, or
// NaN) can never be compared with a segment: loading or upserting it would keep a speaker
// nobody ever matches (and a warning for it at every assignment) instead of saying so once.
TEST(SpeakerManager, MainEmbeddingsThatCannotBeComparedAreRefused) {
    std::vector<float> withNaN = axis(3);
    withNaN[7] = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> withInfinity = axis(3);
    withInfinity[7] = std::numeric_limits<float>::infinity();
    // The last row is finite, but 1e20 squared is 1e40, past the largest float of about 3.4e38, so
    // its magnitude cannot be computed in float.
    const std::pair<const char*, std::vector<float>> embeddings[] = {
        {"zeros", std::vector<float>(256, 0.0f)},
        {"NaN", withNaN},
        {"infinity", withInfinity},
        {"too large to measure", std::vector<float>(256, 1e20f)}};
    for (const auto& [what, embedding] : embeddings) {
        SCOPED_TRACE(what);
        SpeakerManager database = makeDatabase();
        // A sound speaker is stored first, to show below that the refusals neither change it nor
        // stop it from being matched.
        database.upsertSpeaker(fields("1", axis(0), 10.0f));
        hubtest::LogCapture log;
        // Built from a usable vector and given the bad one afterwards, because the constructor
        // normalises what it receives and the record would no longer hold the raw values.
        Speaker enrolled("2", "Enrolled", axis(2), 10.0f);
        enrolled.currentEmbedding = embedding;  // as a decoded record holds it
        // The usable kept embedding does not rescue the record: the main embedding alone decides
        // whether it is loaded.
        enrolled.rawEmbeddings.push_back(sonvale::RawEmbedding(sonvale::UUID::random(), axis(2), at(0)));
        database.initializeKnownSpeakers({enrolled}, SpeakerInitializationMode::skip, true);
        EXPECT_TRUE(log.has("Skipping speaker 2 - invalid embedding: failed quality checks", managerLogCategory));
        // The std::string makes this a comparison of text; two plain character pointers would be
        // compared by address.
        if (what != std::string("too large to measure")) {  // inserting normalises that one
            database.upsertSpeaker(fields("3", embedding, 10.0f));
            EXPECT_TRUE(log.has("Skipping speaker 3 - invalid embedding: failed quality checks", managerLogCategory));
        }
        // Replacing refuses the 1e20 row as well, unlike inserting. The 99 seconds would show up
        // in the stored total if a refused upsert were applied in part.
        database.upsertSpeaker(fields("1", embedding, 99.0f));
        EXPECT_TRUE(log.has("Skipping speaker 1 - invalid embedding: failed quality checks", managerLogCategory));

        EXPECT_EQ(database.speakerIds(), std::vector<std::string>{"1"});
        EXPECT_FLOAT_EQ(database.getSpeaker("1")->duration, 10.0f);
        const auto matched = database.assignSpeaker(axis(0), 2.0f);
        ASSERT_TRUE(matched);
        EXPECT_EQ(matched->id(), "1");
        // No comparison ran into an embedding without magnitude, so none of the refused ones was
        // left in the database.
        EXPECT_EQ(log.countStartingWith("Zero magnitude", "SpeakerUtilities"), 0u);
    }
}

// An embedding of finite values too large for their sum of squares passes every quality
// check; it must found a speaker that holds its direction, not one of all zeros that no
// later segment of the same voice can match.
TEST(SpeakerManager, LargeEmbeddingsKeepTheirVoice) {
    SpeakerManager database = makeDatabase();
    hubtest::LogCapture log;
    std::vector<float> large = atDistanceFromAxis0(0.3f);
    // Scaling keeps the direction but takes the first value to about 0.7e20, whose square of about
    // 4.9e39 no longer fits a float.
    for (float& value : large) value *= 1e20f;
    const auto created = database.assignSpeaker(large, 5.0f);
    ASSERT_TRUE(created);
    // Normalising has to undo the scale: at distance 0.3 from axis 0 the unit vector's first value
    // is 1 - 0.3 = 0.7.
    EXPECT_NEAR(created->currentEmbedding[0], 0.7f, 1e-5);
    EXPECT_EQ(created->rawEmbeddings.size(), 1u);
    // The same direction at ordinary size is at distance 0 from the stored voice, so a second
    // speaker here would mean the first one lost its direction.
    const auto again = database.assignSpeaker(atDistanceFromAxis0(0.3f), 5.0f);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id(), created->id());
    EXPECT_EQ(database.speakerCount(), 1);
}

TEST(SpeakerManager, FindSpeakerIsInclusiveWhereAssignmentIsStrict) {
    SpeakerManager database = makeDatabase();
    database.initializeKnownSpeakers({known("1", 0), known("2", 2)}, SpeakerInitializationMode::skip, true);
    const std::vector<float> probe = atDistanceFromAxis0(0.5f);
    const auto match = database.findSpeaker(probe, 0.3f);
    EXPECT_FALSE(match.id);
    // The limit is computed rather than written as 0.5, because rounding could put the real
    // distance slightly to either side and the test needs exact equality.
    const float exact = sonvale::SpeakerUtilities::cosineDistance(probe, axis(0));
    const auto found = database.findSpeaker(probe, exact);
    ASSERT_TRUE(found.id);
    EXPECT_EQ(*found.id, "1");
    EXPECT_FLOAT_EQ(found.distance, exact);
    // The computed distance is passed as this call's threshold. An inclusive comparison would
    // return speaker 1, and a longer segment would found a new one; at 0.5 s a strict comparison
    // leaves nothing to return.
    const auto assigned = database.assignSpeaker(probe, 0.5f, 1.0f, exact);
    EXPECT_FALSE(assigned);  // not strictly below: and too short to found a speaker

    // Cosine distance cannot exceed 2, so this limit lets both speakers through and leaves the
    // order, nearest first, as the thing under test.
    const auto matches = database.findMatchingSpeakers(atDistanceFromAxis0(0.2f), 2.0f);
    ASSERT_EQ(matches.size(), 2u);
    EXPECT_EQ(matches[0].id, "1");
    EXPECT_EQ(matches[1].id, "2");
    EXPECT_LT(matches[0].distance, matches[1].distance);
    EXPECT_EQ(database.findSpeakers([](const Speaker& s) { return s.id() == "2"; }), std::vector<std::string>{"2"});
}

// The next id is one above the highest numeric id seen; ids such as "abc" do not move it.
TEST(SpeakerManager, CountersAfterUpsertAndLoading) {
    struct Case {
        const char* name;
        std::vector<std::string> stored;  // upserted first
        std::vector<std::string> loaded;
        SpeakerInitializationMode mode;
        std::int64_t next;
        const char* nextCreated;
        // Includes the speaker founded at the end of the row.
        std::int64_t countAfter;
    };
    // In the last row 12 and 4 are stored and 4 is loaded again: the counter stays at 13 instead
    // of falling to 5, and the two speakers plus the new one make 3.
    const Case cases[] = {
        {"upsert 7", {"7"}, {}, SpeakerInitializationMode::skip, 8, "8", 2},
        {"upsert abc", {"abc"}, {}, SpeakerInitializationMode::skip, 1, "1", 2},
        {"reset load 3 and 5", {}, {"3", "5"}, SpeakerInitializationMode::reset, 6, "6", 3},
        {"reset load A and B", {}, {"A", "B"}, SpeakerInitializationMode::reset, 1, "1", 3},
        // A skipped speaker still counts: the next new speaker must not take id 9.
        {"skip keeps stored 9", {"9"}, {"9", "2"}, SpeakerInitializationMode::skip, 10, "10", 3},
        // A merge load of a low id over a higher stored one.
        {"merge below stored 12", {"12", "4"}, {"4"}, SpeakerInitializationMode::merge, 13, "13", 3},
    };
    for (const auto& c : cases) {
        SpeakerManager database = makeDatabase();
        // The index runs on from stored to loaded speakers, so each gets an axis of its own, also
        // when a loaded id repeats a stored one.
        std::size_t axisIndex = 0;
        for (const auto& id : c.stored) {
            database.upsertSpeaker(fields(id, axis(axisIndex++), 5.0f));
        }
        std::vector<Speaker> speakers;
        for (const auto& id : c.loaded) speakers.push_back(known(id, axisIndex++));
        // Rows that load nobody skip the call, so their counter comes from upserting alone.
        if (!speakers.empty()) database.initializeKnownSpeakers(speakers, c.mode, true);
        EXPECT_EQ(database.nextSpeakerId(), c.next) << c.name;
        // Axis 200 is at right angles to the low axes used above, a distance of 1, which is beyond
        // 0.84 and therefore founds a speaker.
        const auto created = database.assignSpeaker(axis(200), 5.0f);
        ASSERT_TRUE(created) << c.name;
        EXPECT_EQ(created->id(), c.nextCreated) << c.name;
        EXPECT_EQ(database.speakerCount(), c.countAfter) << c.name;
    }
}

TEST(SpeakerManager, ANewSpeakerNeverReplacesAStoredOne) {
    SpeakerManager database = makeDatabase();
    database.initializeKnownSpeakers({known("2", 0, true), known("3", 1)}, SpeakerInitializationMode::skip, true);
    database.reset(true);  // keeps permanent 2; next id 3
    EXPECT_EQ(database.nextSpeakerId(), 3);
    database.upsertSpeaker(fields("3", axis(5), 1.0f));  // raises next to 4
    // Id 4 was the next free one and is now taken by loading, so founding has to move on to 5 or
    // it would replace the loaded speaker.
    database.initializeKnownSpeakers({known("4", 6)}, SpeakerInitializationMode::merge, true);
    const auto created = database.assignSpeaker(axis(100), 5.0f);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->id(), "5");
    EXPECT_EQ(database.speakerIds(), (std::vector<std::string>{"2", "3", "4", "5"}));
}

// The stored and the given speaker share an id but not a voice, so what happens depends on the id,
// the mode and the permanent flag, not on distance.
TEST(SpeakerManager, LoadingModesTable) {
    struct Case {
        SpeakerInitializationMode mode;
        bool storedPermanent;
        // Whether permanent speakers are protected from the load; the last two rows differ only in
        // this and end with opposite results.
        bool preserve;
        const char* warning;
        const char* expectedName;
        float expectedDuration;
    };
    // The stored speaker has 10 seconds and the given one 3: a merge ends with 13, an overwrite
    // with 3, and a skipped or refused load with 10.
    const Case cases[] = {
        {SpeakerInitializationMode::skip, false, true, "Speaker 1 is already initialized. Skipping new speaker.",
         "Known 1", 10.0f},
        {SpeakerInitializationMode::merge, false, true, "Speaker 1 is already initialized. Merging with old speaker.",
         "Given", 13.0f},
        {SpeakerInitializationMode::merge, true, true,
         "Failed to merge Speaker 1 into Speaker 1 because the existing speaker is permanent. Skipping", "Known 1",
         10.0f},
        {SpeakerInitializationMode::overwrite, false, true,
         "Speaker 1 is already initialized. Overwriting old speaker.", "Given", 3.0f},
        {SpeakerInitializationMode::overwrite, true, true, "Failed to overwrite Speaker 1 because it is permanent. Skipping",
         "Known 1", 10.0f},
        {SpeakerInitializationMode::overwrite, true, false,
         "Speaker 1 is already initialized. Overwriting old speaker.", "Given", 3.0f},
    };
    for (const auto& c : cases) {
        SpeakerManager database = makeDatabase();
        database.initializeKnownSpeakers({known("1", 0, c.storedPermanent)}, SpeakerInitializationMode::skip, true);
        // Opened after the first load, so the messages checked below come from the second one.
        hubtest::LogCapture log;
        Speaker given("1", "Given", axis(1), 3.0f);
        database.initializeKnownSpeakers({given}, c.mode, c.preserve);
        EXPECT_TRUE(log.has(c.warning, managerLogCategory)) << c.warning;
        const auto stored = database.getSpeaker("1");
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->name, c.expectedName) << c.warning;
        EXPECT_FLOAT_EQ(stored->duration, c.expectedDuration) << c.warning;
        EXPECT_TRUE(log.has("Initialized with 1 known speakers, next ID will be: 2", managerLogCategory)) << c.warning;
    }
    SpeakerManager database = makeDatabase();
    hubtest::LogCapture log;
    // Loading skips a speaker whose main embedding has the wrong length instead of failing, and
    // the database stays empty.
    database.initializeKnownSpeakers({Speaker("9", std::nullopt, axis(0, 128))}, SpeakerInitializationMode::skip, true);
    EXPECT_TRUE(log.has("Skipping speaker 9 - invalid embedding size: 128", managerLogCategory));
    EXPECT_EQ(database.speakerCount(), 0);
}

TEST(SpeakerManager, UpsertKeepsNameCreationAndPermanence) {
    SpeakerManager database = makeDatabase();
    database.initializeKnownSpeakers({known("1", 0, true)}, SpeakerInitializationMode::skip, true);
    hubtest::LogCapture log;
    // Every field differs from the stored record, so the checks separate what an upsert takes over
    // (duration, updatedAt) from what it keeps (name, creation time, permanence).
    database.upsertSpeaker(Speaker("1", "Other", std::vector<float>{3, 4}, 7.0f, at(50), at(60), false));
    const auto stored = database.getSpeaker("1");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->name, "Known 1");
    EXPECT_EQ(stored->createdAt, at(0));
    EXPECT_EQ(stored->updatedAt, at(60));
    EXPECT_TRUE(stored->isPermanent);
    EXPECT_FLOAT_EQ(stored->duration, 7.0f);
    EXPECT_TRUE(log.has("Updated existing speaker: 1", managerLogCategory));

    database.upsertSpeaker(Speaker("abc", "Named", std::vector<float>{3, 4}, 1.0f));
    const auto inserted = database.getSpeaker("abc");
    ASSERT_TRUE(inserted);
    // An inserted speaker is named after its id; the name on the Speaker passed in is not used.
    EXPECT_EQ(inserted->name, "abc");
    // The vector 3, 4 has length 5, so its first value becomes 3 / 5 = 0.6.
    EXPECT_FLOAT_EQ(inserted->currentEmbedding[0], 0.6f);
    EXPECT_TRUE(log.has("Inserted new speaker: abc", managerLogCategory));
}

TEST(SpeakerManager, ResetAndSortedLists) {
    SpeakerManager database = makeDatabase();
    database.initializeKnownSpeakers({known("2", 0, true), known("9", 1, true), known("10", 2)},
                                     SpeakerInitializationMode::skip, true);
    // Ids are sorted as text, not as numbers, which puts "10" before "2".
    EXPECT_EQ(database.speakerIds(), (std::vector<std::string>{"10", "2", "9"}));
    EXPECT_EQ(database.getCurrentSpeakerNames(), database.speakerIds());
    EXPECT_EQ(database.permanentSpeakerIds(), (std::vector<std::string>{"2", "9"}));
    database.reset(true);
    EXPECT_EQ(database.speakerCount(), 2);
    // Speaker 10 was not permanent and is gone, so the counter is set back from 11 to one above
    // the highest id left, 9.
    EXPECT_EQ(database.nextSpeakerId(), 10);
    database.reset(false);
    EXPECT_EQ(database.speakerCount(), 0);
    EXPECT_EQ(database.nextSpeakerId(), 1);
    EXPECT_EQ(database.highestSpeakerId(), 0);
}

TEST(SpeakerManager, LookupsHandOutCopies) {
    SpeakerManager database = makeDatabase();
    database.initializeKnownSpeakers({known("1", 0)}, SpeakerInitializationMode::skip, true);
    // The test changes what three different calls return; if one of them handed out the stored
    // object, the checks at the end would see the change.
    auto copy = database.getSpeaker("1");
    ASSERT_TRUE(copy);
    copy->name = "Changed";
    copy->duration = 99;
    auto all = database.getAllSpeakers();
    all.at("1").isPermanent = true;
    auto assigned = database.assignSpeaker(axis(0), 1.0f);
    ASSERT_TRUE(assigned);
    assigned->currentEmbedding = axis(9);
    const auto stored = database.getSpeaker("1");
    EXPECT_EQ(stored->name, "Known 1");
    EXPECT_FALSE(stored->isPermanent);
    // The assignment in between updates the voice with the same axis, so the stored value stays at
    // 1 up to rounding.
    EXPECT_NEAR(stored->currentEmbedding[0], 1.0f, 1e-6);
}

TEST(SpeakerManager, ThresholdsChangeWhileAssignmentsRun) {
    SpeakerManager database = makeDatabase();
    database.initializeKnownSpeakers({known("1", 0)}, SpeakerInitializationMode::skip, true);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        // Switches between two valid thresholds until told to stop, so the assignments below keep
        // overlapping with writes.
        for (int i = 0; !done.load(); ++i) database.setSpeakerThreshold(i % 2 ? 0.84f : 0.5f);
    });
    for (int i = 0; i < 200; ++i) {
        const auto speaker = database.assignSpeaker(axis(0), 1.0f);
        ASSERT_TRUE(speaker);
        EXPECT_EQ(speaker->id(), "1");  // distance 0 matches under either threshold
    }
    // The flag has to be set before the join, because the writer's loop ends only when it sees it.
    done = true;
    writer.join();
    // The values differ from the ones given at construction, so a setter without effect would be
    // noticed.
    database.setEmbeddingThreshold(0.1f);
    database.setMinSpeechDuration(3.0f);
    database.setMinEmbeddingUpdateDuration(4.0f);
    EXPECT_FLOAT_EQ(database.embeddingThreshold(), 0.1f);
    EXPECT_FLOAT_EQ(database.minSpeechDuration(), 3.0f);
    EXPECT_FLOAT_EQ(database.minEmbeddingUpdateDuration(), 4.0f);
}

}  // namespace

namespace {

TEST(SpeakerManagerConcurrency, ParallelAssignmentsFoundEachVoiceOnce) {
    SpeakerManager database = makeDatabase();
    hubtest::LogCapture log;  // keeps the records of four threads off the system log
    constexpr int threads = 4;
    constexpr int rounds = 50;
    // One list per thread, so the workers record their results without sharing a container that
    // would need a lock.
    std::vector<std::vector<std::string>> seen(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                // Gives axes 0, 10 and 20, at distance 1 from one another. The offset t makes
                // threads begin with different voices, while threads 0 and 3 both begin with voice
                // 0 and may try to found it together. 1.5 s is long enough to found a speaker.
                const auto speaker = database.assignSpeaker(axis(static_cast<std::size_t>((i + t) % 3) * 10), 1.5f);
                // A declined call is stored as an empty string, which keeps position i in step
                // with the round and would count as a second id for that voice below.
                seen[static_cast<std::size_t>(t)].push_back(speaker ? speaker->id() : "");
                // Reads the whole database now and then while other threads add to it and update
                // it.
                if (i % 10 == 0) (void)database.getAllSpeakers();
            }
        });
    }
    for (auto& worker : workers) worker.join();
    // However the threads interleave, three voices make three speakers, and one voice
    // always gets one id.
    EXPECT_EQ(database.speakerIds(), (std::vector<std::string>{"1", "2", "3"}));
    std::map<int, std::set<std::string>> idsOfVoice;
    for (int t = 0; t < threads; ++t) {
        // Repeats the worker's formula to find out which voice belonged to each recorded id.
        for (int i = 0; i < rounds; ++i) idsOfVoice[(i + t) % 3].insert(seen[static_cast<std::size_t>(t)][static_cast<std::size_t>(i)]);
    }
    for (const auto& [voice, ids] : idsOfVoice) EXPECT_EQ(ids.size(), 1u) << voice;
    std::int64_t updates = 0;
    for (const auto& speaker : database.getSpeakerList()) updates += speaker.updateCount;
    // A new speaker starts with a count of 1 and each later match adds 1, so the counts have to
    // add up to 4 * 50 = 200; a lower sum would mean two threads overwrote each other's update.
    EXPECT_EQ(updates, threads * rounds);  // one creation or one update per call, none lost
}

}  // namespace
