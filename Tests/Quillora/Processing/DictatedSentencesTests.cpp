// What lands in the user's program for transcripts of ordinary dictation (requests, lists
// spoken with "comma", questions, times, "new line", fillers), some as they were said and
// some as the recogniser heard them: the pipeline the dictation controller builds (with its
// stores, here empty as on a new install) and the default switches. The expected texts come
// from tools/dictated_text_reference.py, which runs the stages one plain expression pass after
// another, so the single-scan shortcuts of the stages are held to that reading on real speech.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "FakeStores.hpp"
#include "Quillora/Processing/TextProcessingPipeline.hpp"

namespace {

struct Dictated {
    std::string transcript;
    std::string inserted;
};

// One transcript and its inserted text a line, split by a tab; "\n" in the text is a line feed.
std::vector<Dictated> readTable() {
    std::ifstream in(std::string(PROCESSING_FIXTURE_DIR) + "/dictated-sentences.tsv");
    std::vector<Dictated> rows;
    std::string line;
    while (std::getline(in, line)) {
        const auto tab = line.find('\t');
        if (tab == std::string::npos) continue;
        Dictated row{line.substr(0, tab), {}};
        const std::string escaped = line.substr(tab + 1);
        for (std::size_t i = 0; i < escaped.size(); ++i) {
            if (escaped[i] == '\\' && i + 1 < escaped.size() && escaped[i + 1] == 'n') {
                row.inserted += '\n';
                ++i;
            } else {
                row.inserted += escaped[i];
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

TEST(DictatedSentences, InsertTheTextThePlainReadingOfTheStagesGives) {
    const auto rows = readTable();
    ASSERT_FALSE(rows.empty()) << "no table at " << PROCESSING_FIXTURE_DIR;
    const auto pipeline = quillora::TextProcessingPipeline::defaultPipeline(
        std::make_shared<processingtest::FakeDictionaryStore>(), std::make_shared<processingtest::FakeSnippetStore>());
    for (const auto& row : rows) {
        EXPECT_EQ(pipeline.process(row.transcript, quillora::ProcessingContext{}, quillora::ProcessingOptions{}),
                  row.inserted)
            << "dictated: " << row.transcript;
    }
}

}  // namespace
