#include <gtest/gtest.h>

#include "Quillora/Processing/SelfCorrectionDetector.hpp"

namespace {

using quillora::ProcessingContext;
using quillora::SelfCorrectionDetector;

struct Case {
    const char* input;
    const char* expected;
};

TEST(SelfCorrectionDetector, DropsTheWordBeforeTheTriggerAndTheTrigger) {
    const Case cases[] = {
        {"send it to John actually Mary", "send it to Mary"},
        {"at 5 wait 6 pm", "at 6 pm"},
        {"it is red no sorry blue.", "it is blue."},
        {"the red I mean blue car", "the blue car"},
        {"meet at noon, wait 3pm!", "meet at 3pm!"},
        {"send it to John ACTUALLY Mary", "send it to Mary"},
        {"a actually b c wait d", "b d"},
        {"call Anna actually Ben, then Carl", "call Ben, then Carl"},
        {"actually Mary", "actually Mary"},        // no word before the trigger
        {"send it to John actually", "send it to John actually"},  // no word after it
        {"that is factually true", "that is factually true"},
        {"", ""},
        {"  keep   spacing  tidy ", "keep spacing tidy"},
        {"first\n\nsecond", "first second"},
    };
    const SelfCorrectionDetector detector;
    for (const auto& c : cases) EXPECT_EQ(detector.process(c.input, ProcessingContext{}), c.expected) << c.input;
}

TEST(SelfCorrectionDetector, EscapesTriggersAndKeepsTheirOrder) {
    EXPECT_EQ(SelfCorrectionDetector::defaultTriggers(),
              (std::vector<std::string>{"actually", "wait", "I mean", "no sorry"}));
    // Metacharacters in a trigger are text, not pattern syntax.
    const SelfCorrectionDetector custom({"(oops)", "x+"});
    EXPECT_EQ(custom.process("it was green (oops) red", ProcessingContext{}), "it was red");
    EXPECT_EQ(custom.process("it was green oops red", ProcessingContext{}), "it was green oops red");
    EXPECT_EQ(custom.process("one x+ two", ProcessingContext{}), "two");
    EXPECT_EQ(custom.process("one xx two", ProcessingContext{}), "one xx two");
    EXPECT_EQ(custom.processingSwitch(), quillora::ProcessingSwitch::selfCorrection);
}

}  // namespace
