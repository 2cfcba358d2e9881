// The Qwen3 model set: variants and folders, the embedding table's checks and rows, loading
// (with packages compiled on first use), the vocabulary, and downloads from the fake hub.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "Qwen3TestModels.hpp"
#include "Sonvale/ASR/Qwen3/Qwen3AsrError.hpp"
#include "Sonvale/ASR/Qwen3/Qwen3AsrModels.hpp"
#include "Tests/Sources/Sonvale/HubTestSupport.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace {

namespace fs = std::filesystem;
using sonvale::EmbeddingWeights;
using sonvale::Qwen3AsrError;
using qwen3test::qwen3ErrorOf;
using sonvale::Qwen3AsrModels;
using sonvale::Qwen3AsrVariant;

const std::string repository = "Veyrant/qwen3-asr-0.6b-coreml";

class Qwen3AsrModelsTest : public testing::Test {
protected:
    fs::path defaultFolder() const { return scratch.path() / "data" / "Sonvale" / "Models" / "qwen3-asr-0.6b-coreml" / "f32"; }

    /// The f32 set on the hub, in the repository's sub-folder, with files a download leaves alone.
    void publishRepository(bool withVocabulary = true) {
        for (const char* bundle : {"qwen3_asr_audio_encoder.mlmodelc", "qwen3_asr_decoder_stateful.mlmodelc"}) {
            hubtest::publishBundle(hub, repository, std::string("f32/") + bundle, scratch.path() / "staging");
        }
        hub.addFile(repository, "f32/qwen3_asr_embeddings.bin", "table");
        if (withVocabulary) hub.addFile(repository, "f32/vocab.json", R"({"a": 1})");
        hub.addFile(repository, "int8/vocab.json", R"({"other": 1})");
        hub.addFile(repository, "f32/README.md", "not needed");
    }

    testsupport::ScratchFolder scratch;
    testsupport::FakeHub hub;  // the engine talks to it only: nothing leaves the machine
    std::unique_ptr<testsupport::FakeHub::EngineEnvironment> environment = hub.useAsModelHub();
    testsupport::ScopedProgram echo = hubtest::registerEchoProgram();
    hubtest::LogCapture log;
    qwen3test::Qwen3Programs programs;
};

TEST_F(Qwen3AsrModelsTest, VariantsNameTheirRepositoryAndDefaultFolder) {
    EXPECT_EQ(Qwen3AsrVariant::allCases().size(), 2u);
    EXPECT_EQ(Qwen3AsrVariant(Qwen3AsrVariant::f32).rawValue(), "f32");
    EXPECT_EQ(Qwen3AsrVariant(Qwen3AsrVariant::int8).repo(), sonvale::Repo::qwen3AsrInt8);
    EXPECT_EQ(Qwen3AsrVariant::fromRawValue("int8"), Qwen3AsrVariant::int8);
    EXPECT_EQ(Qwen3AsrVariant::fromRawValue("F32"), std::nullopt);
    EXPECT_EQ(Qwen3AsrModels::defaultCacheDirectory(Qwen3AsrVariant::f32), defaultFolder());
    EXPECT_EQ(Qwen3AsrModels::defaultCacheDirectory(Qwen3AsrVariant::int8),
              scratch.path() / "data" / "Sonvale" / "Models" / "qwen3-asr-0.6b-coreml" / "int8");
    EXPECT_FALSE(fs::exists(scratch.path() / "data" / "Sonvale"));
}

TEST_F(Qwen3AsrModelsTest, ModelsExistNeedsAllFourNames) {
    const fs::path folder = programs.writeModelFolder(scratch.path() / "set");
    EXPECT_TRUE(Qwen3AsrModels::modelsExist(folder));
    for (const char* name : {"qwen3_asr_audio_encoder.mlmodelc", "qwen3_asr_decoder_stateful.mlmodelc",
                             "qwen3_asr_embeddings.bin", "vocab.json"}) {
        SCOPED_TRACE(name);
        const fs::path aside = scratch.path() / "aside";
        fs::rename(folder / name, aside);
        EXPECT_FALSE(Qwen3AsrModels::modelsExist(folder));
        fs::rename(aside, folder / name);
    }
}

TEST_F(Qwen3AsrModelsTest, EmbeddingTableChecksItsHeaderAndSize) {
    const fs::path file = scratch.path() / "table.bin";
    struct Row {
        const char* what;
        std::int32_t vocab, hidden;
        std::int64_t rows, extra;
        std::string message;  // empty: accepted
    };
    const Row rows[] = {
        {"correct", 1000, 4, 1000, 0, ""},
        {"other vocabulary size", 999, 4, 999, 0, "Generation failed: Embedding vocab size 999 != config 1000"},
        {"other row length", 1000, 8, 500, 0, "Generation failed: Embedding hidden size 8 != config 4"},
        {"one byte short", 1000, 4, 1000, -1, "Generation failed: Embedding file size mismatch: expected 8008, got 8007"},
        {"one byte long", 1000, 4, 1000, 1, "Generation failed: Embedding file size mismatch: expected 8008, got 8009"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        qwen3test::writeEmbeddingFile(file, row.vocab, row.hidden, row.rows, row.extra);
        if (row.message.empty()) {
            EXPECT_EQ(EmbeddingWeights(file, qwen3test::dimensions()).byteCount(), 8008u);
        } else {
            EXPECT_EQ(qwen3ErrorOf([&] { EmbeddingWeights(file, qwen3test::dimensions()); }).what(), row.message);
        }
    }
    // Shorter than its header.
    std::ofstream(file, std::ios::binary) << std::string(7, '\0');
    EXPECT_EQ(qwen3ErrorOf([&] { EmbeddingWeights(file, qwen3test::dimensions()); }).kind(),
              Qwen3AsrError::Case::invalidVocabulary);
    // The model's own sizes are the default: a small table is refused with them.
    qwen3test::writeEmbeddingFile(file, 1000, 4, 1000);
    EXPECT_STREQ(qwen3ErrorOf([&] { EmbeddingWeights{file}; }).what(),
                 "Generation failed: Embedding vocab size 1000 != config 151936");
    EXPECT_THROW(EmbeddingWeights(scratch.path() / "missing.bin"), fs::filesystem_error);
}

TEST_F(Qwen3AsrModelsTest, EmbeddingTableReadsNoMoreThanAValidTableHolds) {
    // A table with a right header and 64 GiB behind it (a sparse file, no disk taken) is
    // refused from its size alone, naming it, before anything past the header is read.
    const fs::path file = scratch.path() / "huge.bin";
    qwen3test::writeEmbeddingFile(file, 1000, 4, 1000);
    const std::uintmax_t huge = 8008 + (std::uintmax_t(64) << 30);
    fs::resize_file(file, huge);
    EXPECT_EQ(std::string(qwen3ErrorOf([&] { EmbeddingWeights(file, qwen3test::dimensions()); }).what()),
              "Generation failed: Embedding file size mismatch: expected 8008, got " + std::to_string(huge));

    // A stream without a size (a device) is read up to one byte past a valid table.
    const fs::path device = scratch.path() / "device.bin";
    fs::create_symlink("/dev/zero", device);
    EXPECT_STREQ(qwen3ErrorOf([&] { EmbeddingWeights(device, qwen3test::dimensions()); }).what(),
                 "Generation failed: Embedding vocab size 0 != config 1000");

    // A folder in the table's place is a read error, not a size of 2^63 - 1 bytes to allocate.
    const fs::path folder = scratch.path() / "folder.bin";
    fs::create_directories(folder);
    EXPECT_THROW(EmbeddingWeights(folder, qwen3test::dimensions()), fs::filesystem_error);
}

TEST_F(Qwen3AsrModelsTest, EmbeddingRowsWidenTheirHalfValues) {
    const fs::path file = scratch.path() / "table.bin";
    qwen3test::writeEmbeddingFile(file, 1000, 4, 1000);
    const EmbeddingWeights table(file, qwen3test::dimensions());
    EXPECT_EQ(table.vocabSize(), 1000);
    EXPECT_EQ(table.hiddenSize(), 4);
    for (std::int64_t id : {0, 1, 17, 999, -1, 1000, 151704}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(table.embedding(id), qwen3test::embeddingRow(id));
    }
    const std::vector<std::int32_t> ids{5, -3, 998};
    const auto rows = table.embeddings(ids);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2], qwen3test::embeddingRow(998));
    EXPECT_EQ(rows[1], std::vector<float>(4, 0.0f));
    EXPECT_TRUE(table.embeddings({}).empty());
}

TEST_F(Qwen3AsrModelsTest, LoadsACompleteFolder) {
    const fs::path folder = programs.writeModelFolder(scratch.path() / "set");
    const auto models = Qwen3AsrModels::load(folder, ml::ComputeUnits::cpuOnly, qwen3test::dimensions());
    EXPECT_EQ(models.audioEncoder.name(), "qwen3_asr_audio_encoder");
    EXPECT_EQ(models.decoderStateful.name(), "qwen3_asr_decoder_stateful");
    EXPECT_TRUE(models.decoderStateful.isStateful());
    EXPECT_EQ(models.audioEncoder.configuration().computeUnits, ml::ComputeUnits::cpuOnly);
    EXPECT_EQ(models.embeddingWeights->vocabSize(), 1000);
    EXPECT_EQ(models.vocabulary.at(151704), "<asr_text>");
    EXPECT_EQ(models.vocabulary.at(5), "ĠHello");
    EXPECT_TRUE(log.has("Loading Qwen3-ASR models (2-model pipeline) from " + folder.string(), "Qwen3AsrModels"));
    EXPECT_TRUE(log.has("Loaded vocabulary: 6 tokens", "Qwen3AsrModels"));
    EXPECT_EQ(log.countStartingWith("Loaded embedding weights in ", "Qwen3AsrModels"), 1u);
    for (const auto& message : log.messages("Qwen3AsrModels")) {
        if (message.rfind("Loaded embedding weights in ", 0) == 0) {
            EXPECT_NE(message.find("s (1000 x 4)"), std::string::npos);
        }
    }
}

TEST_F(Qwen3AsrModelsTest, PackagesAreCompiledOnceBesideThemselves) {
    const fs::path folder = programs.writeModelFolder(scratch.path() / "set", {.packages = true});
    ASSERT_FALSE(fs::exists(folder / "qwen3_asr_audio_encoder.mlmodelc"));
    Qwen3AsrModels::load(folder, ml::ComputeUnits::all, qwen3test::dimensions());
    for (const char* name : {"qwen3_asr_audio_encoder", "qwen3_asr_decoder_stateful"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(fs::exists(folder / (std::string(name) + ".mlpackage")));
        EXPECT_TRUE(fs::exists(folder / (std::string(name) + ".mlmodelc") / "coremldata.bin"));
        EXPECT_TRUE(log.has("Compiling " + std::string(name) + ".mlpackage -> .mlmodelc ...", "Qwen3AsrModels"));
    }
    // The compiler's temporary output is gone; a second load compiles nothing.
    for (const auto& entry : fs::directory_iterator(scratch.path() / "tmp")) {
        EXPECT_EQ(entry.path().filename().string().find(".mlmodelc"), std::string::npos) << entry.path();
    }
    log.clear();
    Qwen3AsrModels::load(folder, ml::ComputeUnits::all, qwen3test::dimensions());
    EXPECT_EQ(log.countStartingWith("Compiling ", "Qwen3AsrModels"), 0u);
}

/// Makes the copy of the next compiled encoder into its model folder fail part-way, as a full
/// disk or a quit would: when the compiler reports its output, a FIFO (which no copy takes)
/// joins that output. The compiler works in TMPDIR, pointed at a folder of the test's own.
class CopyBreakingSink : public oslog::Sink {
public:
    explicit CopyBreakingSink(fs::path compilerFolder) : compilerFolder_(std::move(compilerFolder)) {}
    bool isEnabled(oslog::LogType) const override { return true; }
    void write(const oslog::Record& record) override {
        if (record.category != "Qwen3AsrModels") return;
        messages.push_back(record.message);
        if (!armed || record.message.rfind("  qwen3_asr_audio_encoder: compiled in", 0) != 0) return;
        armed = false;
        for (const auto& entry : fs::directory_iterator(compilerFolder_)) {
            const fs::path output = entry.path() / "qwen3_asr_audio_encoder.mlmodelc";
            if (fs::is_directory(output)) {
                ASSERT_EQ(::mkfifo((output / "weight.bin").c_str(), 0600), 0);
            }
        }
    }
    bool armed = true;
    std::vector<std::string> messages;

private:
    fs::path compilerFolder_;
};

/// Points the process's TMPDIR at a folder for its lifetime.
class ScopedTmpdir {
public:
    explicit ScopedTmpdir(const fs::path& folder) {
        if (const char* value = std::getenv("TMPDIR")) previous_ = value;
        ::setenv("TMPDIR", folder.c_str(), 1);
    }
    ~ScopedTmpdir() {
        if (previous_) {
            ::setenv("TMPDIR", previous_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }

private:
    std::optional<std::string> previous_;
};

TEST_F(Qwen3AsrModelsTest, ACompiledModelCutShortIsNeverTakenForAWholeOne) {
    const fs::path folder = programs.writeModelFolder(scratch.path() / "set", {.packages = true});
    const fs::path compilerFolder = scratch.path() / "compiler";
    fs::create_directories(compilerFolder);
    const ScopedTmpdir tmpdir(compilerFolder);
    auto sink = std::make_shared<CopyBreakingSink>(compilerFolder);
    oslog::setSink(sink);

    EXPECT_THROW(Qwen3AsrModels::load(folder, ml::ComputeUnits::all, qwen3test::dimensions()), fs::filesystem_error);
    // Nothing stands under the compiled model's name, nor half-copied beside it: the next
    // load compiles the package again instead of loading what the failed copy left.
    EXPECT_FALSE(fs::exists(folder / "qwen3_asr_audio_encoder.mlmodelc"));
    std::vector<std::string> leftovers;
    for (const auto& entry : fs::directory_iterator(folder)) leftovers.push_back(entry.path().filename().string());
    std::sort(leftovers.begin(), leftovers.end());
    EXPECT_EQ(leftovers, (std::vector<std::string>{"qwen3_asr_audio_encoder.mlpackage",
                                                   "qwen3_asr_decoder_stateful.mlpackage", "qwen3_asr_embeddings.bin",
                                                   "vocab.json"}));

    sink->messages.clear();
    const auto models = Qwen3AsrModels::load(folder, ml::ComputeUnits::all, qwen3test::dimensions());
    EXPECT_EQ(models.audioEncoder.name(), "qwen3_asr_audio_encoder");
    EXPECT_EQ(std::count(sink->messages.begin(), sink->messages.end(),
                         "Compiling qwen3_asr_audio_encoder.mlpackage -> .mlmodelc ..."),
              1);
    EXPECT_TRUE(fs::exists(folder / "qwen3_asr_audio_encoder.mlmodelc" / "coremldata.bin"));
    EXPECT_TRUE(fs::is_empty(compilerFolder));
}

/// Holds the first load that finished compiling the encoder, inside its log line and so
/// before it puts the result in place, until another load says it waits (or a minute passes,
/// a bound against a hang). Records the loader's lines.
class CompileHoldingSink : public oslog::Sink {
public:
    static constexpr const char* waitingPrefix = "Another compilation or download in ";

    bool isEnabled(oslog::LogType) const override { return true; }
    void write(const oslog::Record& record) override {
        if (record.category != "Qwen3AsrModels") return;
        std::unique_lock lock(mutex_);
        messages_.push_back(record.message);
        if (record.message.rfind(waitingPrefix, 0) == 0) {
            waited_ = true;
            wake_.notify_all();
        }
        if (held_ || record.message.rfind("  qwen3_asr_audio_encoder: compiled in", 0) != 0) return;
        held_ = true;
        holding.set_value();
        wake_.wait_for(lock, std::chrono::seconds(60), [&] { return waited_; });
    }
    std::vector<std::string> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    bool waited() const {
        std::lock_guard lock(mutex_);
        return waited_;
    }

    std::promise<void> holding;

private:
    mutable std::mutex mutex_;  // guards the fields below; loaders log from their own threads
    std::condition_variable wake_;
    std::vector<std::string> messages_;
    bool held_ = false;
    bool waited_ = false;
};

// Two loads of one model folder at once (two recognisers, or two processes) used to compile
// the same package side by side into one fixed staging name beside the compiled model: each
// cleared the other's copy, or the compiled model the other had just put in place.
TEST_F(Qwen3AsrModelsTest, TwoLoadsAtOnceCompileEachPackageOnceAndBothLoad) {
    const fs::path folder = programs.writeModelFolder(scratch.path() / "set", {.packages = true});
    auto sink = std::make_shared<CompileHoldingSink>();
    oslog::setSink(sink);
    auto holding = sink->holding.get_future();

    std::optional<Qwen3AsrModels> first, second;
    std::exception_ptr firstFailure, secondFailure;
    std::thread firstLoad([&] {
        try {
            first.emplace(Qwen3AsrModels::load(folder, ml::ComputeUnits::all, qwen3test::dimensions()));
        } catch (...) {
            firstFailure = std::current_exception();
        }
    });
    const bool held = holding.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // The first has compiled the encoder and not yet placed it: the second finds no compiled model.
    if (held) {
        try {
            second.emplace(Qwen3AsrModels::load(folder, ml::ComputeUnits::all, qwen3test::dimensions()));
        } catch (...) {
            secondFailure = std::current_exception();
        }
    }
    firstLoad.join();
    ASSERT_TRUE(held) << "the first load never compiled the encoder";

    EXPECT_FALSE(firstFailure);
    EXPECT_FALSE(secondFailure);
    EXPECT_TRUE(sink->waited()) << "the second load did not wait for the first";
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->audioEncoder.name(), "qwen3_asr_audio_encoder");
    EXPECT_EQ(second->audioEncoder.name(), "qwen3_asr_audio_encoder");
    EXPECT_EQ(second->decoderStateful.name(), "qwen3_asr_decoder_stateful");
    const auto messages = sink->messages();
    for (const char* name : {"qwen3_asr_audio_encoder", "qwen3_asr_decoder_stateful"}) {
        EXPECT_EQ(std::count(messages.begin(), messages.end(),
                             "Compiling " + std::string(name) + ".mlpackage -> .mlmodelc ..."),
                  1)
            << name;
    }
    for (const auto& entry : fs::directory_iterator(folder)) {
        EXPECT_EQ(entry.path().filename().string().find(".partial"), std::string::npos) << entry.path();
    }
}

TEST_F(Qwen3AsrModelsTest, EachMissingFileIsNamed) {
    struct Row {
        const char* removed;
        const char* named;
    };
    for (const auto& row : {Row{"qwen3_asr_audio_encoder.mlmodelc", "qwen3_asr_audio_encoder"},
                            Row{"qwen3_asr_decoder_stateful.mlmodelc", "qwen3_asr_decoder_stateful"},
                            Row{"qwen3_asr_embeddings.bin", "qwen3_asr_embeddings.bin"},
                            Row{"vocab.json", "vocab.json"}}) {
        SCOPED_TRACE(row.removed);
        const fs::path folder = programs.writeModelFolder(scratch.path() / row.removed);
        fs::remove_all(folder / row.removed);
        const auto error = qwen3ErrorOf([&] { Qwen3AsrModels::load(folder, ml::ComputeUnits::all, qwen3test::dimensions()); });
        EXPECT_EQ(error.kind(), Qwen3AsrError::Case::modelNotFound);
        EXPECT_EQ(error.what(), "Qwen3-ASR model not found: " + std::string(row.named));
    }
}

TEST_F(Qwen3AsrModelsTest, VocabularyMustBeAnObjectOfIntegerIds) {
    const fs::path folder = scratch.path() / "vocab";
    fs::create_directories(folder);
    const auto write = [&](const std::string& text) { std::ofstream(folder / "vocab.json") << text; };

    write(R"({"a": 1, "b": 2, "Ġc": 151704})");
    const auto vocabulary = Qwen3AsrModels::loadVocabulary(folder);
    EXPECT_EQ(vocabulary.size(), 3u);
    EXPECT_EQ(vocabulary.at(151704), "Ġc");

    write(R"({"a": 7, "b": 7})");
    EXPECT_EQ(Qwen3AsrModels::loadVocabulary(folder).size(), 1u);

    for (const char* text : {R"(["a", 1])", R"({"a": "1"})", R"({"a": 1.5})", R"({"a": null})", "3"}) {
        SCOPED_TRACE(text);
        write(text);
        EXPECT_EQ(qwen3ErrorOf([&] { Qwen3AsrModels::loadVocabulary(folder); }).kind(),
                  Qwen3AsrError::Case::invalidVocabulary);
    }
    write("{not json");
    EXPECT_THROW(Qwen3AsrModels::loadVocabulary(folder), nlohmann::json::parse_error);

    // Read no further than a vocabulary can reach: a device in its place is refused, not read
    // forever.
    fs::remove(folder / "vocab.json");
    fs::create_symlink("/dev/zero", folder / "vocab.json");
    EXPECT_EQ(qwen3ErrorOf([&] { Qwen3AsrModels::loadVocabulary(folder); }).kind(),
              Qwen3AsrError::Case::invalidVocabulary);
    // A folder in its place is a read error.
    fs::remove(folder / "vocab.json");
    fs::create_directories(folder / "vocab.json");
    EXPECT_THROW(Qwen3AsrModels::loadVocabulary(folder), fs::filesystem_error);
}

TEST_F(Qwen3AsrModelsTest, DownloadFetchesTheVariantIntoTheDefaultFolder) {
    publishRepository();
    const fs::path folder = Qwen3AsrModels::download(Qwen3AsrVariant::f32);
    EXPECT_EQ(folder, defaultFolder());
    EXPECT_TRUE(Qwen3AsrModels::modelsExist(folder));
    EXPECT_EQ(testsupport::readFile(folder / "vocab.json"), R"({"a": 1})");
    EXPECT_FALSE(fs::exists(folder / "README.md"));
    EXPECT_TRUE(log.has("Downloading Qwen3-ASR f32 models from HuggingFace...", "Qwen3AsrModels"));
    EXPECT_TRUE(log.has("Successfully downloaded Qwen3-ASR f32 models", "Qwen3AsrModels"));

    // Present: no request at all.
    hub.clearRequests();
    EXPECT_EQ(Qwen3AsrModels::download(Qwen3AsrVariant::f32), folder);
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(log.has("Qwen3-ASR f32 models already present at: " + folder.string(), "Qwen3AsrModels"));

    // Forced: the folder is emptied and fetched again.
    std::ofstream(folder / "stale.txt") << "old";
    Qwen3AsrModels::download(Qwen3AsrVariant::f32, std::nullopt, true);
    EXPECT_FALSE(fs::exists(folder / "stale.txt"));
    EXPECT_TRUE(Qwen3AsrModels::modelsExist(folder));
    EXPECT_FALSE(hub.fileRequests().empty());
}

TEST_F(Qwen3AsrModelsTest, DownloadIntoAnotherFolderLandsThere) {
    publishRepository();
    const fs::path custom = scratch.path() / "my models";
    fs::create_directories(custom);
    std::ofstream(custom / "keep.txt") << "mine";

    EXPECT_EQ(Qwen3AsrModels::download(Qwen3AsrVariant::f32, custom), custom);
    EXPECT_TRUE(Qwen3AsrModels::modelsExist(custom));
    EXPECT_TRUE(fs::exists(custom / "qwen3_asr_decoder_stateful.mlmodelc" / "coremldata.bin"));
    EXPECT_EQ(testsupport::readFile(custom / "keep.txt"), "mine");
    EXPECT_FALSE(fs::exists(defaultFolder()));
    // No link or staging folder is left behind.
    for (const auto& entry : fs::directory_iterator(scratch.path() / "tmp")) {
        EXPECT_EQ(entry.path().filename().string().find("sonvale-qwen3-download"), std::string::npos);
    }
    // The downloaded folder loads.
    hub.clearRequests();
    EXPECT_EQ(Qwen3AsrModels::download(Qwen3AsrVariant::f32, custom), custom);
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(Qwen3AsrModelsTest, ForcedDownloadDeletesOnlyTheGivenFolder) {
    publishRepository();
    Qwen3AsrModels::download(Qwen3AsrVariant::f32);  // a complete default folder
    const fs::path custom = scratch.path() / "custom";
    fs::create_directories(custom);
    std::ofstream(custom / "stale.txt") << "old";
    std::ofstream(scratch.path() / "beside.txt") << "beside";

    Qwen3AsrModels::download(Qwen3AsrVariant::f32, custom, true);
    EXPECT_FALSE(fs::exists(custom / "stale.txt"));
    EXPECT_TRUE(Qwen3AsrModels::modelsExist(custom));
    EXPECT_TRUE(Qwen3AsrModels::modelsExist(defaultFolder()));
    EXPECT_TRUE(fs::exists(scratch.path() / "beside.txt"));
}

// A forced download started while another download runs into the same folder (another thread
// or process) deletes it only once that download has ended, then fetches anew: into the
// default folder and into a folder of the caller's own alike.
TEST_F(Qwen3AsrModelsTest, AForcedDownloadWaitsForADownloadRunningIntoTheFolder) {
    publishRepository();
    for (const fs::path& folder : {defaultFolder(), scratch.path() / "custom"}) {
        SCOPED_TRACE(folder.string());
        Qwen3AsrModels::download(Qwen3AsrVariant::f32, folder);
        std::ofstream(folder / "stale.txt") << "old";
        EXPECT_EQ(hubtest::runWhileADownloadRuns(hub, log, folder, [&] {
                      EXPECT_EQ(Qwen3AsrModels::download(Qwen3AsrVariant::f32, folder, true), folder);
                  }),
                  "");
        EXPECT_FALSE(fs::exists(folder / "stale.txt"));
        EXPECT_TRUE(Qwen3AsrModels::modelsExist(folder));
    }
}

TEST_F(Qwen3AsrModelsTest, ADownloadThatLeavesFilesMissingFails) {
    publishRepository(/*withVocabulary=*/false);
    const fs::path custom = scratch.path() / "custom";
    const auto error = qwen3ErrorOf([&] { Qwen3AsrModels::download(Qwen3AsrVariant::f32, custom); });
    EXPECT_STREQ(error.what(), "Qwen3-ASR model not found: vocab.json");
    EXPECT_FALSE(log.has("Successfully downloaded Qwen3-ASR f32 models", "Qwen3AsrModels"));
}

TEST_F(Qwen3AsrModelsTest, HubFailuresPassThrough) {
    publishRepository();
    hub.failRequests(404, -1);
    EXPECT_THROW(Qwen3AsrModels::download(Qwen3AsrVariant::int8), sonvale::DownloadUtils::HuggingFaceDownloadError);
    EXPECT_FALSE(Qwen3AsrModels::modelsExist(Qwen3AsrModels::defaultCacheDirectory(Qwen3AsrVariant::int8)));
}

}  // namespace
