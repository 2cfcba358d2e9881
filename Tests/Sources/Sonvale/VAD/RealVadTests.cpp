// The detector on the real network: the converted bundle against the reference outputs of
// the published network, and detection of synthesised sentences separated by known silences.
// Each test skips with a message where the bundle (or espeak-ng) is absent.

#include <cmath>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "RealVadBundle.hpp"
#include "Sonvale/Shared/Audio/AudioConverter.hpp"
#include "Sonvale/VAD/VadManager.hpp"
#include "Tests/Support/ScratchFolder.hpp"

using namespace sonvale;

namespace {

// Absolute for values up to one in size and relative above that, as applied in expectClose.
constexpr double tolerance = 1e-5;

// GTEST_SKIP returns from the function it stands in, so this has to be used in the test body
// itself and not in a helper. It also declares the bundle variable that the tests go on to use.
#define REQUIRE_REAL_BUNDLE()                                                  \
    const auto bundle = vadtest::realBundle();                                 \
    if (!bundle) GTEST_SKIP() << vadtest::missingBundleMessage()

// Reads raw 32-bit floats in the byte order of the machine. A missing file gives an empty vector,
// so callers should check the size. Bytes left over after the last whole float are dropped by the
// division.
std::vector<float> readFloats(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

// The size check leaves only this helper when it fails, and the calling test carries on with its
// next statement.
void expectClose(const std::vector<float>& actual, const nlohmann::json& expected, const char* what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        const double want = expected[i].get<double>();
        // A wanted value of 20 allows a difference of 0.0002, while 0.3 allows 0.00001.
        EXPECT_NEAR(actual[i], want, tolerance * std::max(1.0, std::abs(want))) << what << "[" << i << "]";
    }
}

// Walks the folders of PATH in order and stops at the first where the program may be executed. An
// unset PATH falls back to the two usual folders.
bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    // For "/usr/bin:/bin" the first folder ends at the colon, position 8, and the second runs from
    // 9 to the length, 13. The start then becomes 14 and the loop ends.
    for (std::size_t start = 0; start <= folders.size();) {
        const auto end = std::min(folders.find(':', start), folders.size());
        if (::access((folders.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

/// A spoken stretch placed in the composed recording, in samples at 16 kHz.
struct Stretch {
    std::int64_t start;
    // One past the last audible sample.
    std::int64_t end;
};

/// Three sentences spoken by espeak-ng, separated by 1.5 s of silence (1 s before, 2 s after),
/// with the bounds of their audible parts.
std::vector<float> composeSentences(const testsupport::ScratchFolder& scratch, std::vector<Stretch>& stretches) {
    const char* sentences[] = {
        "The weather was calm when the boats came back to the harbour.",
        "Seven people waited on the pier for the evening news.",
        "Nobody expected the storm to arrive before midnight.",
    };
    AudioConverter converter;
    // The leading second of silence puts the first sentence at sample 16000.
    std::vector<float> recording(16000, 0.0f);
    for (std::size_t i = 0; i < std::size(sentences); ++i) {
        const auto wav = scratch.path() / ("sentence" + std::to_string(i) + ".wav");
        // Path and sentence stand in single quotes for the shell, so neither may contain an
        // apostrophe.
        const std::string command = "espeak-ng -w '" + wav.string() + "' '" + sentences[i] + "'";
        // The function returns a value, where ASSERT macros cannot be used, so a failure is thrown
        // and ends the test.
        if (std::system(command.c_str()) != 0) throw std::runtime_error("espeak-ng failed: " + command);
        const auto spoken = converter.resampleAudioFile(wav);
        float peak = 0;
        for (float s : spoken) peak = std::max(peak, std::abs(s));
        std::int64_t first = -1, last = -1;
        for (std::size_t k = 0; k < spoken.size(); ++k) {
            // Audible means above 2 percent of this sentence's own peak: with a peak of 0.5,
            // samples beyond 0.01 in either direction. Being relative, the bounds do not depend on
            // how loud the voice is.
            if (std::abs(spoken[k]) > 0.02f * peak) {
                if (first < 0) first = static_cast<std::int64_t>(k);
                // Moves on with every audible sample, so pauses inside a sentence stay part of its
                // stretch.
                last = static_cast<std::int64_t>(k);
            }
        }
        // Only the audible part goes in, so the silences around it are exactly as composed.
        const auto offset = static_cast<std::int64_t>(recording.size());
        recording.insert(recording.end(), spoken.begin() + first, spoken.begin() + last + 1);
        // The offset was taken before the insertion, so it is the position of the first audible
        // sample in the recording.
        stretches.push_back({offset, offset + (last + 1 - first)});
        recording.insert(recording.end(), i + 1 < std::size(sentences) ? 24000 : 32000, 0.0f);
    }
    return recording;
}

/// The chunk grid: a detected edge can lie no closer than the chunk boundary around the
/// true edge, so the 100 ms tolerance is counted from that boundary outwards.
constexpr std::int64_t hundredMs = 1600;
// Integer division rounds towards zero, which is down for the non-negative positions used here.
// With chunks of 4096, sample 10000 gives 8192.
std::int64_t chunkFloor(std::int64_t sample) { return sample / VadManager::chunkSize * VadManager::chunkSize; }
// Sample 10000 gives 12288, and a sample already on a boundary stays where it is.
std::int64_t chunkCeil(std::int64_t sample) { return chunkFloor(sample + VadManager::chunkSize - 1); }

}  // namespace

// Runs the same three chunks along two paths, the bare model with states carried by hand and the
// manager with its VadState, and holds both to the stored reference. A mismatch on one path alone
// tells whether to look at the bundle or at the manager.
TEST(RealVad, ConvertedBundleMatchesTheReferenceNetwork) {
    REQUIRE_REAL_BUNDLE();
    const std::filesystem::path fixtures = VAD_FIXTURE_DIR;
    const auto audio = readFloats(fixtures / "vad_reference_audio.f32");
    std::ifstream in(fixtures / "vad_reference.json");
    const auto reference = nlohmann::json::parse(in);
    // The iterator arithmetic below relies on this exact length: 64 context samples, then three
    // chunks.
    ASSERT_EQ(audio.size(), 64u + 3 * 4096);

    const auto model = ml::Model::load(*bundle);
    VadManager manager(VadConfig::defaultConfig(), model);
    auto hidden = std::vector<float>(128, 0.0f), cell = hidden;
    VadState state = VadState::initial();
    // The manager's first chunk must see the same 64 samples that open the bare model's first
    // window. With another context, its results could not be held to the same reference.
    state.context.assign(audio.begin(), audio.begin() + 64);
    for (std::size_t c = 0; c < 3; ++c) {
        SCOPED_TRACE("chunk " + std::to_string(c));
        const auto& expected = reference["chunks"][c];
        // The bundle itself, window probabilities included.
        ml::MultiArray input({1, 4160}, ml::MultiArrayDataType::float32);
        // Windows are 4160 long but advance by 4096, so they overlap by 64: window 1 starts at
        // 4096, while window 0 runs to 4159. Those shared samples are the context.
        std::copy_n(audio.begin() + static_cast<std::ptrdiff_t>(c * 4096), 4160, input.data<float>());
        ml::MultiArray h({1, 128}, ml::MultiArrayDataType::float32), cs({1, 128}, ml::MultiArrayDataType::float32);
        std::copy(hidden.begin(), hidden.end(), h.data<float>());
        std::copy(cell.begin(), cell.end(), cs.data<float>());
        const auto outputs = model.prediction(ml::DictionaryFeatureProvider{
            {"audio_input", ml::FeatureValue::makeMultiArray(input)},
            {"hidden_state", ml::FeatureValue::makeMultiArray(h)},
            {"cell_state", ml::FeatureValue::makeMultiArray(cs)}});
        expectClose(outputs.multiArray("window_probabilities")->toFloatVector(), expected["windowProbabilities"],
                    "window probability");
        // Both states go into the next round. If they were not carried over, later window
        // probabilities would start from the wrong state.
        hidden = outputs.multiArray("new_hidden_state")->toFloatVector();
        cell = outputs.multiArray("new_cell_state")->toFloatVector();

        // The manager over the same chunks: context carried by the state.
        const std::vector<float> chunk(audio.begin() + 64 + static_cast<std::ptrdiff_t>(c * 4096),
                                       audio.begin() + 64 + static_cast<std::ptrdiff_t>((c + 1) * 4096));
        const auto result = manager.processChunk(chunk, state);
        EXPECT_NEAR(result.probability, expected["probability"].get<double>(), tolerance);
        expectClose(result.outputState.hiddenState, expected["hiddenState"], "hidden state");
        expectClose(result.outputState.cellState, expected["cellState"], "cell state");
        // Carries the context along with the hidden and cell state, so this must come after the
        // comparisons of this round.
        state = result.outputState;
    }
    // These two checks look at the reference and not at the model: they make sure that the
    // comparison covers both noise and voiced sound.
    EXPECT_LT(reference["chunks"][0]["windowProbabilities"][0].get<double>(), 0.5) << "the fixture opens with noise";
    EXPECT_GT(reference["chunks"][1]["probability"].get<double>(), 0.85) << "and holds voiced sound";
}

// Goes through the base folder instead of a loaded model, so it also covers how the manager finds
// the bundle in its directory.
TEST(RealVad, LoadsThroughTheModelDirectory) {
    REQUIRE_REAL_BUNDLE();
    VadManager manager(VadConfig::defaultConfig(), *vadtest::realBaseFolder());
    EXPECT_TRUE(manager.isAvailable());
    const auto results = manager.process(std::vector<float>(16000, 0.0f));
    // Three full chunks cover 12288 samples, and the remaining 3712 still get a result of their
    // own.
    ASSERT_EQ(results.size(), 4u);
    for (const auto& result : results) EXPECT_LT(result.probability, 0.1f);
}

// Checks one composed recording twice, first as a whole and then chunk by chunk, against the same
// true edges and the same tolerances.
TEST(RealVad, SpokenSentencesAreFoundBetweenTheirSilences) {
    REQUIRE_REAL_BUNDLE();
    if (!onPath("espeak-ng")) GTEST_SKIP() << "espeak-ng is not installed (scripts/setup installs it)";
    testsupport::ScratchFolder scratch;
    std::vector<Stretch> stretches;
    const auto recording = composeSentences(scratch, stretches);
    VadManager manager(VadConfig::defaultConfig(), ml::Model::load(*bundle));

    // Offline: one segment per sentence, each edge within 100 ms of the chunk boundary
    // around the true edge (the padding taken off).
    auto config = VadSegmentationConfig::defaultConfig();
    // The setting is in seconds and the edges are compared in samples: 0.1 s would be 1600.
    const auto padding = static_cast<std::int64_t>(config.speechPadding * 16000);
    const auto segments = manager.segmentSpeech(recording, config);
    // Stops the test on a wrong count, since the loop below indexes the segments by sentence.
    ASSERT_EQ(segments.size(), stretches.size());
    for (std::size_t i = 0; i < stretches.size(); ++i) {
        SCOPED_TRACE("sentence " + std::to_string(i));
        // Padding moved the start earlier and the end later, so it is added here and subtracted
        // below to get back to the detected edge.
        const auto start = std::llround(segments[i].startTime * 16000) + padding;
        const auto end = std::llround(segments[i].endTime * 16000) - padding;
        // The range is wider on the early side. For the first sentence, starting at 16000, the
        // chunk boundary is 12288, so starts from 10688 to 17600 pass.
        EXPECT_GE(start, chunkFloor(stretches[i].start) - hundredMs);
        EXPECT_LE(start, stretches[i].start + hundredMs);
        EXPECT_GE(end, stretches[i].end - hundredMs);
        // For an end the wide side is the late one, up to the next chunk boundary and 100 ms more.
        EXPECT_LE(end, chunkCeil(stretches[i].end) + hundredMs);
    }

    // Streaming in 4096-sample chunks: one start and one end per sentence, in order.
    auto state = manager.makeStreamState();
    std::vector<VadStreamEvent> events;
    for (std::size_t at = 0; at < recording.size(); at += 4096) {
        // The last chunk may be shorter than 4096, as the recording is not cut to whole chunks.
        const auto length = std::min<std::size_t>(4096, recording.size() - at);
        const auto result = manager.processStreamingChunk(std::span(recording).subspan(at, length), state, config, true, 3);
        // A chunk may bring no event, so just the real ones are collected, in the order of the
        // audio.
        if (result.event) events.push_back(*result.event);
        // The next call must get this state, or the stream would begin anew with every chunk.
        state = result.state;
    }
    // With exactly two events per sentence, sentence i has its start at 2i and its end at 2i + 1.
    ASSERT_EQ(events.size(), 2 * stretches.size());
    for (std::size_t i = 0; i < stretches.size(); ++i) {
        SCOPED_TRACE("sentence " + std::to_string(i));
        const auto& start = events[2 * i];
        const auto& end = events[2 * i + 1];
        ASSERT_TRUE(start.isStart());
        ASSERT_TRUE(end.isEnd());
        // Event positions include the padding as the offline segments do, so it is taken off in
        // the same way before comparing.
        EXPECT_GE(start.sampleIndex + padding, chunkFloor(stretches[i].start) - hundredMs);
        EXPECT_LE(start.sampleIndex + padding, stretches[i].start + hundredMs);
        EXPECT_GE(end.sampleIndex - padding, stretches[i].end - hundredMs);
        EXPECT_LE(end.sampleIndex - padding, chunkCeil(stretches[i].end) + hundredMs);
        // The reported time must match the sample position to within half a millisecond, which is
        // 8 samples.
        EXPECT_NEAR(*start.time, start.sampleIndex / 16000.0, 0.0005);
    }
}
