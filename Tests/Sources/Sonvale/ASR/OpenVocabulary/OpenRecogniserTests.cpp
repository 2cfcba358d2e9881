// The open-vocabulary recogniser trained here on synthesised speech (tools/asr_open), run by
// the engine as it runs a downloaded model set: its subword vocabulary, its CTC model for
// vocabulary boosting, and held-out recordings through AsrManager with and without a custom
// vocabulary. The bounds are what the committed weights reach (tools/asr_open/README.md keeps
// the figures); they tighten as training goes on.

#include <gtest/gtest.h>

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/ML/DictionaryFeatureProvider.hpp"
#include "Platform/ML/Model.hpp"
#include "Sonvale/ASR/AsrManager.hpp"
#include "Sonvale/ASR/AsrModelVersion.hpp"
#include "Sonvale/ASR/AsrModels.hpp"
#include "Sonvale/ASR/Core/ASRConstants.hpp"
#include "Sonvale/ASR/CustomVocabulary/Boosting/ConfigureVocabularyBoosting.hpp"
#include "Sonvale/ASR/CustomVocabulary/CtcModels.hpp"
#include "Sonvale/ASR/CustomVocabulary/CtcTokenizer.hpp"
#include "Sonvale/ASR/CustomVocabulary/CustomVocabularyContext.hpp"
#include "Sonvale/ModelNames.hpp"
#include "Tests/Support/EnvironmentVariable.hpp"
#include "Tests/Support/Speech/RecognitionFixtures.hpp"
#include "tools/SynthAsrExport/SynthAsrExport.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::cpuOnly;
using testsupport::floatArray;
using testsupport::readSamples;
using testsupport::wordErrors;
using testsupport::wordsOf;

// What the committed weights (the mean of training steps 32000 to 32500, still early in
// training) reach on the fixtures: lone 61 word errors in 130 words, late 30 in 45, pauses 48 in
// 95 (the late fixture is small: on the evaluation's 100 late recordings these weights make
// fewer errors than the last ones). Of the 40 fixture sentences with a term, 8 come out right
// with the vocabulary and 1 without; of the evaluation's 163 sentences with one of 50 terms
// 19.6 % come out right with it and 2.5 % without. One of the 12 sentences without a term is
// changed by it. Tighten as training goes on.
constexpr double maximumLoneWordErrorRate = 0.51;
// Worked on the measured fixtures, 30 errors in 45 words is 0.667 and passes, while one more error
// gives 31 / 45 = 0.689 and fails, so this bound has almost no slack.
constexpr double maximumLateWordErrorRate = 0.68;
// 48 errors in 95 words is 0.505; up to 52 errors (0.547) still pass and 53 (0.558) fail.
constexpr double maximumPausesWordErrorRate = 0.55;
// Counts recordings, not a rate, so it depends on how many term recordings are run.
constexpr int minimumTermsRightWithVocabulary = 3;
constexpr int maximumSentencesChangedByVocabulary = 2;

// U+2581, the mark that a piece carries in front when it starts a word. A piece without it
// continues the word before.
const std::string boundary = "\u2581";

// The folder takes the cache name of model version v3, so the trained set is laid out and loaded
// as that version would be.
fs::path recogniserFolder() {
    return fs::path(OPEN_ASR_MODELS_DIR) / std::string(sonvale::cacheFolderName(sonvale::AsrModelVersion::v3));
}
fs::path ctcFolder() { return fs::path(OPEN_ASR_MODELS_DIR) / "parakeet-ctc-110m-coreml"; }
fs::path fixtures() { return OPEN_ASR_FIXTURES; }

// One entry of heldout.json: the words are the reference that errors are counted against, and the
// term is empty when the entry names none.
struct Recording {
    fs::path file;
    std::string condition;
    std::vector<std::string> words;
    std::string term;
};

// Reads the whole list on each call and keeps the entries of one condition, in file order. A
// missing file, condition or words key throws, which fails the test, whereas a missing term is
// allowed and becomes an empty string.
std::vector<Recording> recordings(const std::string& condition) {
    std::ifstream in(fixtures() / "heldout.json");
    std::vector<Recording> out;
    for (const auto& entry : nlohmann::json::parse(in)) {
        if (entry.at("condition") != condition) continue;
        out.push_back({fixtures() / entry.at("file").get<std::string>(), condition,
                       entry.at("words").get<std::vector<std::string>>(), entry.value("term", std::string())});
    }
    return out;
}

std::string lowered(std::string text) {
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// One term per line, with empty lines skipped, so the size of the result can be compared with the
// number of terms the engine loads.
std::vector<std::string> termLines() {
    std::ifstream in(fixtures() / "terms.txt");
    std::vector<std::string> terms;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) terms.push_back(line);
    }
    return terms;
}

// The models take their lengths as one-element int32 arrays, not as plain numbers.
ml::MultiArray int32Scalar(int value) {
    ml::MultiArray array({1}, ml::MultiArrayDataType::int32);
    array.setValue(0, value);
    return array;
}

TEST(OpenRecogniser, VocabularyIsSubwordPiecesSharedWithTheCtcModelAndItsTokenizer) {
    const auto models = sonvale::AsrModels::load(recogniserFolder(), cpuOnly());
    ASSERT_GE(models.vocabulary.size(), 1024u);
    int wordStarts = 0;
    int continuations = 0;
    for (const auto& [id, piece] : models.vocabulary) {
        // Searching backwards from position 0 can match only at the start, so this tests the
        // prefix: a piece such as "▁the" counts as a word start and "ing" as a continuation. The
        // conditional yields the counter itself, which is then incremented.
        EXPECT_LT(id, 8192) << "the blank id is never a piece";
        (piece.rfind(boundary, 0) == 0 ? wordStarts : continuations) += 1;
    }
    // Subword pieces: many start a word, many continue one.
    EXPECT_GE(wordStarts, 200);
    EXPECT_GE(continuations, 200);

    const auto ctc = sonvale::CtcModels::loadDirect(ctcFolder());
    // Equal sizes together with the lookup of each CTC entry below prove the two tables identical.
    // An id that the recogniser lacks makes at() throw.
    ASSERT_EQ(ctc.vocabulary.size(), models.vocabulary.size());
    for (const auto& [id, piece] : ctc.vocabulary) EXPECT_EQ(models.vocabulary.at(static_cast<int>(id)), piece) << id;

    // Every term of the boosting vocabulary, also the made-up ones, splits into known pieces
    // that spell it, lower-cased, after a boundary mark.
    const auto tokenizer = sonvale::CtcTokenizer::load(ctcFolder());
    for (const std::string& term : termLines()) {
        // Joining the pieces in order must give back the term: if "Velmar" were split into "▁vel"
        // and "mar", the result would be "▁velmar", which also shows that the tokenizer
        // lower-cases its input.
        std::string spelled;
        for (const auto id : tokenizer->encode(term)) {
            // Checked before the at() below, so that an unknown id is reported with its term
            // instead of as an exception.
            ASSERT_TRUE(ctc.vocabulary.count(id)) << term << ": id " << id;
            ASSERT_NE(id, 0) << term << " has a piece no entry covers";
            spelled += ctc.vocabulary.at(id);
        }
        EXPECT_EQ(spelled, boundary + lowered(term));
    }
}

// Runs one recording through both model sets, stage by stage. The mel features must agree exactly
// first, so that a difference in the final logits can only come from the encoder or the head. The
// expected logits are then computed here from the recogniser's encoder output and the committed
// head weights.
TEST(OpenRecogniser, CtcModelIsTheRecognisersEncoderWithTheCtcHead) {
    namespace names = sonvale::ModelNames;
    std::vector<float> audio = readSamples(recordings("lone").front().file);
    // Taken before the padding below, so the models are told the length of the real audio and not
    // of the zeros. The recording must fit into the model's window, as resize would cut a longer
    // one while this length stayed the same.
    const int length = static_cast<int>(audio.size());
    audio.resize(sonvale::ASRConstants::maxModelSamples, 0.0f);
    const auto signal = floatArray({1, sonvale::ASRConstants::maxModelSamples}, audio);

    // The two preprocessors take the same signal but name their inputs and outputs differently,
    // hence the separate feature names below.
    const auto preprocessor = ml::Model::load(recogniserFolder() / std::string(names::ASR::preprocessorFile), cpuOnly());
    const auto melSpectrogram = ml::Model::load(ctcFolder() / std::string(names::CTC::melSpectrogramPath), cpuOnly());
    const auto features =
        preprocessor.prediction(ml::DictionaryFeatureProvider{{"audio_signal", signal}, {"audio_length", int32Scalar(length)}});
    const auto ctcFeatures =
        melSpectrogram.prediction(ml::DictionaryFeatureProvider{{"audio", signal}, {"audio_length", int32Scalar(length)}});
    const ml::MultiArray mel = *features.multiArray("mel");
    const ml::MultiArray ctcMel = *ctcFeatures.multiArray("melspectrogram_features");
    ASSERT_EQ(mel.shape(), ctcMel.shape());
    // Exact equality, with no tolerance: both front ends have to do the same arithmetic on the
    // same samples.
    for (std::int64_t i = 0; i < mel.count(); ++i) ASSERT_EQ(mel.value(i), ctcMel.value(i)) << i;
    const int melLength = static_cast<int>(features.multiArray("mel_length")->value(0));
    EXPECT_EQ(ctcFeatures.multiArray("mel_length")->value(0), melLength);

    const auto encoder = ml::Model::load(recogniserFolder() / std::string(names::ASR::encoderFile), cpuOnly());
    const auto audioEncoder = ml::Model::load(ctcFolder() / std::string(names::CTC::audioEncoderPath), cpuOnly());
    // Both encoders get the same mel length, already found equal above, so they mask the same
    // frames.
    const auto encoded = encoder.prediction(ml::DictionaryFeatureProvider{{"mel", mel}, {"mel_length", int32Scalar(melLength)}});
    const auto head = audioEncoder.prediction(
        ml::DictionaryFeatureProvider{{"melspectrogram_features", ctcMel}, {"mel_length", int32Scalar(melLength)}});
    const ml::MultiArray frames = *encoded.multiArray("encoder");          // [1, 1024, T]
    const ml::MultiArray logits = *head.multiArray("ctc_head_raw_output");  // [1, T, pieces + blank]

    // The head applied to the recogniser's encoder frames, from the committed weights.
    const auto weights = sonvale::synthasr::readWeights(OPEN_ASR_WEIGHTS);
    const auto& matrix = weights.at("ctc.weight");
    const auto& bias = weights.at("ctc.bias");
    // The weight matrix has one row per class and one column per encoder channel, so its first
    // dimension gives the number of classes, blank included.
    const std::int64_t width = frames.shape()[1], count = frames.shape()[2], classes = matrix.shape[0];
    ASSERT_EQ(logits.shape(), (ml::Shape{1, count, classes}));
    ASSERT_EQ(classes, static_cast<std::int64_t>(weights.pieces.size()) + 1) << "pieces and the blank";
    // Only frames that cover real audio are compared; those after the encoder's reported length
    // come from the padding.
    const auto validFrames = static_cast<std::int64_t>(encoded.multiArray("encoder_length")->value(0));
    double worst = 0;
    for (std::int64_t t = 0; t < validFrames; ++t) {
        for (std::int64_t v = 0; v < classes; ++v) {
            double sum = bias.values[static_cast<std::size_t>(v)];
            for (std::int64_t h = 0; h < width; ++h) {
                // The arrays are flat, and frames are stored channel first: with 10 frames,
                // channel 2 at frame 3 is element 2 * 10 + 3 = 23. Logits are stored frame first,
                // so with 5 classes, class 1 at frame 3 is element 3 * 5 + 1 = 16. Swapping the
                // two layouts would compare unrelated values.
                sum += static_cast<double>(matrix.values[static_cast<std::size_t>(v * width + h)]) * frames.value(h * count + t);
            }
            worst = std::max(worst, std::abs(sum - logits.value(t * classes + v)));
        }
    }
    // An absolute bound on raw logits, which leaves room for rounding between single-precision
    // models and this double-precision sum. A head that normalised its output would not meet it.
    EXPECT_LE(worst, 1e-3);
}

struct ConditionFigures {
    int errors = 0;
    int words = 0;
    // Errors divided by reference words, with at least 1 as divisor so that an empty condition
    // does not divide by zero.
    double rate() const { return static_cast<double>(errors) / std::max(1, words); }
};

TEST(OpenRecogniser, TranscribesHeldOutRecordingsOfEachConditionIntoWordsOfItsPieces) {
    // A process-wide OpenBLAS setting, so it stays in force for tests that run later in the same
    // process.
    openblas_set_num_threads(1);
    sonvale::AsrManager manager;
    manager.initialize(sonvale::AsrModels::load(recogniserFolder(), cpuOnly()));
    std::map<std::string, ConditionFigures> figures;
    for (const char* condition : {"lone", "late", "pauses"}) {
        const auto held = testsupport::recordingsToRun(recordings(condition));
        ASSERT_FALSE(held.empty()) << condition;
        for (const auto& recording : held) {
            const auto result = manager.transcribe(readSamples(recording.file), sonvale::AudioSource::microphone);
            // Errors and words are summed over the condition before dividing, so a long recording
            // weighs more than a short one. The map creates a zeroed entry on first use.
            figures[condition].errors += wordErrors(recording.words, wordsOf(result.text));
            figures[condition].words += static_cast<int>(recording.words.size());
            // The text is the pieces joined at their boundary marks.
            ASSERT_TRUE(result.tokenTimings.has_value()) << recording.file;
            std::string joined;
            for (const auto& timing : *result.tokenTimings) joined += timing.token;
            // Compared as word lists, so differences in spacing alone do not count.
            EXPECT_EQ(wordsOf(joined), wordsOf(result.text)) << recording.file;
        }
        std::printf("%s: %d word errors in %d words (%.1f %%)\n", condition, figures[condition].errors,
                    figures[condition].words, 100.0 * figures[condition].rate());
    }
    // Without figure checking the test still transcribes, compares tokens with text and prints the
    // rates; only the accuracy bounds are skipped.
    if (!testsupport::figuresChecked) return;
    EXPECT_LE(figures["lone"].rate(), maximumLoneWordErrorRate);
    EXPECT_LE(figures["late"].rate(), maximumLateWordErrorRate);
    EXPECT_LE(figures["pauses"].rate(), maximumPausesWordErrorRate);
}

TEST(OpenRecogniser, CustomVocabularyPutsRareTermsRightAndLeavesOtherSentencesAlone) {
    openblas_set_num_threads(1);
    // The engine looks for the CTC model and its tokenizer in the user's model cache: the
    // build's folder stands in for it.
    testsupport::EnvironmentVariable dataHome("XDG_DATA_HOME", std::string(OPEN_ASR_DATA_HOME));
    // Two managers load the same model set and differ only in the vocabulary given to the second,
    // so a difference between their texts is put down to boosting.
    sonvale::AsrManager plain;
    plain.initialize(sonvale::AsrModels::load(recogniserFolder(), cpuOnly()));
    sonvale::AsrManager boosted;
    boosted.initialize(sonvale::AsrModels::load(recogniserFolder(), cpuOnly()));
    auto loaded = sonvale::CustomVocabularyContext::loadWithCtcTokens((fixtures() / "terms.txt").string(),
                                                                       sonvale::CtcModelVariant::ctc110m);
    // Must come before the vocabulary is moved into the manager below, after which it may no
    // longer be read.
    EXPECT_EQ(loaded.vocab.terms.size(), termLines().size()) << "every term has CTC pieces";
    for (const auto& term : loaded.vocab.terms) ASSERT_TRUE(term.ctcTokenIds().has_value()) << term.text();
    sonvale::configureVocabularyBoosting(boosted, std::move(loaded.vocab), loaded.models);

    int rightWithout = 0;
    int rightWith = 0;
    const auto withTerms = testsupport::recordingsToRun(recordings("term"));
    ASSERT_FALSE(withTerms.empty());
    for (const auto& recording : withTerms) {
        const auto samples = readSamples(recording.file);
        // Looks for the term as one whole word, lower-cased, so a longer word that merely contains
        // it does not count.
        const auto contains = [&](const std::string& text) {
            const auto words = wordsOf(text);
            return std::find(words.begin(), words.end(), lowered(recording.term)) != words.end();
        };
        rightWithout += contains(plain.transcribe(samples, sonvale::AudioSource::microphone).text) ? 1 : 0;
        rightWith += contains(boosted.transcribe(samples, sonvale::AudioSource::microphone).text) ? 1 : 0;
    }
    // Counts any difference in the text, whether it makes the sentence better or worse.
    int changed = 0;
    const auto withoutTerms = testsupport::recordingsToRun(recordings("lone"));
    for (const auto& recording : withoutTerms) {
        const auto samples = readSamples(recording.file);
        changed += plain.transcribe(samples, sonvale::AudioSource::microphone).text !=
                           boosted.transcribe(samples, sonvale::AudioSource::microphone).text
                       ? 1
                       : 0;
    }
    std::printf("terms right: %d of %zu without the vocabulary, %d with it; sentences without terms changed: %d of %zu\n",
                rightWithout, withTerms.size(), rightWith, changed, withoutTerms.size());
    if (!testsupport::figuresChecked) return;
    EXPECT_GE(rightWith, minimumTermsRightWithVocabulary);
    // Compares totals over the term recordings, not each recording on its own.
    EXPECT_GE(rightWith, rightWithout) << "the vocabulary never loses a term the recogniser had";
    EXPECT_LE(changed, maximumSentencesChangedByVocabulary);
}

}  // namespace
