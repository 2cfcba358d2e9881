#include <gtest/gtest.h>

#include "FakeStores.hpp"
#include "Quillora/Processing/DictionaryProcessor.hpp"

namespace {

using processingtest::FakeDictionaryStore;
using quillora::DictionaryProcessor;
using quillora::DictionaryReplacement;
using quillora::ProcessingContext;

struct DictionaryCase {
    std::vector<DictionaryReplacement> entries;
    const char* input;
    const char* expected;
};

TEST(DictionaryProcessor, ReplacesWholeWordsRegardlessOfCase) {
    const DictionaryCase cases[] = {
        {{{"gpt", "GPT"}}, "I use gpt daily", "I use GPT daily"},
        {{{"gpt", "GPT"}}, "I use Gpt daily", "I use GPT daily"},
        {{{"gpt", "GPT"}}, "gpts and chatgpt", "gpts and chatgpt"},
        {{{"gpt", "GPT"}}, "gpt, gpt.", "GPT, GPT."},
        {{{"my email", "ann@example.org"}}, "send to My Email now", "send to ann@example.org now"},
        {{{"café", "Café Nero"}}, "at the CAFÉ", "at the Café Nero"},
        // A spoken form ending in a mark needs a word character after it (closing boundary).
        {{{"A+", "A plus"}}, "got an A+ grade", "got an A+ grade"},
        {{{"A+", "A plus"}}, "A+b", "A plusb"},
        // Metacharacters in a spoken form are text.
        {{{"a.b", "A dot B"}}, "x a.b y axb", "x A dot B y axb"},
        // Entries apply in order, each on the output of the ones before.
        {{{"foo", "bar"}, {"bar", "baz"}}, "foo", "baz"},
        {{{"jon", "John"}, {"jon", "Jonathan"}}, "hi jon", "hi John"},
        // An empty spoken form matches nothing.
        {{{"", "X"}}, "a b", "a b"},
        {{}, "unchanged text", "unchanged text"},
        {{{"gpt", "GPT"}}, "", ""},
    };
    for (const auto& c : cases) {
        DictionaryProcessor processor(std::make_shared<FakeDictionaryStore>(c.entries));
        EXPECT_EQ(processor.process(c.input, ProcessingContext{}), c.expected) << c.input;
    }
}

// Entries are stored as typed; spaces around a spoken form are no part of what is matched,
// so they never take the space between two words with them.
TEST(DictionaryProcessor, SpacesAroundASpokenFormKeepTheWordsApart) {
    const DictionaryCase cases[] = {
        {{{"gpt ", "GPT"}}, "i use gpt daily", "i use GPT daily"},
        {{{" gpt", "GPT"}}, "i use gpt daily", "i use GPT daily"},
        {{{"  gpt  ", "GPT"}}, "i use gpt daily", "i use GPT daily"},
        {{{"\tgpt\t", "GPT"}}, "i use gpt daily", "i use GPT daily"},
        {{{"gpt\u00a0", "GPT"}}, "i use gpt daily", "i use GPT daily"},
        {{{"my email ", "ann@example.org"}}, "send to my email now", "send to ann@example.org now"},
        // Still whole words only.
        {{{"gpt ", "GPT"}}, "gpts and chatgpt", "gpts and chatgpt"},
        // Beside entries that match as they are, in their order.
        {{{"llm", "LLM"}, {" gpt ", "GPT"}}, "llm gpt llm", "LLM GPT LLM"},
        // A spoken form of spaces only matches nothing.
        {{{" ", "X"}}, "a b", "a b"},
        {{{"   ", "X"}}, "a   b", "a   b"},
        {{{"\t \n", "X"}}, "a\t \nb", "a\t \nb"},
        {{{" ", "X"}, {"gpt ", "GPT"}}, "i use gpt daily", "i use GPT daily"},
    };
    for (const auto& c : cases) {
        DictionaryProcessor processor(std::make_shared<FakeDictionaryStore>(c.entries));
        EXPECT_EQ(processor.process(c.input, ProcessingContext{}), c.expected)
            << "'" << c.entries.back().spokenForm << "' in '" << c.input << "'";
    }
}

TEST(DictionaryProcessor, InsertsWrittenFormsLiterally) {
    const DictionaryCase cases[] = {
        {{{"five bucks", "$5"}}, "it costs five bucks", "it costs $5"},
        {{{"temp folder", "C:\\temp"}}, "open temp folder now", "open C:\\temp now"},
        {{{"group", "$0 and \\1 and $"}}, "a group", "a $0 and \\1 and $"},
    };
    for (const auto& c : cases) {
        DictionaryProcessor processor(std::make_shared<FakeDictionaryStore>(c.entries));
        EXPECT_EQ(processor.process(c.input, ProcessingContext{}), c.expected) << c.input;
    }
}

TEST(DictionaryProcessor, ReadsTheStoreOnEveryCall) {
    auto store = std::make_shared<FakeDictionaryStore>(std::vector<DictionaryReplacement>{{"gpt", "GPT"}});
    const DictionaryProcessor processor(store);
    EXPECT_EQ(processor.process("gpt and llm", ProcessingContext{}), "GPT and llm");

    store->setEntries({{"llm", "LLM"}});
    EXPECT_EQ(processor.process("gpt and llm", ProcessingContext{}), "gpt and LLM");

    store->setEntries({{"gpt", "G.P.T."}, {"llm", "LLM"}});
    EXPECT_EQ(processor.process("gpt and llm", ProcessingContext{}), "G.P.T. and LLM");
    EXPECT_EQ(store->reads, 3);

    store->setEntries({});
    EXPECT_EQ(processor.process("gpt and llm", ProcessingContext{}), "gpt and llm");
    EXPECT_EQ(processor.processingSwitch(), std::nullopt);
}

TEST(DictionaryProcessor, WithoutAStoreLeavesTextAlone) {
    const DictionaryProcessor processor(nullptr);
    EXPECT_EQ(processor.process("gpt", ProcessingContext{}), "gpt");
}

}  // namespace
