// The second recogniser end to end over synthetic models: encoder windows, the prompt with
// the encoder frames in the placeholders' rows, prefill and step inputs of the stateful
// decoder (positions, masks, a fresh state per generation), greedy playback, token limits,
// the cache capacity and the errors.

#include <gtest/gtest.h>

#include <limits>

#include "Qwen3TestModels.hpp"
#include "Sonvale/ASR/Qwen3/Qwen3AsrError.hpp"
#include "Sonvale/ASR/Qwen3/Qwen3AsrManager.hpp"
#include "Sonvale/ASR/Qwen3/Qwen3RoPE.hpp"
#include "Tests/Sources/Sonvale/HubTestSupport.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace {

namespace fs = std::filesystem;
using qwen3test::embeddingRow;
using qwen3test::encoderFrame;
using sonvale::Qwen3AsrError;
using sonvale::Qwen3AsrManager;
using Language = sonvale::Qwen3AsrConfig::Language;

constexpr std::int64_t kMarker = 151704;
constexpr std::int64_t kEnd = 151645;

/// 128 rows of `columns` frames; row 0 holds each column's index, so encoder frames tell
/// which column they were read from.
Qwen3AsrManager::MelSpectrogram melWithColumns(std::size_t columns) {
    Qwen3AsrManager::MelSpectrogram mel(128, std::vector<float>(columns, 0.0f));
    for (std::size_t t = 0; t < columns; ++t) mel[0][t] = static_cast<float>(t);
    return mel;
}

template <typename Action>
std::string qwen3FailureOf(Action action) {
    try {
        action();
    } catch (const Qwen3AsrError& error) {
        return error.what();
    }
    ADD_FAILURE() << "no Qwen3AsrError";
    return {};
}

class Qwen3AsrManagerTest : public testing::Test {
protected:
    void load(const qwen3test::ModelSetOptions& options = {}) {
        const fs::path folder = programs.writeModelFolder(scratch.path() / ("set" + std::to_string(++sets)), options);
        manager.loadModels(folder, ml::ComputeUnits::cpuOnly, qwen3test::dimensions());
        programs.clear();
    }
    std::vector<std::string> messages(oslog::LogType type) const {
        return log.messagesOfType(type, "Qwen3AsrManager");
    }

    testsupport::ScratchFolder scratch;
    hubtest::LogCapture log;
    qwen3test::Qwen3Programs programs;
    Qwen3AsrManager manager;
    sonvale::Qwen3RoPE rope;
    int sets = 0;
};

TEST_F(Qwen3AsrManagerTest, PrefillCarriesThePromptWithTheEncoderFramesThenEachStepOnePosition) {
    load({.plan = {30, kMarker, 5, 17}});
    EXPECT_EQ(manager.transcribe(melWithColumns(250)), "Hello world");

    // Windows of 100, 100 and 50 columns: 13 + 13 + 7 frames.
    EXPECT_EQ(programs.encoderCalls(), 3);
    const auto calls = programs.decoderCalls();
    ASSERT_EQ(calls.size(), 5u);  // prefill, four steps; the last chooses the end

    const auto& prefill = calls[0];
    const std::int64_t length = 15 + 33;
    ASSERT_EQ(prefill.length, length);
    EXPECT_EQ(prefill.hidden[2], embeddingRow(198));  // the system turn's newline
    EXPECT_EQ(prefill.hidden[8], embeddingRow(151669));
    std::size_t row = 9;
    for (int window = 0; window < 3; ++window) {
        for (int k = 0; k < (window < 2 ? 13 : 7); ++k, ++row) {
            SCOPED_TRACE(row);
            EXPECT_EQ(prefill.hidden[row], encoderFrame(static_cast<float>(100 * window + 8 * k)));
        }
    }
    EXPECT_EQ(row, 42u);
    EXPECT_EQ(prefill.hidden[42], embeddingRow(151670));
    EXPECT_EQ(prefill.hidden[length - 1], embeddingRow(198));
    EXPECT_EQ(prefill.maskShape, (std::vector<std::int64_t>{1, 1, length, length}));
    for (std::int64_t i = 0; i < length; ++i) {
        for (std::int64_t j = 0; j < length; ++j) {
            ASSERT_EQ(prefill.mask[i * length + j], j > i ? -1000000000.0f : 0.0f) << i << "," << j;
        }
    }
    EXPECT_EQ(prefill.cosFirst, rope.compute(0).first);
    EXPECT_EQ(prefill.sinLast, rope.compute(length - 1).second);

    // Each step feeds the previous choice at the next position and sees every cached one.
    const std::vector<std::int64_t> fed{30, kMarker, 5, 17};
    for (std::size_t s = 1; s < calls.size(); ++s) {
        SCOPED_TRACE(s);
        const auto& step = calls[s];
        const std::int64_t position = length + static_cast<std::int64_t>(s) - 1;
        EXPECT_EQ(step.length, 1);
        EXPECT_EQ(step.hidden[0], embeddingRow(fed[s - 1]));
        EXPECT_EQ(step.cosFirst, rope.compute(position).first);
        EXPECT_EQ(step.sinLast, rope.compute(position).second);
        EXPECT_EQ(step.maskShape, (std::vector<std::int64_t>{1, 1, 1, position + 1}));
        EXPECT_EQ(step.mask, std::vector<float>(static_cast<std::size_t>(position + 1), 0.0f));
        EXPECT_EQ(step.callsBefore, static_cast<double>(s));
        EXPECT_EQ(step.positionsBefore, static_cast<double>(position));
    }

    // The next transcription starts with an empty cache.
    programs.clear();
    EXPECT_EQ(manager.transcribe(melWithColumns(100)), "Hello world");
    EXPECT_EQ(programs.decoderCalls().at(0).callsBefore, 0.0);
    EXPECT_EQ(programs.decoderCalls().at(0).positionsBefore, 0.0);
}

TEST_F(Qwen3AsrManagerTest, TokenLimitsAndEndIdsBoundTheGeneration) {
    struct Row {
        const char* what;
        std::vector<std::int64_t> plan;
        std::int64_t maxNewTokens;
        std::string text;
        std::size_t decoderCalls;
    };
    const Row rows[] = {
        {"one token: the prefill's choice only", {5, 17}, 1, "Hello", 1},
        {"the limit stops before the end id", {5, 17, 5, 17}, 2, "Hello world", 2},
        {"end id first", {kEnd, 5}, 512, "", 1},
        {"other end id first", {151643, 5}, 512, "", 1},
        {"end id later stops the loop", {5, 151643, 17}, 512, "Hello", 2},
        {"no marker: every id", {30, 31, 5}, 512, "language English Hello", 4},
        {"a cut character costs only itself", {kMarker, 5, 40, 17}, 512, "Hello world", 5},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        load({.plan = row.plan});
        EXPECT_EQ(manager.transcribe(melWithColumns(100), std::nullopt, row.maxNewTokens), row.text);
        EXPECT_EQ(programs.decoderCalls().size(), row.decoderCalls);
    }
    EXPECT_TRUE(messages(oslog::LogType::error).empty());
}

TEST_F(Qwen3AsrManagerTest, TheCacheCapacityCutsGenerationWithAWarning) {
    // 37 full windows and 72 columns: 481 + 9 frames, a prompt of 505, room for 7 tokens.
    const auto mel = melWithColumns(3772);
    load({.plan = std::vector<std::int64_t>(20, 5)});
    EXPECT_EQ(manager.transcribe(mel), "Hello Hello Hello Hello Hello Hello Hello");
    const auto calls = programs.decoderCalls();
    ASSERT_EQ(calls.size(), 7u);
    EXPECT_EQ(calls[0].length, 505);
    EXPECT_EQ(calls.back().maskShape, (std::vector<std::int64_t>{1, 1, 1, 511}));  // position 510, the last slot but one
    const auto warnings = messages(oslog::LogType::error);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0],
              "Generation stopped after 7 tokens at the decoder's cache capacity of 512 positions (prompt 505 tokens); "
              "the transcript may be cut short");

    // The caller's own limit is no cut; nor is an end id within the room.
    log.clear();
    EXPECT_EQ(manager.transcribe(mel, std::nullopt, 7), "Hello Hello Hello Hello Hello Hello Hello");
    load({.plan = {5, 5, kEnd}});
    EXPECT_EQ(manager.transcribe(mel), "Hello Hello");
    EXPECT_TRUE(messages(oslog::LogType::error).empty());
}

TEST_F(Qwen3AsrManagerTest, RejectsLimitsAndPromptsThatLeaveNoRoom) {
    load({.plan = {5}});
    struct Row {
        const char* what;
        std::size_t columns;
        std::int64_t maxNewTokens;
        const char* message;
    };
    const Row rows[] = {
        {"no tokens asked for", 100, 0, "Generation failed: maxNewTokens must be at least 1, got 0"},
        {"a negative limit", 100, -3, "Generation failed: maxNewTokens must be at least 1, got -3"},
        // 38 full windows and 24 columns: 494 + 3 frames, a prompt of exactly 512.
        {"a prompt filling the cache", 3824, 512, "Generation failed: Prompt length 512 exceeds cache capacity 512"},
        {"a longer prompt", 4000, 1, "Generation failed: Prompt length 535 exceeds cache capacity 512"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        programs.clear();
        EXPECT_EQ(qwen3FailureOf([&] { manager.transcribe(melWithColumns(row.columns), std::nullopt, row.maxNewTokens); }),
                  row.message);
        EXPECT_TRUE(programs.decoderCalls().empty());
        EXPECT_EQ(programs.encoderCalls(), 0);  // a prompt that cannot fit costs no encoder work
    }
    // Failures leave the recogniser as it was.
    EXPECT_EQ(manager.transcribe(melWithColumns(100), std::nullopt, 1), "Hello");
}

TEST_F(Qwen3AsrManagerTest, AudioTooLongForTheCacheIsRefusedBeforeAnyWork) {
    load({.plan = {5}});
    // 40 s: 4000 mel frames, 520 encoder frames, a prompt of 535.
    const std::vector<float> audio(640000, 0.1f);
    EXPECT_EQ(qwen3FailureOf([&] { manager.transcribe(audio); }),
              "Generation failed: Prompt length 535 exceeds cache capacity 512");
    // A forced language lengthens the prompt: 37 windows and 56 mel frames more give 481 + 7
    // encoder frames, a prompt of 503 without a language, 511 with one and 512 with
    // Cantonese's nine task tokens.
    const std::vector<float> shorter(37 * 16000 + 160 * 56, 0.1f);
    EXPECT_EQ(qwen3FailureOf([&] { manager.transcribe(shorter, std::optional<std::string>("yue")); }),
              "Generation failed: Prompt length 512 exceeds cache capacity 512");
    EXPECT_EQ(programs.encoderCalls(), 0);
    EXPECT_TRUE(programs.decoderCalls().empty());
    EXPECT_EQ(manager.transcribe(shorter, std::optional<std::string>("en")), "Hello");
    EXPECT_EQ(programs.decoderCalls().at(0).length, 511);

    // Without models there is nothing to compute the spectrogram for.
    Qwen3AsrManager unloaded;
    EXPECT_EQ(qwen3FailureOf([&] { unloaded.transcribe(audio); }), "Generation failed: Models not loaded");
    EXPECT_EQ(qwen3FailureOf([&] { unloaded.transcribe(std::vector<float>(159, 0.1f)); }),
              "Generation failed: Audio too short to extract mel spectrogram");
}

TEST_F(Qwen3AsrManagerTest, TheAudioLimitsAreExactlyWhatTranscriptionTakes) {
    load({.plan = {5}});
    // The longest audio leaves a prompt of 511: 511 - 15 = 496 encoder frames without a
    // language (38 windows and 16 mel frames: 3816 frames), 488 with eight task tokens (37
    // windows and 56: 3756), 487 with nine (37 windows and 48: 3748); one sample short of the
    // next mel frame.
    struct Row {
        const char* what;
        std::optional<Language> language;
        std::size_t longest;
    };
    const Row rows[] = {
        {"no language", std::nullopt, 3817 * 160 - 1},
        {"English", Language::english, 3757 * 160 - 1},
        {"Cantonese", Language::cantonese, 3749 * 160 - 1},
        {"Macedonian", Language::macedonian, 3749 * 160 - 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const auto limits = manager.audioLimits(row.language);
        EXPECT_EQ(limits.shortest, 160u);
        EXPECT_EQ(limits.longest, row.longest);
        programs.clear();
        EXPECT_EQ(manager.transcribe(std::vector<float>(limits.longest, 0.1f), row.language, 1), "Hello");
        EXPECT_EQ(programs.decoderCalls().at(0).length, 511);
        EXPECT_EQ(qwen3FailureOf([&] { manager.transcribe(std::vector<float>(limits.longest + 1, 0.1f), row.language, 1); }),
                  "Generation failed: Prompt length 512 exceeds cache capacity 512");
        EXPECT_EQ(manager.transcribe(std::vector<float>(limits.shortest, 0.1f), row.language, 1), "Hello");
        EXPECT_EQ(qwen3FailureOf([&] { manager.transcribe(std::vector<float>(limits.shortest - 1, 0.1f), row.language, 1); }),
                  "Generation failed: Audio too short to extract mel spectrogram");
    }
}

TEST_F(Qwen3AsrManagerTest, SamplesAndMelValuesThatAreNotNumbersAreRefused) {
    load({.plan = {kMarker, 5}});
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                      -std::numeric_limits<float>::infinity()}) {
        SCOPED_TRACE(bad);
        std::vector<float> audio(16000, 0.1f);
        audio[8000] = bad;
        EXPECT_EQ(qwen3FailureOf([&] { manager.transcribe(audio); }),
                  "Generation failed: Audio holds a sample that is not a finite number");
        auto mel = melWithColumns(100);
        mel[64][50] = bad;
        EXPECT_EQ(qwen3FailureOf([&] { manager.transcribe(mel); }),
                  "Generation failed: The mel spectrogram holds a value that is not a finite number");
    }
    EXPECT_EQ(programs.encoderCalls(), 0);
    EXPECT_TRUE(programs.decoderCalls().empty());
    EXPECT_EQ(manager.transcribe(std::vector<float>(16000, 0.1f)), "Hello");
}

TEST_F(Qwen3AsrManagerTest, LogitsThatAreNotNumbersAreNeverChosen) {
    // A NaN at id 0 beside the planned id: the planned id wins, as it would without the NaN.
    load({.plan = {kMarker, 5, 17}, .nanLogits = "first"});
    EXPECT_EQ(manager.transcribe(melWithColumns(100)), "Hello world");
    EXPECT_EQ(programs.decoderCalls().size(), 4u);

    // Logits without a single number choose nothing: the decoder failed.
    load({.plan = {kMarker, 5}, .nanLogits = "all"});
    EXPECT_EQ(qwen3FailureOf([&] { manager.transcribe(melWithColumns(100)); }),
              "Decoder failed: No logit of the stateful decoder is a number");
    EXPECT_EQ(programs.decoderCalls().size(), 1u);
}

TEST_F(Qwen3AsrManagerTest, AudioSamplesGoThroughTheMelFrontEnd) {
    load({.plan = {kMarker, 17}});
    EXPECT_EQ(qwen3FailureOf([&] { manager.transcribe(std::vector<float>(159, 0.1f)); }),
              "Generation failed: Audio too short to extract mel spectrogram");
    EXPECT_EQ(programs.encoderCalls(), 0);

    // 160 samples: one mel frame, one window of one column, one encoder frame.
    EXPECT_EQ(manager.transcribe(std::vector<float>(160, 0.1f)), "world");
    EXPECT_EQ(programs.encoderCalls(), 1);
    EXPECT_EQ(programs.decoderCalls().at(0).length, 16);

    // A spectrogram without rows is no error: a prompt without audio frames.
    programs.clear();
    EXPECT_EQ(manager.transcribe(Qwen3AsrManager::MelSpectrogram{}), "world");
    EXPECT_EQ(programs.encoderCalls(), 0);
    EXPECT_EQ(programs.decoderCalls().at(0).length, 15);
    programs.clear();
    manager.transcribe(Qwen3AsrManager::MelSpectrogram{}, "English");
    EXPECT_EQ(programs.decoderCalls().at(0).length, 23);
}

TEST_F(Qwen3AsrManagerTest, LanguagesByNameOrCaseGiveTheSamePrompt) {
    load({.plan = {5}});
    const std::vector<float> audio(1600, 0.1f);  // ten mel frames, two encoder frames
    std::vector<std::vector<std::vector<float>>> prompts;
    for (int form = 0; form < 4; ++form) {
        programs.clear();
        if (form == 0) manager.transcribe(audio, std::optional<std::string>("French"));
        if (form == 1) manager.transcribe(audio, std::optional<Language>(Language::french), 512);
        if (form == 2) manager.transcribe(audio, std::optional<std::string>("fr"));
        if (form == 3) manager.transcribe(audio, std::optional<std::string>("Klingon"));
        prompts.push_back(programs.decoderCalls().at(0).hidden);
    }
    EXPECT_EQ(prompts[0].size(), 23u + 2u);
    EXPECT_EQ(prompts[1], prompts[0]);
    EXPECT_EQ(prompts[2], prompts[0]);
    EXPECT_EQ(prompts[3].size(), 15u + 2u);
    EXPECT_EQ(messages(oslog::LogType::error),
              std::vector<std::string>{"Unknown language 'Klingon', using automatic detection"});
}

TEST_F(Qwen3AsrManagerTest, ModelFailuresAreNamed) {
    EXPECT_EQ(qwen3FailureOf([&] { manager.transcribe(melWithColumns(100)); }), "Generation failed: Models not loaded");
    EXPECT_FALSE(manager.isLoaded());

    load({.plan = {5}, .encoderWithoutFeatures = true});
    EXPECT_EQ(qwen3FailureOf([&] { manager.transcribe(melWithColumns(100)); }),
              "Audio encoder failed: No audio_features output");
    // An encoder output too small for the frames a window keeps: 12 frames hold the 12 of a
    // window of 96 columns, not the 13 of one of 97 or a full one.
    struct Short {
        std::size_t columns;
        const char* failure;
    };
    const char* const tooSmall = "Audio encoder failed: audio_features holds 48 values, fewer than 13 frames of 4";
    for (const auto& row : {Short{100, tooSmall}, Short{97, tooSmall}, Short{96, nullptr}}) {
        SCOPED_TRACE(row.columns);
        load({.plan = {5}, .encoderFrames = 12});
        if (row.failure) {
            EXPECT_EQ(qwen3FailureOf([&] { manager.transcribe(melWithColumns(row.columns)); }), row.failure);
            EXPECT_TRUE(programs.decoderCalls().empty());
        } else {
            EXPECT_EQ(manager.transcribe(melWithColumns(row.columns)), "Hello");
            EXPECT_EQ(programs.decoderCalls().at(0).length, 15 + 12);
        }
    }
    load({.plan = {5}, .decoderWithoutLogits = true});
    EXPECT_EQ(qwen3FailureOf([&] { manager.transcribe(melWithColumns(100)); }),
              "Decoder failed: Missing logits from stateful decoder");

    // A load that fails keeps the set loaded before it.
    load({.plan = {5}});
    EXPECT_THROW(manager.loadModels(scratch.path() / "nothing here", ml::ComputeUnits::all, qwen3test::dimensions()),
                 Qwen3AsrError);
    EXPECT_TRUE(manager.isLoaded());
    EXPECT_EQ(manager.transcribe(melWithColumns(100)), "Hello");
    EXPECT_TRUE(log.has("Qwen3-ASR models (2-model pipeline) loaded successfully", "Qwen3AsrManager"));
}

}  // namespace
