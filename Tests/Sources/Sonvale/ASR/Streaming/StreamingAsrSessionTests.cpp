/*
 * Runs StreamingAsrSession over small synthetic models written to disk and checks which streams it
 * hands out, how often it loads models and what it logs. CountingSession supplies the session with
 * a loader that counts its calls and can be told to fail, while SessionLog swaps in a capturing
 * log sink for as long as it lives. The tests create, remove and clean up streams through the
 * session, then push synthetic audio through the streams to see that each one still transcribes.
 * Because the sink is shared by the process, a test sees only the lines logged after its
 * SessionLog was built.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "FakeChunkRecognizer.hpp"
#include "Platform/Log/OsLog.hpp"
#include "Sonvale/ASR/AsrModels.hpp"
#include "Sonvale/ASR/Streaming/StreamingAsrSession.hpp"
#include "Tests/Support/Asr/AsrSyntheticModels.hpp"
#include "Tests/Support/ScratchFolder.hpp"
#include "TwoTokenPlan.hpp"

namespace {

namespace asr = testsupport::asr;
using sonvale::AudioSource;
using sonvale::StreamingAsrConfig;
using sonvale::StreamingAsrSession;

// The session's log lines, in order.
class SessionLog {
public:
    SessionLog() { oslog::setSink(sink_); }
    // Detaching in the destructor also covers a test that an ASSERT leaves early, so later tests
    // do not log into this sink.
    ~SessionLog() { oslog::setSink(nullptr); }
    std::vector<std::string> lines() const {
        std::vector<std::string> lines;
        // Other categories are skipped, so the exact comparisons in the tests do not depend on
        // what else logs during a load.
        for (const oslog::Record& record : sink_->records())
            if (record.category == "StreamingSession") lines.push_back(record.message);
        return lines;
    }

private:
    std::shared_ptr<oslog::CapturingSink> sink_ = std::make_shared<oslog::CapturingSink>();
};

// A session whose loads are counted, over the synthetic models.
struct CountingSession {
    // Declaration order matters: the scratch folder is set up before the models are written, and
    // the session, declared last, is destroyed before the members its loader reads through this.
    testsupport::ScratchFolder scratch;
    std::filesystem::path folder = asr::writeParakeetModelFolder(
        asr::defaultParakeetFolder(sonvale::AsrModelVersion::v3), asr::twoTokenPlan());
    // Atomic because the overlap test creates streams from two threads and the loader may run on
    // either.
    std::atomic<int> loads{0};
    std::atomic<bool> failLoads{false};
    StreamingAsrSession session{[this] {
        // Counted before the failure check, so a failed attempt is a load too.
        ++loads;
        if (failLoads) throw std::runtime_error("hub unreachable");
        return sonvale::AsrModels::load(folder);
    }};
};

TEST(StreamingAsrSession, OneStreamPerSourceOverModelsLoadedOnce) {
    CountingSession fixture;
    SessionLog log;
    auto microphone = fixture.session.createStream(AudioSource::microphone, StreamingAsrConfig::streaming());
    // A different configuration for a source that already has a stream does not make a second one;
    // the first stream comes back.
    auto again = fixture.session.createStream(AudioSource::microphone, StreamingAsrConfig::defaultConfig());
    auto system = fixture.session.createStream(AudioSource::system, StreamingAsrConfig::streaming());
    EXPECT_EQ(microphone, again);
    EXPECT_NE(microphone, system);
    EXPECT_EQ(fixture.loads, 1);
    EXPECT_EQ(microphone->source(), AudioSource::microphone);
    EXPECT_EQ(system->source(), AudioSource::system);
    EXPECT_EQ(fixture.session.activeStreams().size(), 2u);
    EXPECT_EQ(fixture.session.getStream(AudioSource::system), system);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "Loading ASR models for session...", "ASR models loaded successfully",
                               "Creating new stream for source: microphone",
                               "Stream already exists for source: microphone. Returning existing stream.",
                               "Creating new stream for source: system"}));

    // Each source decodes its own audio with its own state.
    microphone->streamAudio(streamingtest::monoBuffer(asr::audioForCodes({{0, 3}, {5, 3}, {0, 6}})));
    // The two inputs differ only in the middle code, 5 against 6, which comes out as w10 against
    // w11. State shared between the streams would mix the texts.
    system->streamAudio(streamingtest::monoBuffer(asr::audioForCodes({{0, 3}, {6, 3}, {0, 6}})));
    EXPECT_EQ(microphone->finish(), "w10");
    EXPECT_EQ(system->finish(), "w11");
}

TEST(StreamingAsrSession, OverlappingCreationsShareOneLoadAndOneRecogniser) {
    CountingSession fixture;
    std::shared_ptr<sonvale::StreamingAsrManager> first, second;
    std::jthread a([&] { first = fixture.session.createStream(AudioSource::microphone, StreamingAsrConfig::streaming()); });
    std::jthread b([&] { second = fixture.session.createStream(AudioSource::microphone, StreamingAsrConfig::streaming()); });
    // Both threads are joined before first and second are read, since they write them without a
    // lock. The checks hold whichever thread arrives first.
    a.join();
    b.join();
    EXPECT_EQ(first, second);
    EXPECT_EQ(fixture.loads, 1);
    EXPECT_EQ(fixture.session.getStream(AudioSource::microphone), first);
}

TEST(StreamingAsrSession, ARemovedStreamKeepsWorkingForTheCallerWhoHoldsIt) {
    // Removal only makes the session forget the stream. It used to cancel it as well: the
    // audio its holder went on pushing was dropped and its updates ended.
    CountingSession fixture;
    SessionLog log;
    auto stream = fixture.session.createStream(AudioSource::microphone, StreamingAsrConfig::streaming());
    // Opened before the removal, so that a cancellation by removeStream would show up as a
    // terminated sequence.
    auto updates = stream->transcriptionUpdates();
    fixture.session.removeStream(AudioSource::system);  // none there: nothing happens, nothing logged
    fixture.session.removeStream(AudioSource::microphone);
    EXPECT_EQ(fixture.session.getStream(AudioSource::microphone), nullptr);
    EXPECT_TRUE(fixture.session.activeStreams().empty());
    EXPECT_FALSE(updates.isTerminated());

    stream->streamAudio(streamingtest::monoBuffer(asr::audioForCodes({{0, 3}, {5, 3}, {0, 6}})));
    EXPECT_EQ(stream->finish(), "w10") << "audio pushed after the removal is transcribed";
    const auto update = updates.tryNext();
    ASSERT_TRUE(update);
    EXPECT_EQ(update->text, "w10");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"Loading ASR models for session...",
                                                     "ASR models loaded successfully",
                                                     "Creating new stream for source: microphone",
                                                     "Removed stream for source: microphone"}));

    // The source is free for a new stream, which runs beside the removed one.
    auto replacement = fixture.session.createStream(AudioSource::microphone, StreamingAsrConfig::streaming());
    // The old stream is still held here, so the two pointers cannot match through a reused
    // address.
    EXPECT_NE(replacement, stream);
    // The models stay loaded even after the last stream has been removed.
    EXPECT_EQ(fixture.loads, 1);
}

TEST(StreamingAsrSession, LoadFailuresRecordNothingAndCleanupUnloads) {
    CountingSession fixture;
    fixture.failLoads = true;
    try {
        fixture.session.createStream(AudioSource::microphone, StreamingAsrConfig::streaming());
        ADD_FAILURE() << "created without models";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "hub unreachable");
    }
    // A failed load registers no stream, which leaves the source free for the next attempt.
    EXPECT_TRUE(fixture.session.activeStreams().empty());

    fixture.failLoads = false;
    auto stream = fixture.session.createStream(AudioSource::microphone, StreamingAsrConfig::streaming());
    auto updates = stream->transcriptionUpdates();
    // Capturing starts only now, so the load and creation lines are absent from the expected list.
    SessionLog log;
    fixture.session.cleanup();
    // The loop ends when next() yields an empty value, which the cancelled stream has to deliver.
    while (updates.next()) {
    }  // cancelled
    EXPECT_TRUE(fixture.session.activeStreams().empty());
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"Cleaning up StreamingAsrSession...",
                                                     "Cancelled stream for source: microphone",
                                                     "StreamingAsrSession cleanup complete"}));
    // Loads so far are one that failed and one that succeeded; cleanup dropped the models, so this
    // call makes the third.
    fixture.session.initialize();
    EXPECT_EQ(fixture.loads, 3) << "models are loaded again after cleanup";
}

TEST(StreamingAsrSession, TheDefaultLoaderTakesTheModelsInTheDefaultFolder) {
    testsupport::ScratchFolder scratch;
    // No loader is passed to the session below, so the models must be in the default folder before
    // createStream asks for them.
    asr::writeParakeetModelFolder(asr::defaultParakeetFolder(sonvale::AsrModelVersion::v3), asr::twoTokenPlan());
    StreamingAsrSession session;
    auto stream = session.createStream(AudioSource::system, StreamingAsrConfig::streaming());
    stream->streamAudio(streamingtest::monoBuffer(asr::audioForCodes({{0, 3}, {6, 3}, {0, 6}})));
    EXPECT_EQ(stream->finish(), "w11");
}

}  // namespace
