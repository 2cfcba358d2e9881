/*
 * Checks how the Mimi decoder's starting state is read from a manifest and its tensor files, and
 * how the decoder then carries that state from frame to frame. The first group of tests writes
 * small manifests into a scratch folder, calls loadMimiInitialState on it and looks at the tensors
 * or the error that come back. The decoder tests load a full state the same way and pass it to
 * runMimiDecoder, which replaces its tensors with the model's outputs. Their models are programs
 * run by the test itself, so a sample can be worked out from the latent and the state, and a trace
 * shared with the program records what it was given.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <system_error>

#include <nlohmann/json.hpp>

#include "PocketTtsSyntheticModels.hpp"

using namespace testsupport;
using sonvale::PocketTtsSynthesizer;
using sonvale::PocketTTSError;

namespace {

// Copies the floats as they lie in memory, 4 bytes each in the host's byte order, so {1, 2, 3}
// gives 12 bytes. Tests add or hold back bytes around this to make files that end inside a value.
std::string floatBytes(const std::vector<float>& values) {
    std::string bytes(values.size() * 4, '\0');
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

class PocketMimiStateTest : public ::testing::Test {
protected:
    std::filesystem::path repo() const { return scratch_ / "repo"; }
    // initState is pasted in as raw JSON, so it has to be a complete JSON value. Loops that call
    // this again count on the new manifest replacing the last one.
    void manifest(const std::string& initState) const {
        scratch_.write("repo/constants_bin/manifest.json", R"({"mimi_init_state": )" + initState + "}");
    }
    // The name is the manifest key without a suffix; the loader finds a state's data by that key,
    // so the two must match exactly.
    void tensorFile(const std::string& name, const std::string& bytes) const {
        scratch_.write("repo/constants_bin/mimi_init_state/" + name + ".bin", bytes);
    }
    ScratchFolder scratch_;
};

TEST_F(PocketMimiStateTest, TensorsTakeTheirFilesAndOffsetsDefaultToZero) {
    manifest(R"({"conv0_prev": {"shape": [1, 2, 3], "bytes": 24}, "attn1_offset": {"shape": [1], "bytes": 4}})");
    tensorFile("conv0_prev", floatBytes({1, 2, 3, 4, 5, 6}));
    tensorFile("attn1_offset", floatBytes({7}));
    const auto state = PocketTtsSynthesizer::loadMimiInitialState(repo());
    // Two states are listed and three offsets are filled in. attn1_offset is in both groups: its
    // file's 7 wins over the default of zero.
    ASSERT_EQ(state.tensors.size(), 5u);
    const auto& conv = state.tensors.at("conv0_prev");
    EXPECT_EQ(conv.shape(), (ml::Shape{1, 2, 3}));
    EXPECT_EQ(conv.dataType(), ml::MultiArrayDataType::float32);
    EXPECT_EQ(conv.toFloatVector(), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(state.tensors.at("attn1_offset").floatValue(0), 7.0f);
    for (const char* offset : {"attn0_offset", "attn0_end_offset", "attn1_end_offset"}) {
        EXPECT_EQ(state.tensors.at(offset).shape(), (ml::Shape{1})) << offset;
        EXPECT_EQ(state.tensors.at(offset).floatValue(0), 0.0f) << offset;
    }
}

TEST_F(PocketMimiStateTest, ShortFilesAndOversizedByteCountsFillOnlyWhatExistsAndZeroTheRest) {
    // Three sizes compete for each state: what the shape needs, what "bytes" promises and what the
    // file holds. The smallest one decides how many whole floats are read, and the rest of the
    // tensor stays zero.
    manifest(R"({
        "conv0_prev": {"shape": [4], "bytes": 16},
        "conv0_first": {"shape": [2], "bytes": 4096},
        "res0_conv0_prev": {"shape": [3], "bytes": 7},
        "res0_conv1_prev": {"shape": [3], "bytes": 0},
        "res1_conv0_prev": {"shape": [2, 0], "bytes": 8},
        "conv_final_prev": {"shape": [2], "bytes": 68719476736}})");
    // 9 bytes hold two whole floats; the ninth byte is dropped rather than becoming part of a
    // third value.
    tensorFile("conv0_prev", floatBytes({9, 8}) + "\x01");      // two values and a stray byte of the 16 promised
    tensorFile("conv0_first", floatBytes({1, 2, 3, 4, 5, 6}));  // more than the tensor holds
    tensorFile("res0_conv0_prev", floatBytes({5, 6, 7}));       // 7 bytes promised: one whole value
    // A file far larger than its tensor (sparse, so the test stays quick) gives only what the
    // tensor takes: it is never read whole.
    tensorFile("conv_final_prev", floatBytes({3, 4}));
    // Growing the file keeps its first 8 bytes, so 3 and 4 are still there to be read. The cast
    // comes before the shift because 64 << 30 does not fit an int; the result, 68719476736, is the
    // byte count the manifest gives.
    std::filesystem::resize_file(repo() / "constants_bin/mimi_init_state/conv_final_prev.bin", std::uintmax_t(64) << 30);
    // No files for a zero byte count or an empty shape: none is read.
    const auto state = PocketTtsSynthesizer::loadMimiInitialState(repo());
    EXPECT_EQ(state.tensors.at("conv0_prev").toFloatVector(), (std::vector<float>{9, 8, 0, 0}));
    EXPECT_EQ(state.tensors.at("conv0_first").toFloatVector(), (std::vector<float>{1, 2}));
    EXPECT_EQ(state.tensors.at("res0_conv0_prev").toFloatVector(), (std::vector<float>{5, 0, 0}));
    EXPECT_EQ(state.tensors.at("res0_conv1_prev").toFloatVector(), (std::vector<float>{0, 0, 0}));
    // A shape with a zero dimension is still a usable entry: the state is in the map, with no
    // elements.
    EXPECT_EQ(state.tensors.at("res1_conv0_prev").count(), 0);
    EXPECT_EQ(state.tensors.at("conv_final_prev").toFloatVector(), (std::vector<float>{3, 4}));
}

TEST_F(PocketMimiStateTest, UnusableAndUnknownEntriesAreSkippedWithoutReadingAFile) {
    scratch_.write("secret.bin", floatBytes({42}));
    manifest(R"({
        "../../secret": {"shape": [1], "bytes": 4},
        "made_up_state": {"shape": [1], "bytes": 4},
        "conv0_prev": {"shape": [1.5], "bytes": 4},
        "conv0_first": {"shape": [1], "bytes": "4"},
        "res0_conv0_prev": [1, 4],
        "res0_conv1_prev": {"bytes": 4}})");
    // None of these entries has a file in the repo folder, and a usable entry without its file
    // throws std::system_error (see ManifestFailures). Returning normally therefore shows that the
    // entries were dropped before a file was opened.
    const auto state = PocketTtsSynthesizer::loadMimiInitialState(repo());
    std::vector<std::string> names;
    for (const auto& [name, tensor] : state.tensors) names.push_back(name);
    // The four offsets are made without being listed, so they are what is left when no entry can
    // be used.
    EXPECT_THAT(names, ::testing::UnorderedElementsAre("attn0_offset", "attn0_end_offset", "attn1_offset",
                                                       "attn1_end_offset"));
}

TEST_F(PocketMimiStateTest, ManifestFailures) {
    // Valid JSON of the wrong form: a root that is no object, an object without the key, and a key
    // whose value is no object. The three share one message.
    for (const char* bad : {R"([])", R"({"other": {}})", R"({"mimi_init_state": [1]})"}) {
        scratch_.write("repo/constants_bin/manifest.json", bad);
        try {
            PocketTtsSynthesizer::loadMimiInitialState(repo());
            ADD_FAILURE() << bad;
        } catch (const PocketTTSError& error) {
            EXPECT_EQ(error.text(), "Failed to parse mimi_init_state from manifest.json") << bad;
        }
    }
    // Text that is not JSON keeps the parser's own exception, and a file that cannot be opened
    // gives a std::system_error; neither is turned into a PocketTTSError. Callers that catch just
    // the latter would miss both.
    scratch_.write("repo/constants_bin/manifest.json", "{not json");
    EXPECT_THROW(PocketTtsSynthesizer::loadMimiInitialState(repo()), nlohmann::json::parse_error);
    manifest(R"({"conv0_prev": {"shape": [1], "bytes": 4}})");  // its file is missing
    EXPECT_THROW(PocketTtsSynthesizer::loadMimiInitialState(repo()), std::system_error);
    EXPECT_THROW(PocketTtsSynthesizer::loadMimiInitialState(scratch_ / "nowhere"), std::system_error);
}

// A manifest larger than any real one (one byte over the limit, or a device without end) is
// refused, never read whole.
TEST_F(PocketMimiStateTest, AManifestLargerThanAnyIsRefusedUnread) {
    const auto file = repo() / "constants_bin/manifest.json";
    for (const auto kind : testsupport::oversizedFiles) {
        // The call inside the trace is what writes the file, so it has to stay ahead of the load;
        // the text it returns labels the failure.
        SCOPED_TRACE(testsupport::writeOversizedFile(file, PocketTtsSynthesizer::largestManifestFile, kind));
        try {
            PocketTtsSynthesizer::loadMimiInitialState(repo());
            ADD_FAILURE() << "loaded";
        } catch (const PocketTTSError& error) {
            EXPECT_EQ(error.text(), "Failed to parse mimi_init_state from manifest.json: the file is larger than "
                                    "16777216 bytes");
        }
    }
}

// An 80-byte manifest claiming a state of [1, 512, 1000000] once allocated and zero-filled 2 GB.
// A state is believed only as far as its file gives data; a small remainder of zeros (states
// listed without data) is still made.
TEST_F(PocketMimiStateTest, ShapesBeyondWhatTheirFilesGiveAreRefused) {
    // The sizes in the messages are elements times 4 bytes: 1 * 512 * 1000000 * 4 = 2048000000.
    // The last shape has 2^65 elements, more than 64 bits can count, and its size is reported as
    // the largest signed 64-bit value instead of wrapping round to a small one that would pass.
    const struct {
        const char* name;
        std::string entry;
        std::string file;  // none when empty
        std::string reason;
    } cases[] = {
        {"claimed without data", R"({"shape": [1, 512, 1000000], "bytes": 0})", "",
         "state \"conv0_prev\" has the shape [1, 512, 1000000] (2048000000 bytes), but its file gives 0 bytes of it"},
        {"claimed beyond its file", R"({"shape": [1, 512, 1000000], "bytes": 2048000000})", floatBytes({1, 2}),
         "(2048000000 bytes), but its file gives 8 bytes of it"},
        {"overflowing", R"({"shape": [4294967296, 4294967296, 2], "bytes": 4})", floatBytes({1}),
         "has the shape [4294967296, 4294967296, 2] (9223372036854775807 bytes), but its file gives 4 bytes"},
    };
    for (const auto& c : cases) {
        manifest(std::string(R"({"conv0_prev": )") + c.entry + "}");
        // The folder is shared by the cases and nothing is deleted between them, so the case
        // without a file comes first.
        if (!c.file.empty()) tensorFile("conv0_prev", c.file);
        try {
            PocketTtsSynthesizer::loadMimiInitialState(repo());
            ADD_FAILURE() << c.name;
        } catch (const PocketTTSError& error) {
            // rfind with position 0 can match at the start alone, which makes it a test for the
            // prefix; the reason may stand anywhere after it.
            EXPECT_EQ(error.text().rfind("Failed to parse mimi_init_state from manifest.json: ", 0), 0u) << error.text();
            EXPECT_NE(error.text().find(c.reason), std::string::npos) << c.name << ": " << error.text();
        }
    }
    // A remainder of zeros up to 64 KB is made, with or without a file.
    manifest(R"({"conv0_prev": {"shape": [16384], "bytes": 0}, "conv0_first": {"shape": [16386], "bytes": 8}})");
    // Both states sit exactly on the limit of 65536 bytes of zeros: 16384 * 4 without data, and
    // 16386 * 4 = 65544 less the 8 bytes this file gives.
    tensorFile("conv0_first", floatBytes({3, 4}));
    const auto state = PocketTtsSynthesizer::loadMimiInitialState(repo());
    EXPECT_EQ(state.tensors.at("conv0_prev").count(), 16384);
    EXPECT_EQ(state.tensors.at("conv0_first").floatValue(1), 4.0f);
    EXPECT_EQ(state.tensors.at("conv0_first").floatValue(16385), 0.0f);
}

// scratch_ is declared before models_ because members are built in that order and the models are
// placed in its folder.
class PocketMimiDecoderTest : public ::testing::Test {
protected:
    void SetUp() override { writeMimiInitialState(scratch_, "repo"); }
    ScratchFolder scratch_;
    PocketModels models_{scratch_ / "models"};
};

TEST_F(PocketMimiDecoderTest, EachFrameHandsTheDecoderOutputsOnAsTheNextState) {
    auto state = PocketTtsSynthesizer::loadMimiInitialState(scratch_ / "repo");
    ASSERT_EQ(state.tensors.size(), 26u);
    // Taken before the first frame, so that the comparisons after the loop can tell the same array
    // from an equal copy.
    const void* cache = state.tensors.at("attn0_cache").dataPointer();
    std::vector<float> latent(32, 0.0f);
    for (int frame = 0; frame < 3; ++frame) {
        latent[0] = 10.0f * frame;
        const auto samples = PocketTtsSynthesizer::runMimiDecoder(latent, state, models_.mimiDecoder);
        ASSERT_EQ(samples.size(), 1920u);
        // The test decoder adds its offset state to latent[0]: 0 + 0, then 10 + 1, then 20 + 2 =
        // 22. An offset that was not handed on would give 20 for the last frame.
        EXPECT_EQ(samples.front(), 10.0f * frame + frame);  // the offset counted the frames before
        EXPECT_EQ(samples.back(), samples.front());
    }
    EXPECT_EQ(state.tensors.at("attn0_offset").floatValue(0), 3.0f);
    // The passed-through state is the very array the manifest produced: never copied.
    EXPECT_EQ(state.tensors.at("attn0_cache").dataPointer(), cache);
    // A set of addresses with one member means that the three predictions were all given the same
    // array.
    EXPECT_EQ(models_.trace->mimiCacheInputs, (std::set<const void*>{cache}));
    EXPECT_EQ(state.tensors.at("attn0_cache").toFloatVector(), (std::vector<float>{0, 1, 2, 3, 4, 5}));
}

TEST_F(PocketMimiDecoderTest, MissingOutputsAreNamed) {
    // The second case has an output whose name differs from its state's; the message gives both,
    // so the wanted state can be found from the model's output name.
    const struct {
        const char* leaveOut;
        const char* message;
    } cases[] = {
        {"var_821", "Missing Mimi audio output"},
        {"var_82", "Missing Mimi state output: var_82 (for upsample_partial)"},
        {"conv_final_first", "Missing Mimi state output: conv_final_first (for conv_final_first)"},
    };
    for (const auto& c : cases) {
        models_.trace->leaveOut = c.leaveOut;
        // Loaded anew for each case, since runMimiDecoder changes the state it is given and these
        // runs end in an exception.
        auto state = PocketTtsSynthesizer::loadMimiInitialState(scratch_ / "repo");
        try {
            PocketTtsSynthesizer::runMimiDecoder(std::vector<float>(32), state, models_.mimiDecoder);
            ADD_FAILURE() << c.leaveOut;
        } catch (const PocketTTSError& error) {
            EXPECT_EQ(error.text(), c.message);
        }
    }
}

TEST(PocketMimiAudioTest, HalfPrecisionAudioIsWidened) {
    ScratchFolder scratch;
    writeMimiInitialState(scratch, "repo");
    // The bundle written below refers to this program by name, so it stays in scope until the
    // prediction has run.
    ScopedProgram half("test.pocket.mimi_half", [](ml::PredictionContext& context) {
        auto audio = context.outputArray("var_821", {1, 1920}, ml::MultiArrayDataType::float16);
        // 0.5 and -0.25 are exact in half precision, so the widened floats can be compared for
        // equality. Index 1919 leaves 2 when divided by 3 and is therefore -0.25.
        for (int i = 0; i < 1920; ++i) audio.setValue(i, i % 3 == 0 ? 0.5 : -0.25);
        // Passes each state input straight back as its output; a state left out here would make
        // runMimiDecoder throw.
        for (const auto& [state, output] : PocketTtsSynthesizer::mimiStateMapping)
            context.setOutput(output, context.inputArray(state));
    });
    const auto model = ml::Model::load(writeModelBundle(scratch.path(), "mimi.mlmodelc", half.name(),
                                                        ml::ModelDescription::make(PocketModels::mimiInputs(), {})));
    auto state = PocketTtsSynthesizer::loadMimiInitialState(scratch / "repo");
    const auto samples = PocketTtsSynthesizer::runMimiDecoder(std::vector<float>(32), state, model);
    ASSERT_EQ(samples.size(), 1920u);
    EXPECT_EQ(samples[0], 0.5f);
    EXPECT_EQ(samples[1], -0.25f);
    EXPECT_EQ(samples[1919], -0.25f);
}

}  // namespace
