// The keyword spotter over synthetic CTC models: the mel front end averages the audio of each
// second into one feature, the encoder turns a feature of k/10 into a frame where CTC token
// k-1 stands out, so a test plants tokens by writing constant seconds of audio. Inputs the
// models receive are recorded; layouts, element types, passes, overlap joining, thresholds
// and errors are checked against values the test computes itself.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ML/PredictionContext.hpp"
#include "Sonvale/ASR/Core/ASRError.hpp"
#include "Sonvale/ASR/CustomVocabulary/WordSpotting/CtcDPAlgorithm.hpp"
#include "Sonvale/ASR/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"
#include "Tests/Support/ModelBundles.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace {

using ml::FeatureDescription;
using ml::MultiArrayDataType;
using sonvale::CtcKeywordSpotter;
using sonvale::CustomVocabularyContext;
using sonvale::CustomVocabularyTerm;
using Matrix = std::vector<std::vector<float>>;

// Fifteen seconds at 16000 samples per second, the length of the audio input whatever the audio
// itself holds.
constexpr std::int64_t passSamples = 240000;
constexpr std::int64_t framesPerPass = 15;  // one frame per second of a pass
// Comes to 16000 samples, so one frame is exactly one second and the tests can plant tokens by the
// second.
constexpr std::int64_t samplesPerFrame = passSamples / framesPerPass;
constexpr std::int64_t entries = 6;  // five pieces and the blank
// The blank is the last entry, after the five pieces with ids 0 to 4.
constexpr std::int64_t blankId = entries - 1;

// The encoder's logits for one frame. The blank leans on the pass's mel length, so two passes
// that see the same second disagree and their average is visible.
std::vector<float> scriptedLogits(float feature, std::int64_t melLength) {
    std::vector<float> logits(entries, 0.0F);
    // Rounding absorbs the small errors that averaging and float16 leave in the feature.
    const long planted = std::lround(feature * 10.0F);
    // A feature of 0.1 lifts token 0 and 0.5 lifts token 4. Silence rounds to 0 and plants
    // nothing, so the blank wins that frame.
    if (planted >= 1 && planted < entries) logits[static_cast<std::size_t>(planted - 1)] += 8.0F;
    // With 7 valid frames the blank gets 4.35 and with 15 it gets 4.75; both stay below the 8 of a
    // planted token, so the length shifts the values but not the winner.
    logits[blankId] += 4.0F + 0.05F * static_cast<float>(melLength);
    return logits;
}

std::vector<float> softmax(const std::vector<float>& logits) {
    // Exponentiating the log-softmax gives a row that sums to one. The spotter has to take
    // logarithms again to get back to the rows that a raw head yields.
    std::vector<float> values = CtcKeywordSpotter::logSoftmax(logits, 1.0F);
    for (float& value : values) value = std::exp(value);
    return values;
}

// Describes one variant of the two models. The defaults give the plain case, and a test overrides
// just the fields it is about, so a change to a default reaches nearly every case below.
struct Layout {
    // 1 gives the shape [240000] and 2 gives [1, 240000].
    std::size_t audioRank = 1;
    MultiArrayDataType audioType = MultiArrayDataType::float32;
    std::size_t melRank = 3;       // 3: [1, 1, F]; 4: [1, 1, F, 1]
    bool melLengthOutput = true;   // the front end reports the valid frames
    MultiArrayDataType melLengthType = MultiArrayDataType::int32;
    // Held as a double so that not-a-number and values beyond any integer type can be reported
    // too.
    std::optional<double> melLengthOverride = std::nullopt;  // reported instead of the valid frames
    // When false, the features are left out of both the model description and what the program
    // writes.
    bool melFeatures = true;
    const char* head = "ctc_head_raw_output";  // or "ctc_head_output" (softmax), or "none"
    std::size_t headRank = 3;      // 3: [1, T, V]; 4: [1, V, 1, T]; 2: [T, V]
    MultiArrayDataType headType = MultiArrayDataType::float32;
    // Zero is allowed and makes a head that has frames and entries in its shape but no elements.
    std::int64_t headBatch = 1;     // first dimension of the head
    std::int64_t headChannels = 1;  // dimension 2 of a rank-4 head; only channel 0 holds the frames
};

// What the models saw, pass by pass.
struct Seen {
    // The audio_length input: the number of real samples, without the silence that fills up the
    // pass.
    std::vector<std::int64_t> audioLengths;
    std::vector<std::vector<float>> audio;  // the "audio" input, whole
    std::vector<ml::Shape> audioShapes;
    std::vector<MultiArrayDataType> audioTypes;
    std::vector<std::int64_t> melLengths;   // as the encoder received them
    std::vector<bool> flags;                // "input_1" present and 1
};

// Writes two model bundles into a scratch folder and backs them with programs that run the lambdas
// below, so the spotter goes through its normal loading and prediction path. The lambdas hold a
// pointer to this object; the mutex member makes the class neither copyable nor movable, which
// keeps that pointer valid.
class SpotterModels {
public:
    explicit SpotterModels(Layout layout) : layout_(layout) {
        const ml::Shape audioShape = layout.audioRank == 2 ? ml::Shape{1, passSamples} : ml::Shape{passSamples};
        const ml::Shape featureShape =
            layout.melRank == 4 ? ml::Shape{1, 1, framesPerPass, 1} : ml::Shape{1, 1, framesPerPass};
        std::vector<FeatureDescription> melOutputs;
        // An output has to be declared here and written by the program under the same condition,
        // or description and behaviour drift apart.
        if (layout.melFeatures) melOutputs.push_back(FeatureDescription::multiArray("melspectrogram_features", featureShape));
        if (layout.melLengthOutput) {
            melOutputs.push_back(FeatureDescription::multiArray("mel_length", {1}, layout.melLengthType));
        }
        const auto melDescription = ml::ModelDescription::make(
            {FeatureDescription::multiArray("audio", audioShape, layout.audioType),
             FeatureDescription::multiArray("audio_length", {1}, MultiArrayDataType::int32)},
            melOutputs);
        ml::Shape headShape{layout.headBatch, framesPerPass, entries};
        // A rank-4 head puts the entries before the frames, the reverse of ranks 3 and 2.
        if (layout.headRank == 4) headShape = {layout.headBatch, entries, layout.headChannels, framesPerPass};
        if (layout.headRank == 2) headShape = {framesPerPass, entries};
        std::vector<FeatureDescription> encoderOutputs;
        // Compared as strings, because head is a plain character pointer and == on it would
        // compare addresses. With "none" the encoder is left without outputs.
        if (std::string(layout.head) != "none") {
            encoderOutputs.push_back(FeatureDescription::multiArray(layout.head, headShape, layout.headType));
        }
        auto flag = FeatureDescription::multiArray("input_1", {1, 1, 1, 1}, MultiArrayDataType::float16);
        // Declared optional so that a prediction without it is legal and the program can record
        // whether the spotter sent it.
        flag.isOptional = true;
        const auto encoderDescription = ml::ModelDescription::make(
            {FeatureDescription::multiArray("melspectrogram_features", featureShape),
             FeatureDescription::multiArray("mel_length", {1}, MultiArrayDataType::int32), flag},
            encoderOutputs);

        // The program name is repeated in the bundle written further down; that string is what
        // ties the two together, so both have to change at once.
        mel_.emplace("test.ctc.mel", [this, featureShape](ml::PredictionContext& context) {
            const ml::MultiArray& audio = context.inputArray("audio");
            const auto length = static_cast<std::int64_t>(context.inputArray("audio_length").value(0));
            {
                // The lock covers only the recording, so the averaging below runs outside it.
                std::lock_guard lock(mutex_);
                seen_.audioLengths.push_back(length);
                seen_.audio.push_back(audio.toFloatVector());
                seen_.audioShapes.push_back(audio.shape());
                seen_.audioTypes.push_back(audio.dataType());
            }
            if (layout_.melFeatures) {
                ml::MultiArray features = context.outputArray("melspectrogram_features", featureShape,
                                                              MultiArrayDataType::float32);
                const std::vector<float> samples = audio.toFloatVector();
                // Averages each full second, padding included, so a second that is only partly
                // filled gives a smaller feature.
                for (std::int64_t frame = 0; frame < framesPerPass; ++frame) {
                    double sum = 0;
                    for (std::int64_t index = 0; index < samplesPerFrame; ++index) {
                        sum += samples[static_cast<std::size_t>(frame * samplesPerFrame + index)];
                    }
                    features.setValue(frame, sum / samplesPerFrame);
                }
            }
            if (layout_.melLengthOutput) {
                // Rounds up, so a partly filled second counts as a frame: 100000 samples give
                // (100000 + 15999) / 16000 = 7.
                const std::int64_t valid = (length + samplesPerFrame - 1) / samplesPerFrame;
                // The value is passed as a double and ends up in whatever element type the layout
                // chose, which is how a float output can carry not-a-number.
                context.outputArray("mel_length", {1}, layout_.melLengthType)
                    .setValue(0, layout_.melLengthOverride.value_or(static_cast<double>(valid)));
            }
        });
        encoder_.emplace("test.ctc.encoder", [this, headShape](ml::PredictionContext& context) {
            const std::vector<float> features = context.inputArray("melspectrogram_features").toFloatVector();
            const auto melLength = static_cast<std::int64_t>(context.inputArray("mel_length").value(0));
            {
                std::lock_guard lock(mutex_);
                seen_.melLengths.push_back(melLength);
                // Presence is checked first because the input is optional; a missing flag is
                // recorded as false.
                seen_.flags.push_back(context.hasInput("input_1") && context.inputArray("input_1").value(0) == 1.0);
            }
            // Returns after recording, so the inputs can be inspected even if no head is written.
            if (std::string(layout_.head) == "none") return;
            const bool probabilities = std::string(layout_.head) == "ctc_head_output";
            ml::MultiArray head = context.outputArray(layout_.head, headShape, layout_.headType);
            // A dimension of zero leaves no element to write, so the index arithmetic below must
            // not run.
            if (head.count() == 0) return;
            head.fill(-50.0);  // what other channels hold: never to be read as frames
            for (std::int64_t t = 0; t < framesPerPass; ++t) {
                std::vector<float> row = scriptedLogits(features[static_cast<std::size_t>(t)], melLength);
                if (probabilities) row = softmax(row);
                for (std::int64_t v = 0; v < entries; ++v) {
                    // For rank 4 the last dimension holds the frames, so entry v of channel 0
                    // begins at v * channels * 15: with 2 channels, entry 1 on frame 3 is element
                    // 33. In the other layouts it is element 3 * 6 + 1 = 19.
                    const std::int64_t index =
                        layout_.headRank == 4 ? v * layout_.headChannels * framesPerPass + t : t * entries + v;
                    head.setValue(index, row[static_cast<std::size_t>(v)]);
                }
            }
        });
        // Loaded last, once both programs exist under the names that the bundles refer to.
        models_.emplace(sonvale::CtcModels{
            ml::Model::load(testsupport::writeModelBundle(scratch_.path(), "MelSpectrogram.mlmodelc",
                                                          "test.ctc.mel", melDescription)),
            ml::Model::load(testsupport::writeModelBundle(scratch_.path(), "AudioEncoder.mlmodelc",
                                                          "test.ctc.encoder", encoderDescription)),
            sonvale::CtcModels::defaultConfiguration(), {}, sonvale::CtcModelVariant::ctc110m});
    }

    // Makes a new spotter on each call and names the blank id explicitly.
    CtcKeywordSpotter spotter() const { return CtcKeywordSpotter(*models_, blankId); }
    // Returns a copy made under the lock, so a test can read it without holding the mutex.
    Seen seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    Layout layout_;
    // Members are destroyed in reverse order, so the models go before the programs and the folder
    // they were loaded from. Keep the models declared after these.
    testsupport::ScratchFolder scratch_;
    std::optional<testsupport::ScopedProgram> mel_;
    std::optional<testsupport::ScopedProgram> encoder_;
    std::optional<sonvale::CtcModels> models_;
    mutable std::mutex mutex_;  // guards seen_: programs may run on any thread
    Seen seen_;
};

// `seconds` of audio, second s holding the value plants[s] (0: silence).
std::vector<float> plantedAudio(const std::vector<float>& plants, std::int64_t sampleCount) {
    std::vector<float> audio(static_cast<std::size_t>(sampleCount), 0.0F);
    for (std::size_t index = 0; index < audio.size(); ++index) {
        // The plant is chosen by whole seconds, and seconds past the end of the list stay silent.
        const std::size_t second = index / samplesPerFrame;
        if (second < plants.size()) audio[index] = plants[second];
    }
    return audio;
}

// The rows one pass over `audio` should produce (before trimming): feature of each
// second, then the scripted logits, then their log-softmax.
Matrix expectedPassRows(const std::vector<float>& audio, std::int64_t melLength) {
    // Repeats the arithmetic of the two programs without running them, so an expected row owes
    // nothing to how the spotter handles its models. The rows of a whole pass come back, and
    // callers cut them to the frames they expect.
    Matrix rows;
    for (std::int64_t frame = 0; frame < framesPerPass; ++frame) {
        double sum = 0;
        for (std::int64_t index = frame * samplesPerFrame; index < (frame + 1) * samplesPerFrame; ++index) {
            // Samples past the end count as silence, yet the sum is still divided by a full
            // second. With 100000 samples the seventh second holds only 4000: a plant of 0.3
            // averages to 0.075, which rounds to 1 and lifts token 0 instead of token 2.
            if (index < static_cast<std::int64_t>(audio.size())) sum += audio[static_cast<std::size_t>(index)];
        }
        rows.push_back(CtcKeywordSpotter::logSoftmax(
            scriptedLogits(static_cast<float>(sum / samplesPerFrame), melLength), 1.0F));
    }
    return rows;
}

void expectRowsNear(const Matrix& actual, const Matrix& expected, float tolerance) {
    // A fatal check leaves only this helper, not the calling test; it is needed here because the
    // loops index both matrices by the size of one.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t t = 0; t < actual.size(); ++t) {
        ASSERT_EQ(actual[t].size(), expected[t].size()) << "row " << t;
        for (std::size_t v = 0; v < actual[t].size(); ++v) {
            EXPECT_NEAR(actual[t][v], expected[t][v], tolerance) << "row " << t << " entry " << v;
        }
    }
}

// The minimum term length is the one setting that callers can vary; a term's text has to reach it
// to be spotted at all.
CustomVocabularyContext vocabularyOf(std::vector<CustomVocabularyTerm> terms, std::int64_t minTermLength = 3) {
    return CustomVocabularyContext{std::move(terms), 0.5F, -12.0F, 0.52F, 0.54F, minTermLength};
}

CustomVocabularyTerm termWithCtcTokens(const char* text, std::vector<std::int64_t> tokens) {
    // The fourth argument, the plain token ids, stays empty here, so the term can only be matched
    // through its CTC ids.
    return CustomVocabularyTerm(text, std::nullopt, std::nullopt, std::nullopt, std::move(tokens));
}

// Feeds the same audio through ten model layouts and expects the same rows and the same detection
// from each, apart from the mel length and the precision of the element type.
TEST(CtcKeywordSpotter, OnePassReadsEveryLayoutAndElementTypeAlike) {
    struct Case {
        const char* name;
        Layout layout;
        // 7 where the front end reports the valid frames in an output of its own. It is 15 where
        // the features are rank 4 or no length is reported, because the last of the frames in the
        // shape then decides.
        std::int64_t expectedMelLength;
        float tolerance;
    };
    // 100000 samples: 7 of the pass's 15 frames hold audio.
    const Case cases[] = {
        {"rank-1 float32 audio, raw rank-3 head", {}, 7, 1e-5F},
        {"rank-2 audio", {.audioRank = 2}, 7, 1e-5F},
        {"float16 audio", {.audioType = MultiArrayDataType::float16}, 7, 1e-2F},
        {"rank-4 mel features decide the length", {.melRank = 4}, framesPerPass, 1e-5F},
        {"mel length from the features' last dimension", {.melLengthOutput = false}, framesPerPass, 1e-5F},
        {"rank-4 raw head", {.headRank = 4}, 7, 1e-5F},
        {"rank-4 head whose frames lie in channel 0 of 2", {.headRank = 4, .headChannels = 2}, 7, 1e-5F},
        {"float16 raw head", {.headType = MultiArrayDataType::float16}, 7, 2e-2F},
        {"softmaxed head", {.head = "ctc_head_output"}, 7, 1e-4F},
        {"softmaxed rank-4 float16 head",
         {.head = "ctc_head_output", .headRank = 4, .headType = MultiArrayDataType::float16}, 7, 2e-2F},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // New models for each case, so the recorded inputs belong to this layout alone.
        SpotterModels models(testCase.layout);
        const std::vector<float> audio = plantedAudio({0, 0, 0, 0.1F, 0.2F, 0, 0.3F}, 100000);
        const auto vocabulary = vocabularyOf({termWithCtcTokens("kube", {0, 1})});
        const auto result = models.spotter().spotKeywordsWithLogProbs(audio, vocabulary);

        const Seen seen = models.seen();
        // Fatal on failure: exactly one pass must have run before the first recorded entry is read
        // below.
        ASSERT_EQ(seen.audioLengths, std::vector<std::int64_t>{100000});
        const ml::Shape audioShape =
            testCase.layout.audioRank == 2 ? ml::Shape{1, passSamples} : ml::Shape{passSamples};
        EXPECT_EQ(seen.audioShapes[0], audioShape);
        EXPECT_EQ(seen.audioTypes[0], testCase.layout.audioType);
        for (std::size_t index = 0; index < seen.audio[0].size(); ++index) {
            // The samples as given, then silence: never leftover memory.
            const float expected = index < audio.size() ? audio[index] : 0.0F;
            // The margin leaves room for float16 audio, in which 0.1 is not stored exactly. The
            // loop stops at the first mismatch so that one fault does not print a message for each
            // of 240000 samples.
            if (std::abs(seen.audio[0][index] - expected) > 1e-3F) {
                ADD_FAILURE() << "audio input at " << index << " is " << seen.audio[0][index];
                break;
            }
        }
        EXPECT_EQ(seen.melLengths, std::vector<std::int64_t>{testCase.expectedMelLength});
        // The optional flag has to be sent, and with the value 1.
        EXPECT_EQ(seen.flags, std::vector<bool>{true});

        // ceil(100000 / (240000 / 15)) = 7 rows cover the audio.
        Matrix expected = expectedPassRows(audio, testCase.expectedMelLength);
        // The rows are cut to the length of the audio even where the encoder was told 15 frames;
        // the length it was told still shows in the blank's values.
        expected.resize(7);
        expectRowsNear(result.logProbs, expected, testCase.tolerance);
        EXPECT_EQ(result.totalFrames, 7);
        // The length of the audio is spread over its rows: 6.25 seconds over 7 rows is about 0.893
        // seconds each, not the one second of a full pass.
        EXPECT_DOUBLE_EQ(result.frameDuration, 100000.0 / 7.0 / 16000.0);

        // Token 0 on frame 3, token 1 on frame 4: the match ends on frame 4.
        ASSERT_EQ(result.detections.size(), 1U);
        // The span is the frame of the last token, so the start is frame 4, not frame 3 where the
        // keyword begins. In time that is 4 * 0.893, or about 3.57 seconds.
        const auto& detection = result.detections[0];
        EXPECT_EQ(detection.term.text(), "kube");
        EXPECT_EQ(detection.startFrame, 4);
        EXPECT_EQ(detection.endFrame, 5);
        EXPECT_EQ(detection.totalFrames, 7);
        EXPECT_DOUBLE_EQ(detection.startTime, 4 * result.frameDuration);
        EXPECT_DOUBLE_EQ(detection.endTime, 5 * result.frameDuration);
        // The mean of the two planted log-probabilities, read from the expected rows and not from
        // the result.
        EXPECT_NEAR(detection.score, (expected[3][0] + expected[4][1]) / 2.0F, testCase.tolerance);
    }
}

// Passes start 208000 samples apart and hold up to 240000, so neighbours share 32000 samples. The
// test cuts and joins the audio on its own and compares the rows.
TEST(CtcKeywordSpotter, LongAudioIsCutIntoOverlappingPassesWhoseSharedRowsAreAveraged) {
    struct Case {
        std::int64_t samples;
        std::vector<std::int64_t> passLengths;
    };
    // One sample beyond a full pass already brings a second one, of 240001 - 208000 = 32001
    // samples. For 500000 the third pass starts at 416000 and holds the last 84000.
    const Case cases[] = {
        {240000, {240000}},
        {240001, {240000, 32001}},  // the second pass starts at 208000
        {500000, {240000, 240000, 84000}},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.samples);
        SpotterModels models({});
        // A token in most seconds, so that every pass sees different values.
        std::vector<float> plants;
        // 32 seconds of plants cover the longest case, which lasts 31.25 seconds. The values cycle
        // from 0 to 0.5, so one second in six is silent.
        for (int second = 0; second < 32; ++second) plants.push_back(static_cast<float>(second % 6) / 10.0F);
        const std::vector<float> audio = plantedAudio(plants, testCase.samples);
        // Without terms nothing can be detected, which leaves the joined rows as the subject of
        // the test.
        const auto result = models.spotter().spotKeywordsWithLogProbs(audio, vocabularyOf({}));
        EXPECT_TRUE(result.detections.empty());
        EXPECT_EQ(models.seen().audioLengths, testCase.passLengths);

        // Join the passes as expected: 1 s frames, so the 2 s overlap is 2 rows.
        Matrix joined;
        // The first pass alone sets the frame duration: 240000 samples over 15 frames at 16000 per
        // second is 1.0 second in all three cases.
        const double firstDuration = static_cast<double>(testCase.passLengths[0]) /
                                     static_cast<double>((testCase.passLengths[0] + samplesPerFrame - 1) / samplesPerFrame) /
                                     16000.0;
        for (std::size_t pass = 0; pass < testCase.passLengths.size(); ++pass) {
            const std::int64_t start = static_cast<std::int64_t>(pass) * 208000;
            const std::int64_t length = testCase.passLengths[pass];
            const std::vector<float> slice(audio.begin() + start, audio.begin() + start + length);
            // Also passed on as the mel length, so a second pass of 3 frames gives the blank 4.15
            // where the first gave it 4.75.
            const std::int64_t valid = (length + samplesPerFrame - 1) / samplesPerFrame;
            Matrix rows = expectedPassRows(slice, valid);
            // At least one row and at most a full pass is kept.
            rows.resize(static_cast<std::size_t>(std::max<std::int64_t>(1, std::min(framesPerPass, valid))));
            if (joined.empty()) {
                joined = rows;
                continue;
            }
            // Limited by the rows already joined, so the overlap cannot reach back before the
            // first row.
            const std::size_t overlap = std::min<std::size_t>(joined.size(), 2);
            const std::size_t averaged = std::min(overlap, rows.size());
            for (std::size_t j = 0; j < averaged; ++j) {
                for (std::size_t v = 0; v < entries; ++v) {
                    // Lines up the end of the joined rows with the start of the new pass. The mean
                    // is taken of the log-probabilities themselves, not of the probabilities.
                    auto& old = joined[joined.size() - averaged + j][v];
                    old = (old + rows[j][v]) * 0.5F;
                }
            }
            // Continues after the shared rows, so each second appears once. The 500000 samples
            // give 15 + 13 + 4 = 32 rows.
            for (std::size_t row = overlap; row < rows.size(); ++row) joined.push_back(rows[row]);
        }
        expectRowsNear(result.logProbs, joined, 1e-5F);
        EXPECT_EQ(result.totalFrames, static_cast<std::int64_t>(joined.size()));
        EXPECT_DOUBLE_EQ(result.frameDuration, firstDuration);
    }
}

// The score is made the same for every keyword, so whether a term is found depends only on its
// length, its ids and the floor.
TEST(CtcKeywordSpotter, TermsChooseTheirTokensAndThresholds) {
    SpotterModels models({});
    // Silence only: every piece is equally unlikely on every frame, so a term's score is the
    // same one log-probability whatever its length.
    const std::vector<float> audio(100000, 0.0F);
    const auto spotter = models.spotter();
    // Run without terms just to get the rows, from which the score is computed by calling the word
    // search directly.
    const auto probe = spotter.spotKeywordsWithLogProbs(audio, vocabularyOf({}));
    const float score = sonvale::CtcDPAlgorithm::ctcWordSpotMultiple(probe.logProbs, std::vector<std::int64_t>{2}, -1e30F,
                                                                     true)[0].score;
    // Each silent frame gives a piece 0 and the blank 4.35, so the score is about -4.41. The cases
    // without a floor of their own rely on it being no lower than this.
    ASSERT_GT(score, -15.0F);

    // Ids alternate between two pieces that are equally likely in silence; only the number of
    // tokens, 2 against 5, sets the terms apart.
    const auto twoTokens = termWithCtcTokens("two tokens", {2, 3});
    const auto fiveTokens = termWithCtcTokens("five tokens", {2, 3, 2, 3, 2});
    struct Case {
        const char* name;
        std::vector<CustomVocabularyTerm> terms;
        std::optional<float> minScore;
        std::vector<std::string> found;
    };
    // With the floor 1.5 above the score, five tokens need only score - 0.5 and pass, while two
    // tokens still need score + 1.5 and fail. At 2.5 above, five tokens need score + 0.5 and fail
    // as well. The text "ab" fails on its two characters, not on its ids, and id 99 lies outside
    // the six entries.
    const Case cases[] = {
        {"default floor for every length", {twoTokens, fiveTokens}, std::nullopt, {"two tokens", "five tokens"}},
        // A floor 1.5 above the score: five tokens relax it by 2, two tokens not at all.
        {"relaxed for long terms only", {twoTokens, fiveTokens}, score + 1.5F, {"five tokens"}},
        {"relaxation not enough", {twoTokens, fiveTokens}, score + 2.5F, {}},
        {"caller's floor met", {twoTokens}, score - 0.5F, {"two tokens"}},
        {"shorter than the minimum length", {termWithCtcTokens("ab", {2})}, std::nullopt, {}},
        {"no token ids", {CustomVocabularyTerm("plain")}, std::nullopt, {}},
        {"empty token ids", {termWithCtcTokens("empty", {})}, std::nullopt, {}},
        {"plain token ids when CTC ids are absent",
         {CustomVocabularyTerm("fallback", std::nullopt, std::nullopt, std::vector<std::int64_t>{2})},
         std::nullopt,
         {"fallback"}},
        // CTC ids come first: an unusable one makes the term unmatchable.
        {"CTC ids preferred",
         {CustomVocabularyTerm("ctc first", std::nullopt, std::nullopt, std::vector<std::int64_t>{2},
                               std::vector<std::int64_t>{99})},
         std::nullopt,
         {}},
        {"aliases are not spotted",
         {CustomVocabularyTerm("aliased", std::nullopt, std::vector<std::string>{"alias"})},
         std::nullopt,
         {}},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto result = spotter.spotKeywordsWithLogProbs(audio, vocabularyOf(testCase.terms), testCase.minScore);
        std::vector<std::string> found;
        for (const auto& detection : result.detections) found.push_back(detection.term.text());
        // Compares the order as well: detections come in the order of the terms given.
        EXPECT_EQ(found, testCase.found);
        // The frame count comes from the audio and stays 7 whether or not a term is found.
        EXPECT_EQ(result.totalFrames, 7);
    }
}

// Empty audio is not an error: the result is empty, with a frame duration of 0 in place of a
// division by zero frames.
TEST(CtcKeywordSpotter, EmptyAudioRunsNoModel) {
    SpotterModels models({});
    const auto result = models.spotter().spotKeywordsWithLogProbs({}, vocabularyOf({termWithCtcTokens("kube", {0})}));
    EXPECT_TRUE(result.detections.empty());
    EXPECT_TRUE(result.logProbs.empty());
    EXPECT_EQ(result.frameDuration, 0.0);
    EXPECT_EQ(result.totalFrames, 0);
    // No recorded pass means that the front end was not run on a buffer of pure silence either.
    EXPECT_TRUE(models.seen().audioLengths.empty());
    EXPECT_EQ(models.spotter().blankId(), blankId);
}

// A head with no elements is treated like empty audio, not like a malformed output: no error, no
// rows and a frame duration of 0.
TEST(CtcKeywordSpotter, HeadWithoutElementsGivesNoFrames) {
    struct Case {
        const char* name;
        Layout layout;
    };
    // Frames and entries are there, but a dimension of 0 elsewhere leaves nothing to read.
    const Case cases[] = {
        {"rank 3, batch 0", {.headBatch = 0}},
        {"rank 4, batch 0", {.headRank = 4, .headBatch = 0}},
        {"rank 4, no channel", {.headRank = 4, .headChannels = 0}},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        SpotterModels models(testCase.layout);
        // This audio plants token 0 in every second, so the term would be found if any rows were
        // read.
        const auto result = models.spotter().spotKeywordsWithLogProbs(std::vector<float>(100000, 0.1F),
                                                                      vocabularyOf({termWithCtcTokens("kube", {0})}));
        EXPECT_TRUE(result.detections.empty());
        EXPECT_TRUE(result.logProbs.empty());
        EXPECT_EQ(result.totalFrames, 0);
        EXPECT_EQ(result.frameDuration, 0.0);
    }
}

// Each layout breaks one output and has to end in a processing error whose message names what was
// wrong.
TEST(CtcKeywordSpotter, MalformedModelOutputsFailWithTheirMessages) {
    struct Case {
        const char* name;
        Layout layout;
        const char* message;
    };
    // An int32 holds at most 2147483647, so 3e9 does not fit. At 1e30 not even a 64-bit integer
    // does, and casting such a double, or a not-a-number, is undefined in C++, so the range has to
    // be checked before any conversion. The rank-2 message prints the shape of frames and entries
    // and changes with those two constants.
    const Case cases[] = {
        {"no mel features", {.melFeatures = false}, "Missing melspectrogram_features from CTC MelSpectrogram model"},
        {"mel length zero", {.melLengthOverride = 0}, "Invalid mel_length for CTC encoder input"},
        // A float output may hold what no int32 input takes: refused, never cast or wrapped.
        {"mel length not a number",
         {.melLengthType = MultiArrayDataType::float32, .melLengthOverride = std::nan("")},
         "Invalid mel_length for CTC encoder input"},
        {"mel length past int32",
         {.melLengthType = MultiArrayDataType::float32, .melLengthOverride = 3e9},
         "Invalid mel_length for CTC encoder input"},
        {"mel length past every integer",
         {.melLengthType = MultiArrayDataType::float32, .melLengthOverride = 1e30},
         "Invalid mel_length for CTC encoder input"},
        {"no CTC head", {.head = "none"},
         "Missing CTC head output from encoder model (expected ctc_head_raw_output or ctc_head_output)"},
        {"rank-2 head", {.headRank = 2}, "Unexpected CTC output rank: [15, 6]"},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        SpotterModels models(testCase.layout);
        try {
            (void)models.spotter().spotKeywordsWithLogProbs(std::vector<float>(1000, 0.1F), vocabularyOf({}));
            // Reached only if the call returned normally; the failure is recorded and the next
            // case still runs.
            ADD_FAILURE() << "no error";
        } catch (const sonvale::ASRError& error) {
            EXPECT_EQ(error.errorCase(), sonvale::ASRError::Case::processingFailed);
            // The text is compared in full, so rewording a message means changing the table too.
            EXPECT_EQ(error.message(), testCase.message);
        }
    }
}

}  // namespace
