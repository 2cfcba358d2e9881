/*
 * Drives VadManager through its chunk, recording, file and streaming calls with small scripted
 * networks whose outputs are known in advance. An echo network returns pieces of its own input as
 * hidden and cell state, so padding, context and clearing of that input can be read off the
 * result. A planned network returns one listed probability per run and counts its runs in the
 * states. Each test creates its ScratchFolder before the manager, because model bundles are
 * written there first. A CapturedLog must likewise exist before the manager whose messages it
 * checks.
 */
#include <cmath>
#include <limits>
#include <numeric>
#include <regex>

#include <gtest/gtest.h>

#include "Platform/Log/OsLog.hpp"
#include "PlannedVadModel.hpp"
#include "Tests/Support/ModelBundles.hpp"
#include "Tests/Support/ScratchFolder.hpp"
#include "Tests/Support/TurkishLocale.hpp"
#include "Sonvale/ModelNames.hpp"
#include "Sonvale/Shared/Audio/AudioWAV.hpp"
#include "Sonvale/Shared/UserFolders.hpp"
#include "Sonvale/VAD/VadManager.hpp"

using namespace sonvale;

namespace {

// Consecutive whole numbers let a sample's value tell its position: with the default first value,
// ramp(5000)[4095] is 4096. Whole numbers up to 2^24 are exact in a float, so the tests can
// compare with equality and need no tolerance.
std::vector<float> ramp(std::size_t count, float first = 1.0f) {
    std::vector<float> values(count);
    std::iota(values.begin(), values.end(), first);
    return values;
}

// Captures log records for as long as the object lives, then clears the sink. It does not put back
// a sink that was set earlier, so two of these must not overlap: the first one destroyed would end
// the capture for the other.
struct CapturedLog {
    CapturedLog() { oslog::setSink(sink); }
    ~CapturedLog() { oslog::setSink(nullptr); }
    // Compares the whole message, so a record that merely contains the text does not count.
    bool contains(const std::string& message) const {
        for (const auto& record : sink->records()) {
            if (record.category == "VadManager" && record.message == message) return true;
        }
        return false;
    }
    // Initialized before the constructor's body runs, so setSink receives an existing sink even
    // though the member is declared last.
    std::shared_ptr<oslog::CapturingSink> sink = std::make_shared<oslog::CapturingSink>();
};

}  // namespace

TEST(VadManager, ChunksAreCutOrExtendedToExactlyOneChunk) {
    testsupport::ScratchFolder scratch;
    VadManager manager(VadConfig::defaultConfig(), vadtest::echoModel(scratch.path()));
    struct Case {
        const char* name;
        std::vector<float> chunk;
        float lastSample;  // what the chunk's end and the next context hold
    };
    const Case cases[] = {
        {"short chunk repeats its last sample", ramp(100), 100.0f},
        {"long chunk keeps its first 4096", ramp(5000), 4096.0f},
        {"exact chunk", ramp(4096), 4096.0f},
        {"empty chunk is zeros", {}, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = manager.processChunk(c.chunk, std::nullopt);
        // Cell echo: the chunk's last 128 samples as the model saw them.
        std::vector<float> tail(128);
        // The index runs over 3968...4095, the last 128 places of a full chunk. For ramp(100) all
        // of them lie past the input, so the tail is 128 times 100; for ramp(5000) it is
        // 3969...4096, and the 904 samples beyond the chunk leave no trace.
        for (int i = 0; i < 128; ++i) {
            const std::size_t index = 4096 - 128 + i;
            tail[i] = index < c.chunk.size() ? c.chunk[index] : c.lastSample;
        }
        EXPECT_EQ(result.outputState.cellState, tail);
        ASSERT_EQ(result.outputState.context.size(), 64u);
        EXPECT_EQ(result.outputState.context, std::vector<float>(tail.end() - 64, tail.end()));
        // The echo network's probability is the chunk's first sample. The short chunk must give 1,
        // which shows that its padding goes behind the samples: padding in front would give 100.
        EXPECT_EQ(result.probability, c.chunk.empty() ? 0.0f : c.chunk[0]);
    }
    // The long chunk's next context is samples 4032...4095.
    EXPECT_EQ(manager.processChunk(ramp(5000, 0.0f)).outputState.context, ramp(64, 4032.0f));
}

// The echo network's hidden state is the first 128 values of its input: 64 places of context, then
// the chunk's first 64 samples. That makes it possible to see where a context of the wrong length
// ends up.
TEST(VadManager, ContextPrecedesTheChunkAndShortStatesLeaveZeros) {
    testsupport::ScratchFolder scratch;
    VadManager manager(VadConfig::defaultConfig(), vadtest::echoModel(scratch.path()));
    const VadState state{std::vector<float>(3, 1.0f), {}, ramp(10, 100.0f)};
    const auto result = manager.processChunk(ramp(4096, 1000.0f), state);
    // Places 0...9 hold the context's 100...109, 10...63 stay zero and 64...127 hold 1000...1063.
    // A short context therefore fills the front of its 64 places and is not moved up against the
    // chunk.
    std::vector<float> expected(128, 0.0f);
    std::copy_n(ramp(10, 100.0f).begin(), 10, expected.begin());
    for (int i = 0; i < 64; ++i) expected[64 + i] = 1000.0f + static_cast<float>(i);
    EXPECT_EQ(result.outputState.hiddenState, expected);

    // A state longer than the model's is cut, not refused; the pooled input is cleared
    // between runs so nothing of this run reaches the next.
    const VadState longState{std::vector<float>(300, 2.0f), std::vector<float>(300, 2.0f), ramp(100, 500.0f)};
    const auto second = manager.processChunk(ramp(4096, 1.0f), longState);
    // Of the 100 context values 500...599 the first 64 are kept, not the most recent ones.
    EXPECT_EQ(std::vector<float>(second.outputState.hiddenState.begin(), second.outputState.hiddenState.begin() + 64),
              ramp(64, 500.0f));
    // Repeats the short state straight after the long one. If the input were not cleared, places
    // 10...63 would still hold 510...563 from the second run where zeros are expected.
    const auto third = manager.processChunk(ramp(4096, 1.0f), state);
    EXPECT_EQ(third.outputState.hiddenState, [&] {
        auto values = expected;
        for (int i = 0; i < 64; ++i) values[64 + i] = 1.0f + static_cast<float>(i);
        return values;
    }());
}

TEST(VadManager, ProcessRunsChunksInOrderCarryingTheState) {
    testsupport::ScratchFolder scratch;
    VadManager manager(VadConfig::defaultConfig(), vadtest::plannedModel(scratch.path(), {0.1f, 0.85f, 0.84f}));
    // 10000 samples make chunks of 4096, 4096 and 1808, so the partial last chunk must yield a
    // result of its own.
    const auto results = manager.process(std::vector<float>(10000, 0.0f));
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].probability, 0.1f);
    EXPECT_EQ(results[1].probability, 0.85f);
    EXPECT_EQ(results[2].probability, 0.84f);
    EXPECT_FALSE(results[0].isVoiceActive);
    EXPECT_TRUE(results[1].isVoiceActive) << "a probability equal to the threshold is voice";
    EXPECT_FALSE(results[2].isVoiceActive);
    // The planned network counts on from the state it is given. The value 3 therefore proves that
    // each chunk received the state of the one before; starting afresh for each chunk would give
    // 1.
    EXPECT_EQ(results[2].outputState.hiddenState[0], 3.0f);
    EXPECT_EQ(results[2].outputState.cellState, std::vector<float>(128, 3.0f));
    for (const auto& result : results) EXPECT_GE(result.processingTime, 0.0);

    EXPECT_TRUE(manager.process(std::vector<float>{}).empty());
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_EQ(manager.currentConfig().defaultThreshold, 0.85f);
}

TEST(VadManager, ProcessConvertsBuffersAndFiles) {
    testsupport::ScratchFolder scratch;
    // The plan is shorter than the four runs of the file below: once it is used up its last entry
    // repeats, which is why results[3] is 0.2.
    VadManager manager(VadConfig::defaultConfig(), vadtest::plannedModel(scratch.path(), {0.9f, 0.2f}));
    // One second at 8 kHz becomes 16000 samples: four chunks.
    const auto wav = AudioWAV::data(std::vector<float>(8000, 0.25f), 8000);
    const auto file = scratch.write("speech.wav", std::string(wav.begin(), wav.end()));
    const auto results = manager.process(file);
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[0].probability, 0.9f);
    EXPECT_EQ(results[3].probability, 0.2f);
    EXPECT_ANY_THROW(manager.process(scratch.path() / "missing.wav"));

    // A stereo 32 kHz buffer of 16384 frames becomes 8192 mono samples at 16 kHz: two chunks.
    auto format = avf::AudioFormat::standard(32000, 2);
    ASSERT_TRUE(format.has_value());
    auto buffer = avf::PCMBuffer::make(*format, 16384);
    ASSERT_TRUE(buffer.has_value());
    buffer->setFrameLength(16384);
    for (int channel = 0; channel < 2; ++channel) std::fill_n(buffer->floatChannelData()[channel], 16384, 0.1f);
    // 8192 samples fill two chunks with nothing left over, so a single extra sample out of the
    // conversion would already make a third chunk and fail here.
    EXPECT_EQ(manager.process(*buffer).size(), 2u);
}

// Only the probability and hidden state are renamed; the cell state keeps its default name. The
// new names add a prefix or suffix and change the case, so neither an exact comparison nor a
// case-sensitive search would find them.
TEST(VadManager, OutputsAreFoundByNameOrCaseInsensitiveSubstring) {
    testsupport::ScratchFolder scratch;
    vadtest::OutputNames names;
    names.probability = "VAD_OUTPUT_fp32";
    names.hidden = "model/New_Hidden_State";
    VadManager manager(VadConfig::defaultConfig(), vadtest::plannedModel(scratch.path(), {0.7f}, names));
    const auto result = manager.processChunk(std::vector<float>(4096, 0.0f));
    EXPECT_EQ(result.probability, 0.7f);
    EXPECT_EQ(result.outputState.hiddenState[0], 1.0f);
}

TEST(VadManager, OutputNamesMatchInAnyCaseUnderATurkishLocale) {
    // Under a user's locale whose C library leaves 'I' as it is when lower-casing (a Turkish
    // one), "NEW_HIDDEN_STATE" still holds "new_hidden_state".
    testsupport::TurkishCtypeLocale turkish;
    // The skip has to come before the assertion: a machine that cannot provide such a locale skips
    // the test, while one that offers it but fails to apply it fails the test. The locale object
    // stays alive through the loop, so name matching runs under it.
    if (turkish.skipReason()) GTEST_SKIP() << *turkish.skipReason();
    ASSERT_TRUE(turkish.applied());

    const vadtest::OutputNames cases[] = {
        {"VAD_OUTPUT_fp32", "model/NEW_HIDDEN_STATE", "NEW_CELL_STATE"},
        {"Vad_Output", "New_HIDDEN_State:0", "new_cell_state_I"},
    };
    for (const auto& names : cases) {
        SCOPED_TRACE(names.hidden);
        testsupport::ScratchFolder scratch;
        VadManager manager(VadConfig::defaultConfig(), vadtest::plannedModel(scratch.path(), {0.7f}, names));
        const auto result = manager.processChunk(std::vector<float>(4096, 0.0f));
        EXPECT_EQ(result.probability, 0.7f);
        EXPECT_EQ(result.outputState.hiddenState[0], 1.0f);
        EXPECT_EQ(result.outputState.cellState[0], 1.0f);
    }
}

// Each case takes away one of the three outputs and keeps the other two, so the error must name
// the one that is absent. The manager is built without complaint; the error appears on the first
// chunk.
TEST(VadManager, MissingOutputsFailWithOnePrefix) {
    struct Case {
        const char* name;
        vadtest::OutputNames names;
        const char* logLine;
        const char* description;
    };
    const Case cases[] = {
        {"probability", {"", "new_hidden_state", "new_cell_state"}, "No vad output found",
         "Model processing failed: No VAD output"},
        {"hidden", {"vad_output", "", "new_cell_state"}, "No new hidden state output found",
         "Model processing failed: No new hidden state output"},
        {"cell", {"vad_output", "new_hidden_state", ""}, "No new cell state output found",
         "Model processing failed: No new cell state output"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ScratchFolder scratch;
        CapturedLog log;
        VadManager manager(VadConfig::defaultConfig(), vadtest::plannedModel(scratch.path(), {0.5f}, c.names));
        try {
            manager.processChunk(std::vector<float>(4096, 0.0f));
            // Reached only if processChunk returns. Without it a call that wrongly succeeds would
            // skip the handler and its checks unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const VadError& error) {
            EXPECT_EQ(error.errorCase(), VadError::Case::modelProcessingFailed);
            EXPECT_STREQ(error.what(), c.description);
        }
        // Two records are expected for one failure: the short cause without a prefix, and the full
        // text that the error also carries.
        EXPECT_TRUE(log.contains(c.logLine));
        EXPECT_TRUE(log.contains(c.description));
    }
}

TEST(VadManager, ModelFailuresBecomeProcessingErrorsAndLeaveTheCallerState) {
    testsupport::ScratchFolder scratch;
    // The bundle below refers to this program by the same name, so the registration must outlive
    // the manager's calls.
    testsupport::ScopedProgram failing("test.vad.failing", [](ml::PredictionContext&) {
        throw std::runtime_error("network exploded");
    });
    auto bundle = ml::writeModelBundle(scratch.path() / "Failing.mlmodelc",
                                       ml::ModelBundleContents{"test.vad.failing", std::nullopt, "{}"});
    VadManager manager(VadConfig::defaultConfig(), ml::Model::load(bundle));
    VadStreamState state = manager.makeStreamState();
    // Makes the state differ from a fresh one, so that a failure which reset the caller's state
    // would show up in the final comparison as well.
    state.processedSamples = 4096;
    const auto before = state;
    try {
        manager.processStreamingChunk(std::vector<float>(4096, 0.0f), state);
        ADD_FAILURE() << "no error";
    } catch (const VadError& error) {
        EXPECT_EQ(error.errorCase(), VadError::Case::modelProcessingFailed);
        const std::string text = error.what();
        EXPECT_EQ(text.rfind("Model processing failed: ", 0), 0u);
        // The search starts at 1 to pass over the prefix already found at 0. Finding another would
        // mean the error was wrapped twice on its way out.
        EXPECT_EQ(text.find("Model processing failed: ", 1), std::string::npos) << text;
        EXPECT_NE(text.find("network exploded"), std::string::npos) << text;
    }
    EXPECT_EQ(state, before);
}

// One bad sample from a capture device must not leave a stream's carried state NaN, deaf for
// the rest of it: the chunk is refused, the caller's state kept, and the stream goes on.
TEST(VadManager, ChunksHoldingNonFiniteSamplesAreRefusedAndTheStreamGoesOn) {
    // The positions cover the first sample, the last one and the middle. Sample 1000 lies outside
    // the first 64 and last 128 samples that the echo network returns, so its outputs would stay
    // finite; that case is refused only if the input itself is examined.
    struct Case {
        const char* name;
        float sample;
        std::size_t at;
    };
    const Case cases[] = {
        {"NaN first", std::numeric_limits<float>::quiet_NaN(), 0},
        {"infinity in the context's last samples", std::numeric_limits<float>::infinity(), 4095},
        {"minus infinity inside", -std::numeric_limits<float>::infinity(), 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ScratchFolder scratch;
        VadManager manager(VadConfig::defaultConfig(), vadtest::echoModel(scratch.path()));
        std::vector<float> bad(4096, 0.1f);
        bad[c.at] = c.sample;

        VadStreamState state = manager.makeStreamState();
        // One good chunk first, so the state that must survive the refusal already carries context
        // and network state.
        state = manager.processStreamingChunk(std::vector<float>(4096, 0.1f), state).state;
        const auto before = state;
        EXPECT_THROW(manager.processStreamingChunk(bad, state), VadError);
        EXPECT_EQ(state, before);
        const auto next = manager.processStreamingChunk(std::vector<float>(4096, 0.1f), state);
        for (const auto* values : {&next.state.modelState.context, &next.state.modelState.hiddenState,
                                   &next.state.modelState.cellState}) {
            for (float value : *values) EXPECT_TRUE(std::isfinite(value));
        }

        EXPECT_THROW(manager.processChunk(bad), VadError);
        std::vector<float> recording(10000, 0.1f);
        // Shifts the bad sample into the second chunk, at 4096, 8191 or 5096, so the first chunk
        // is good and the whole recording must still be refused.
        recording[4096 + c.at] = c.sample;
        EXPECT_THROW(manager.process(recording), VadError) << "a recording holding it is refused too";
        // Past the one chunk a call reads, a sample is never used.
        std::vector<float> longer(5000, 0.1f);
        longer[4500] = c.sample;
        EXPECT_NO_THROW(manager.processChunk(longer));
    }
}

// The manager is given the base folder and finds the bundle below it under Models. The bundle has
// to be in place before the manager is built, since that is when it is loaded.
TEST(VadManager, LoadsTheBundleFromTheModelDirectory) {
    testsupport::ScratchFolder scratch;
    CapturedLog log;
    const auto repository = scratch.path() / "base" / "Models" / "silero-vad-coreml";
    vadtest::writeBundle(repository, std::string(ModelNames::VAD::sileroVadFile), "test.vad.planned", {0.95f});
    VadManager manager(VadConfig::defaultConfig(), scratch.path() / "base");
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_EQ(manager.processChunk(std::vector<float>(4096, 0.0f)).probability, 0.95f);
    EXPECT_TRUE(log.contains("VAD model loaded successfully"));
    bool timed = false;
    for (const auto& record : log.sink->records()) {
        // The elapsed time varies, so only the form is checked: regex_match must cover the whole
        // message, with exactly two decimals. One matching record is enough.
        timed |= std::regex_match(record.message, std::regex(R"(VAD system initialized in \d+\.\d\ds)"));
    }
    EXPECT_TRUE(timed);

    // A given model touches no file.
    VadManager given(VadConfig::defaultConfig(), vadtest::plannedModel(scratch.path() / "given", {0.1f}));
    EXPECT_TRUE(given.isAvailable());
    EXPECT_TRUE(log.contains("VAD initialized with provided model"));
}

TEST(VadManager, LoadsFromTheApplicationSupportFolderByDefault) {
    testsupport::ScratchFolder scratch;  // points the user's folders into the scratch folder
    // Must be asked for after the scratch folder exists; before that it would name the user's real
    // folder and the bundle would be written there.
    const auto repository = UserFolders::applicationSupport() / "Sonvale" / "Models" / "silero-vad-coreml";
    vadtest::writeBundle(repository, std::string(ModelNames::VAD::sileroVadFile), "test.vad.planned", {0.4f});
    VadManager manager;
    EXPECT_EQ(manager.processChunk(std::vector<float>(4096, 0.0f)).probability, 0.4f);
}

TEST(VadManager, AMissingModelThatCannotBeDownloadedFailsTheConstructor) {
    testsupport::ScratchFolder scratch;  // the hub address points at a closed loopback port
    // The kind of exception is left open; what counts is that no manager comes into being without
    // a model.
    EXPECT_ANY_THROW(VadManager(VadConfig::defaultConfig(), scratch.path() / "empty"));
}
