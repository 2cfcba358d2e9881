/*
 * Runs the whole offline diarizer on artificial audio in which the speaker turns are planted, so
 * the expected segments are known beforehand. A manager validates its configuration, gets its
 * models by initialize or from the default folder, then segments, extracts embeddings, clusters
 * and builds segments, with an optional export at the end. The tests compare the segments with the
 * planted turns and read the log to see what each stage did. Further groups cover cancellation
 * from inside a model call, the JSON export, audio files and the first load of the models.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Log/OsLog.hpp"
#include "Sonvale/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Sonvale/Diarizer/Offline/Pipeline/OfflineDiarizerManager.hpp"
#include "Sonvale/Shared/Audio/StreamingAudioError.hpp"
#include "Sonvale/Shared/Cancellation.hpp"
#include "Sonvale/Shared/UserFolders.hpp"
#include "Tests/Sources/Sonvale/Diarizer/Offline/Pipeline/PlantedScene.hpp"
#include "Tests/Sources/Sonvale/HubTestSupport.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace {

namespace fs = std::filesystem;
using offlinetest::offlineError;
using scenetest::plantedAudio;
using scenetest::sceneConfig;
using scenetest::Turn;
using sonvale::DiarizationResult;
using sonvale::OfflineDiarizationError;
using sonvale::OfflineDiarizerConfig;
using sonvale::OfflineDiarizerManager;
using Case = OfflineDiarizationError::Case;

// A 12 s conversation: A, B, A again, then C.
const std::vector<Turn> threeSpeakers{{0.5, 3.5, 1}, {4.0, 7.0, 2}, {7.5, 9.0, 1}, {9.5, 11.5, 3}};

// Checks the result against the planted turns (in start order): boundaries within one frame,
// and one id per planted speaker, different speakers under different ids.
void expectTurns(const DiarizationResult& result, const std::vector<Turn>& turns) {
    // Guards the indexing below. A failing ASSERT leaves only this helper, and the calling test
    // carries on.
    ASSERT_EQ(result.segments.size(), turns.size());
    // Maps each planted speaker number to the id it was first seen under; ids collects those in
    // use.
    std::map<int, std::string> idOf;
    std::set<std::string> ids;
    for (std::size_t i = 0; i < turns.size(); ++i) {
        SCOPED_TRACE("turn " + std::to_string(i));
        const auto& segment = result.segments[i];
        EXPECT_NEAR(segment.startTimeSeconds, turns[i].start, scenetest::frameSeconds + 1e-4);
        EXPECT_NEAR(segment.endTimeSeconds, turns[i].end, scenetest::frameSeconds + 1e-4);
        // emplace keeps an existing entry, so a returning speaker is compared with the first id.
        // For turns of speakers 1, 2, 1, 3 the third adds nothing and must carry the id of the
        // first.
        auto [known, added] = idOf.emplace(turns[i].speaker, segment.speakerId);
        if (added) {
            // Only a newly met speaker gets here, so an id already in the set would have to belong
            // to someone else.
            EXPECT_TRUE(ids.insert(segment.speakerId).second) << segment.speakerId << " names two speakers";
        }
        EXPECT_EQ(segment.speakerId, known->second);
    }
    ASSERT_TRUE(result.speakerDatabase);
    // The database has one entry per speaker, not per turn: four turns by three speakers give
    // three entries.
    EXPECT_EQ(result.speakerDatabase->size(), ids.size());
}

std::set<std::string> speakerIds(const DiarizationResult& result) {
    std::set<std::string> ids;
    for (const auto& segment : result.segments) ids.insert(segment.speakerId);
    return ids;
}

// Holds the synthetic bundles and the log capture that the pipeline tests share. Each test makes
// its own manager, so configurations and loaded models do not carry over.
class OfflinePipeline : public ::testing::Test {
protected:
    // Hands the models over up front, so process does not have to look for any. A test that wants
    // a manager without models must construct one directly.
    OfflineDiarizerManager manager(OfflineDiarizerConfig config = sceneConfig()) const {
        OfflineDiarizerManager created(std::move(config));
        created.initialize(models.load());
        return created;
    }

    testsupport::ScratchFolder scratch;
    hubtest::LogCapture logs;
    // Comes last because its bundles are written below scratch, which has to exist by then.
    scenetest::SceneModels models{scratch.path() / "bundles", "offline.pipeline"};
};

TEST_F(OfflinePipeline, PlantedSpeakersComeBackAsTheirOwnSegments) {
    auto diarizer = manager();
    const auto result = diarizer.process(plantedAudio(12, threeSpeakers));
    expectTurns(result, threeSpeakers);
    EXPECT_EQ(speakerIds(result), (std::set<std::string>{"S1", "S2", "S3"}));
    // Each speaker's database entry is its planted voice.
    for (const auto& segment : result.segments) {
        // at() throws for an unknown id, so this also proves that every segment's speaker has an
        // entry.
        EXPECT_EQ(result.speakerDatabase->at(segment.speakerId).size(), 256u);
    }
    // The first segment belongs to planted speaker 1, whose voice is strong at index 0 and near
    // zero at index 16. Averaging its embeddings must not blend in another voice.
    const auto& first = result.speakerDatabase->at(result.segments[0].speakerId);
    EXPECT_NEAR(first[0], scenetest::embeddingScale, 1e-3);
    EXPECT_NEAR(first[16], 0.0f, 1e-3);
    EXPECT_FALSE(diarizer.lastExportError());

    // The stages report what they saw; every window of the 12 s yields its speakers.
    EXPECT_EQ(logs.countStartingWith("Segmentation completed in ", "OfflineDiarizer"), 1u);
    EXPECT_EQ(logs.countStartingWith("Embedding extraction produced ", "OfflineDiarizer"), 1u);
    EXPECT_EQ(logs.countStartingWith("Clustering completed in ", "OfflineDiarizer"), 1u);
    const auto lines = logs.messages("OfflineDiarizer");
    // The line also contains counts that are of no interest here, so only the part naming three
    // centroids is searched for.
    const auto histogram = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("3 centroids (assignment histogram: [0: ") != std::string::npos;
    });
    EXPECT_NE(histogram, lines.end());
}

// Compares planted turns with the segments expected after post-processing, which may trim, keep or
// join them.
TEST_F(OfflinePipeline, OverlapsAndTheEndOfTheAudioShapeTheSegments) {
    struct Scene {
        const char* name;
        double seconds;
        std::vector<Turn> planted;
        std::vector<Turn> expected;
        // All scenes but "overlap kept" rely on this default.
        bool exclusive = true;
    };
    // In the first scene both speakers talk from 3.0 to 5.0 s. The one who began earlier keeps
    // that stretch, and speaker 2 starts at 5.0 s. In the last scene the 0.05 s pause disappears,
    // and two turns become one from 0.5 to 4.0 s.
    const Scene scenes[] = {
        // The later speaker loses the overlapped start when segments are exclusive.
        {"overlap, exclusive", 10, {{0.5, 5.0, 1}, {3.0, 8.0, 2}}, {{0.5, 5.0, 1}, {5.0, 8.0, 2}}},
        {"overlap kept", 10, {{0.5, 5.0, 1}, {3.0, 8.0, 2}}, {{0.5, 5.0, 1}, {3.0, 8.0, 2}}, false},
        // Speech up to the last sample ends with the audio, not with the padded last window.
        {"speech to the end", 5.3, {{0.5, 2.0, 2}, {2.5, 5.3, 1}}, {{0.5, 2.0, 2}, {2.5, 5.3, 1}}},
        // A short pause of one speaker is closed over.
        {"a pause shorter than the gap", 6, {{0.5, 2.0, 1}, {2.05, 4.0, 1}}, {{0.5, 4.0, 1}}},
    };
    for (const auto& scene : scenes) {
        SCOPED_TRACE(scene.name);
        auto config = sceneConfig();
        config.postProcessing.exclusiveSegments = scene.exclusive;
        auto diarizer = manager(config);
        const auto result = diarizer.process(plantedAudio(scene.seconds, scene.planted));
        expectTurns(result, scene.expected);
        // The allowance of one frame in expectTurns would let a segment run past the audio, so the
        // end gets this strict check. The cast rounds lengths such as 5.3 to float precision as
        // well.
        for (const auto& segment : result.segments) EXPECT_LE(segment.endTimeSeconds, float(scene.seconds));
    }
}

// The recording has three voices. An exact count or an upper limit of two must force a merge,
// while limits of 1 to 5 leave the natural three alone.
TEST_F(OfflinePipeline, SpeakerCountSettingsBoundTheSpeakersFound) {
    struct Setting {
        const char* name;
        std::optional<std::int64_t> numSpeakers, minSpeakers, maxSpeakers;
        std::size_t expected;
    };
    const Setting settings[] = {
        {"none", {}, {}, {}, 3},
        {"exactly two", 2, {}, {}, 2},
        {"at most two", {}, {}, 2, 2},
        {"bounds that hold", {}, 1, 5, 3},
    };
    // Built once, so the settings are the only thing that differs between the runs.
    const auto audio = plantedAudio(12, threeSpeakers);
    for (const auto& setting : settings) {
        SCOPED_TRACE(setting.name);
        auto config = sceneConfig();
        config.clustering.numSpeakers = setting.numSpeakers;
        config.clustering.minSpeakers = setting.minSpeakers;
        config.clustering.maxSpeakers = setting.maxSpeakers;
        auto diarizer = manager(config);
        const auto result = diarizer.process(audio);
        EXPECT_EQ(speakerIds(result).size(), setting.expected);
        EXPECT_EQ(result.speakerDatabase->size(), setting.expected);
    }
}

// The smallest input for clustering is a single embedding, which must become one speaker and not
// be treated as too little data.
TEST_F(OfflinePipeline, OneEmbeddingMakesOneSpeaker) {
    // One window (the step is the whole window), one voice in it.
    auto config = sceneConfig();
    config.segmentation.stepRatio = 1.0;
    auto diarizer = manager(config);
    const auto result = diarizer.process(plantedAudio(2, {{0.5, 1.5, 4}}));
    expectTurns(result, {{0.5, 1.5, 4}});
    EXPECT_EQ(result.segments[0].speakerId, "S1");
    // The two numbers are the embeddings used and those extracted; both are 1, so nothing was
    // filtered out.
    EXPECT_TRUE(logs.has("Clustering will use 1/1 embeddings (NaN filtered)", "OfflineDiarizer"));
}

// Two kinds of failure are told apart: no speech gives noSpeechDetected, while speech whose
// embeddings are all unusable gives processingFailed.
TEST_F(OfflinePipeline, RecordingsWithoutUsableSpeechFail) {
    struct Scene {
        const char* name;
        std::vector<float> audio;
        Case expected;
    };
    const Scene scenes[] = {
        {"no samples", {}, Case::noSpeechDetected},
        {"silence", plantedAudio(6, {}), Case::noSpeechDetected},
        // Embeddings that are all NaN cannot be clustered: failing beats inventing speakers.
        {"only non-finite embeddings", plantedAudio(6, {{0.5, 5.0, scenetest::nanSpeaker}}), Case::processingFailed},
    };
    for (const auto& scene : scenes) {
        SCOPED_TRACE(scene.name);
        auto diarizer = manager();
        auto error = offlineError([&] { diarizer.process(scene.audio); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), scene.expected) << error->what();
    }
    // Silence reached clustering's door with nothing: both stage lines came first.
    EXPECT_GE(logs.countStartingWith("Embedding extraction produced 0 vectors in ", "OfflineDiarizer"), 1u);
}

TEST_F(OfflinePipeline, NonFiniteEmbeddingsAreLeftOutOfTheClusteringAndOfEverySpeaker) {
    auto diarizer = manager();
    const auto result = diarizer.process(plantedAudio(8, {{0.5, 3.5, 1}, {4.5, 7.5, scenetest::nanSpeaker}}));
    // The voice without a usable embedding is nobody's: speaker 1 does not take over its turn
    // (windows that heard both voices may still lend speaker 1 their first half second).
    ASSERT_FALSE(result.segments.empty());
    EXPECT_EQ(speakerIds(result), std::set<std::string>{"S1"});
    EXPECT_NEAR(result.segments[0].startTimeSeconds, 0.5, scenetest::frameSeconds + 1e-4);
    EXPECT_NEAR(result.segments[0].endTimeSeconds, 3.5, scenetest::frameSeconds + 1e-4);
    // The second voice starts at 4.5 s; adding the half second mentioned above gives the limit of
    // 5.0 s, plus a little room for rounding.
    for (const auto& segment : result.segments) EXPECT_LE(segment.endTimeSeconds, 5.0f + 1e-4f);
    const auto lines = logs.messages("OfflineDiarizer");
    const auto training = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("Clustering will use ", 0) == 0;
    });
    ASSERT_NE(training, lines.end());
    int used = 0, all = 0;
    // Both counts must be read for the comparison to mean anything. Some embeddings have to be
    // dropped, so used is below all, but speaker 1's must remain.
    ASSERT_EQ(std::sscanf(training->c_str(), "Clustering will use %d/%d", &used, &all), 2);
    EXPECT_LT(used, all);
    EXPECT_GT(used, 0);
}

// Validation has to come before the models are looked for. The manager has none, so the other
// order would first try the default folder and log a failed load.
TEST_F(OfflinePipeline, AnInvalidConfigurationFailsBeforeAnyModelWork) {
    auto config = sceneConfig();
    config.clustering.threshold = 2.0;
    OfflineDiarizerManager diarizer(config);  // no models, none in the default folder either
    auto error = offlineError([&] { diarizer.process(plantedAudio(4, threeSpeakers)); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), Case::invalidConfiguration);
    EXPECT_FALSE(diarizer.models());
    EXPECT_EQ(logs.countStartingWith("Initial offline diarizer model load failed", "OfflineDiarizer"), 0u);
    // The fixture's bundles exist, but none of their windows may have been run.
    EXPECT_EQ(models.segmentedWindows(), 0u);
}

TEST_F(OfflinePipeline, TimingsAccountForEveryStage) {
    auto diarizer = manager();
    const auto result = diarizer.process(plantedAudio(12, threeSpeakers));
    ASSERT_TRUE(result.timings);
    const auto& timings = *result.timings;
    // The exact value shows that compilation time is carried over from the models and not measured
    // during process.
    EXPECT_EQ(timings.modelCompilationSeconds, 0.25);
    // Samples passed in memory need no loading, so this is exactly zero; the test with a file
    // expects more.
    EXPECT_EQ(timings.audioLoadingSeconds, 0.0);
    EXPECT_GT(timings.segmentationSeconds, 0.0);
    EXPECT_GT(timings.embeddingExtractionSeconds, 0.0);
    // Clustering and post-processing may be too quick for the clock to show, so zero is allowed
    // for these two.
    EXPECT_GE(timings.speakerClusteringSeconds, 0.0);
    EXPECT_GE(timings.postProcessingSeconds, 0.0);
    // Compilation, audio loading and post-processing are left out of the total; only these three
    // stages are added up.
    EXPECT_DOUBLE_EQ(timings.totalInferenceSeconds, timings.segmentationSeconds +
                                                        timings.embeddingExtractionSeconds +
                                                        timings.speakerClusteringSeconds);
}

// --- cancellation -----------------------------------------------------------------------

class CancelledPipeline : public ::testing::Test {
protected:
    testsupport::ScratchFolder scratch;
    std::stop_source caller;
    int segmentationBatches = 0;  // predictions run on the segmentation thread only
    int embeddingRuns = 0;        // predictions run on the extraction thread only
    // The counters are raised before they are compared, so they start at 1 and neither -1 nor 0
    // ever matches.
    int stopAtSegmentationBatch = -1;
    int stopAtEmbeddingRun = -1;
    // Its hooks refer to the members above, so it is built after them and destroyed before them.
    scenetest::SceneModels models{scratch.path() / "bundles", "offline.cancel",
                                  [this] {
                                      if (++segmentationBatches == stopAtSegmentationBatch) caller.request_stop();
                                  },
                                  [this] {
                                      if (++embeddingRuns == stopAtEmbeddingRun) caller.request_stop();
                                  }};

    // 40 s of two alternating speakers: 77 windows, three segmentation batches.
    static std::vector<float> longConversation() {
        std::vector<Turn> turns;
        for (int i = 0; i < 10; ++i) turns.push_back({i * 4.0 + 0.5, i * 4.0 + 3.5, 1 + i % 2});
        return plantedAudio(40, turns);
    }
};

// First measures a full run, then repeats it with a stop at three points. The same manager serves
// all the runs, so a cancelled one must leave it usable for the next.
TEST_F(CancelledPipeline, TheCallersStopReachesSegmentationAndExtraction) {
    const auto audio = longConversation();
    OfflineDiarizerManager diarizer(sceneConfig());
    diarizer.initialize(models.load());

    // A whole run, for its numbers of model calls (the first call of each model is its
    // warm-up on silence).
    const auto result = diarizer.process(audio);
    EXPECT_EQ(speakerIds(result).size(), 2u);
    const int wholeSegmentation = segmentationBatches;
    const int wholeExtraction = embeddingRuns;
    // Three batches and the warm-up.
    EXPECT_EQ(wholeSegmentation, 4);
    EXPECT_GT(wholeExtraction, 60);

    struct Point {
        const char* name;
        int segmentationBatch;
        int embeddingRun;
    };
    // A segmentationBatch of 0 stands for a stop made before process is called; the hooks cannot
    // trigger it because their counts begin at 1.
    const Point points[] = {
        {"before the call", 0, -1},
        {"during segmentation", 2, -1},
        {"during extraction", -1, 3},
    };
    for (const auto& point : points) {
        SCOPED_TRACE(point.name);
        // A stop source cannot be reset once it has been stopped, so each point needs a new one.
        // The hooks reach it through the member and pick up the replacement.
        caller = std::stop_source();
        segmentationBatches = embeddingRuns = 0;
        stopAtSegmentationBatch = point.segmentationBatch;
        stopAtEmbeddingRun = point.embeddingRun;
        if (point.segmentationBatch == 0) caller.request_stop();
        EXPECT_THROW(diarizer.process(audio, caller.get_token()), sonvale::CancellationError);
        if (point.segmentationBatch == 0) {
            // With the stop already made, not even the warm-ups may run.
            EXPECT_EQ(segmentationBatches, 0);
            EXPECT_EQ(embeddingRuns, 0);
        }
        // Left out for the stop during extraction, because segmentation runs on its own thread and
        // may have finished all its batches by then.
        if (point.segmentationBatch > 0) {
            EXPECT_LT(segmentationBatches, wholeSegmentation);
        }
        // The extractor stops at the next window after the stop, not at the end of the audio.
        EXPECT_LT(embeddingRuns, wholeExtraction / 2);
    }
}

// --- export --------------------------------------------------------------------------------

class ExportingPipeline : public OfflinePipeline {
protected:
    // A file that is missing or not valid JSON makes parse throw, which fails the test that asked
    // for it.
    nlohmann::json exported(const fs::path& path) const {
        std::ifstream in(path);
        return nlohmann::json::parse(in);
    }
};

// Reads the export back and compares it with the log and with the planted voices; each entry pairs
// an embedding with the cluster it was assigned to.
TEST_F(ExportingPipeline, EmbeddingsAreExportedWithTheirSpeakers) {
    const fs::path path = scratch.path() / "embeddings.json";
    auto config = sceneConfig();
    config.export_.embeddingsPath = path.string();
    auto diarizer = manager(config);
    const auto result = diarizer.process(plantedAudio(12, threeSpeakers));
    EXPECT_FALSE(diarizer.lastExportError());

    const auto entries = exported(path);
    ASSERT_TRUE(entries.is_array());
    const auto lines = logs.messages("OfflineDiarizer");
    const auto produced = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("Embedding extraction produced ", 0) == 0;
    });
    ASSERT_NE(produced, lines.end());
    // The number of entries must be the one the extraction stage reported, so no embedding is lost
    // or written twice.
    EXPECT_EQ(produced->find("Embedding extraction produced " + std::to_string(entries.size()) + " vectors"), 0u);
    // Every embedding's cluster is the speaker it was planted for.
    std::map<std::int64_t, std::int64_t> clusterOfAxis;
    for (const auto& entry : entries) {
        const auto embedding = entry.at("embedding256").get<std::vector<float>>();
        // The position of the largest value identifies the planted voice, because each voice
        // points along its own axis.
        const auto axis = std::max_element(embedding.begin(), embedding.end()) - embedding.begin();
        // The first cluster seen for an axis is remembered, and each later entry on that axis must
        // repeat it.
        const auto [known, added] = clusterOfAxis.emplace(axis, entry.at("cluster").get<std::int64_t>());
        EXPECT_EQ(known->second, entry.at("cluster").get<std::int64_t>());
    }
    EXPECT_EQ(clusterOfAxis.size(), 3u);
    EXPECT_EQ(speakerIds(result).size(), 3u);
}

TEST_F(ExportingPipeline, AFailedExportKeepsTheResultAndReportsTheError) {
    // A plain file now stands where the export path needs a folder, so embeddings.json cannot be
    // created below it.
    scratch.write("not-a-folder", "a file");
    auto config = sceneConfig();
    config.export_.embeddingsPath = (scratch.path() / "not-a-folder" / "embeddings.json").string();
    auto diarizer = manager(config);
    const auto result = diarizer.process(plantedAudio(12, threeSpeakers));
    // All segments must be there as if no export had been asked for; the failure is reported only
    // through lastExportError and the log.
    expectTurns(result, threeSpeakers);
    ASSERT_TRUE(diarizer.lastExportError());
    EXPECT_EQ(diarizer.lastExportError()->errorCase(), Case::exportFailed);
    EXPECT_EQ(logs.countStartingWith("Embedding export failed; the diarization result is returned without it: ",
                                     "OfflineDiarizer"),
              1u);

    // The next run starts with a clean report.
    auto writable = sceneConfig();
    writable.export_.embeddingsPath = (scratch.path() / "embeddings.json").string();
    OfflineDiarizerManager second(writable);
    second.initialize(models.load());
    (void)second.process(plantedAudio(12, threeSpeakers));
    EXPECT_FALSE(second.lastExportError());
}

// JSON has no NaN, so such values are written as null. They must not make the export fail or
// disturb the segments.
TEST_F(ExportingPipeline, NonFiniteValuesAreExportedAsNullBesideTheResult) {
    const fs::path path = scratch.path() / "embeddings.json";
    auto config = sceneConfig();
    config.export_.embeddingsPath = path.string();
    auto diarizer = manager(config);
    const auto result = diarizer.process(plantedAudio(8, {{0.5, 3.5, 1}, {4.5, 7.5, scenetest::nanSpeaker}}));
    EXPECT_FALSE(result.segments.empty());
    EXPECT_FALSE(diarizer.lastExportError());
    const auto entries = exported(path);
    std::size_t withNull = 0;
    for (const auto& entry : entries) {
        if (entry.at("embedding256").at(0).is_null()) ++withNull;
    }
    // Both kinds of entry have to occur; otherwise the cluster check below would cover only one of
    // its branches.
    EXPECT_GT(withNull, 0u);
    EXPECT_LT(withNull, entries.size());
    for (const auto& entry : entries) {
        // An embedding left out of the clustering is marked -1, while those of the only real
        // speaker carry cluster 0.
        EXPECT_EQ(entry.at("cluster").get<std::int64_t>(), entry.at("embedding256").at(0).is_null() ? -1 : 0);
    }
}

// --- files and first use ---------------------------------------------------------------------

// A mono 32-bit float WAV file, so planted speaker masks survive the file exactly.
std::string floatWav(const std::vector<float>& samples, std::uint32_t rate) {
    // Four bytes per sample: 12 s at 100 Hz are 1200 samples and 4800 bytes.
    const auto dataBytes = static_cast<std::uint32_t>(samples.size() * 4);
    std::string bytes;
    // Copies the number as it lies in memory. WAV fields are little-endian, so the host has to be
    // as well.
    const auto put32 = [&](std::uint32_t v) { bytes.append(reinterpret_cast<const char*>(&v), 4); };
    const auto put16 = [&](std::uint16_t v) { bytes.append(reinterpret_cast<const char*>(&v), 2); };
    bytes += "RIFF";
    // The RIFF size leaves out its own first 8 bytes: 4 for WAVE, 24 for the fmt chunk and 8 for
    // the data header make 36, plus the samples.
    put32(36 + dataBytes);
    bytes += "WAVEfmt ";
    // Length of the fmt fields that follow: format, channel count, sample rate, bytes per second,
    // bytes per sample frame and bits per sample, 16 bytes together.
    put32(16);
    put16(3);  // IEEE float
    put16(1);
    put32(rate);
    // One channel of 4 bytes per sample, so 100 Hz gives 400 bytes per second.
    put32(rate * 4);
    put16(4);
    put16(32);
    bytes += "data";
    put32(dataBytes);
    bytes.append(reinterpret_cast<const char*>(samples.data()), dataBytes);
    return bytes;
}

// Lists what a run has left in the temporary folder. A folder that is missing or cannot be opened
// gives an empty list through the error code instead of an exception.
std::vector<fs::path> temporaryAudioFiles() {
    std::vector<fs::path> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(sonvale::UserFolders::temporary(), error)) {
        // Other programs may use the folder too, so only names with this prefix count.
        if (entry.path().filename().string().rfind("sonvale-streaming-", 0) == 0) found.push_back(entry.path());
    }
    return found;
}

TEST_F(OfflinePipeline, AFileIsDiarizedThroughATemporaryFileThatIsAlwaysRemoved) {
    // With the folder in place, an empty list later means that the files are gone and not that
    // there was nowhere to look.
    fs::create_directories(sonvale::UserFolders::temporary());
    const auto conversation = scratch.write("conversation.wav", floatWav(plantedAudio(12, threeSpeakers), 100));
    const auto silence = scratch.write("silence.wav", floatWav(plantedAudio(4, {}), 100));
    auto diarizer = manager();

    const auto result = diarizer.process(conversation);
    expectTurns(result, threeSpeakers);
    ASSERT_TRUE(result.timings);
    EXPECT_GT(result.timings->audioLoadingSeconds, 0.0);
    EXPECT_TRUE(temporaryAudioFiles().empty());

    // The file opens and loads, and the run fails only later for lack of speech, so this covers
    // removal when an exception leaves process.
    auto error = offlineError([&] { diarizer.process(silence); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), Case::noSpeechDetected);
    EXPECT_TRUE(temporaryAudioFiles().empty());

    // A file that cannot be read is reported with the audio error type, not as a diarization
    // error.
    EXPECT_THROW(diarizer.process(scratch.path() / "missing.wav"), sonvale::StreamingAudioError);
}

// No initialize call is made: the first process has to find the models in the cache, and the
// second must reuse them.
TEST_F(OfflinePipeline, AManagerWithoutModelsLoadsThemOnceFromTheDefaultFolder) {
    // The scene's bundles and parameters in the default cache: no download needed.
    const fs::path cache = sonvale::OfflineDiarizerModels::defaultModelsDirectory() / "speaker-diarization-coreml";
    scenetest::SceneModels cached(cache, "offline.pipeline.cached");
    // write takes a name below the scratch folder, so the cache path is first made relative to it.
    scratch.write(fs::relative(cache / "plda-parameters.json", scratch.path()).string(),
                  testsupport::readFile(std::string(OFFLINE_FIXTURE_DIR) + "/plda-parameters.json"));

    OfflineDiarizerManager diarizer(sceneConfig());
    const auto first = diarizer.process(plantedAudio(12, threeSpeakers));
    expectTurns(first, threeSpeakers);
    ASSERT_TRUE(diarizer.models());
    // The psi values come from the parameter file copied above and were loaded together with the
    // models.
    EXPECT_EQ(diarizer.models()->pldaPsi.size(), 128u);
    const auto second = diarizer.process(plantedAudio(12, threeSpeakers));
    expectTurns(second, threeSpeakers);
    // Counted after two runs, so a single line of each kind shows that the second run did not load
    // again.
    EXPECT_EQ(logs.countStartingWith("Offline diarizer models initialized", "OfflineDiarizer"), 1u);
    EXPECT_EQ(logs.countStartingWith("Offline diarizer models loaded from ", "OfflineDiarizer"), 1u);
}

}  // namespace
