// Replacing a selection through separate insert and delete calls: what the outcome tells the
// caller about whether the text went in, whichever of the two calls fails.

#include "Platform/Desktop/RangeReplacement.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace desktop {
namespace {

// A program's text that refuses or does not answer either call as told. A call without an
// answer is carried out all the same, as a program that answers late does.
class FakeRangeEditor : public RangeEditor {
public:
    explicit FakeRangeEditor(std::string initial) : text(std::move(initial)) {}

    EditCall insert(int offset, const std::string& inserted) override {
        calls.push_back("insert " + std::to_string(offset) + " " + inserted);
        if (insertCall != EditCall::refused) text.insert(static_cast<std::size_t>(offset), inserted);
        return insertCall;
    }
    EditCall erase(int start, int end) override {
        calls.push_back("erase " + std::to_string(start) + " " + std::to_string(end));
        if (eraseCall != EditCall::refused) text.erase(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
        return eraseCall;
    }

    std::string text;
    EditCall insertCall = EditCall::done;
    EditCall eraseCall = EditCall::done;
    std::vector<std::string> calls;
};

TEST(RangeReplacementTest, TheOutcomeSaysWhetherTheTextMayHaveGoneIn) {
    struct Case {
        const char* name;
        int start, end;
        EditCall insertCall, eraseCall;
        AccessibilityStatus expected;
        std::vector<std::string> calls;
        std::string text;
    };
    const Case cases[] = {
        {"caret", 4, 4, EditCall::done, EditCall::done, AccessibilityStatus::success, {"insert 4 new"},
         "one newtwo"},
        {"selection replaced", 4, 7, EditCall::done, EditCall::done, AccessibilityStatus::success,
         {"insert 7 new", "erase 4 7"}, "one new"},
        {"deletion refused", 4, 7, EditCall::done, EditCall::refused, AccessibilityStatus::selectionKept,
         {"insert 7 new", "erase 4 7"}, "one twonew"},
        {"deletion unanswered", 4, 7, EditCall::done, EditCall::noAnswer, AccessibilityStatus::selectionKept,
         {"insert 7 new", "erase 4 7"}, "one new"},
        {"insertion refused", 4, 7, EditCall::refused, EditCall::done, AccessibilityStatus::failure,
         {"insert 7 new"}, "one two"},
        {"insertion unanswered", 4, 7, EditCall::noAnswer, EditCall::done, AccessibilityStatus::unconfirmed,
         {"insert 7 new"}, "one twonew"},
        {"insertion at the caret unanswered", 4, 4, EditCall::noAnswer, EditCall::done,
         AccessibilityStatus::unconfirmed, {"insert 4 new"}, "one newtwo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRangeEditor editor("one two");
        editor.insertCall = c.insertCall;
        editor.eraseCall = c.eraseCall;
        EXPECT_EQ(replaceRange(editor, c.start, c.end, "new"), c.expected);
        EXPECT_EQ(editor.calls, c.calls);
        EXPECT_EQ(editor.text, c.text);
        // Only a write that certainly changed nothing may be followed by another way of inserting.
        EXPECT_EQ(mayHaveInserted(c.expected), editor.text != "one two");
    }
}

}  // namespace
}  // namespace desktop
