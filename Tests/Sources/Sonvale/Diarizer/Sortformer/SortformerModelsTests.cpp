/*
 * Checks that the Sortformer model wrapper feeds its inputs, reads its outputs, picks its compute
 * units and fetches its bundle as callers expect. The inference tests load a PlantedModel bundle,
 * run it through runMainModel, then compare the returned values and the calls the planted program
 * recorded. The hub tests serve the same kind of bundle from a fake hub and load it through
 * loadFromHuggingFace into a scratch cache folder. They share a fixture whose planted program has
 * to stay registered while a downloaded bundle is loaded and run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Platform/ML/PredictionContext.hpp"
#include "Sonvale/Diarizer/Core/SortformerError.hpp"
#include "Sonvale/Diarizer/Sortformer/SortformerModels.hpp"
#include "Sonvale/Shared/Environment.hpp"
#include "Tests/Sources/Sonvale/Diarizer/Sortformer/SortformerPlantedModel.hpp"
#include "Tests/Sources/Sonvale/Diarizer/Sortformer/SortformerTestSupport.hpp"
#include "Tests/Sources/Sonvale/HubTestSupport.hpp"
#include "Tests/Support/FakeHub.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace {

namespace fs = std::filesystem;
using sonvale::SortformerConfig;
using sonvale::SortformerError;
using sonvale::SortformerModels;
using sortformertest::D;
using sortformertest::n;
using sortformertest::PlantedModel;

const std::string sortformerRepo = "Veyrant/diar-streaming-sortformer-coreml";

// Binary mode keeps the bytes as they are on platforms that translate line ends; a file that can't
// be opened reads as an empty string.
std::string contentsOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Walks the bundle and adds each regular file under the bundle's folder name, so the hub's listing
// has the layout of a real repository. Directories are skipped because they exist only as parts of
// file paths, and generic_string gives forward slashes on every platform.
void publish(testsupport::FakeHub& hub, const fs::path& bundle) {
    const std::string name = bundle.filename().string();
    for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
        if (!entry.is_regular_file()) continue;
        hub.addFile(sortformerRepo, name + "/" + fs::relative(entry.path(), bundle).generic_string(),
                    contentsOf(entry.path()));
    }
}

TEST(SortformerModels, InputsArePaddedWithZerosAndLengthsPassedAsGiven) {
    testsupport::ScratchFolder scratch;
    PlantedModel model(scratch.path());
    // A single non-zero probability, at frame 0 and speaker 1, makes value 1 of the frame-major
    // predictions tell whether rows and speakers are in the right order.
    model.plant([](std::int64_t frame, std::int64_t speaker) { return frame == 0 && speaker == 1 ? 0.75f : 0.0f; });
    const SortformerConfig config = SortformerConfig::defaultConfig();
    SortformerModels models(config, model.load(), 1.5);
    EXPECT_EQ(models.chunkArray.shape(), (ml::Shape{1, 112, 128}));
    EXPECT_EQ(models.fifoArray.shape(), (ml::Shape{1, 40, 512}));
    EXPECT_EQ(models.spkcacheArray.shape(), (ml::Shape{1, 188, 512}));
    // The data pointer has to sit on a 64-byte boundary.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(models.chunkArray.dataPointer()) % 64, 0u);

    // A full chunk first, then a shorter one: nothing of the first may remain.
    const std::vector<float> full(112 * 128, 1.0f);
    // Ones fill the whole input array, so anything left over from this call would show up as
    // non-zero values in the next one.
    models.runMainModel(full, 112, {}, 0, {}, 0, config);
    const std::vector<float> shorter(104 * 128, 1.0f);
    // 104 mel frames leave 8 of the 112 unused. At 8 mel frames per output frame they give 13
    // frames, hence 13 rows of predictions and embeddings.
    const auto output = models.runMainModel(shorter, 104, {}, 0, {}, 0, config);

    const auto calls = model.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].chunkLength, 104);
    // The planted program scans from value 104 * 128 to the end of the array, which is where the
    // ones of the first call were.
    EXPECT_TRUE(calls[1].zerosAfterChunk);
    EXPECT_EQ(calls[1].spkcacheLength, 0);
    EXPECT_EQ(calls[1].fifoLength, 0);
    EXPECT_EQ(output.chunkLength, 13);
    ASSERT_EQ(output.predictions.size(), 13u * n);
    EXPECT_FLOAT_EQ(output.predictions[1], 0.75f);
    EXPECT_EQ(output.chunkEmbeddings.size(), 13u * D);

    // FIFO frames go in as given and come back first in the predictions.
    const auto fifo = sortformertest::embeddingsOf({0, 1, 2});
    const auto withFifo = models.runMainModel(shorter, 104, {}, 0, fifo, 3, config);
    EXPECT_EQ(model.calls().back().fifoIds, (std::vector<float>{0, 1, 2}));
    // 3 FIFO rows come before the 13 chunk rows, 16 in all. Value 1 is now speaker 1 in the FIFO
    // frame with id 0, so it is 0.75 again.
    EXPECT_EQ(withFifo.predictions.size(), 16u * n);
    EXPECT_FLOAT_EQ(withFifo.predictions[1], 0.75f);
}

// The input arrays have the sizes of the configuration the models were built for. A length
// beyond them (models of another geometry installed in a diarizer) or below zero would
// announce frames the model was never given: the inference is refused before it runs.
TEST(SortformerModels, LengthsBeyondTheInputArraysAreRefused) {
    testsupport::ScratchFolder scratch;
    PlantedModel model(scratch.path());
    const SortformerConfig config = SortformerConfig::defaultConfig();
    SortformerModels models(config, model.load(), 0);
    const std::vector<float> chunk(112 * 128, 0.0f);
    struct Case {
        const char* name;
        std::int64_t chunkLength, spkcacheLength, fifoLength;
        std::string message;
    };
    const Case cases[] = {
        {"chunk of 113 mel frames", 113, 0, 0, "Inference failed: chunk_lengths 113 is not within 0 to 112"},
        {"cache of 189 frames", 112, 189, 0, "Inference failed: spkcache_lengths 189 is not within 0 to 188"},
        {"FIFO of 41 frames", 112, 0, 41, "Inference failed: fifo_lengths 41 is not within 0 to 40"},
        {"cache of -4 frames", 112, -4, 0, "Inference failed: spkcache_lengths -4 is not within 0 to 188"},
    };
    // Each length is tried with the other two in range, so the message must name the one that is
    // wrong.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A length of -4 is clamped to 0 for the vector only: cast to an unsigned size it would
        // ask for a huge allocation. The unclamped length still goes to the model.
        const std::vector<float> cache(static_cast<std::size_t>(std::max<std::int64_t>(c.spkcacheLength, 0) * D));
        const std::vector<float> fifo(static_cast<std::size_t>(c.fifoLength * D));
        try {
            models.runMainModel(chunk, c.chunkLength, cache, c.spkcacheLength, fifo, c.fifoLength, config);
            ADD_FAILURE() << "accepted";
        } catch (const SortformerError& error) {
            EXPECT_EQ(error.errorCase(), SortformerError::Case::inferenceFailed);
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
    // The planted program records a call before it does anything that can fail, so an empty list
    // means that it was never entered.
    EXPECT_TRUE(model.calls().empty());
    // At the limits the inference runs.
    models.runMainModel(chunk, 112, std::vector<float>(188 * D), 188, std::vector<float>(40 * D), 40, config);
    EXPECT_EQ(model.calls().size(), 1u);
}

// The FIFO ends at id 5, so the chunk's core starts at 6. 112 mel frames are 14 output frames, one
// of them left context, and the ids therefore run from 5 to 18. Whole numbers this small are exact
// in 16-bit floats, so the ids can be compared for equality after widening.
TEST(SortformerModels, HalfPrecisionEmbeddingsAreWidened) {
    testsupport::ScratchFolder scratch;
    PlantedModel model(scratch.path());
    model.useHalfEmbeddings(true);
    const SortformerConfig config = SortformerConfig::defaultConfig();
    SortformerModels models(config, model.load(), 0);
    const auto fifo = sortformertest::embeddingsOf({0, 1, 2, 3, 4, 5});
    const auto output = models.runMainModel(std::vector<float>(112 * 128, 0.0f), 112, {}, 0, fifo, 6, config);
    ASSERT_EQ(output.chunkEmbeddings.size(), 14u * D);
    EXPECT_EQ(sortformertest::idsOf(output.chunkEmbeddings), sortformertest::idsFrom(5, 14));
}

// Each case gives one output an element type the wrapper does not accept and leaves the others
// right. Wrong predictions or lengths share one message, while wrong embeddings are reported by
// the name of their output.
TEST(SortformerModels, OutputsOfTheWrongKindAreInferenceFailures) {
    testsupport::ScratchFolder scratch;
    const SortformerConfig config = SortformerConfig::defaultConfig();
    struct Case {
        const char* name;
        ml::MultiArrayDataType preds, embeddings, lengths;
        std::string message;
    };
    using T = ml::MultiArrayDataType;
    const Case cases[] = {
        {"predictions of 16-bit floats", T::float16, T::float32, T::int32, "Inference failed: Missing model outputs"},
        {"lengths as floats", T::float32, T::float32, T::float32, "Inference failed: Missing model outputs"},
        {"embeddings as integers", T::float32, T::int32, T::int32,
         "Inference failed: Missing chunk_pre_encoder_embs_out"},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case registers a program and writes a bundle under its own name, so no case can
        // load the bundle of the one before.
        const std::string program = "test.sortformer.wrongkind." + std::to_string(index++);
        // The registration lasts for one pass of the loop, which covers both the load and the run.
        // The case is captured by copy.
        testsupport::ScopedProgram registered(program, [c](ml::PredictionContext& context) {
            context.outputArray("speaker_preds", {1, 13, n}, c.preds);
            context.outputArray("chunk_pre_encoder_embs_out", {1, 13, D}, c.embeddings);
            context.outputArray("chunk_pre_encoder_lengths_out", {1}, c.lengths);
        });
        const auto bundle = testsupport::writeModelBundle(scratch.path(), program + ".mlmodelc", program, std::nullopt);
        SortformerModels models(config, ml::Model::load(bundle), 0);
        try {
            models.runMainModel(std::vector<float>(104 * 128), 104, {}, 0, {}, 0, config);
            ADD_FAILURE() << "accepted";
        } catch (const SortformerError& error) {
            EXPECT_EQ(error.errorCase(), SortformerError::Case::inferenceFailed);
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
}

// With CI set, the configuration leaves the GPU out; with CI unset, it allows all compute units.
// The first override sits in its own block so that it has ended before the second one starts.
TEST(SortformerModels, DefaultConfigurationFollowsTheCiVariable) {
    {
        sonvale::ScopedEnvironment ci("CI", "");
        const auto configuration = SortformerModels::defaultConfiguration();
        EXPECT_EQ(configuration.computeUnits, ml::ComputeUnits::cpuAndNeuralEngine);
        EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);
    }
    // CI is removed explicitly because the tests may themselves run where it is set.
    sonvale::ScopedEnvironment noCi("CI", std::nullopt);
    EXPECT_EQ(SortformerModels::defaultConfiguration().computeUnits, ml::ComputeUnits::all);
}

// Member order matters: the scratch folder comes before the model that writes into it, and the hub
// before the environment obtained from it, so destruction in reverse ends the environment first.
// The model is staged outside the cache folder, which means a bundle found in the cache must have
// been put there by the loader.
class SortformerHubTest : public ::testing::Test {
protected:
    fs::path cache() const { return scratch.path() / "Models"; }

    testsupport::ScratchFolder scratch;
    PlantedModel model{scratch.path() / "staging"};
    hubtest::LogCapture logs;
    testsupport::FakeHub hub;
    std::unique_ptr<testsupport::FakeHub::EngineEnvironment> environment = hub.useAsModelHub();
};

TEST_F(SortformerHubTest, DownloadsThePresetBundleIntoTheCacheAndLoadsIt) {
    publish(hub, model.bundle());
    // A second preset in the same repository shows that only the files of the requested bundle are
    // fetched.
    hub.addFile(sortformerRepo, "SortformerNvidiaLowV2.mlmodelc/coremldata.bin", "other preset");
    hubtest::ProgressRecorder progress;
    const auto models = SortformerModels::loadFromHuggingFace(SortformerConfig::defaultConfig(), cache(),
                                                              ml::ComputeUnits::cpuOnly, progress.handler());
    EXPECT_TRUE(fs::exists(cache() / "sortformer" / "SortformerV2.mlmodelc" / "model.json"));
    EXPECT_FALSE(fs::exists(cache() / "sortformer" / "SortformerNvidiaLowV2.mlmodelc"));
    EXPECT_EQ(models.mainModel.configuration().computeUnits, ml::ComputeUnits::cpuOnly);
    EXPECT_FALSE(progress.reports().empty());
    EXPECT_TRUE(logs.has("Downloading Sortformer models from HuggingFace from bundle: SortformerV2.mlmodelc...",
                         "SortformerModels"));
    EXPECT_EQ(logs.countStartingWith("Sortformer models loaded from HuggingFace in ", "SortformerModels"), 1u);
    // The downloaded copy runs the program that the fixture's model registered, so this covers the
    // whole path from hub to inference.
    EXPECT_NO_THROW(models.runMainModel(std::vector<float>(104 * 128), 104, {}, 0, {}, 0,
                                        SortformerConfig::defaultConfig()));

    // A second load finds everything in the cache.
    hub.clearRequests();
    SortformerModels::loadFromHuggingFace(SortformerConfig::defaultConfig(), cache());
    EXPECT_TRUE(hub.requests().empty());
}

// A full bundle is on the hub, so the failure can only come from the configuration. No request and
// no cache folder show that the preset is looked up before the network or the disk is touched.
TEST_F(SortformerHubTest, AConfigurationWithoutAPresetModelFailsBeforeAnyDownload) {
    publish(hub, model.bundle());
    const SortformerConfig odd(/*chunkLen*/ 10);
    try {
        SortformerModels::loadFromHuggingFace(odd, cache());
        ADD_FAILURE() << "accepted";
    } catch (const SortformerError& error) {
        EXPECT_EQ(error.errorCase(), SortformerError::Case::modelLoadFailed);
        EXPECT_EQ(std::string(error.what()), "Failed to load Sortformer model: Unsupported Sortformer configuration");
    }
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_FALSE(fs::exists(cache() / "sortformer"));

    // A configuration that differs from a preset only in its update period uses that preset's model.
    SortformerConfig compatible = SortformerConfig::defaultConfig();
    compatible.spkcacheUpdatePeriod = 20;
    EXPECT_NO_THROW(SortformerModels::loadFromHuggingFace(compatible, cache()));
}

TEST_F(SortformerHubTest, ABrokenCachedBundleIsDeletedAndDownloadedOnce) {
    publish(hub, model.bundle());
    const fs::path broken = cache() / "sortformer" / "SortformerV2.mlmodelc";
    fs::create_directories(broken);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // load begins. The folder now exists under the right name but holds no model.
    std::ofstream(broken / "stale.bin") << "x";

    const auto models = SortformerModels::loadFromHuggingFace(SortformerConfig::defaultConfig(), cache());
    // The stale file is gone, so the folder was deleted rather than downloaded over.
    EXPECT_FALSE(fs::exists(broken / "stale.bin"));
    EXPECT_TRUE(fs::exists(broken / "model.json"));
    EXPECT_EQ(logs.countStartingWith("First load failed: ", ""), 1u);
    // The model is loaded from the same path as the broken bundle, not from a second folder.
    EXPECT_TRUE(models.mainModel.bundlePath() == broken);
}

}  // namespace
