/*
 * Loads a CTC tokenizer from folders that are filled one file at a time, and checks both the error
 * given at each stage and the ids it produces. The first test passes the folder in; the second
 * lets load() derive it from XDG_DATA_HOME. Both use the tiny shared vocabulary, whose ids are its
 * list positions: 0 unknown, 1 "▁kube", 2 "rnetes", 3 "▁".
 */
#include <gtest/gtest.h>

#include <string>

#include "Sonvale/ASR/CustomVocabulary/CtcTokenizer.hpp"
#include "Sonvale/Shared/Environment.hpp"
#include "Tests/Sources/Sonvale/ASR/CustomVocabulary/CtcTokenizerJson.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace {

using sonvale::CtcTokenizer;
using Case = CtcTokenizer::Error::Case;

using ctctest::tokenizerJson;

TEST(CtcTokenizer, FolderProblemsAreReportedByCase) {
    testsupport::ScratchFolder folder;
    struct Step {
        const char* file;  // written before loading; nullptr writes nothing
        const char* content;
        Case expected;
        std::string description;
    };
    const std::string path = folder.path().string();
    // The order matters, because the folder is never emptied: a step sees the files of the steps
    // before it. The last one overwrites a working tokenizer.json while the config stays in place.
    const Step steps[] = {
        {nullptr, nullptr, Case::tokenizerNotFound, "tokenizer.json not found at " + path},
        {"tokenizer.json", tokenizerJson, Case::missingFile,
         "Missing required file 'tokenizer_config.json' in " + path},
        {"tokenizer_config.json", "{}", Case::tokenizerNotFound, ""},  // loads: checked below
        {"tokenizer.json", "{\"model\": 7}", Case::initializationFailed,
         "Failed to initialize HuggingFace tokenizer: "},
    };
    for (const auto& step : steps) {
        if (step.file) folder.write(step.file, step.content);
        // An empty description marks the step that must load; its expected case is not looked at.
        if (step.description.empty()) {
            // No lower-casing here: the capital is unknown, the boundary and "rnetes" are pieces.
            EXPECT_EQ(CtcTokenizer::load(folder.path())->encode("Kubernetes kube"), (std::vector<std::int64_t>{3, 0, 2, 1}));
            // The pre-tokenizer puts "▁" in front, so the text becomes "▁kubernetes" and splits
            // into "▁kube" (1) and "rnetes" (2).
            EXPECT_EQ(CtcTokenizer::load(folder.path())->encode("kubernetes"), (std::vector<std::int64_t>{1, 2}));
            continue;
        }
        try {
            (void)CtcTokenizer::load(folder.path());
            ADD_FAILURE() << "loaded after writing " << (step.file ? step.file : "nothing");
        } catch (const CtcTokenizer::Error& error) {
            EXPECT_EQ(error.errorCase(), step.expected);
            // rfind from position 0 can match only at the start, so this is a prefix test that
            // leaves the parser's own detail free.
            EXPECT_EQ(std::string(error.what()).rfind(step.description, 0), 0U) << error.what();
        }
    }
}

TEST(CtcTokenizer, DefaultFolderIsTheSmallModelsCacheFolder) {
    testsupport::ScratchFolder folder;
    sonvale::ScopedEnvironment data("XDG_DATA_HOME", folder.path().string());
    const auto modelFolder = folder.path() / "Sonvale" / "Models" / "parakeet-ctc-110m-coreml";
    try {
        (void)CtcTokenizer::load();
        ADD_FAILURE() << "loaded from an empty cache";
    } catch (const CtcTokenizer::Error& error) {
        EXPECT_EQ(std::string(error.what()), "tokenizer.json not found at " + modelFolder.string());
    }
    folder.write("Sonvale/Models/parakeet-ctc-110m-coreml/tokenizer.json", tokenizerJson);
    folder.write("Sonvale/Models/parakeet-ctc-110m-coreml/tokenizer_config.json", "{}");
    EXPECT_EQ(CtcTokenizer::load()->encode("kube"), (std::vector<std::int64_t>{1}));
}

}  // namespace
