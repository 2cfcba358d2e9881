/*
 * Covers the path from a recording to a stored voice: samples are padded to whole frames, run
 * through an encoder, checked and kept as rows of 1024 floats that can be saved and loaded. A
 * FakeEncoder takes the encoder's place; a test plans its fields before cloning and can read back
 * the input it was given. Refusals by the cloner are mostly compared word for word through
 * expectProcessingFailed. The last test goes through PocketTtsModelStore, which clones only after
 * its encoder has been loaded.
 */
#include "Sonvale/TTS/PocketTTS/Cloning/PocketTtsVoiceCloner.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ML/PredictionContext.hpp"
#include "PocketTtsRepositoryFixture.hpp"
#include "Sonvale/Shared/Audio/AudioWAV.hpp"
#include "Sonvale/TTS/PocketTTS/Assets/PocketTtsModelStore.hpp"
#include "Sonvale/TTS/PocketTTS/PocketTTSError.hpp"
#include "Tests/Sources/Sonvale/HubTestSupport.hpp"
#include "Tests/Support/FakeHub.hpp"
#include "Tests/Support/ModelBundles.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace {

namespace fs = std::filesystem;
using sonvale::PocketTtsVoiceCloner;
using sonvale::PocketTtsVoiceData;
using sonvale::PocketTTSError;

/// The value the fake encoder puts at [0, k, d]; exact in every float type the tests use
/// for the few frames they read in half precision.
float planted(std::int64_t k, std::int64_t d) { return static_cast<float>(k) + static_cast<float>(d % 4) / 4.0f; }

/// A Mimi encoder whose answer the test plans: frames (default one per 1920 samples), row
/// width, element type, padded rows, or no "conditioning" at all. It records the input.
struct FakeEncoder {
    // Left empty, it gives one frame per 1920 samples of input: 24960 samples make 13.
    std::optional<std::int64_t> frames;
    ml::Shape shapeTail;  // replaces [F, D] when set (wrong ranks)
    std::int64_t width = 1024;
    ml::MultiArrayDataType dataType = ml::MultiArrayDataType::float32;
    // Extra floats after each row; a value above 0 makes the answer float32, whatever dataType
    // says.
    std::int64_t rowPadding = 0;
    bool answer = true;
    // Written after the planted values, for three-dimensional answers only; the indexes must lie
    // within the answered shape.
    std::map<std::pair<std::int64_t, std::int64_t>, float> overrides;  // [0, k, d] -> value
    ml::Shape inputShape;
    std::vector<float> input;

    testsupport::ScratchFolder scratch;
    // Captures this, so a FakeEncoder must stay where it was built and not be copied or moved. The
    // folder, program and model are declared in the order they need one another: the bundle is
    // written into the folder and names the program, and the model is loaded from it.
    testsupport::ScopedProgram program{"test.pocket.mimi_encoder", [this](ml::PredictionContext& context) {
        const auto& audio = context.inputArray("audio");
        inputShape = audio.shape();
        input = audio.toFloatVector();
        if (!answer) return;
        const std::int64_t f = frames.value_or(audio.shape()[2] / 1920);
        ml::Shape shape = shapeTail.empty() ? ml::Shape{1, f, width} : shapeTail;
        ml::MultiArray array;
        if (rowPadding > 0) {
            // Rows wider in memory than in shape: only the strides tell where each row starts.
            const std::int64_t stride = width + rowPadding;
            // The array takes the block over and frees it with the callback passed below. With 13
            // frames and 16 floats of padding each row takes 1040 floats, 13520 in all.
            auto* memory = static_cast<float*>(std::malloc(sizeof(float) * static_cast<size_t>(f * stride)));
            // The padding keeps this 999, far above the planted values, so a reader that ignores
            // the strides picks up numbers that cannot match.
            std::fill(memory, memory + f * stride, 999.0f);
            array = ml::MultiArray(memory, shape, ml::MultiArrayDataType::float32, {f * stride, stride, 1},
                                   [](void* pointer) { std::free(pointer); });
        } else {
            array = ml::MultiArray(shape, dataType);
        }
        // An answer of another rank is left unfilled; the test that plans one checks only how its
        // shape is refused.
        if (shape.size() == 3) {
            for (std::int64_t k = 0; k < shape[1]; ++k)
                for (std::int64_t d = 0; d < shape[2]; ++d) array.setValue({0, k, d}, planted(k, d));
            for (const auto& [at, value] : overrides) array.setValue({0, at.first, at.second}, value);
        }
        context.setOutput("conditioning", array);
    }};
    // The program name must be the one registered above, since the bundle refers to its code by
    // that name. The last audio dimension is left open, so recordings of different lengths fit.
    ml::Model model = ml::Model::load(testsupport::writeModelBundle(
        scratch.path(), "mimi_encoder.mlmodelc", "test.pocket.mimi_encoder",
        // No output is declared: the planned answers include missing and misshapen ones.
        ml::ModelDescription::make({ml::FeatureDescription::rangedMultiArray("audio", {{1, 1}, {1, 1}, {1, -1}})}, {})));
};

// Passes only if body throws a PocketTTSError of the processingFailed case with exactly this text.
// Another exception type is not caught here and fails the test in GoogleTest.
void expectProcessingFailed(const std::function<void()>& body, const std::string& text) {
    try {
        body();
        ADD_FAILURE() << "no error, expected " << text;
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.errorCase(), PocketTTSError::Case::processingFailed);
        EXPECT_EQ(error.text(), text);
    }
}

// Repeats 0.00 to 0.99, so shifted samples show up unless they move by a multiple of 100.
std::vector<float> hundredStepRamp(size_t count) {
    std::vector<float> samples(count);
    for (size_t index = 0; index < count; ++index) samples[index] = static_cast<float>(index % 100) / 100.0f;
    return samples;
}

TEST(PocketTtsVoiceCloner, DurationLimitsAndPadding) {
    FakeEncoder encoder;
    // 24000 samples are 12.5 frames and are padded to 13, or 24960; 720000 are exactly 375 and
    // need no padding. The limits count samples, not rounded seconds: 23999 is refused although
    // its message also reads 1.0s.
    const struct {
        size_t samples;
        std::int64_t paddedTo;  // 0: rejected with `message`
        const char* message;
    } cases[] = {
        {24000, 24960, nullptr},
        {23999, 0, "Audio too short for voice cloning: 1.0s (minimum 1.0s required)"},
        {720000, 720000, nullptr},
        {720001, 0, "Audio too long for voice cloning: 30.0s (maximum 30.0s allowed)"},
        {0, 0, "Audio too short for voice cloning: 0.0s (minimum 1.0s required)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        const auto samples = hundredStepRamp(c.samples);
        if (!c.message) {
            const auto voice = PocketTtsVoiceCloner::cloneVoice(samples, encoder.model);
            EXPECT_EQ(encoder.inputShape, (ml::Shape{1, 1, c.paddedTo}));
            ASSERT_EQ(encoder.input.size(), static_cast<size_t>(c.paddedTo));
            EXPECT_TRUE(std::equal(samples.begin(), samples.end(), encoder.input.begin()));
            EXPECT_TRUE(std::all_of(encoder.input.begin() + static_cast<std::ptrdiff_t>(samples.size()),
                                    encoder.input.end(), [](float value) { return value == 0.0f; }));
            // 13 frames are kept whole; the 375 frames of the longest recording are cut to 250.
            EXPECT_EQ(voice.promptLength, std::min<int>(static_cast<int>(c.paddedTo / 1920), 250));
        } else {
            expectProcessingFailed([&] { PocketTtsVoiceCloner::cloneVoice(samples, encoder.model); }, c.message);
        }
    }
}

TEST(PocketTtsVoiceCloner, KeepsAtMost250RowsReadRowMajor) {
    FakeEncoder encoder;
    encoder.frames = 300;
    // Row 250 is the first one dropped, so its NaN must not cause a refusal: the check for finite
    // numbers covers kept rows only.
    encoder.overrides = {{{250, 0}, std::numeric_limits<float>::quiet_NaN()}};  // a row that is not kept
    hubtest::LogCapture logs;
    // The planned 300 frames replace the 25 that 48000 samples would give.
    const auto voice = PocketTtsVoiceCloner::cloneVoice(hundredStepRamp(48000), encoder.model);
    EXPECT_EQ(voice.promptLength, 250);
    ASSERT_EQ(voice.audioPrompt.size(), 250u * 1024u);
    // The expected value is 249.75, in the last kept row; reading by columns would put another
    // value here.
    EXPECT_EQ(voice.audioPrompt[249 * 1024 + 3], planted(249, 3));
    EXPECT_EQ(voice.audioPrompt[1024 + 2], planted(1, 2));
    EXPECT_TRUE(logs.has("Encoding 48000 samples (2.0s)", "PocketTtsVoiceCloner"));
    EXPECT_TRUE(logs.has("Encoded 300 frames, using 250", "PocketTtsVoiceCloner"));
}

TEST(PocketTtsVoiceCloner, ConditioningIsReadByTypeAndStride) {
    // The padded case fails if rows are taken to be 1024 floats apart: with 16 floats of padding,
    // row 1 starts at float 1040.
    const struct {
        const char* label;
        ml::MultiArrayDataType dataType;
        std::int64_t rowPadding;
    } cases[] = {
        {"float16", ml::MultiArrayDataType::float16, 0},
        {"float32", ml::MultiArrayDataType::float32, 0},
        {"float64", ml::MultiArrayDataType::float64, 0},
        {"padded float32 rows", ml::MultiArrayDataType::float32, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FakeEncoder encoder;
        encoder.dataType = c.dataType;
        encoder.rowPadding = c.rowPadding;
        const auto voice = PocketTtsVoiceCloner::cloneVoice(hundredStepRamp(24000), encoder.model);
        ASSERT_EQ(voice.promptLength, 13);
        std::vector<float> expected;
        for (std::int64_t k = 0; k < 13; ++k)
            for (std::int64_t d = 0; d < 1024; ++d) expected.push_back(planted(k, d));
        EXPECT_EQ(voice.audioPrompt, expected);
    }
}

TEST(PocketTtsVoiceCloner, EncoderOutputsThatAreNoVoiceAreRefused) {
    // Each plan spoils one trait of an otherwise good answer. Rows of 2048 are refused although
    // they would divide evenly into rows of 1024.
    const struct {
        const char* label;
        std::function<void(FakeEncoder&)> plan;
        const char* message;
    } cases[] = {
        {"narrow rows", [](FakeEncoder& e) { e.width = 512; },
         "Unexpected conditioning shape [1, 13, 512] (expected [1, frames, 1024])"},
        {"wide rows", [](FakeEncoder& e) { e.width = 2048; },
         "Unexpected conditioning shape [1, 13, 2048] (expected [1, frames, 1024])"},
        {"two dimensions", [](FakeEncoder& e) { e.shapeTail = {13, 1024}; },
         "Unexpected conditioning shape [13, 1024] (expected [1, frames, 1024])"},
        {"no frames", [](FakeEncoder& e) { e.frames = 0; },
         "Unexpected conditioning shape [1, 0, 1024] (expected [1, frames, 1024])"},
        {"no output", [](FakeEncoder& e) { e.answer = false; }, "Failed to get conditioning output from encoder"},
        {"not finite",
         [](FakeEncoder& e) {
             // One bad value in the first row and one in the very last place show that the scan
             // reaches both ends and that NaN and infinity both count.
             e.overrides = {{{0, 5}, std::numeric_limits<float>::quiet_NaN()},
                            {{12, 1023}, -std::numeric_limits<float>::infinity()}};
         },
         "Encoder produced 2 conditioning values that are not finite numbers"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh encoder for each case keeps one plan from leaking into the next.
        FakeEncoder encoder;
        c.plan(encoder);
        expectProcessingFailed([&] { PocketTtsVoiceCloner::cloneVoice(hundredStepRamp(24000), encoder.model); }, c.message);
    }
}

TEST(PocketTtsVoiceCloner, VoiceFileSizes) {
    testsupport::ScratchFolder scratch;
    // A row is 1024 floats, 4096 bytes. Size is judged in whole floats: 4099 bytes are 1024 floats
    // and load, with 3 bytes ignored, while 4100 are 1025 floats and are refused. 1028096 is 251 x
    // 4096, one row too many.
    const struct {
        size_t bytes;
        int rows;  // 0: refused with `message`
        const char* message;
    } cases[] = {
        {4096, 1, nullptr},
        {4099, 1, nullptr},
        {250 * 4096, 250, nullptr},
        {4100, 0, "Invalid voice file size: 4100 bytes (not divisible by embedding dim 1024)"},
        {2, 0, "Invalid voice file size: 2 bytes (not divisible by embedding dim 1024)"},
        {0, 0, "Invalid voice file size: 0 bytes (not divisible by embedding dim 1024)"},
        {1028096, 0, "Voice file too large: 251 frames (max 250)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        std::vector<float> values(c.bytes / 4);
        for (size_t index = 0; index < values.size(); ++index) values[index] = static_cast<float>(index) * 0.5f;
        // Adds the bytes that do not make up a whole float; the expected values leave them out.
        std::string bytes = pockettest::floatBytes(values) + std::string(c.bytes % 4, '\x01');
        const auto file = scratch.write("voice.bin", bytes);
        if (c.rows > 0) {
            const auto voice = PocketTtsVoiceCloner::loadVoice(file);
            EXPECT_EQ(voice.promptLength, c.rows);
            EXPECT_EQ(voice.audioPrompt, values);
        } else {
            expectProcessingFailed([&] { PocketTtsVoiceCloner::loadVoice(file); }, c.message);
        }
    }
    // A missing file is reported by the standard filesystem error, not as a PocketTTSError.
    EXPECT_THROW(PocketTtsVoiceCloner::loadVoice(scratch / "missing.bin"), std::filesystem::filesystem_error);

    // Files far larger than any voice (a long recording picked by mistake, a device) are refused
    // by their size without being read whole; sparse files keep the test quick.
    const std::uintmax_t huge = std::uintmax_t(64) << 30;
    const struct {
        std::uintmax_t bytes;
        const char* message;
    } hugeCases[] = {
        {huge, "Voice file too large: 16777216 frames (max 250)"},
        {huge + 4, "Invalid voice file size: 68719476740 bytes (not divisible by embedding dim 1024)"},
    };
    for (const auto& c : hugeCases) {
        SCOPED_TRACE(c.bytes);
        const auto file = scratch.write("huge.bin", "");
        fs::resize_file(file, c.bytes);
        expectProcessingFailed([&] { PocketTtsVoiceCloner::loadVoice(file); }, c.message);
    }
    // The device never ends, so the count shows where reading stops: 250 x 4096 + 4 bytes, one
    // float past the largest voice.
    expectProcessingFailed([] { PocketTtsVoiceCloner::loadVoice("/dev/zero"); },
                           "Invalid voice file size: 1024004 bytes (not divisible by embedding dim 1024)");
}

TEST(PocketTtsVoiceCloner, SavedVoiceLoadsBackAndReplacesTheOldFileWhole) {
    testsupport::ScratchFolder scratch;
    FakeEncoder encoder;
    const auto voice = PocketTtsVoiceCloner::cloneVoice(hundredStepRamp(48000), encoder.model);
    const fs::path file = scratch / "voices/mine.bin";
    fs::create_directories(file.parent_path());
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the link is made.
    std::ofstream(file, std::ios::binary) << "an older voice";
    // A reader that opened the old file keeps it whole: the new one takes its name in one step.
    fs::create_hard_link(file, scratch / "voices/reader.bin");

    PocketTtsVoiceCloner::saveVoice(voice, file);

    // 48000 samples give 25 rows of 4096 bytes, 102400 in all: the file is bare floats with no
    // header.
    EXPECT_EQ(fs::file_size(file), static_cast<uintmax_t>(voice.promptLength) * 4096u);
    const auto loaded = PocketTtsVoiceCloner::loadVoice(file);
    EXPECT_EQ(loaded.promptLength, voice.promptLength);
    EXPECT_EQ(loaded.audioPrompt, voice.audioPrompt);
    // Both names stood for one file before the save, so writing into it in place would have
    // changed this text too.
    EXPECT_EQ(testsupport::readFile(scratch / "voices/reader.bin"), "an older voice");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(file.parent_path())) names.push_back(entry.path().filename().string());
    // A directory is listed in no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"mine.bin", "reader.bin"}));  // no temporary left

    // saveVoice does not create a missing parent folder; it throws.
    EXPECT_THROW(PocketTtsVoiceCloner::saveVoice(voice, scratch / "absent/mine.bin"), std::filesystem::filesystem_error);
}

TEST(PocketTtsVoiceCloner, RecordingsAreReadAt24kHz) {
    testsupport::ScratchFolder scratch;
    auto writeWav = [&](const std::string& name, const std::vector<float>& samples, double rate) {
        const auto bytes = sonvale::AudioWAV::data(samples, rate);
        return scratch.write(name, std::string(bytes.begin(), bytes.end()));
    };
    std::vector<float> tone(48000);
    for (size_t index = 0; index < tone.size(); ++index) tone[index] = index % 2 ? 0.5f : -0.5f;
    const auto samples = PocketTtsVoiceCloner::loadAudio(writeWav("tone48k.wav", tone, 48000));
    // One second at 48 kHz becomes one second at 24 kHz; the check leaves two samples of slack for
    // resampling.
    EXPECT_NEAR(static_cast<double>(samples.size()), 24000.0, 2.0);

    // The full text of the inner error is wrapped in the outer one, which is why "Processing
    // failed:" stands in the middle.
    expectProcessingFailed([&] { PocketTtsVoiceCloner::loadAudio(writeWav("empty.wav", {}, 24000)); },
                           "Failed to load audio file: Processing failed: Audio file contains no samples");
    try {
        PocketTtsVoiceCloner::loadAudio(scratch / "missing.wav");
        ADD_FAILURE() << "no error";
    } catch (const PocketTTSError& error) {
        // Just the prefix is checked, as the rest depends on the failure underneath.
        EXPECT_EQ(error.text().rfind("Failed to load audio file: ", 0), 0u) << error.text();
    }

    // A file recording clones like its samples.
    FakeEncoder encoder;
    const auto voice = PocketTtsVoiceCloner::cloneVoice(writeWav("speech.wav", hundredStepRamp(24000), 24000), encoder.model);
    EXPECT_EQ(voice.promptLength, 13);
}

TEST(PocketTtsVoiceCloner, StoreClonesOnlyWithItsLoadedEncoder) {
    FakeEncoder encoder;
    testsupport::ScratchFolder scratch;
    testsupport::FakeHub hub;
    auto environment = hub.useAsModelHub();
    const fs::path repo = scratch / "base/Models/pocket-tts";
    pockettest::writeRepository(repo);
    // A bundle is a folder, hence the recursive copy. The copy still names the program registered
    // by encoder, so encoder has to live as long as the store is used.
    fs::copy(encoder.model.bundlePath(), repo / "mimi_encoder.mlmodelc", fs::copy_options::recursive);
    const auto bytes = sonvale::AudioWAV::data(hundredStepRamp(24000), 24000);
    const auto recording = scratch.write("speech.wav", std::string(bytes.begin(), bytes.end()));

    sonvale::PocketTtsModelStore store(scratch / "base");
    // Both overloads, samples and file, have to refuse until the encoder is loaded, even though
    // its bundle already lies in the folder.
    for (const auto& clone : std::vector<std::function<void()>>{[&] { store.cloneVoice(hundredStepRamp(24000)); },
                                                                [&] { store.cloneVoice(recording); }}) {
        try {
            clone();
            ADD_FAILURE() << "no error";
        } catch (const PocketTTSError& error) {
            EXPECT_EQ(error.errorCase(), PocketTTSError::Case::modelNotFound);
            EXPECT_EQ(error.text(), "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.");
        }
    }

    store.loadMimiEncoderIfNeeded();
    // The encoder was found on disk, so nothing was asked of the hub.
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_EQ(store.cloneVoice(hundredStepRamp(24000)).promptLength, 13);
    EXPECT_EQ(store.cloneVoice(recording).promptLength, 13);
}

}  // namespace
