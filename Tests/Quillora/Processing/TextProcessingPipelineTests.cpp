/*
 * Checks the pipeline that passes a dictation through a chain of stages, the output of one being
 * the input of the next. Small stages defined here make the order and the handling of failures
 * visible, while the default pipeline, filled from fake stores, shows how the real stages affect
 * each other. Further tests cover the switches given with a call, and calls that overlap on
 * several threads while sharing one pipeline.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <thread>

#include "FakeStores.hpp"
#include "Quillora/Processing/DictionaryProcessor.hpp"
#include "Quillora/Processing/FillerRemover.hpp"
#include "Quillora/Processing/PunctuationInserter.hpp"
#include "Quillora/Processing/SelfCorrectionDetector.hpp"
#include "Quillora/Processing/SnippetExpander.hpp"
#include "Quillora/Processing/TextProcessingPipeline.hpp"

namespace {

using processingtest::FakeDictionaryStore;
using processingtest::FakeSnippetStore;
using quillora::ProcessingContext;
using quillora::ProcessingOptions;
using quillora::TextProcessingPipeline;

// Appends a marker, so the order in which stages ran shows in the text.
class MarkerStage : public quillora::TextProcessor {
public:
    explicit MarkerStage(std::string marker) : marker_(std::move(marker)) {}
    std::string process(std::string_view text, const ProcessingContext&) const override {
        return std::string(text) + marker_;
    }

private:
    std::string marker_;
};

// Fails on every text, as a stage whose expression engine gives up would.
class FailingStage : public quillora::TextProcessor {
public:
    std::string process(std::string_view, const ProcessingContext&) const override {
        throw std::runtime_error("matching failed");
    }
};

// Fills both stores so that the optional stages exist and have something to do. The dictionary's
// "$5" also shows that a dollar sign in a written form survives.
TextProcessingPipeline fullPipeline() {
    return TextProcessingPipeline::defaultPipeline(
        std::make_shared<FakeDictionaryStore>(
            std::vector<quillora::DictionaryReplacement>{{"gpt", "GPT"}, {"five bucks", "$5"}}),
        std::make_shared<FakeSnippetStore>(std::vector<quillora::SnippetExpansion>{{"sig", "Best regards, Ann"}}));
}

TEST(TextProcessingPipeline, DefaultPipelineHoldsTheStagesInOrder) {
    const auto full = fullPipeline();
    // This check has to be fatal, because the lines after it index the list and would read past
    // the end of a shorter one.
    ASSERT_EQ(full.stages().size(), 5u);
    EXPECT_TRUE(dynamic_cast<const quillora::FillerRemover*>(full.stages()[0].get()));
    EXPECT_TRUE(dynamic_cast<const quillora::SelfCorrectionDetector*>(full.stages()[1].get()));
    EXPECT_TRUE(dynamic_cast<const quillora::PunctuationInserter*>(full.stages()[2].get()));
    EXPECT_TRUE(dynamic_cast<const quillora::DictionaryProcessor*>(full.stages()[3].get()));
    EXPECT_TRUE(dynamic_cast<const quillora::SnippetExpander*>(full.stages()[4].get()));

    // A missing store leaves its stage out instead of adding one that does nothing. With snippets
    // alone the expander therefore moves up from index 4 to index 3.
    EXPECT_EQ(TextProcessingPipeline::defaultPipeline().stages().size(), 3u);
    const auto snippetsOnly =
        TextProcessingPipeline::defaultPipeline(nullptr, std::make_shared<FakeSnippetStore>());
    ASSERT_EQ(snippetsOnly.stages().size(), 4u);
    EXPECT_TRUE(dynamic_cast<const quillora::SnippetExpander*>(snippetsOnly.stages()[3].get()));
}

TEST(TextProcessingPipeline, RunsStagesInOrderAndPassesTextThroughWithoutStages) {
    TextProcessingPipeline pipeline;
    EXPECT_EQ(pipeline.process("as it was", ProcessingContext{}), "as it was");
    pipeline.addStage(std::make_shared<MarkerStage>("1"));
    pipeline.addStage(std::make_shared<MarkerStage>("2"));
    // A null stage is ignored, which keeps the count at two and lets process call its stages
    // without meeting a null pointer.
    pipeline.addStage(nullptr);
    EXPECT_EQ(pipeline.stages().size(), 2u);
    EXPECT_EQ(pipeline.process("x", ProcessingContext{}), "x12");
}

TEST(TextProcessingPipeline, AStageThatFailsPassesTheDictationOn) {
    TextProcessingPipeline pipeline;
    pipeline.addStage(std::make_shared<MarkerStage>("1"));
    pipeline.addStage(std::make_shared<FailingStage>());
    pipeline.addStage(std::make_shared<MarkerStage>("2"));
    // The failing stage counts as if it had returned its input: "x" becomes "x1", stays "x1"
    // through the exception, and the last stage makes it "x12".
    EXPECT_EQ(pipeline.process("x", ProcessingContext{}), "x12");

    // Texts whose shape makes the expression engine give up (it runs out of backtracking
    // room in a whitespace run this long): the words still come out, whichever stages
    // managed to tidy them.
    const std::string run(1'000'000, ' ');
    const std::pair<std::string, std::string> cases[] = {
        {"hello" + run + "world period", "Hello world."},
        {"i use gpt" + run + "daily", "I use GPT daily"},
    };
    // Joins the words with single spaces, so the comparison holds whether or not a stage managed
    // to shrink the long run of spaces.
    auto words = [](const std::string& text) {
        std::istringstream stream(text);
        std::string word, joined;
        while (stream >> word) joined += (joined.empty() ? "" : " ") + word;
        return joined;
    };
    const auto full = fullPipeline();
    for (const auto& [input, expected] : cases) {
        std::string output;
        // The message shows only the first 20 characters, as the whole input is over a million
        // long.
        ASSERT_NO_THROW(output = full.process(input, ProcessingContext{})) << input.substr(0, 20);
        EXPECT_EQ(words(output), expected) << input.substr(0, 20);
    }
}

TEST(TextProcessingPipeline, CleansWholeDictations) {
    // These rows depend on the order of the stages. In "well hello comma new paragraph basically
    // see you at 5 wait 6", filler removal takes "well" and "basically", self-correction drops "5
    // wait", and punctuation then turns the two commands into a comma and an empty line and
    // capitalises "See".
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"um so we went there period", "We went there."},
        {"I mean send it to John actually Mary period", "Send it to Mary."},
        // Filler removal takes every "I mean" before self-correction could see it.
        {"the red I mean blue car", "The red blue car"},
        {"uh i use gpt daily comma sig", "I use GPT daily, Best regards, Ann"},
        {"it costs five bucks question mark", "It costs $5?"},
        {"hello new line world", "Hello\nWorld"},
        {"well hello comma new paragraph basically see you at 5 wait 6", "Hello,\n\nSee you at 6"},
        // A line break right after a sentence mark becomes one space.
        {"hello period new paragraph bye", "Hello. Bye"},
        {"open quote hi close quote", "\"hi\""},
        {"the signal was clear", "The signal was clear"},
    };
    const auto pipeline = fullPipeline();
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(pipeline.process(input, ProcessingContext{}), expected) << input;
}

TEST(TextProcessingPipeline, HonoursTheProcessingSwitchesOnEveryCall) {
    // The three options are, in order, filler removal, self-correction and punctuation. Switching
    // punctuation off also loses the capital at the start, because the same stage sets it.
    struct Case {
        ProcessingOptions options;
        const char* expected;
    };
    const Case cases[] = {
        {{true, true, true}, "Send it to Mary with GPT."},
        {{false, true, true}, "Um send it to Mary with GPT."},
        {{true, false, true}, "Send it to John actually Mary with GPT."},
        {{true, true, false}, "send it to Mary with GPT period"},
        // The dictionary and snippets have no switch and always run.
        {{false, false, false}, "um send it to John actually Mary with GPT period"},
    };
    const auto pipeline = fullPipeline();
    for (const auto& c : cases) {
        // One pipeline serves all rows, so a switch remembered from an earlier call would spoil
        // the next result.
        EXPECT_EQ(pipeline.process("um send it to John actually Mary with gpt period", ProcessingContext{}, c.options),
                  c.expected);
    }
    // Leaving the options out means that all three switches are on.
    EXPECT_EQ(pipeline.process("um send it to John actually Mary with gpt period", ProcessingContext{}),
              "Send it to Mary with GPT.");
}

TEST(TextProcessingPipeline, SwitchesGovernOnlyTheirOwnStage) {
    ProcessingOptions options;
    // An empty value stands for a stage without a switch, which has to run even when everything is
    // switched off.
    EXPECT_TRUE(options.allows(std::nullopt));
    options = {false, false, false};
    EXPECT_TRUE(options.allows(std::nullopt));
    EXPECT_FALSE(options.allows(quillora::ProcessingSwitch::fillerRemoval));
    EXPECT_FALSE(options.allows(quillora::ProcessingSwitch::selfCorrection));
    EXPECT_FALSE(options.allows(quillora::ProcessingSwitch::autoPunctuation));
    // Turning one switch back on must not bring another along.
    options.selfCorrectionEnabled = true;
    EXPECT_TRUE(options.allows(quillora::ProcessingSwitch::selfCorrection));
    EXPECT_FALSE(options.allows(quillora::ProcessingSwitch::fillerRemoval));
}

TEST(TextProcessingPipeline, OverlappingCallsGiveTheSameResult) {
    const auto pipeline = fullPipeline();
    const std::string input = "um i use gpt comma sig period so we went there wait here";
    // Worked out before any thread starts, as the result of a call that nothing overlaps.
    const std::string expected = pipeline.process(input, ProcessingContext{});
    // The vector gets its full size up front. Each thread then writes only to its own element and
    // the vector never reallocates, so no lock is needed.
    std::vector<std::string> results(3);
    {
        // The threads join when this vector is destroyed at the end of the block, so the results
        // are read only after all writing is over.
        std::vector<std::jthread> threads;
        // The lambda copies t, because the loop goes on changing it while earlier threads are
        // still running.
        for (std::size_t t = 0; t < results.size(); ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 50; ++i) results[t] = pipeline.process(input, ProcessingContext{});
            });
    }
    for (const auto& result : results) EXPECT_EQ(result, expected);
    // Comparing with the fixed text as well catches a result that is wrong in the same way on
    // every call.
    EXPECT_EQ(expected, "I use GPT, Best regards, Ann. We went here");
}

}  // namespace
