/*
 * Checks the stage that handles a speaker's spoken corrections: the word before a trigger such as
 * "actually" goes, together with the trigger, and the word after it stays. Fixed tables pin the
 * results for the default and for custom triggers. A slower reference routine in this file then
 * applies the same expressions in the plainest way, and the detector has to agree with it on
 * inputs where matches crowd together.
 */
#include <gtest/gtest.h>

#include "Platform/Text/RegularExpression.hpp"
#include "Platform/Text/Utf16.hpp"
#include "Quillora/Processing/SelfCorrectionDetector.hpp"
#include "Quillora/Processing/WhitespaceCleanup.hpp"

namespace {

using quillora::ProcessingContext;
using quillora::SelfCorrectionDetector;

struct CorrectionCase {
    const char* input;
    const char* expected;
};

TEST(SelfCorrectionDetector, DropsTheWordBeforeTheTriggerAndTheTrigger) {
    // Triggers are applied one after the other, each to the result of the one before. "a actually
    // b c wait d" first becomes "b c wait d" through "actually", then "b d" through "wait". The
    // dropped word takes its punctuation along, as in "noon, wait 3pm!". Spacing is tidied even
    // where no trigger occurs.
    const CorrectionCase cases[] = {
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
    // Read as pattern syntax, "(oops)" would be a group that matches the bare word, and "x+" would
    // match "xx".
    EXPECT_EQ(custom.process("it was green oops red", ProcessingContext{}), "it was green oops red");
    EXPECT_EQ(custom.process("one x+ two", ProcessingContext{}), "two");
    EXPECT_EQ(custom.process("one xx two", ProcessingContext{}), "one xx two");
    EXPECT_EQ(custom.processingSwitch(), quillora::ProcessingSwitch::selfCorrection);
}

// Every trigger's expression run over the whole text, match after match: what the detector
// must give, however it finds the matches.
std::string wholeTextScans(const std::string& input) {
    // Match ranges are used below as offsets into this UTF-16 string, so the text is converted
    // once here and back at the end.
    std::u16string current = text::toUtf16(input);
    for (const auto& trigger : SelfCorrectionDetector::defaultTriggers()) {
        const text::RegularExpression expression(SelfCorrectionDetector::expressionFor(trigger),
                                                 text::RegexOptions::caseInsensitive);
        std::u16string next;
        // Marks how far current has already been carried over into next.
        std::size_t copied = 0;
        expression.enumerateMatches(current, [&](const text::RegexMatch& match) {
            // Group 2 is the part of the match that survives: "John actually Mary" leaves "Mary".
            // A match without it changes nothing, because copied stays put and its text is picked
            // up by the next copy.
            const auto kept = match.range(2);
            if (!kept) return true;
            next.append(current, copied, match.range().location - copied);
            next.append(current, kept->location, kept->length);
            copied = match.range().end();
            return true;
        });
        // Zero means that nothing was replaced and current stands. Otherwise the text after the
        // last match still has to be added.
        if (copied > 0) current = next + current.substr(copied);
    }
    return text::toUtf8(quillora::whitespace::trimmingSpacesAndTabs(quillora::whitespace::collapsingRuns(current)));
}

TEST(SelfCorrectionDetector, FindsTheMatchesAWholeTextScanFinds) {
    const char* inputs[] = {
        "wait",
        "actually actually actually",
        "a wait wait wait b",
        "x wait y.z wait w and q.r actually s",
        "...foo actually bar, baz",
        "(one) wait two... three I mean four",
        "tab\tseparated\twait\tnext",
        "line\nbreak wait\nnext",
        "send to bob actually alice, then carol no sorry dave",
        "ends with a trigger actually",
        "ends with a trigger actually   ",
        "x.y wait z",
        "ACTUALLY Wait I MEAN No Sorry",
        "a b c d e f actually g h i j k l wait m n o",
        "\u00e9t\u00e9 actually hiver, na\u00efve wait s\u00fbr",
    };
    const SelfCorrectionDetector detector;
    // The expected text is computed, so a new input needs no result worked out by hand.
    for (const char* input : inputs) EXPECT_EQ(detector.process(input, ProcessingContext{}), wholeTextScans(input)) << input;
}

}  // namespace
