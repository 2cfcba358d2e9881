#include "Quillora/Core/STT/ParakeetSonvaleEngine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>

#include "Quillora/Core/STT/STTEngineManager.hpp"
#include "Quillora/Core/STT/STTError.hpp"
#include "Sonvale/ASR/ASRResult.hpp"
#include "Sonvale/ASR/AsrModelVersion.hpp"
#include "Tests/Support/Asr/AsrSyntheticModels.hpp"
#include "Tests/Support/FakeHub.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace quillora {
namespace {

namespace asr = testsupport::asr;

avf::PCMBuffer monoBuffer(const std::vector<float>& samples) {
    auto format = avf::AudioFormat::make(avf::CommonFormat::pcmFormatFloat32, 16000, 1, false);
    auto buffer = avf::PCMBuffer::make(*format, static_cast<uint32_t>(samples.size()));
    buffer->setFrameLength(static_cast<uint32_t>(samples.size()));
    std::copy(samples.begin(), samples.end(), buffer->floatChannelData()[0]);
    return std::move(*buffer);
}

// Two words: frames of code 5 become token 10 ("w10"), frames of code 6 token 11 ("w11").
std::vector<float> twoWords() {
    return asr::audioForCodes({{0, 3}, {5, 3}, {0, 3}, {6, 3}, {0, 6}});
}

asr::ParakeetFolderOptions twoWordModels() {
    asr::ParakeetFolderOptions options;
    options.joint.tokens = {{5, {10, 0.9f}}, {6, {11, 0.5f}}};
    return options;
}

// Installs synthetic v3 models where the engine looks by default (the scratch folder's
// Application Support), so loading needs no download.
void installModels() {
    asr::writeParakeetModelFolder(asr::defaultParakeetFolder(sonvale::AsrModelVersion::v3), twoWordModels());
}

void expectNotLoaded(STTEngine& engine) {
    try {
        engine.transcribe(monoBuffer(twoWords()), std::nullopt);
        FAIL() << "expected STTError";
    } catch (const STTError& error) {
        EXPECT_EQ(error.errorCase(), STTError::Case::engineNotLoaded);
    }
}

TEST(ParakeetSonvaleEngineTests, NamesItselfAndItsTwentyFiveLanguages) {
    ParakeetSonvaleEngine engine;
    EXPECT_EQ(engine.name(), "Parakeet TDT");
    EXPECT_EQ(engine.supportedLanguages(),
              (std::vector<std::string>{"en", "fr", "de", "es", "it", "pt", "nl", "pl", "ro", "cs", "hu", "el", "tr",
                                        "sv", "da", "no", "fi", "bg", "hr", "sk", "sl", "lt", "lv", "et", "uk"}));
    EXPECT_FALSE(engine.isLoaded());
    expectNotLoaded(engine);
}

TEST(ParakeetSonvaleEngineTests, LoadsTheCachedModelsAndTranscribesMicrophoneAudio) {
    testsupport::ScratchFolder scratch;
    installModels();
    ParakeetSonvaleEngine engine;
    engine.load(STTModelConfig::defaultConfig());
    EXPECT_TRUE(engine.isLoaded());

    struct Case {
        std::optional<std::string> requested;
        std::string label;
    };
    for (const Case& c : {Case{std::nullopt, "en"}, Case{"fr", "fr"}}) {
        TranscriptionResult result = engine.transcribe(monoBuffer(twoWords()), c.requested);
        EXPECT_EQ(result.text, "w10 w11");
        EXPECT_EQ(result.language, c.label);
        EXPECT_NEAR(result.confidence, 0.7f, 1e-5);
        ASSERT_EQ(result.segments.size(), 2u);
        // One segment per token, at the token's frame (0.08 s each).
        EXPECT_EQ(result.segments[0].text, " w10");
        EXPECT_NEAR(result.segments[0].startTime, 0.24, 1e-9);
        EXPECT_NEAR(result.segments[0].confidence, 0.9f, 1e-6);
        EXPECT_EQ(result.segments[1].text, " w11");
        EXPECT_NEAR(result.segments[1].startTime, 0.72, 1e-9);
        EXPECT_GT(result.segments[1].endTime, result.segments[1].startTime);
        EXPECT_GE(result.processingTimeMs, 0);
    }

    engine.unload();
    EXPECT_FALSE(engine.isLoaded());
    expectNotLoaded(engine);
}

TEST(ParakeetSonvaleEngineTests, RecogniserErrorsPassUnchanged) {
    testsupport::ScratchFolder scratch;
    installModels();
    ParakeetSonvaleEngine engine;
    engine.load({});
    std::vector<float> samples(16000, 0.0f);
    samples[100] = std::numeric_limits<float>::quiet_NaN();  // the recogniser refuses it
    try {
        engine.transcribe(monoBuffer(samples), std::nullopt);
        FAIL() << "expected the recogniser's error";
    } catch (const STTError&) {
        FAIL() << "the recogniser's error must not be wrapped";
    } catch (const sonvale::Error& error) {
        EXPECT_NE(std::string(error.what()).find("nvalid audio"), std::string::npos) << error.what();
    }
}

// The recogniser takes a second of audio at least; a shorter dictation is still heard, with
// its word at the time it was spoken.
TEST(ParakeetSonvaleEngineTests, RecordingShorterThanASecondIsTranscribed) {
    testsupport::ScratchFolder scratch;
    installModels();
    ParakeetSonvaleEngine engine;
    engine.load({});
    struct Case {
        std::vector<std::pair<int, int>> frames;  // 0.08 s each
        double wordStart;
    };
    for (const Case& c : {Case{{{5, 2}}, 0.0}, Case{{{0, 1}, {5, 2}, {0, 1}}, 0.08},
                          Case{{{0, 3}, {5, 3}, {0, 6}}, 0.24}}) {
        const std::vector<float> samples = asr::audioForCodes(c.frames);
        ASSERT_LT(samples.size(), 16000u);
        TranscriptionResult result = engine.transcribe(monoBuffer(samples), std::nullopt);
        EXPECT_EQ(result.text, "w10") << samples.size() << " samples";
        ASSERT_EQ(result.segments.size(), 1u);
        EXPECT_NEAR(result.segments[0].startTime, c.wordStart, 1e-9);
    }
}

TEST(ParakeetSonvaleEngineTests, MissingModelsThatCannotBeDownloadedLeaveItUnloaded) {
    testsupport::ScratchFolder scratch;  // an empty model cache; the hub is unreachable in tests
    ParakeetSonvaleEngine engine;
    EXPECT_THROW(engine.load({}), std::exception);
    EXPECT_FALSE(engine.isLoaded());
    expectNotLoaded(engine);
}

// One start is one climb for the user, however often the engine's loader runs inside it (a
// download stage that loads each model to prove it, then the load stage): the fraction
// starts at 0 and never falls, 1 comes once, at the end, and "downloading" is said only
// while files arrive. A start from the cache has no download half to skip: its four model
// loads climb in equal steps from 0, not from 50 %.
TEST(ParakeetSonvaleEngineTests, LoadProgressClimbsOnceFromStartToEnd) {
    struct Report {
        double fraction;
        bool downloading;
    };
    struct Case {
        const char* name;
        bool modelsInCache;
        const char* brokenFile;  // removed from the cache before the start, when given
        /// Downloading (true) and loading (false) as they follow each other in the reports.
        std::vector<bool> phases;
        /// The fractions reported, each once, in order; not checked when empty.
        std::vector<double> distinctFractions;
    };
    const Case cases[] = {
        {"fetched from the hub", false, nullptr, {true, false}, {}},
        {"in the cache", true, nullptr, {false}, {0.0, 0.25, 0.5, 0.75, 0.99, 1.0}},
        // The load stage's loader finds the decoder broken, fetches the repository again and
        // loads it then.
        {"a broken model fetched again while loading", true, "Decoder.mlmodelc/coremldata.bin", {false, true, false}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ScratchFolder scratch;
        testsupport::FakeHub hub;
        asr::publishParakeetRepository(hub, twoWordModels());
        auto environment = hub.useAsModelHub();
        if (c.modelsInCache) installModels();
        if (c.brokenFile) {
            std::filesystem::remove(asr::defaultParakeetFolder(sonvale::AsrModelVersion::v3) / c.brokenFile);
        }

        std::vector<Report> reports;
        STTModelConfig config;
        config.progressHandler = [&](double fraction, bool downloading) { reports.push_back({fraction, downloading}); };
        ParakeetSonvaleEngine engine;
        engine.load(config);
        ASSERT_TRUE(engine.isLoaded());
        EXPECT_EQ(engine.transcribe(monoBuffer(twoWords()), std::nullopt).text, "w10 w11");
        EXPECT_EQ(hub.fileRequests().empty(), c.modelsInCache && !c.brokenFile);

        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.front().fraction, 0.0);
        std::vector<bool> phases;
        std::vector<double> distinct;
        for (std::size_t i = 0; i < reports.size(); ++i) {
            const Report& report = reports[i];
            SCOPED_TRACE("report " + std::to_string(i) + " of " + std::to_string(reports.size()) + ": " +
                         std::to_string(report.fraction) + (report.downloading ? " downloading" : " loading"));
            if (i > 0) {
                EXPECT_GE(report.fraction, reports[i - 1].fraction);
            }
            if (i + 1 < reports.size()) {
                EXPECT_LT(report.fraction, 0.995);  // below 100 % until the end
            }
            if (phases.empty() || phases.back() != report.downloading) phases.push_back(report.downloading);
            if (distinct.empty() || distinct.back() != report.fraction) distinct.push_back(report.fraction);
        }
        EXPECT_EQ(reports.back().fraction, 1.0);
        EXPECT_FALSE(reports.back().downloading);
        EXPECT_EQ(phases, c.phases);
        if (!c.distinctFractions.empty()) {
            ASSERT_EQ(distinct.size(), c.distinctFractions.size());
            for (std::size_t i = 0; i < distinct.size(); ++i) EXPECT_DOUBLE_EQ(distinct[i], c.distinctFractions[i]) << i;
        }
        // The models' loading is shown climbing, not only its end.
        EXPECT_TRUE(std::any_of(reports.begin(), reports.end(),
                                [](const Report& r) { return !r.downloading && r.fraction > 0.5 && r.fraction < 0.99; }));
    }
}

TEST(ParakeetSonvaleEngineTests, ResultsWithoutTokenTimingsHaveNoSegments) {
    sonvale::ASRResult result;
    result.text = "hello";
    result.confidence = 0.5f;
    TranscriptionResult transcription = ParakeetSonvaleEngine::makeResult(result, std::nullopt, 12);
    EXPECT_EQ(transcription.text, "hello");
    EXPECT_EQ(transcription.language, "en");
    EXPECT_TRUE(transcription.segments.empty());
    EXPECT_EQ(transcription.processingTimeMs, 12);

    result.tokenTimings = std::vector<sonvale::TokenTiming>{{"a", 1, 0.0, 0.08, 0.25f}, {"b", 2, 0.08, 0.16, 0.75f},
                                                            {"c", 3, 0.16, 0.32, 1.0f}};
    transcription = ParakeetSonvaleEngine::makeResult(result, "de", 0);
    EXPECT_EQ(transcription.language, "de");
    EXPECT_EQ(transcription.segments, (std::vector<TranscriptionSegment>{
                                          {"a", 0.0, 0.08, 0.25f}, {"b", 0.08, 0.16, 0.75f}, {"c", 0.16, 0.32, 1.0f}}));
}

TEST(ParakeetSonvaleEngineTests, ManagerLoadsTheParakeetEngineByDefault) {
    testsupport::ScratchFolder scratch;
    installModels();
    STTEngineManager manager;
    manager.loadEngine({});
    EXPECT_EQ(manager.currentEngineName(), "Parakeet TDT");
    EXPECT_EQ(manager.transcribe(monoBuffer(twoWords()), std::nullopt).text, "w10 w11");
}

}  // namespace
}  // namespace quillora
