/*
 * Checks the stage that replaces a user's trigger phrases with their longer expansions. Tables
 * pair a list of snippets with an input and the expected text; the snippets reach the expander
 * through a fake store. The later tests look at what a table cannot show well: special characters
 * in an expansion, and how often the store is read.
 */
#include <gtest/gtest.h>

#include "FakeStores.hpp"
#include "Quillora/Processing/SnippetExpander.hpp"

namespace {

using processingtest::FakeSnippetStore;
using quillora::ProcessingContext;
using quillora::SnippetExpander;
using quillora::SnippetExpansion;

struct SnippetCase {
    std::vector<SnippetExpansion> snippets;
    const char* input;
    const char* expected;
};

TEST(SnippetExpander, ExpandsWholeWordTriggersRegardlessOfCase) {
    // Snippets run in list order over the whole text, so their order can change the result. An
    // empty trigger has to be passed over, since an empty pattern would match at every position of
    // "a b".
    const SnippetCase cases[] = {
        {{{"sig", "Best regards, Ann"}}, "add my sig here", "add my Best regards, Ann here"},
        {{{"sig", "Best regards, Ann"}}, "add my SIG.", "add my Best regards, Ann."},
        {{{"sig", "Best"}}, "sig sig", "Best Best"},
        // Not inside longer words.
        {{{"sig", "Best regards"}}, "a signal, design, sigs", "a signal, design, sigs"},
        {{{"addr", "1 Main St"}}, "my address is addr", "my address is 1 Main St"},
        {{{"my addr", "1 Main St"}}, "send to My Addr today", "send to 1 Main St today"},
        // A trigger that starts with a mark has no boundary on that side.
        {{{";sig", "Ann"}}, "thanks;sig and ;sigs", "thanksAnn and ;sigs"},
        {{{"a.b", "X"}}, "a.b axb", "X axb"},
        // Later snippets see the output of earlier ones.
        {{{"one", "two"}, {"two", "three"}}, "one", "three"},
        {{{"", "X"}}, "a b", "a b"},
        {{}, "plain", "plain"},
        {{{"sig", "Best"}}, "", ""},
        {{{"ñu", "gnu"}}, "el Ñu y ñus", "el gnu y ñus"},
    };
    for (const auto& c : cases) {
        // Each row has its own snippets, so it gets its own store and expander.
        SnippetExpander expander(std::make_shared<FakeSnippetStore>(c.snippets));
        EXPECT_EQ(expander.process(c.input, ProcessingContext{}), c.expected) << c.input;
    }
}

TEST(SnippetExpander, MatchesTheTriggerWithoutTheWhitespaceTypedAroundIt) {
    const SnippetCase cases[] = {
        // The space between two words stays where it was.
        {{{"sig ", "Best regards"}}, "add sig please", "add Best regards please"},
        {{{" sig", "Best regards"}}, "add sig please", "add Best regards please"},
        {{{"\tmy addr\n", "1 Main St"}}, "send to my addr today", "send to 1 Main St today"},
        {{{"sig ", "Best"}}, "sig", "Best"},
        // Still whole words only.
        {{{"sig ", "Best"}}, "signal sigs", "signal sigs"},
        // A trigger of whitespace only occurs nowhere, and the others still apply.
        {{{" ", "X"}}, "add sig please", "add sig please"},
        {{{" \t\n", "X"}}, "a \t\nb", "a \t\nb"},
        {{{" ", "X"}, {"sig ", "Ann"}}, "add sig please", "add Ann please"},
    };
    for (const auto& c : cases) {
        SnippetExpander expander(std::make_shared<FakeSnippetStore>(c.snippets));
        // The trigger is quoted in the message because its outer whitespace is the point of the
        // row. back() needs at least one snippet, which every row of this table has.
        EXPECT_EQ(expander.process(c.input, ProcessingContext{}), c.expected)
            << "'" << c.snippets.back().trigger << "' in '" << c.input << "'";
    }
}

TEST(SnippetExpander, InsertsExpansionsLiterally) {
    // In a regular expression's replacement template "$1" and "$2" would stand for groups and a
    // backslash could act as an escape. The expansion must reach the text character by character.
    SnippetExpander expander(std::make_shared<FakeSnippetStore>(
        std::vector<SnippetExpansion>{{"price", "$1 off at C:\\shop\\$2"}}));
    EXPECT_EQ(expander.process("the price is good", ProcessingContext{}), "the $1 off at C:\\shop\\$2 is good");
}

TEST(SnippetExpander, ReadsTheStoreOnEveryCall) {
    auto store = std::make_shared<FakeSnippetStore>(std::vector<SnippetExpansion>{{"sig", "Ann"}});
    const SnippetExpander expander(store);
    EXPECT_EQ(expander.process("sig", ProcessingContext{}), "Ann");
    // The expander is not rebuilt, so "Bob" can come only from reading the store again.
    store->setSnippets({{"sig", "Bob"}});
    EXPECT_EQ(expander.process("sig", ProcessingContext{}), "Bob");
    // Two calls made two reads: nothing is kept between calls, and one call does not go back to
    // the store for a second read.
    EXPECT_EQ(store->reads, 2);
    // Without a store there is nothing to expand and the text comes back unchanged.
    EXPECT_EQ(SnippetExpander(nullptr).process("sig", ProcessingContext{}), "sig");
}

}  // namespace
