// Vocabulary boosting end to end: the synthetic recogniser hears "we use cubernetes", a CTC
// model over the same audio hears the pieces of "Kubernetes" where the recogniser heard
// "cuber" and "netes", and the booster puts the term into batch results and streaming
// windows. A CTC model that hears the recognised pieces instead leaves the text alone.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ML/PredictionContext.hpp"
#include "Sonvale/ASR/AsrManager.hpp"
#include "Sonvale/ASR/AsrModels.hpp"
#include "Sonvale/ASR/CustomVocabulary/Boosting/ConfigureVocabularyBoosting.hpp"
#include "Sonvale/ASR/CustomVocabulary/Boosting/CtcVocabularyBooster.hpp"
#include "Sonvale/ASR/CustomVocabulary/CtcTokenizer.hpp"
#include "Sonvale/ASR/Streaming/StreamingAsrManager.hpp"
#include "Tests/Sources/Sonvale/HubTestSupport.hpp"
#include "Tests/Support/Asr/AsrSyntheticModels.hpp"
#include "Tests/Support/ModelBundles.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace {

namespace asr = testsupport::asr;
namespace fs = std::filesystem;
using ml::FeatureDescription;
using ml::MultiArrayDataType;
using sonvale::ASRResult;
using sonvale::CtcModels;
using sonvale::CtcModelVariant;
using sonvale::CtcVocabularyBooster;
using sonvale::CustomVocabularyContext;
using sonvale::CustomVocabularyTerm;

// 15 s of audio at 16 kHz, and 1280 samples make 80 ms. The pass holds 187.5 such frames, so
// ctcFrames is rounded up to 188, and the last frame, which starts at sample 239360, is only half
// filled.
constexpr std::int64_t passSamples = 240000;
constexpr std::int64_t ctcFrames = 188;  // 80 ms frames over one 15 s pass
constexpr std::int64_t frameSamples = 1280;

// The CTC model's pieces, in the tokenizer's order (ids 0 ... 7); the blank is 8.
const char* const tokenizerJson = R"({
    "normalizer": null,
    "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": true},
    "model": {"type": "Unigram", "unk_id": 0, "vocab": [["<unk>", 0], ["\u2581kube", -1], ["rnetes", -1],
              ["\u2581cuber", -1], ["netes", -1], ["\u2581we", -1], ["\u2581use", -1], ["\u2581", -3]]}
})";
// Each constant is the position of its piece in the tokenizer's vocab array, so reordering that
// array means renumbering here. Ids 0 (unknown) and 7 (the bare word marker) get no name.
constexpr std::int64_t kube = 1, rnetes = 2, cuber = 3, netes = 4, we = 5, use = 6;
// One past the last piece id, which makes the CTC head 9 values wide per frame.
constexpr std::int64_t ctcBlank = 8;

// Frame codes of the audio (the recogniser's convention: code / 1000 in a frame's first
// sample) and what the recogniser makes of them.
constexpr int codeWe = 5, codeUse = 6, codeCuber = 7, codeNetes = 8;

asr::ParakeetFolderOptions recogniserHearingCubernetes() {
    asr::ParakeetFolderOptions options;
    // The first number of each entry is the token id the recogniser emits for that code. Ids 10 to
    // 13 must match the vocabulary slots filled below, otherwise the recognised text changes.
    options.joint.tokens = {{codeWe, {10, 0.9f, 1}}, {codeUse, {11, 0.9f, 1}}, {codeCuber, {12, 0.9f, 1}},
                            {codeNetes, {13, 0.9f, 1}}};
    asr::Vocabulary vocabulary = asr::numberedVocabulary(64);
    vocabulary[10] = "\u2581we";
    vocabulary[11] = "\u2581use";
    vocabulary[12] = "\u2581cuber";
    // Without the word marker this piece joins the one before it, so ids 12 and 13 read as the
    // single word "cubernetes".
    vocabulary[13] = "netes";
    options.vocabulary = vocabulary;
    return options;
}

// "we use cubernetes", then silence.
std::vector<float> speech() {
    // Stretches of code 0 separate the words, but codeNetes follows codeCuber directly because the
    // two are pieces of one word.
    return asr::audioForCodes({{0, 3}, {codeWe, 3}, {0, 2}, {codeUse, 3}, {0, 2}, {codeCuber, 3}, {codeNetes, 3}, {0, 6}});
}

// A CTC model pair: the mel program passes every 80 ms frame's code on, the encoder gives the
// CTC piece planned for that code a logit far above the blank, which dominates elsewhere.
class CtcModelFolder {
public:
    // Takes a map from frame code to CTC piece id and moves it into the encoder program, so the
    // plan lives as long as that program. The mel program needs no plan, since it only carries
    // codes from the audio to the encoder.
    explicit CtcModelFolder(std::map<int, std::int64_t> plan)
        : mel_("test.boost.ctc.mel",
               [](ml::PredictionContext& context) {
                   const ml::MultiArray& audio = context.inputArray("audio");
                   // The audio array has the fixed size of a full pass, so the real length comes
                   // in separately and is used only for mel_length.
                   const auto length = static_cast<std::int64_t>(context.inputArray("audio_length").value(0));
                   ml::MultiArray features =
                       context.outputArray("melspectrogram_features", {1, 1, ctcFrames}, MultiArrayDataType::float32);
                   for (std::int64_t frame = 0; frame < ctcFrames && frame * frameSamples < passSamples; ++frame) {
                       // Rounding brings back the whole code from a float such as 0.005, which has
                       // no exact binary form. The encoder casts the value to int and looks it up
                       // exactly, so a code that came out slightly low would miss its entry in the
                       // plan.
                       features.setValue(frame, std::round(audio.value(frame * frameSamples) * 1000.0));
                   }
                   // Division rounded up, so a partly filled frame counts: 1280 samples give 1
                   // frame, 1281 give 2, and 0 give 0.
                   context.outputArray("mel_length", {1}, MultiArrayDataType::int32)
                       .setValue(0, static_cast<double>((length + frameSamples - 1) / frameSamples));
               }),
          encoder_("test.boost.ctc.encoder", [plan = std::move(plan)](ml::PredictionContext& context) {
              const ml::MultiArray& features = context.inputArray("melspectrogram_features");
              ml::MultiArray head =
                  context.outputArray("ctc_head_raw_output", {1, ctcFrames, ctcBlank + 1}, MultiArrayDataType::float32);
              for (std::int64_t frame = 0; frame < ctcFrames; ++frame) {
                  const auto code = static_cast<int>(features.value(frame));
                  // The head is addressed as a flat array with 9 values per frame. In frame 2 the
                  // blank is at 2 * 9 + 8 = 26, and piece 3 would be at 2 * 9 + 3 = 21.
                  head.setValue(frame * (ctcBlank + 1) + ctcBlank, 6.0);
                  if (const auto planned = plan.find(code); planned != plan.end()) {
                      // 14 against the blank's 6 is a gap of 8 logits, which after a softmax makes
                      // the piece about e^8, or 2981, times as likely as the blank.
                      head.setValue(frame * (ctcBlank + 1) + planned->second, 14.0);
                  }
              }
          }) {}

    // The models, with the tokenizer in the variant's cache folder (where the rescorer
    // loads it from) unless `withTokenizer` is false.
    CtcModels load(CtcModelVariant variant = CtcModelVariant::ctc110m, bool withTokenizer = true) const {
        // Each variant has a folder of its own, so loading two variants from one CtcModelFolder
        // keeps their bundles and tokenizer files apart.
        const fs::path folder = CtcModels::defaultCacheDirectory(variant);
        fs::create_directories(folder);
        // Passing false does not remove a tokenizer that an earlier call wrote. A test that needs
        // it missing must use a variant whose folder never received one.
        if (withTokenizer) {
            // The temporary stream closes at the end of the statement, so the file is complete
            // before anything reads it.
            std::ofstream(folder / "tokenizer.json") << tokenizerJson;
            std::ofstream(folder / "tokenizer_config.json") << "{}";
        }
        // The feature names and shapes here must agree with what the two programs ask for in the
        // constructor: each program looks its arrays up by these names.
        const auto melDescription = ml::ModelDescription::make(
            {FeatureDescription::multiArray("audio", {passSamples}),
             FeatureDescription::multiArray("audio_length", {1}, MultiArrayDataType::int32)},
            {FeatureDescription::multiArray("melspectrogram_features", {1, 1, ctcFrames}),
             FeatureDescription::multiArray("mel_length", {1}, MultiArrayDataType::int32)});
        // The encoder program never reads this input. It is declared optional so that a prediction
        // can be made without it.
        auto flag = FeatureDescription::multiArray("input_1", {1, 1, 1, 1}, MultiArrayDataType::float16);
        flag.isOptional = true;
        const auto encoderDescription = ml::ModelDescription::make(
            {FeatureDescription::multiArray("melspectrogram_features", {1, 1, ctcFrames}),
             FeatureDescription::multiArray("mel_length", {1}, MultiArrayDataType::int32), flag},
            {FeatureDescription::multiArray("ctc_head_raw_output", {1, ctcFrames, ctcBlank + 1})});
        CtcModels::Vocabulary vocabulary;
        // Names for ids 0 to 7 only, with the blank left out. They deliberately need not match the
        // tokenizer's pieces: the expected texts contain none of these names.
        for (std::int64_t id = 0; id < ctcBlank; ++id) vocabulary[id] = "piece" + std::to_string(id);
        // The bundles refer to the programs by name, and the programs are members of this object.
        // Keep the CtcModelFolder alive for as long as the returned models are used, as the tests
        // do.
        return CtcModels{
            ml::Model::load(testsupport::writeModelBundle(folder, "MelSpectrogram.mlmodelc", mel_.name(), melDescription)),
            ml::Model::load(
                testsupport::writeModelBundle(folder, "AudioEncoder.mlmodelc", encoder_.name(), encoderDescription)),
            CtcModels::defaultConfiguration(), vocabulary, variant};
    }

private:
    testsupport::ScopedProgram mel_;
    testsupport::ScopedProgram encoder_;
};

// The audio says "kube" "rnetes" where the recogniser heard "cuber" "netes".
std::map<int, std::int64_t> audioSayingKubernetes() {
    // Codes 7 and 8, which the recogniser turns into "cuber" and "netes", become CTC pieces 1 and
    // 2 here. These are exactly the token ids that kubernetes() carries.
    return {{codeWe, we}, {codeUse, use}, {codeCuber, kube}, {codeNetes, rnetes}};
}
// The audio agrees with the recogniser.
std::map<int, std::int64_t> audioSayingCubernetes() {
    // Codes 7 and 8 become pieces 3 and 4, so neither piece of the term is ever given a raised
    // logit and the recognised word has the better support.
    return {{codeWe, we}, {codeUse, use}, {codeCuber, cuber}, {codeNetes, netes}};
}

CustomVocabularyContext vocabularyOf(std::vector<CustomVocabularyTerm> terms, float minSimilarity = 0.52F) {
    // The members are set by position, so a change to their order in CustomVocabularyContext would
    // shift these numbers without an error wherever the types still fit. Only the fourth value,
    // the minimum similarity, varies between tests.
    return CustomVocabularyContext{std::move(terms), 0.5F, -12.0F, minSimilarity, 0.54F, 3};
}

CustomVocabularyTerm kubernetes() {
    // The term brings its CTC token ids with it, so no test here depends on tokenizing the word to
    // get them.
    return CustomVocabularyTerm("Kubernetes", std::nullopt, std::nullopt, std::nullopt, std::vector<std::int64_t>{kube, rnetes});
}

// Terms that resemble nothing the recogniser says.
std::vector<CustomVocabularyTerm> unrelatedTerms(int count) {
    std::vector<CustomVocabularyTerm> terms;
    for (int index = 0; index < count; ++index) {
        // The last letter keeps the texts distinct: a count of 11 gives endings 'a' to 'k', and
        // the scheme stays within letters up to 26. Piece 7 is one that neither audio plan
        // produces.
        terms.emplace_back("Zyxwvutsr" + std::string(1, static_cast<char>('a' + index)), std::nullopt, std::nullopt,
                           std::nullopt, std::vector<std::int64_t>{7});
    }
    return terms;
}

// Gives each test its own scratch folder and log capture. Tests that loop over cases share both
// between the cases, so they have to clear the log themselves.
class VocabularyBoostingTest : public testing::Test {
protected:
    // Writes the recogniser's folder first and then loads from it, so the manager comes back ready
    // to transcribe and with boosting not yet configured. The caller must hold on to the returned
    // pointer while it uses a reference to the manager.
    std::unique_ptr<sonvale::AsrManager> loadedManager() {
        auto manager = std::make_unique<sonvale::AsrManager>();
        const fs::path folder = asr::defaultParakeetFolder(sonvale::AsrModelVersion::v3);
        asr::writeParakeetModelFolder(folder, recogniserHearingCubernetes());
        manager->initialize(sonvale::AsrModels::load(folder));
        return manager;
    }

    testsupport::ScratchFolder scratch;
    hubtest::LogCapture log;
};

// Runs the same audio through one manager three times: before boosting, with it, and after it is
// disabled. Comparing the runs shows which fields boosting may change and that disabling undoes it
// without a new initialize().
TEST_F(VocabularyBoostingTest, BatchResultsTakeATermTheAudioSupports) {
    struct Case {
        const char* name;
        std::map<int, std::int64_t> ctcPlan;
        std::string text;
        std::optional<std::vector<std::string>> terms;
    };
    // The second case expects no term lists at all, which differs from expecting empty ones: a
    // result without a replacement leaves both optionals unset.
    const Case cases[] = {
        {"the audio says the term", audioSayingKubernetes(), "we use Kubernetes", std::vector<std::string>{"Kubernetes"}},
        {"the audio says what was recognised", audioSayingCubernetes(), "we use cubernetes", std::nullopt},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        CtcModelFolder ctc(testCase.ctcPlan);
        auto managerOwner = loadedManager();
        sonvale::AsrManager& manager = *managerOwner;
        // The baseline has to be taken before boosting is configured, because the timings and
        // confidence of the boosted result are compared with it.
        const ASRResult plain = manager.transcribe(speech(), sonvale::AudioSource::microphone);
        ASSERT_EQ(plain.text, "we use cubernetes");

        sonvale::configureVocabularyBoosting(manager, vocabularyOf({kubernetes()}), ctc.load());
        EXPECT_TRUE(log.has("Vocabulary boosting configured with 1 terms (isLargeVocab: false)", "ASR"));
        const ASRResult boosted = manager.transcribe(speech(), sonvale::AudioSource::microphone);
        EXPECT_EQ(boosted.text, testCase.text);
        EXPECT_EQ(boosted.ctcDetectedTerms, testCase.terms);
        EXPECT_EQ(boosted.ctcAppliedTerms, testCase.terms);
        EXPECT_EQ(boosted.tokenTimings, plain.tokenTimings) << "timings stay those of the recognised text";
        EXPECT_EQ(boosted.confidence, plain.confidence);
        // Checked in both directions: the message must appear when a term was applied and must be
        // absent when none was.
        EXPECT_EQ(log.has("Vocabulary rescoring applied 1 replacement(s)", "ASR"), testCase.terms.has_value());

        manager.disableVocabularyBoosting();
        const ASRResult after = manager.transcribe(speech(), sonvale::AudioSource::microphone);
        EXPECT_EQ(after.text, "we use cubernetes");
        EXPECT_FALSE(after.ctcDetectedTerms);
        EXPECT_FALSE(after.ctcAppliedTerms);
        // The capture outlives the loop body. Without clearing it, the replacement logged by the
        // first case would still be found in the second, which expects none.
        log.clear();
    }
}

TEST_F(VocabularyBoostingTest, StreamingWindowsTakeATermTheAudioSupports) {
    struct Case {
        const char* name;
        std::map<int, std::int64_t> ctcPlan;
        std::string text;
    };
    const Case cases[] = {
        {"the audio says the term", audioSayingKubernetes(), "we use Kubernetes"},
        {"the audio says what was recognised", audioSayingCubernetes(), "we use cubernetes"},
    };
    const fs::path folder = asr::defaultParakeetFolder(sonvale::AsrModelVersion::v3);
    asr::writeParakeetModelFolder(folder, recogniserHearingCubernetes());
    // The recogniser is the same in both cases, so its models are loaded once and only the CTC
    // side changes.
    const sonvale::AsrModels models = sonvale::AsrModels::load(folder);
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        CtcModelFolder ctc(testCase.ctcPlan);
        sonvale::StreamingAsrManager stream(sonvale::StreamingAsrConfig::streaming());
        // Boosting is configured before start(), so the stream's first window is already rescored.
        sonvale::configureVocabularyBoosting(stream, vocabularyOf({kubernetes()}), ctc.load());
        EXPECT_TRUE(log.has("Vocabulary boosting configured with 1 terms (isLargeVocab: false)", "StreamingASR"));
        auto updates = stream.transcriptionUpdates();
        stream.start(models, sonvale::AudioSource::microphone);
        stream.streamAudio(asr::monoBuffer(speech()));
        EXPECT_EQ(stream.finish(), testCase.text);

        stream.cancel();  // ends the update stream after what was published
        // The updates are read only after cancel(), because the loop runs until next() gives
        // nothing, which needs the stream to have ended.
        std::vector<std::string> texts;
        while (auto update = updates.next()) texts.push_back(update->text);
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.back(), testCase.text) << "the window's update carries the window's text";
        // Derived from the expected text, so that each case needs only one expectation: an
        // unchanged text also means that neither replacement message may be logged.
        const bool replaced = testCase.text != "we use cubernetes";
        EXPECT_EQ(log.has("Vocabulary rescoring applied 1 replacement(s) in streaming chunk", "StreamingASR"), replaced);
        EXPECT_EQ(log.has("  'cubernetes' \u2192 'Kubernetes'", "StreamingASR"), replaced);
        log.clear();
    }
}

// Builds boosters directly, without a recogniser, on both sides of the step from 10 to 11 terms.
// The effective minimum similarity is the larger of the vocabulary's own and the one for its size:
// with 11 terms, 0.52 is raised to 0.6 while 0.7 stays.
TEST_F(VocabularyBoostingTest, ThresholdsFollowTheVocabularySize) {
    CtcModelFolder ctc(audioSayingKubernetes());
    const CtcModels models = ctc.load();
    struct Case {
        int terms;
        float ownMinSimilarity;
        float minSimilarity;
        float cbw;
        bool large;
    };
    const Case cases[] = {
        {10, 0.52F, 0.52F, 3.0F, false},
        {11, 0.52F, 0.6F, 2.5F, true},
        {10, 0.7F, 0.7F, 3.0F, false},
        {11, 0.7F, 0.7F, 2.5F, true},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testing::Message() << testCase.terms << " terms, own " << testCase.ownMinSimilarity);
        // One fewer than the row asks for, because kubernetes() is added next and brings the total
        // to exactly 10 or 11.
        auto terms = unrelatedTerms(testCase.terms - 1);
        terms.push_back(kubernetes());
        const auto booster = CtcVocabularyBooster::make(vocabularyOf(terms, testCase.ownMinSimilarity), models);
        EXPECT_FLOAT_EQ(booster->minSimilarity(), testCase.minSimilarity);
        EXPECT_FLOAT_EQ(booster->vocabSizeConfig().cbw, testCase.cbw);
        EXPECT_EQ(booster->isLargeVocabulary(), testCase.large);
        // The models' vocabulary holds ids 0 to 7, and the spotter is expected to use the id after
        // them as the blank.
        EXPECT_EQ(booster->ctcSpotter().blankId(), ctcBlank);
        EXPECT_EQ(booster->customVocabulary().terms.size(), static_cast<std::size_t>(testCase.terms));
        EXPECT_TRUE(booster->vocabularyRescorer().config.useAdaptiveThresholds);
        EXPECT_EQ(booster->vocabularyRescorer().config.referenceTokenCount, 3);
    }
    auto managerOwner = loadedManager();
        sonvale::AsrManager& manager = *managerOwner;
    // The same step seen through the manager: 11 terms must be reported as a large vocabulary in
    // the set-up message.
    sonvale::configureVocabularyBoosting(manager, vocabularyOf(unrelatedTerms(11)), models);
    EXPECT_TRUE(log.has("Vocabulary boosting configured with 11 terms (isLargeVocab: true)", "ASR"));
}

TEST_F(VocabularyBoostingTest, ResultsWithoutTimingsOrFramesPassUnchanged) {
    CtcModelFolder ctc(audioSayingKubernetes());
    const auto booster = CtcVocabularyBooster::make(vocabularyOf({kubernetes()}), ctc.load());
    ASRResult result;
    result.text = "we use cubernetes";
    // A list left by earlier processing. The comparisons of whole results below also prove that
    // skipping a rescore does not clear it.
    result.ctcDetectedTerms = std::vector<std::string>{"earlier"};
    const std::vector<float> audio = speech();

    // No timings, or none at all: nothing to place a term in.
    EXPECT_EQ(booster->rescore(result, audio), result);
    result.tokenTimings = std::vector<sonvale::TokenTiming>{};
    EXPECT_EQ(booster->rescore(result, audio), result);
    // The two entry points report "nothing changed" differently: rescore() gives back the result
    // it was handed, while rescoreWindow() gives no value.
    EXPECT_EQ(booster->rescoreWindow(result.text, {}, audio), std::nullopt);

    // Timings but no audio: the spotter gives no frames and the text stays.
    result.tokenTimings = std::vector<sonvale::TokenTiming>{{"\u2581cuber", 12, 0.8, 1.0, 0.9F}};
    EXPECT_EQ(booster->rescore(result, {}), result);
    EXPECT_TRUE(log.has("Vocabulary rescoring skipped: no log probs from CTC", "ASR"));
    EXPECT_EQ(booster->rescoreWindow(result.text, *result.tokenTimings, {}), std::nullopt);
    // Both paths log the same message, but under different categories, so the check on "ASR" above
    // could not stand in for this one.
    EXPECT_TRUE(log.has("Vocabulary rescoring skipped: no log probs from CTC", "StreamingASR"));
}

// A set-up that fails (no CTC tokenizer in the models' folder) leaves the recogniser with
// the vocabulary, spotter, thresholds and rescorer of the set-up before, together: the
// failed one's vocabulary would refuse the replacement (its own minimum similarity is above
// what "cubernetes" reaches).
TEST_F(VocabularyBoostingTest, AFailedSetUpKeepsTheWholePreviousConfiguration) {
    CtcModelFolder ctc(audioSayingKubernetes());
    const CtcModels working = ctc.load();
    // Uses the other variant because its cache folder has no tokenizer, while the folder of the
    // working models has one. The model bundles themselves load normally, so the failure comes
    // only in the booster's set-up.
    const CtcModels withoutTokenizer = ctc.load(CtcModelVariant::ctc06b, false);
    const auto strict = vocabularyOf({kubernetes()}, 0.95F);
    // Accepts only the tokenizer's own error type with the right case. An exception of another
    // type leaves the lambda and fails the test.
    const auto expectTokenizerError = [&](const auto& configure) {
        try {
            configure();
            ADD_FAILURE() << "no error";
        } catch (const sonvale::CtcTokenizer::Error& error) {
            EXPECT_EQ(error.errorCase(), sonvale::CtcTokenizer::Error::Case::tokenizerNotFound);
        }
    };

    auto managerOwner = loadedManager();
        sonvale::AsrManager& manager = *managerOwner;
    // Here no configuration exists yet, so there is nothing to fall back on and boosting must stay
    // off.
    expectTokenizerError([&] { sonvale::configureVocabularyBoosting(manager, strict, withoutTokenizer); });
    EXPECT_FALSE(manager.isVocabularyBoostingEnabled()) << "a failed first set-up boosts nothing";
    EXPECT_EQ(manager.transcribe(speech(), sonvale::AudioSource::microphone).text, "we use cubernetes");

    sonvale::configureVocabularyBoosting(manager, vocabularyOf({kubernetes()}), working);
    // Now a working configuration is in place. The transcription that follows gets the replacement
    // only if that configuration is still whole, its vocabulary included.
    expectTokenizerError([&] { sonvale::configureVocabularyBoosting(manager, strict, withoutTokenizer); });
    const ASRResult batch = manager.transcribe(speech(), sonvale::AudioSource::microphone);
    EXPECT_EQ(batch.text, "we use Kubernetes");
    EXPECT_EQ(batch.ctcAppliedTerms, std::vector<std::string>{"Kubernetes"});

    // loadedManager() has already written the recogniser's models to this folder, so they only
    // need loading.
    const fs::path folder = asr::defaultParakeetFolder(sonvale::AsrModelVersion::v3);
    sonvale::StreamingAsrManager stream(sonvale::StreamingAsrConfig::streaming());
    sonvale::configureVocabularyBoosting(stream, vocabularyOf({kubernetes()}), working);
    // The streaming manager goes through the same sequence, with the failure before start(), so
    // the window is rescored by whatever configuration survived.
    expectTokenizerError([&] { sonvale::configureVocabularyBoosting(stream, strict, withoutTokenizer); });
    stream.start(sonvale::AsrModels::load(folder), sonvale::AudioSource::microphone);
    stream.streamAudio(asr::monoBuffer(speech()));
    EXPECT_EQ(stream.finish(), "we use Kubernetes");

    // What the failed set-up would have done had it taken effect: refuse the replacement.
    sonvale::configureVocabularyBoosting(manager, strict, working);
    // Without this check, the replacements above would prove little: they would also occur if the
    // strict vocabulary had taken effect and still let the term through.
    EXPECT_EQ(manager.transcribe(speech(), sonvale::AudioSource::microphone).text, "we use cubernetes");
}

}  // namespace
