/*
 * Runs G2PModel against a scripted encoder and decoder and compares its phonemes, log lines and
 * errors with what the script must give. A test writes a vocabulary and two model bundles into a
 * scratch folder, builds a model on it and calls phonemize or loadIfNeeded. The bundle parameters
 * travel through loading into the planned programs, which record what each run received. Those
 * records accumulate for the life of a fixture, so tests look at the last run or at the difference
 * in counts. The programs have to be registered while a model loads and predicts, which the
 * fixture takes care of.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Sonvale/Shared/Environment.hpp"
#include "Sonvale/TTS/Kokoro/Pipeline/Chunking/KokoroWordSources.hpp"
#include "Sonvale/TTS/Kokoro/Pipeline/G2P/G2PModel.hpp"
#include "Tests/Sources/Sonvale/HubTestSupport.hpp"
#include "Tests/Sources/Sonvale/TTS/Kokoro/Pipeline/G2P/G2PTestSupport.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace {

namespace fs = std::filesystem;
using sonvale::G2PModel;
using Error = G2PModel::G2PModelError;
using Tokens = std::vector<std::string>;

// a, b, c and the two-character "ab" (ignored); phonemes for 4 to 7 ("+7" reads as 7); "x" is
// no id and ignored. No special ids: 1, 2 and 3.
const std::string vocabulary = R"({
    "grapheme_to_id": {"a": 10, "b": 11, "c": 12, "ab": 7, "": 8},
    "id_to_phoneme": {"4": "k", "5": "æ", "6": "t", "+7": "s", "x": "q", "3": "unk", "1": "bos"}
})";

// Holds what a test needs alive while a model runs: the scratch files, the registered programs and
// the log capture. GoogleTest builds a new fixture for each test, so recorded runs and files do
// not carry over.
class G2PModelTest : public ::testing::Test {
protected:
    // The folder does not exist until write() is called, and the tests of missing files depend on
    // that.
    fs::path folder() const { return scratch.path() / "kokoro"; }
    // Rewrites the vocabulary and both bundles together, so a second call also restores a bundle
    // that a test has removed.
    void write(const std::string& decoderParameters, const std::string& encoderParameters = "{}",
               const std::string& vocabularyJson = vocabulary) {
        g2ptest::writeG2PFiles(folder(), vocabularyJson, decoderParameters, encoderParameters);
    }
    std::vector<std::string> logsOf() const { return logs.messages("G2PModel"); }

    testsupport::ScratchFolder scratch;
    g2ptest::PlannedG2P planned;
    hubtest::LogCapture logs;
    // Keeps a CI variable of the surrounding build from turning the expected load errors into
    // warnings with an empty result.
    sonvale::ScopedEnvironment noCi{"CI", std::nullopt};
};

TEST_F(G2PModelTest, AWordIsEncodedOnceAndDecodedGreedilyOverTheWholePrefix) {
    // 0, the unknown id and an id without a phoneme are left out of the result.
    write(R"({"plan": [4, 5, 0, 3, 9, 6, 7]})");
    G2PModel model(folder());
    EXPECT_EQ(model.phonemize("ca1"), (Tokens{"k", "æ", "t", "s"}));
    // The counts show what was filtered. "ab" and the empty key are dropped from five graphemes,
    // leaving 3; "x" is dropped from seven phoneme entries, leaving 6, with "+7" counted as id 7
    // and the entries for 1 and 3 still included.
    EXPECT_EQ(logsOf(), (std::vector<std::string>{"Loaded G2P vocab (3 graphemes, 6 phonemes)",
                                                  "Loaded G2P CoreML models"}));

    // A digit the vocabulary lacks goes in as the unknown id, between the start and end ids.
    const auto encoderRuns = planned.encoderRuns();
    ASSERT_EQ(encoderRuns.size(), 1u);
    EXPECT_EQ(encoderRuns[0].inputIds, (std::vector<int>{1, 12, 10, 3, 2}));

    const auto runs = planned.decoderRuns();
    ASSERT_EQ(runs.size(), 8u);  // seven ids, then the end id
    const std::vector<int> decoded{1, 4, 5, 0, 3, 9, 6, 7};
    for (std::size_t k = 0; k < runs.size(); ++k) {
        SCOPED_TRACE("step " + std::to_string(k));
        // Step k must see the start id and the k ids chosen so far. Ids that give no phoneme (0, 3
        // and 9) are fed back too; leaving them out would shorten the prefix, and the planned
        // decoder derives its step from that length.
        EXPECT_EQ(runs[k].decoderIds, std::vector<int>(decoded.begin(), decoded.begin() + static_cast<long>(k) + 1));
        std::vector<int> positions(k + 1);
        // Positions begin at 2, not 0: step 2 with its three ids expects 2, 3, 4.
        for (std::size_t j = 0; j <= k; ++j) positions[j] = static_cast<int>(j) + 2;
        EXPECT_EQ(runs[k].positions, positions);
        EXPECT_TRUE(runs[k].maskIsCausal);
        // The planned encoder copies its input ids to its output, so this equality shows that each
        // step receives the output of the single encoder run.
        EXPECT_EQ(runs[k].hiddenStates, encoderRuns[0].inputIds);
    }

    // Loaded once: the next word costs no loading.
    logs.clear();
    // The same phonemes come back for another word because the plan depends only on the prefix
    // length, which starts again at one id.
    EXPECT_EQ(model.phonemize("ab"), (Tokens{"k", "æ", "t", "s"}));
    EXPECT_TRUE(logsOf().empty());
    // The word is split into single characters: "ab" goes in as 10 and 11, not as the id 7 that
    // the vocabulary gives the two-character key.
    EXPECT_EQ(planned.encoderRuns()[1].inputIds, (std::vector<int>{1, 10, 11, 2}));
}

TEST_F(G2PModelTest, DecodingEdges) {
    // Moves the special ids to 5, 6 and 7, so that 1, 2 and 3 become ordinary ids. The special
    // ones have phonemes here as well, which shows that they are skipped for being special and not
    // for lacking an entry.
    const std::string customIds = R"({"grapheme_to_id": {"a": 10}, "id_to_phoneme": {"1": "one", "2": "two",
        "3": "three", "5": "five", "6": "six", "7": "seven"}, "bos_token_id": 5, "eos_token_id": 6, "unk_token_id": 7})";
    // A decoder that never says the end id: alternately 4 and 5, 70 planned.
    std::string endless;
    Tokens sixtyFour;
    for (int k = 0; k < 70; ++k) endless += std::string(k ? "," : "") + (k % 2 ? "5" : "4");
    for (int k = 0; k < 64; ++k) sixtyFour.push_back(k % 2 ? "æ" : "k");

    struct Case {
        const char* name;
        std::string decoder;
        std::string vocabulary;
        // An absent value means no pronunciation, which is different from an empty list.
        std::optional<Tokens> result;
        // Counts the run that yields the end id as well, so a plan of n ids takes n + 1 runs
        // unless the limit of 64 stops it first.
        std::size_t decoderRuns;
        std::vector<int> encoderInput;
    };
    // In the tie case step 0 has 9 at ids 4 and 5, so 4 wins and gives "k"; step 1 has its highest
    // score at id 2 and ends the word after 2 runs. With empty scores the one row is reused for
    // later steps, so id 0 is chosen 64 times. In the last case 7 and 5 are the unknown and start
    // ids, so only 1, 2 and 3 give phonemes, and the end id 6 arrives in the sixth run.
    const Case cases[] = {
        {"the end id first: no result, not an empty list", R"({"plan": []})", vocabulary, std::nullopt, 1, {1, 10, 2}},
        {"only ids without phonemes: no result", R"({"plan": [0, 3, 9]})", vocabulary, std::nullopt, 4, {1, 10, 2}},
        {"never ending: stops after 64 ids", R"({"plan": [)" + endless + "]}", vocabulary, sixtyFour, 64, {1, 10, 2}},
        {"a tie goes to the lower id and NaN never wins", R"({"scores": [[null, 0, 1, 1, 9, 9, null], [0, 0, 9]]})",
         vocabulary, Tokens{"k"}, 2, {1, 10, 2}},
        {"no scores at all give id 0 up to the limit", R"({"scores": [[]]})", vocabulary, std::nullopt, 64, {1, 10, 2}},
        {"special ids from the file", R"({"plan": [1, 2, 3, 7, 5], "eos": 6})", customIds,
         Tokens{"one", "two", "three"}, 6, {5, 10, 6}},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = scratch.path() / std::to_string(index++);
        g2ptest::writeG2PFiles(folder, c.vocabulary, c.decoder);
        G2PModel model(folder);
        // The recorder is shared by the cases of this loop, so only the difference belongs to this
        // one.
        const std::size_t before = planned.decoderRuns().size();
        EXPECT_EQ(model.phonemize("a"), c.result);
        EXPECT_EQ(planned.decoderRuns().size() - before, c.decoderRuns);
        EXPECT_EQ(planned.encoderRuns().back().inputIds, c.encoderInput);
    }
}

TEST_F(G2PModelTest, LoadingErrorsNameWhatIsMissing) {
    // Nothing has been written yet, so the vocabulary is the first file found missing.
    G2PModel model(folder());
    const std::string vocabularyPath = (folder() / "g2p_vocab.json").string();
    try {
        model.loadIfNeeded();
        ADD_FAILURE() << "loaded";
    } catch (const Error& error) {
        EXPECT_EQ(error.errorCase(), Error::Case::vocabLoadFailed);
        EXPECT_EQ(std::string(error.what()),
                  "Failed to load G2P g2p_vocab.json: g2p_vocab.json not found at " + vocabularyPath);
    }

    const std::string invalid = "Failed to load G2P g2p_vocab.json: invalid JSON structure";
    // These texts are valid JSON with the wrong shape: a wrong container, a missing table, a value
    // of the wrong type or an id out of range. 4294967296 is 2^32, which would turn into 0 if it
    // were cut to 32 bits, so the range has to be checked before narrowing.
    const char* malformed[] = {
        R"([])",
        R"({"id_to_phoneme": {}})",
        R"({"grapheme_to_id": {}, "id_to_phoneme": []})",
        R"({"grapheme_to_id": {"a": "1"}, "id_to_phoneme": {}})",
        R"({"grapheme_to_id": {"a": 1.5}, "id_to_phoneme": {}})",
        R"({"grapheme_to_id": {}, "id_to_phoneme": {"4": 4}})",
        R"({"grapheme_to_id": {"a": 4294967296}, "id_to_phoneme": {}})",
        R"({"grapheme_to_id": {}, "id_to_phoneme": {}, "eos_token_id": -4294967296})",
    };
    for (const char* text : malformed) {
        SCOPED_TRACE(text);
        write("{}", "{}", text);
        try {
            G2PModel(folder()).loadIfNeeded();
            ADD_FAILURE() << "loaded";
        } catch (const Error& error) {
            EXPECT_EQ(std::string(error.what()), invalid);
        }
    }
    // Text that is not JSON at all surfaces as the parser's own exception, not as a G2PModelError.
    write("{}", "{}", "{not json");
    EXPECT_THROW(G2PModel(folder()).loadIfNeeded(), nlohmann::json::parse_error);

    // A missing bundle, each named; the vocabulary read before it stays but is read again by
    // the next attempt, which finds both bundles.
    for (const char* bundle : {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc"}) {
        SCOPED_TRACE(bundle);
        write(R"({"plan": [4]})");
        fs::remove_all(folder() / bundle);
        G2PModel partial(folder());
        // Cleared before the failing attempt, so the count below covers exactly the two attempts
        // of this model.
        logs.clear();
        try {
            partial.loadIfNeeded();
            ADD_FAILURE() << "loaded";
        } catch (const Error& error) {
            EXPECT_EQ(error.errorCase(), Error::Case::modelLoadFailed);
            EXPECT_EQ(std::string(error.what()), "Failed to load G2P CoreML model: " + std::string(bundle) +
                                                     " not found at " + (folder() / bundle).string());
        }
        // Puts the removed bundle back. The same model object must recover, so a failed load may
        // not leave it marked as loaded or as broken.
        write(R"({"plan": [4]})");
        EXPECT_EQ(partial.phonemize("a"), Tokens{"k"});
        EXPECT_EQ(logs.countStartingWith("Loaded G2P vocab (", "G2PModel"), 2u);
    }

    // A bundle the runtime cannot load: its own error.
    write("{}");
    // Replaces the good decoder bundle with one that names a program nobody registered; the file
    // exists, so the check for missing bundles passes and the failure comes from the ML runtime.
    testsupport::writeModelBundle(folder(), "G2PDecoder.mlmodelc", "test.g2p.unregistered", std::nullopt);
    EXPECT_THROW(G2PModel(folder()).loadIfNeeded(), ml::ModelError);
}

// A vocabulary larger than any real one (one byte over the limit, or a device without end) is
// refused, never read whole.
TEST_F(G2PModelTest, AVocabularyLargerThanAnyIsRefusedUnread) {
    const fs::path file = folder() / "g2p_vocab.json";
    for (const auto kind : testsupport::oversizedFiles) {
        // Writes a complete folder first, so that the oversized vocabulary is the only thing left
        // to refuse.
        write("{}");
        SCOPED_TRACE(testsupport::writeOversizedFile(file, G2PModel::largestVocabularyFile, kind));
        try {
            G2PModel(folder()).loadIfNeeded();
            ADD_FAILURE() << "loaded";
        } catch (const Error& error) {
            EXPECT_STREQ(error.what(), "Failed to load G2P g2p_vocab.json: vocabulary larger than 16777216 bytes");
        }
    }
}

TEST_F(G2PModelTest, PredictionFailuresAreReportedPerNetwork) {
    struct Case {
        const char* name;
        std::string encoder, decoder;
        Error::Case expected;
        const char* description;
    };
    const Case cases[] = {
        {"encoder throws", R"({"fail": true})", "{}", Error::Case::encoderPredictionFailed, "G2P encoder prediction failed."},
        {"encoder without output", R"({"noOutput": true})", "{}", Error::Case::encoderPredictionFailed,
         "G2P encoder prediction failed."},
        {"decoder throws", "{}", R"({"fail": true})", Error::Case::decoderPredictionFailed, "G2P decoder prediction failed."},
        {"decoder without logits", "{}", R"({"noOutput": true})", Error::Case::decoderPredictionFailed,
         "G2P decoder prediction failed."},
        {"logits without dimensions", "{}", R"({"scalarLogits": true})", Error::Case::decoderPredictionFailed,
         "G2P decoder prediction failed."},
        // The second step needs scores at position 1; logits that stop at position 0 cannot give them.
        {"logits shorter than the prefix", "{}", R"({"plan": [4, 5], "firstPositionOnly": true})",
         Error::Case::decoderPredictionFailed, "G2P decoder prediction failed."},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = scratch.path() / std::to_string(index++);
        // The decoder parameters come before the encoder's here, the reverse of their order in
        // Case. Both are strings, so swapping them would still compile and would blame the wrong
        // network.
        g2ptest::writeG2PFiles(folder, vocabulary, c.decoder, c.encoder);
        G2PModel model(folder);
        try {
            model.phonemize("a");
            ADD_FAILURE() << "phonemized";
        } catch (const Error& error) {
            EXPECT_EQ(error.errorCase(), c.expected);
            EXPECT_STREQ(error.what(), c.description);
        }
    }
}

TEST_F(G2PModelTest, UnderCiAMissingModelIsAWarningPerWord) {
    G2PModel model(folder());
    EXPECT_THROW(model.phonemize("cat"), Error);  // without "CI"

    // Overrides the fixture's unset CI until the end of the test.
    const sonvale::ScopedEnvironment ci("CI", "");
    EXPECT_FALSE(model.phonemize("cat"));
    EXPECT_FALSE(model.phonemize("dog"));
    // One line per word: the failed load is tried and reported again, not remembered silently
    // after the first.
    EXPECT_EQ(logsOf(), (std::vector<std::string>{"G2P unavailable in CI, returning nil for word: cat",
                                                  "G2P unavailable in CI, returning nil for word: dog"}));
    EXPECT_NE(logs.everything().find("[WARN] [Sonvale.G2PModel] G2P unavailable in CI"), std::string::npos);
    EXPECT_THROW(model.loadIfNeeded(), Error);  // a direct load still fails
}

TEST_F(G2PModelTest, TheSharedModelReadsTheSynthesisCacheAndServesWordResolution) {
    const fs::path home = scratch.path() / "home";
    g2ptest::writeG2PFiles(home / ".cache" / "sonvale" / "Models" / "kokoro", vocabulary, R"({"plan": [4, 5, 6]})");
    // Has to be set before the shared model is first used below, so that its cache folder resolves
    // inside the scratch home and not in the real one.
    const sonvale::ScopedEnvironment homeVariable("HOME", home.string());

    const sonvale::PhonemeLexicon lexicon{{"two", {"t", "u"}}};
    const sonvale::PhonemeLexicon cased;
    // Contains the three phonemes that the plan yields, so the model's answer can pass through
    // resolution unchanged.
    const std::unordered_set<std::string> allowed{"k", "æ", "t", "u", " "};
    sonvale::WordResolution resolution{lexicon, cased, allowed, sonvale::modelPhonemizer(G2PModel::shared()),
                                       sonvale::spellOutNumber};
    std::set<std::string> missing;
    // A word in no lexicon is the model's.
    EXPECT_EQ(resolution.resolvePhonemes("Zork", "zork", missing), (Tokens{"k", "æ", "t"}));
    // Six ids are the start id, one for each of the four letters and the end id. None of the
    // letters is in the vocabulary, yet each still takes its place.
    EXPECT_EQ(planned.encoderRuns().back().inputIds.size(), 6u);
    EXPECT_TRUE(missing.empty());
}

}  // namespace
