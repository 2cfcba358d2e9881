/*
 * Drives TextInjector with fakes for every desktop service and a hand-moved main queue, and checks
 * which route a text takes. The routes are a write into the focused element, a paste keystroke for
 * ordinary programs, and a separate keystroke for terminals that also fills the primary selection.
 * Each test sets up the fakes, calls insertText or readContext, then compares the traces, the
 * recorded writes and keys, and the clipboard. Pastes leave a restore pending for one second, so
 * tests move the queue's time forward to see what the user gets back.
 */
#include "Quillora/Core/TextInjection/TextInjector.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Platform/Desktop/FakeAccessibility.hpp"
#include "Platform/Desktop/FakeClipboard.hpp"
#include "Platform/Desktop/FakeFrontmostApplication.hpp"
#include "Tests/Quillora/Core/TextInjection/ClipboardEntries.hpp"
#include "Tests/Quillora/Core/TextInjection/ForwardWalk.hpp"
#include "Platform/Desktop/FakeSyntheticKeyboard.hpp"
#include "Platform/Desktop/FakeTerminalKeystroke.hpp"
#include "Quillora/Core/MainQueue/ManualMainQueue.hpp"

namespace quillora {
namespace {

using desktop::AccessibilityStatus;
using desktop::ClipboardEntry;
using desktop::ClipboardItem;
using desktop::FakeAccessibleElement;
using ::testing::Contains;
using ::testing::ElementsAre;

using clipboardtest::entry;
using textinjectiontest::lastCharactersByForwardWalk;

// The fixture hands the fakes over to the injector and keeps raw pointers to them for setting up
// and inspecting. Those pointers are good only while the injector holds the services, so a test
// that resets the injector must not touch the fakes afterwards. The injector is declared last and
// thus destroyed first, while the queue and the trace list it uses still exist.
class TextInjectorTest : public ::testing::Test {
protected:
    TextInjectorTest() {
        auto accessibilityOwned = std::make_unique<desktop::FakeAccessibility>();
        auto frontmostOwned = std::make_unique<desktop::FakeFrontmostApplication>();
        auto clipboardOwned = std::make_unique<desktop::FakeClipboard>();
        auto keyboardOwned = std::make_unique<desktop::FakeSyntheticKeyboard>();
        auto terminalOwned = std::make_unique<desktop::FakeTerminalKeystroke>();
        auto selectionOwned = std::make_unique<desktop::FakeClipboard>();
        selection = selectionOwned.get();
        accessibility = accessibilityOwned.get();
        frontmost = frontmostOwned.get();
        clipboard = clipboardOwned.get();
        keyboard = keyboardOwned.get();
        terminal = terminalOwned.get();
        // The raw pointers have to be taken before this call, since the moves leave the owning
        // pointers null.
        injector = std::make_unique<TextInjector>(
            TextInjector::Services{std::move(accessibilityOwned), std::move(frontmostOwned), std::move(clipboardOwned),
                                   std::move(keyboardOwned), std::move(terminalOwned),
                                   [this](const std::string& line) { traces.push_back(line); },
                                   std::move(selectionOwned)},
            mainQueue);
        // The default is a program that is no known terminal, with nothing focused, so a plain
        // insertText goes down the clipboard path. The two holders get different texts so that a
        // mix-up between clipboard and selection shows.
        frontmost->identifier = "org.example.Editor";
        clipboard->holdText("user clipboard");
        selection->holdText("user selection");
    }

    std::optional<std::string> clipboardText() { return clipboard->string("text/plain"); }
    std::optional<std::string> selectionText() { return selection->string("text/plain"); }

    // Inserts `text` expecting the injection failure; its detail.
    std::string insertExpectingInjectionFailure(const std::string& text) {
        // An insertion that returns normally falls through to the failure below and yields an
        // empty detail. An exception of another type is not caught here and fails the test itself.
        try {
            injector->insertText(text);
        } catch (const TextInjector::InjectionError& error) {
            EXPECT_EQ(error.errorCase(), TextInjector::InjectionError::Case::injectionFailed);
            EXPECT_STREQ(error.what(), "Text injection failed.");
            return error.detail();
        }
        ADD_FAILURE() << "the insertion of \"" << text << "\" reported no failure";
        return {};
    }

    // Requires exactly two events, key 9 down and then up, both with the same flags. The count
    // covers everything posted since the list was last cleared, so a test that pastes in a loop
    // must clear it each round.
    bool pastedOnce() const {
        return keyboard->posted.size() == 2 && keyboard->posted[0].keyCode == 9 && keyboard->posted[0].keyDown &&
               keyboard->posted[0].flags == 0x100100 && keyboard->posted[1].keyCode == 9 &&
               !keyboard->posted[1].keyDown && keyboard->posted[1].flags == 0x100100;
    }

    ManualMainQueue mainQueue;  // the test's own, so that pending restores can outlive the injector
    std::vector<std::string> traces;
    desktop::FakeAccessibility* accessibility = nullptr;
    desktop::FakeFrontmostApplication* frontmost = nullptr;
    desktop::FakeClipboard* clipboard = nullptr;
    desktop::FakeClipboard* selection = nullptr;  // the primary selection
    desktop::FakeSyntheticKeyboard* keyboard = nullptr;
    desktop::FakeTerminalKeystroke* terminal = nullptr;
    std::unique_ptr<TextInjector> injector;
};

TEST(TextInjectorErrorTest, DescriptionsAreTheUsersTexts) {
    using Case = TextInjector::InjectionError::Case;
    const std::pair<Case, std::string> cases[] = {
        {Case::accessibilityNotGranted, "Accessibility permission has not been granted."},
        {Case::noFocusedElement, "No focused UI element could be found."},
        {Case::injectionFailed, "Text injection failed."},
    };
    for (const auto& [errorCase, description] : cases) {
        // Built without a detail, the error must still carry the general text for its case.
        TextInjector::InjectionError error(errorCase);
        EXPECT_EQ(error.what(), description);
        EXPECT_EQ(error.errorCase(), errorCase);
    }
}

TEST_F(TextInjectorTest, WithoutTrustFailsAtOnceAndTouchesNothing) {
    accessibility->trusted = false;
    auto field = FakeAccessibleElement::textField("draft");
    accessibility->focus(field);
    try {
        injector->insertText("hello");
        FAIL() << "expected InjectionError";
    } catch (const TextInjector::InjectionError& error) {
        EXPECT_EQ(error.errorCase(), TextInjector::InjectionError::Case::accessibilityNotGranted);
        EXPECT_STREQ(error.what(), "Accessibility permission has not been granted.");
    }
    // Even the frontmost application is not traced, so the permission check has to come before
    // every other step.
    EXPECT_TRUE(traces.empty());
    EXPECT_EQ(accessibility->focusedElementCalls(), 0);
    EXPECT_TRUE(field->writes.empty());
    EXPECT_EQ(clipboardText(), "user clipboard");
    EXPECT_TRUE(keyboard->posted.empty());
    EXPECT_EQ(mainQueue.pendingCount(), 0u);
}

TEST_F(TextInjectorTest, EmptyTextIsNotInsertedAndKeepsTheSelection) {
    auto field = FakeAccessibleElement::textField("keep this selected");
    // Characters 5 up to 9 of the text are "this". Writing an empty string over a selection would
    // delete it, which is why empty text has to stop before any write.
    field->select(5, 9);
    accessibility->focus(field);
    injector->insertText("");
    EXPECT_TRUE(field->writes.empty());
    EXPECT_EQ(field->text, "keep this selected");
    EXPECT_EQ(field->selectedText(), "this");
    EXPECT_EQ(clipboardText(), "user clipboard");
    EXPECT_TRUE(keyboard->posted.empty());
    EXPECT_EQ(terminal->sent, 0);
    EXPECT_THAT(traces, ElementsAre("[TextInjector] Nothing to insert"));
}

TEST_F(TextInjectorTest, TextFieldsGetTheTextAtTheCaretOrOverTheSelection) {
    struct Case {
        std::string role;
        std::size_t selectionStart, selectionEnd;
        std::string expected;
    };
    // In "Hello , friend" position 6 is the comma. A caret there gives "Hello " + "world" + ",
    // friend", while the range 0 to 6 covers "Hello " and leaves "world, friend".
    const Case cases[] = {
        {"AXTextField", 6, 6, "Hello world, friend"},   // caret: inserted
        {"AXTextArea", 6, 6, "Hello world, friend"},
        {"AXTextField", 0, 6, "world, friend"},         // selection replaced
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.role + " " + std::to_string(c.selectionStart));
        traces.clear();
        auto field = FakeAccessibleElement::textField("Hello , friend", c.role);
        field->select(c.selectionStart, c.selectionEnd);
        accessibility->focus(field);
        injector->insertText("world");
        EXPECT_EQ(field->text, c.expected);
        EXPECT_THAT(traces, ElementsAre("[TextInjector] Frontmost app: org.example.Editor",
                                        "[TextInjector] Focused element role: " + c.role,
                                        "[TextInjector] OK via kAXSelectedTextAttribute"));
        // A direct write needs no clipboard, so nothing is borrowed and no restore may be pending.
        EXPECT_EQ(clipboardText(), "user clipboard");
        EXPECT_TRUE(keyboard->posted.empty());
        EXPECT_EQ(mainQueue.pendingCount(), 0u);
    }
}

TEST_F(TextInjectorTest, WithoutFrontmostApplicationNoAppIsTraced) {
    // An unknown application drops its trace line but does not stop the insertion: the focused
    // field still gets the text.
    frontmost->identifier.reset();
    accessibility->focus(FakeAccessibleElement::textField(""));
    injector->insertText("hi");
    EXPECT_THAT(traces, ElementsAre("[TextInjector] Focused element role: AXTextField",
                                    "[TextInjector] OK via kAXSelectedTextAttribute"));
}

TEST_F(TextInjectorTest, NoFocusedElementPastesThroughTheClipboardAndRestoresItOneSecondLater) {
    injector->insertText("dictated");
    EXPECT_THAT(traces, ElementsAre("[TextInjector] Frontmost app: org.example.Editor",
                                    "[TextInjector] No focused element found",
                                    "[TextInjector] Using clipboard + HID Cmd+V",
                                    "[TextInjector] Saved clipboard (1 types)",
                                    "[TextInjector] Posted Cmd+V at HID level"));
    EXPECT_TRUE(pastedOnce());
    // The whole paste makes a single pause of 0.05 seconds, and the queue records it instead of
    // sleeping.
    EXPECT_THAT(mainQueue.pauses, ElementsAre(0.05));
    EXPECT_EQ(clipboardText(), "dictated");

    // The two steps bracket the one-second mark: at 0.99 the dictation must still be there for a
    // slow program to paste, and at 1.01 the user's contents must be back.
    mainQueue.advance(0.99);
    EXPECT_EQ(clipboardText(), "dictated");
    mainQueue.advance(0.02);
    EXPECT_EQ(clipboardText(), "user clipboard");
    EXPECT_EQ(traces.back(), "[TextInjector] Clipboard restored (1 types)");
    EXPECT_EQ(mainQueue.pendingCount(), 0u);
}

TEST_F(TextInjectorTest, ElementsThatAreNotTextFieldsGetTheClipboardPath) {
    // The roles are two that name a button in different styles and one that cannot be read, which
    // the trace shows as "nil".
    const std::optional<std::string> roles[] = {std::string("AXButton"), std::string("push button"), std::nullopt};
    for (const auto& role : roles) {
        SCOPED_TRACE(role.value_or("unreadable"));
        traces.clear();
        keyboard->posted.clear();
        // The element is a text field in everything but its role, so it would take a write if one
        // were tried. The empty write list therefore shows that the role alone decides.
        auto element = FakeAccessibleElement::textField("label");
        element->roleName = role;
        accessibility->focus(element);
        injector->insertText("dictated");
        EXPECT_TRUE(element->writes.empty());
        EXPECT_EQ(traces.at(1), "[TextInjector] Focused element role: " + role.value_or("nil"));
        EXPECT_EQ(traces.at(2), "[TextInjector] Using clipboard + HID Cmd+V");
        EXPECT_TRUE(pastedOnce());
        // Lets this round's restore run. Without it the next round would start with the dictation
        // still on the clipboard and a restore pending, and would take the path for quick pastes.
        mainQueue.advance(1.0);
        EXPECT_EQ(clipboardText(), "user clipboard");
    }
}

TEST_F(TextInjectorTest, RefusedSelectionWriteFallsBackToTheValueOfAnEmptyField) {
    auto field = FakeAccessibleElement::textField("");
    // The order of attempts matters: the selected text is tried first because it keeps the rest of
    // the field, and the whole value is written only after that was refused and the field proved
    // empty.
    field->selectedTextWriteStatus = AccessibilityStatus::failure;
    accessibility->focus(field);
    injector->insertText("dictated");
    EXPECT_EQ(field->text, "dictated");
    EXPECT_THAT(field->writes, ElementsAre("selectedText:dictated", "value:dictated"));
    EXPECT_EQ(traces.back(), "[TextInjector] OK via kAXValueAttribute");
    EXPECT_TRUE(keyboard->posted.empty());
}

TEST_F(TextInjectorTest, BothWritesRefusedTracesBothCodesAndPastes) {
    auto field = FakeAccessibleElement::textField("");
    // The two statuses differ so that the trace shows which code belongs to which write: failure
    // appears as 1 for the selected text and notSupported as 2 for the value.
    field->selectedTextWriteStatus = AccessibilityStatus::failure;
    field->valueWriteStatus = AccessibilityStatus::notSupported;
    accessibility->focus(field);
    injector->insertText("dictated");
    EXPECT_THAT(traces, ElementsAre("[TextInjector] Frontmost app: org.example.Editor",
                                    "[TextInjector] Focused element role: AXTextField",
                                    "[TextInjector] AX failed (selectedText=1, value=2)",
                                    "[TextInjector] Using clipboard + HID Cmd+V",
                                    "[TextInjector] Saved clipboard (1 types)",
                                    "[TextInjector] Posted Cmd+V at HID level"));
    EXPECT_TRUE(pastedOnce());
}

// The whole-value write replaces everything in the field; a field that holds the user's
// text (or whose text cannot be read, or hides it) must keep it and get a paste instead.
TEST_F(TextInjectorTest, RefusedSelectionWriteNeverReplacesAFieldThatHoldsText) {
    struct Case {
        std::string name;
        std::optional<std::string> text;
        bool secure;
    };
    // Each row must count as "not empty". The password row does hold an empty string, so there
    // only the secure flag can stop the value write; the unreadable row shows that unknown
    // contents are treated like existing text.
    const Case cases[] = {
        {"typed text", std::string("the user's draft"), false},
        {"unreadable text", std::nullopt, false},
        {"password field", std::string(""), true},
        // Only its last character is read to see that it is not empty.
        {"a document of many megabytes", std::string(20'000'000, 'x'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        traces.clear();
        keyboard->posted.clear();
        auto field = FakeAccessibleElement::textField("");
        field->text = c.text;
        field->secure = c.secure;
        field->selectedTextWriteStatus = AccessibilityStatus::invalidElement;
        accessibility->focus(field);
        injector->insertText("dictated");
        EXPECT_EQ(field->text, c.text);
        EXPECT_THAT(field->writes, ElementsAre("selectedText:dictated"));
        EXPECT_THAT(traces, ElementsAre("[TextInjector] Frontmost app: org.example.Editor",
                                        "[TextInjector] Focused element role: AXTextField",
                                        "[TextInjector] AX failed (selectedText=3); value not written: "
                                        "the field is not empty",
                                        "[TextInjector] Using clipboard + HID Cmd+V",
                                        "[TextInjector] Saved clipboard (1 types)",
                                        "[TextInjector] Posted Cmd+V at HID level"));
        EXPECT_TRUE(pastedOnce());
        // One code point takes at most four bytes in UTF-8, so this bound allows a single
        // character to be read. Reading the 20,000,000 byte text to test it for emptiness would
        // break it.
        EXPECT_LE(field->bytesRead, 4u);
        // Runs the restore so that the next row starts from the user's clipboard and its trace
        // says "Saved clipboard" again.
        mainQueue.advance(1.0);
    }
}

// A write into the field that put the text in (or may have: the program did not answer)
// is never followed by another write or a paste of the same text, which would leave the
// dictation in the field twice. Only a write that certainly changed nothing falls back.
TEST_F(TextInjectorTest, AWriteThatMayHaveLandedIsNeverFollowedByASecondInsertion) {
    struct Case {
        std::string name;
        std::string initial;
        AccessibilityStatus selectedTextStatus;
        bool inserts;                    // the text went in despite the status
        AccessibilityStatus valueStatus;
        std::vector<std::string> writes;
        std::string expectedText;
        std::string lastTrace;
        bool fails;                      // insertText reports that the text may be in
    };
    // The rows separate what the program answered from what happened to the text. With
    // selectionKept the text is known to be in, so the call succeeds although "old" is still
    // there. With unconfirmed nobody knows, so the call fails the same way whether the text went
    // in (row two) or not (row three). The last row has the same doubt one step later, on the
    // value write.
    const Case cases[] = {
        {"the deletion of the selection refused", "keep old here", AccessibilityStatus::selectionKept, true,
         AccessibilityStatus::success, {"selectedText:new"}, "keep oldnew here",
         "[TextInjector] OK via kAXSelectedTextAttribute; the selection could not be removed", false},
        {"the insertion answered too late", "keep old here", AccessibilityStatus::unconfirmed, true,
         AccessibilityStatus::success, {"selectedText:new"}, "keep oldnew here",
         "[TextInjector] AX write unconfirmed (selectedText=6); not inserted again", true},
        {"no answer, and nothing went in after all", "keep old here", AccessibilityStatus::unconfirmed, false,
         AccessibilityStatus::success, {"selectedText:new"}, "keep old here",
         "[TextInjector] AX write unconfirmed (selectedText=6); not inserted again", true},
        {"an empty field whose value write got no answer", "", AccessibilityStatus::failure, false,
         AccessibilityStatus::unconfirmed, {"selectedText:new", "value:new"}, "",
         "[TextInjector] AX write unconfirmed (value=6); not inserted again", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        traces.clear();
        keyboard->posted.clear();
        auto field = FakeAccessibleElement::textField(c.initial);
        // The range 5 to 8 of "keep old here" is "old". Text that goes in without removing the
        // selection lands behind it, which gives "keep oldnew here".
        if (!c.initial.empty()) field->select(5, 8);  // "old"
        field->selectedTextWriteStatus = c.selectedTextStatus;
        field->insertsDespiteStatus = c.inserts;
        field->valueWriteStatus = c.valueStatus;
        accessibility->focus(field);
        if (c.fails) {
            // The detail is compared with the shared constant, so a caller can tell "may already
            // be in the field" from the failures that ask the user to paste.
            EXPECT_EQ(insertExpectingInjectionFailure("new"), TextInjector::textMayHaveBeenInserted);
        } else {
            injector->insertText("new");
        }
        EXPECT_EQ(field->writes, c.writes);
        EXPECT_EQ(field->text, c.expectedText);
        EXPECT_THAT(traces, Contains(c.lastTrace));
        EXPECT_TRUE(keyboard->posted.empty());
        // Where the text may be missing it waits on the clipboard (not pasted, not taken back).
        EXPECT_EQ(clipboardText(), c.fails ? "new" : "user clipboard");
        // Also zero for the failing rows: text left for the user to paste must not be taken away
        // by a restore a second later.
        EXPECT_EQ(mainQueue.pendingCount(), 0u);
        // The failing rows leave "new" on the clipboard, so it is put back by hand for the next
        // row.
        clipboard->holdText("user clipboard");
    }
}

TEST_F(TextInjectorTest, TerminalsOfTheListGetThePasteKeystroke) {
    for (std::string_view terminalId : TextInjector::terminalBundleIdentifiers) {
        const std::string id(terminalId);
        SCOPED_TRACE(id);
        traces.clear();
        frontmost->identifier = id;
        // The fake's counter runs on over all rounds, so each round compares it with its value
        // just before.
        const int sentBefore = terminal->sent;
        injector->insertText("ls -la");
        EXPECT_EQ(terminal->sent, sentBefore + 1);
        EXPECT_THAT(traces, ElementsAre("[TextInjector] Frontmost app: " + id,
                                        "[TextInjector] Saved clipboard (1 types)",
                                        "[TextInjector] Saved selection (1 types)",
                                        "[TextInjector] AppleScript System Events Cmd+V sent",
                                        "[TextInjector] OK via System Events for " + id));
        // A terminal on the list is recognised by its identifier alone, before the focused element
        // is asked for.
        EXPECT_EQ(accessibility->focusedElementCalls(), 0);
        EXPECT_TRUE(keyboard->posted.empty());
        // Whichever of the two the terminal pastes on its keystroke, it finds the text.
        EXPECT_EQ(clipboardText(), "ls -la");
        EXPECT_EQ(selectionText(), "ls -la");
        // Both holders are restored by the same second, and the next terminal then starts with the
        // user's texts in place.
        mainQueue.advance(1.0);
        EXPECT_EQ(clipboardText(), "user clipboard");
        EXPECT_EQ(selectionText(), "user selection");
    }
}

TEST(TextInjectorTerminalTest, TerminalEmulatorsAreKnownByDesktopIdAndWindowClass) {
    struct Case {
        const char* identifier;  // as the frontmost application reports it
        bool terminal;
    };
    // The rows fix how names match. Capitals do not matter ("XTerm", "Xfce4-terminal"), and a
    // trailing ".desktop" is allowed ("kitty.desktop"), but ".desktop" by itself is no terminal. A
    // known name has to be the whole identifier: "kitty-notes" and
    // "org.gnome.Terminal.Preferences" both begin with one and must still be refused, or an
    // ordinary program would get the terminal's keystroke.
    const Case cases[] = {
        // desktop ids the toolkits publish
        {"org.gnome.Terminal", true},
        {"org.kde.konsole", true},
        {"com.gexperts.Tilix", true},
        {"org.wezfurlong.wezterm", true},
        {"org.codeberg.dnkl.foot", true},
        {"org.mate.terminal", true},
        {"debian-xterm", true},
        {"kitty.desktop", true},
        // classes of the windows (WM_CLASS), capitalised as each program does
        {"XTerm", true},
        {"UXTerm", true},
        {"Xfce4-terminal", true},
        {"Tilix", true},
        {"Terminator", true},
        {"Alacritty", true},
        {"kitty", true},
        {"foot", true},
        {"footclient", true},
        {"Lxterminal", true},
        {"Mate-terminal", true},
        {"qterminal", true},
        {"Gnome-terminal", true},
        {"konsole", true},
        // other programs, and names that only contain a terminal's
        {"org.gnome.TextEditor", false},
        {"firefox", false},
        {"org.kde.kate", false},
        {"Code", false},
        {"kitty-notes", false},
        {"org.gnome.Terminal.Preferences", false},
        {".desktop", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(TextInjector::isTerminal(c.identifier), c.terminal) << c.identifier;
}

TEST_F(TextInjectorTest, OtherApplicationsNeverGetTheTerminalKeystroke) {
    for (const char* id : {"org.gnome.TextEditor", "firefox", "org.kde.kate", ""}) {
        frontmost->identifier = id;
        // Every round gets a fresh empty field, so the text has an ordinary place to go and the
        // terminal keystroke would be a wrong choice, not a last resort.
        accessibility->focus(FakeAccessibleElement::textField(""));
        injector->insertText("x");
    }
    EXPECT_EQ(terminal->sent, 0);
}

// A terminal whose paste keystroke cannot be sent gets nothing else: the ordinary shortcut
// would reach its program as ^V, and a field's text it may publish is not the terminal's
// input. The text stays on the clipboard and the selection, and the failure says so.
TEST_F(TextInjectorTest, FailedTerminalKeystrokeLeavesTheTextOnTheClipboardAndFails) {
    for (const char* id : {"org.gnome.Terminal", "org.kde.konsole"}) {
        SCOPED_TRACE(id);
        traces.clear();
        frontmost->identifier = id;
        // The failure stays set for both rounds. The second round begins with the first one's
        // "make test" still on the clipboard, yet its trace says "Saved clipboard": after a failed
        // paste the text counts as the user's, not as a dictation waiting to be replaced.
        terminal->failure = "no keyboard";
        // This field would accept a write, so the empty write list below shows that the injector
        // does not fall back to it.
        auto field = FakeAccessibleElement::textField("$ ");
        accessibility->focus(field);
        EXPECT_EQ(insertExpectingInjectionFailure("make test"),
                  "The text is on the clipboard: paste it yourself. The paste keys could not be sent: no keyboard");
        EXPECT_THAT(traces, ElementsAre("[TextInjector] Frontmost app: " + std::string(id),
                                        "[TextInjector] Saved clipboard (1 types)",
                                        "[TextInjector] Saved selection (1 types)",
                                        "[TextInjector] AppleScript System Events failed: no keyboard",
                                        "[TextInjector] Text left on the clipboard: no keyboard"));
        EXPECT_TRUE(field->writes.empty());
        EXPECT_TRUE(keyboard->posted.empty());
        // Well past the time of a normal restore, both holders still have the text, and no restore
        // is left in the queue.
        mainQueue.advance(1.0);
        EXPECT_EQ(clipboardText(), "make test");
        EXPECT_EQ(selectionText(), "make test");
        EXPECT_EQ(mainQueue.pendingCount(), 0u);
    }
}

// A terminal the list does not name (a VTE or Konsole based one) is known by the role of
// its focused element, and gets the terminal keystroke, never Ctrl+V.
TEST_F(TextInjectorTest, FocusedTerminalElementGetsThePasteKeystroke) {
    // This identifier is not on the list, so the injector gets as far as asking for the focused
    // element, and the role "terminal" has to be checked before the choice between writing and
    // pasting.
    frontmost->identifier = "org.example.NewTerminal";
    auto element = FakeAccessibleElement::textField("$ ", "terminal");
    accessibility->focus(element);
    injector->insertText("ls");
    EXPECT_EQ(terminal->sent, 1);
    EXPECT_TRUE(keyboard->posted.empty());
    EXPECT_TRUE(element->writes.empty());
    EXPECT_EQ(traces.back(), "[TextInjector] OK via System Events for org.example.NewTerminal");
    EXPECT_EQ(selectionText(), "ls");
    mainQueue.advance(1.0);
    EXPECT_EQ(clipboardText(), "user clipboard");
    EXPECT_EQ(selectionText(), "user selection");
}

// A selection the user changed between the paste and the restore is theirs: it stays.
TEST_F(TextInjectorTest, ASelectionTheUserChangedIsNotOverwritten) {
    frontmost->identifier = "xterm";
    injector->insertText("ls");
    // Only the selection changes here. The clipboard still holds the dictation and is restored, so
    // each of the two must be judged by its own contents.
    selection->holdText("selected meanwhile");
    mainQueue.advance(1.0);
    EXPECT_EQ(selectionText(), "selected meanwhile");
    EXPECT_EQ(clipboardText(), "user clipboard");
}

// Quick pastes that mix a terminal (clipboard and selection) with other programs (clipboard
// only): the selection still holds the terminal paste's text, not the later paste's, and the
// user's selection comes back all the same.
TEST_F(TextInjectorTest, QuickPastesMixingTerminalsGiveTheUsersSelectionBack) {
    // The orders matter: a terminal paste followed by a clipboard-only one, a second terminal
    // paste while the first one's selection is still borrowed, and a terminal between two others.
    // In each, the selection saved first must survive the later pastes.
    const std::vector<std::vector<std::string>> sequences = {
        {"xterm", "org.example.Editor"},
        {"xterm", "org.example.Editor", "xterm"},
        {"org.example.Editor", "xterm", "org.example.Editor"},
    };
    for (const auto& applications : sequences) {
        SCOPED_TRACE(::testing::PrintToString(applications));
        clipboard->holdText("user clipboard");
        selection->holdText("user selection");
        int n = 0;
        for (const auto& application : applications) {
            frontmost->identifier = application;
            injector->insertText("dictation " + std::to_string(++n));
            // Pastes come 0.4 seconds apart, so each one falls inside the second before the
            // previous restore. With three of them the pastes are at 0, 0.4 and 0.8, the first
            // restore is due at 1.0 and the last at 1.8. The extra second after the loop passes
            // them all.
            mainQueue.advance(0.4);
        }
        mainQueue.advance(1.0);
        EXPECT_EQ(clipboardText(), "user clipboard");
        EXPECT_EQ(selectionText(), "user selection");
        EXPECT_EQ(mainQueue.pendingCount(), 0u);
    }
}

TEST_F(TextInjectorTest, EmptyClipboardStaysEmpty) {
    clipboard->clearContents();
    injector->insertText("dictated");
    // Saving an empty clipboard is not traced, but it still has to be remembered: the dictation is
    // removed after the second and the clipboard ends up empty, not holding the text.
    EXPECT_EQ(std::count(traces.begin(), traces.end(), "[TextInjector] Saved clipboard (0 types)"), 0);
    EXPECT_EQ(clipboardText(), "dictated");
    mainQueue.advance(1.0);
    EXPECT_TRUE(clipboard->items.empty());
    // The last line is still that of the paste, so emptying the clipboard again goes untraced.
    EXPECT_EQ(traces.back(), "[TextInjector] Posted Cmd+V at HID level");
}

TEST_F(TextInjectorTest, SeveralItemsComeBackAsOneItemWithAllTheirTypes) {
    clipboard->items = {
        ClipboardItem{{entry("text/plain", "first"), entry("text/html", "<b>first</b>")}},
        ClipboardItem{{entry("text/plain", "second"), entry("image/png", "PNG")}},
    };
    injector->insertText("dictated");
    // Index 3 follows the lines for the application, the missing focus and the chosen path. The
    // count is of entries over all items, 2 + 2 = 4, although text/plain occurs twice and only
    // three types remain after merging.
    EXPECT_EQ(traces.at(3), "[TextInjector] Saved clipboard (4 types)");
    mainQueue.advance(1.0);
    EXPECT_EQ(traces.back(), "[TextInjector] Clipboard restored (4 types)");
    // A later entry of a type replaces an earlier one on the merged item.
    ASSERT_EQ(clipboard->items.size(), 1u);
    EXPECT_THAT(clipboard->items[0].entries, ElementsAre(entry("text/plain", "second"), entry("text/html", "<b>first</b>"),
                                                         entry("image/png", "PNG")));
}

TEST_F(TextInjectorTest, TwoQuickPastesGiveTheUsersClipboardBack) {
    injector->insertText("first dictation");
    // The pastes are at 0 and 0.5, so their restores are due at 1.0 and 1.5. At 1.1 the first must
    // do nothing, or it would take the second text away before its program has read it; at 1.6 the
    // second brings the user's contents back.
    mainQueue.advance(0.5);
    injector->insertText("second dictation");
    EXPECT_EQ(traces.back(), "[TextInjector] Posted Cmd+V at HID level");
    // The second paste finds the injector's own text on the clipboard. Saving that would lose the
    // user's contents for good, so the earlier saved copy is carried forward.
    EXPECT_THAT(traces, ::testing::Contains("[TextInjector] Clipboard still holds the previous dictation; keeping "
                                            "the saved clipboard (1 types)"));
    mainQueue.advance(0.6);  // the first paste's restore is due: a later paste is pending
    EXPECT_EQ(clipboardText(), "second dictation");
    mainQueue.advance(0.5);
    EXPECT_EQ(clipboardText(), "user clipboard");
    EXPECT_EQ(traces.back(), "[TextInjector] Clipboard restored (1 types)");
    EXPECT_EQ(mainQueue.pendingCount(), 0u);
}

TEST_F(TextInjectorTest, AClipboardTheUserChangedIsNotOverwritten) {
    injector->insertText("dictated");
    mainQueue.advance(0.3);
    // The restore compares the clipboard with what was pasted. A different text means somebody
    // else wrote to it since, and the saved contents are dropped.
    clipboard->holdText("copied by the user meanwhile");
    mainQueue.advance(1.0);
    EXPECT_EQ(clipboardText(), "copied by the user meanwhile");
    EXPECT_EQ(traces.back(), "[TextInjector] Clipboard changed since the paste; not restored");
}

TEST_F(TextInjectorTest, UserCopyBetweenTwoPastesIsWhatComesBack) {
    injector->insertText("first dictation");
    mainQueue.advance(0.3);
    // Because of this copy the second paste, at 0.5, no longer finds the first dictation and saves
    // "user copy" anew. The restore due at 1.0 is passed over, and the one due at 1.5 puts back
    // the newer copy, not the text from before both pastes.
    clipboard->holdText("user copy");
    mainQueue.advance(0.2);
    injector->insertText("second dictation");
    mainQueue.advance(0.5);  // first restore due: superseded
    EXPECT_EQ(clipboardText(), "second dictation");
    mainQueue.advance(1.0);
    EXPECT_EQ(clipboardText(), "user copy");
}

TEST_F(TextInjectorTest, UnreadableClipboardStillPastes) {
    // A clipboard that cannot be read is not the same as an empty one and gets its own trace, but
    // it does not prevent the paste.
    clipboard->readable = false;
    injector->insertText("dictated");
    EXPECT_THAT(traces, ::testing::Contains("[TextInjector] Clipboard could not be read; nothing saved"));
    EXPECT_TRUE(pastedOnce());
    mainQueue.advance(1.0);
    // Nothing was saved: the dictation does not stay behind on the clipboard.
    EXPECT_TRUE(clipboard->items.empty());
}

// A paste whose keys cannot be sent is no insertion: the text stays on the clipboard (the
// user's old contents are not put back over it) and the failure says so.
TEST_F(TextInjectorTest, PasteKeysThatCannotBeMadeLeaveTheTextOnTheClipboardAndFail) {
    keyboard->canCreateEvents = false;
    EXPECT_EQ(insertExpectingInjectionFailure("dictated"),
              "The text is on the clipboard: paste it yourself. The paste keys could not be sent: the key events "
              "could not be made (fake keyboard switched off)");
    EXPECT_TRUE(keyboard->posted.empty());
    EXPECT_EQ(traces.back(),
              "[TextInjector] Text left on the clipboard: the key events could not be made (fake keyboard switched off)");
    // No restore may act after the failure, since the message has just told the user that the text
    // is on the clipboard.
    mainQueue.advance(1.0);
    EXPECT_EQ(clipboardText(), "dictated");
    // An ordinary paste leaves the selection alone.
    EXPECT_EQ(selectionText(), "user selection");
}

TEST_F(TextInjectorTest, ClipboardWorkIsHandedToTheMainThread) {
    mainQueue.onMainThread = false;
    injector->insertText("dictated");
    // One hand-over covers the whole paste. Saving, writing and sending in separate hand-overs
    // would let other main-thread work change the clipboard between the steps. The terminal path
    // below adds exactly one more.
    EXPECT_EQ(mainQueue.handOvers, 1);
    frontmost->identifier = "org.gnome.Terminal";
    injector->insertText("more");
    EXPECT_EQ(mainQueue.handOvers, 2);
}

// At quit the restore a second after a paste would never run: it runs at once, by the same
// rules, and only once.
TEST_F(TextInjectorTest, PendingRestoreCanBeRunAtOnce) {
    injector->restorePendingClipboard();  // nothing pending: nothing touched
    EXPECT_EQ(clipboardText(), "user clipboard");

    injector->insertText("dictated");
    // No time has passed since the paste, so this call alone brings the contents back. The
    // scheduled restore is still in the queue and must find nothing pending, or it would undo the
    // later copy at its own time.
    injector->restorePendingClipboard();
    EXPECT_EQ(clipboardText(), "user clipboard");
    EXPECT_EQ(traces.back(), "[TextInjector] Clipboard restored (1 types)");
    clipboard->holdText("copied later");
    mainQueue.advance(1.0);  // the scheduled restore has nothing left to do
    EXPECT_EQ(clipboardText(), "copied later");

    injector->insertText("dictated again");
    clipboard->holdText("copied by the user meanwhile");
    // Running early does not skip the comparison: the clipboard no longer holds the dictation, so
    // the user's copy stays.
    injector->restorePendingClipboard();
    EXPECT_EQ(clipboardText(), "copied by the user meanwhile");
}

TEST_F(TextInjectorTest, PendingRestoreOutlivingTheInjectorDoesNothing) {
    injector->insertText("dictated");
    // The queue belongs to the fixture and still holds the scheduled work, which must notice that
    // its injector is gone before using it. Only the queue is checked afterwards, because the
    // fakes were handed to the injector.
    injector.reset();
    mainQueue.advance(1.0);
    EXPECT_EQ(mainQueue.pendingCount(), 0u);
}

TEST_F(TextInjectorTest, ReadContextGivesTheLastCharactersOfTheField) {
    struct Case {
        std::string name;
        std::string text;
        int maxChars;
        std::string expected;
    };
    const std::string sixHundred = std::string(100, 'a') + std::string(500, 'b');
    const std::string accented = "e\xCC\x81";  // e + combining acute: one character
    // The limit counts whole characters, not bytes or code points: the last 3 of "ab" + two
    // accented letters + an emoji are five code points. A limit of zero or less gives an empty
    // string, which is a different answer from the nullopt for a field that cannot be read.
    const Case cases[] = {
        {"600 characters", sixHundred, 500, std::string(500, 'b')},
        {"exactly 500", std::string(500, 'c'), 500, std::string(500, 'c')},
        {"shorter", "short", 500, "short"},
        {"empty", "", 500, ""},
        {"grapheme clusters", "ab" + accented + accented + "\xF0\x9F\x91\x8D", 3, accented + accented + "\xF0\x9F\x91\x8D"},
        {"zero", "abc", 0, ""},
        {"negative", "abc", -4, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        accessibility->focus(FakeAccessibleElement::textField(c.text));
        EXPECT_EQ(injector->readContext(c.maxChars), c.expected);
    }
}

// Only the end of the field is read, cut at a code point; characters that straddle the cut,
// or whose boundary depends on what comes before them, come out as the forward walk over the
// whole text gives them.
TEST_F(TextInjectorTest, ReadContextFromTheEndOfTheFieldMatchesTheForwardWalk) {
    const std::string flag = "\U0001F1E9\U0001F1EA";
    const std::string indicator = "\U0001F1E9";
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
    std::string marks;  // 18 combining marks: one character with the letter before them
    for (int i = 0; i < 18; ++i) marks += "\u0301";
    std::string indicators;  // 25 regional indicators: 12 flags and a lone one
    for (int i = 0; i < 25; ++i) indicators += indicator;
    struct Case {
        std::string name;
        std::string text;
        int maxChars;
    };
    // Each text puts the cut where the end alone is misleading. Regional indicators pair up from
    // the start of their run: 25 end in a flag and a lone one, but 26 end in a flag, so the parity
    // needs the whole run. Long families and stacks of accents reach back far beyond a few bytes
    // per character. CR LF is one character, so in the lone CR row the last 21 are CR LF and the
    // twenty letters, without the first CR.
    const Case cases[] = {
        {"flags and a lone indicator", "x" + indicators, 2},
        {"flags after an odd run", "x" + indicators + indicator + "yz", 3},
        {"flags in pairs", "ab" + flag + flag + flag, 2},
        {"family sequences", "x" + family + family + family + family, 2},
        {"combining accents", "x" + std::string("a") + marks + marks + "bc", 3},
        {"CR LF before a long character", "ab\r\no" + marks, 2},
        {"lone CR before LF", "\r\r\n" + std::string(20, 'z'), 21},
        {"hangul", "\u1100\u1161\u11A8\uAC00\u11A8\u11A8", 2},
        {"letters", std::string(100, 'a') + std::string(500, 'b'), 500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        accessibility->focus(FakeAccessibleElement::textField(c.text));
        // The cast needs a limit that is not negative, which holds for every row here.
        EXPECT_EQ(injector->readContext(c.maxChars),
                  lastCharactersByForwardWalk(c.text, static_cast<std::size_t>(c.maxChars)));
    }
}

// A field holding a whole document gives its last 500 characters from its end alone.
TEST_F(TextInjectorTest, ReadContextOfAFieldOfManyMegabytesReadsOnlyItsEnd) {
    std::string end;
    // Each repetition is 12 characters: the five letters, three spaces, a flag, a family, an
    // accented letter and CR LF. Sixty of them make 720, more than the 500 asked for, so the
    // answer lies wholly inside this part and the expected value can be computed without walking
    // the long filler.
    for (int i = 0; i < 60; ++i) end += "Gr\u00FC\u00DFe \U0001F1E9\U0001F1EA \U0001F468\u200D\U0001F469\u200D\U0001F467 e\u0301\r\n";
    auto field = FakeAccessibleElement::textField(std::string(24'000'000, 'x') + "\n" + end);
    accessibility->focus(field);
    // What follows a line feed is split the same whatever precedes it.
    EXPECT_EQ(injector->readContext(500), lastCharactersByForwardWalk(end, 500));
    // The 500 characters take under 2 KB here, so the bound leaves room for reading some way
    // before them to find a sure boundary, but not for going through the 24,000,000 bytes in
    // front.
    EXPECT_LE(field->bytesRead, 16u * 1024);
}

TEST_F(TextInjectorTest, ReadContextHasNothingWithoutAStringValueOrFocus) {
    auto element = FakeAccessibleElement::textField("");
    // The element is a text field with no readable value, as opposed to an empty one, which would
    // give an empty string. A missing focus gives the same nullopt.
    element->text.reset();
    accessibility->focus(element);
    EXPECT_EQ(injector->readContext(500), std::nullopt);
    accessibility->focus(nullptr);
    EXPECT_EQ(injector->readContext(500), std::nullopt);
}

TEST_F(TextInjectorTest, ReadContextNeverReadsAPasswordField) {
    auto password = FakeAccessibleElement::textField("hunter2");
    password->secure = true;
    accessibility->focus(password);
    EXPECT_EQ(injector->readContext(500), std::nullopt);
    // The result alone would not show a value that was read and then thrown away. Both counters at
    // zero mean the secure flag is checked before anything is fetched.
    EXPECT_EQ(password->valueReads, 0);
    EXPECT_EQ(password->bytesRead, 0u);
}

}  // namespace
}  // namespace quillora
