/*
 * Drives the real menu view by showing it, clicking rows and buttons and reading labels back by
 * name. State flows in along two paths: appState and settings changes reach the widgets at once,
 * whereas permissions and the device list are read when the view is shown, so a test that alters
 * those later hides it and shows it again. Choices flow back into settings and the audio device
 * manager, and requests to close, quit or open settings leave as signals. The view is built on
 * first use, so stored choices and device faults can be prepared before it exists.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QSignalSpy>

#include "Quillora/UI/AboutWindow.hpp"
#include "Quillora/UI/ElidedTextLabel.hpp"
#include "Quillora/UI/MenuBar/MenuActionButton.hpp"
#include "Quillora/UI/MenuBar/MenuBarView.hpp"
#include "Quillora/UI/MenuBar/MicrophoneRow.hpp"
#include "Tests/Quillora/UI/MenuBar/MenuBarFixture.hpp"
#include "Tests/Quillora/UI/ShownText.hpp"

namespace quillora::ui {
namespace {

using testsupport::child;
using testsupport::shown;

class MenuBarViewTests : public testsupport::MenuBarFixture {
protected:
    // Builds the view on the first call and returns the same one afterwards. Anything the
    // constructor should find, such as a stored microphone, has to be set before that call;
    // creating a QSignalSpy on view() already counts as one.
    MenuBarView& view() {
        if (!view_) view_ = std::make_unique<MenuBarView>(appState, updater, settings, hardware, permissions);
        return *view_;
    }
    // Lets pending events run after showing, so that geometry and visibility are settled when a
    // test reads them.
    void show() {
        view().show();
        testsupport::processEvents();
    }
    QString labelText(const char* name) { return child<QLabel>(view(), name)->text(); }
    MenuActionButton* action(const char* title) { return child<MenuActionButton>(view(), title); }
    // Returns the microphone rows from top to bottom. findChildren() does not sort by position, so
    // they are ordered by y, which needs a finished layout: call show() first. After a choice or a
    // new showing, fetch them again rather than keep old pointers.
    std::vector<MicrophoneRow*> rows() {
        std::vector<MicrophoneRow*> result;
        for (auto* row : view().findChildren<MicrophoneRow*>()) {
            if (row->parentWidget() != nullptr) result.push_back(row);
        }
        std::sort(result.begin(), result.end(), [](MicrophoneRow* a, MicrophoneRow* b) { return a->y() < b->y(); });
        return result;
    }
    // Searches the whole application, since an About window is a top-level widget. Windows that
    // were closed are passed over.
    static std::vector<AboutWindow*> aboutWindows() {
        std::vector<AboutWindow*> result;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* about = qobject_cast<AboutWindow*>(widget); about != nullptr && about->isVisible()) {
                result.push_back(about);
            }
        }
        return result;
    }

    // Null until view() runs; destroyed before the fixture's state and fakes that the view was
    // given.
    std::unique_ptr<MenuBarView> view_;
};

TEST_F(MenuBarViewTests, ShowsTheStateAndFollowsItsChanges) {
    show();
    EXPECT_EQ(view().width(), 280);
    EXPECT_EQ(labelText("title"), "Quillora");
    EXPECT_EQ(labelText("modelName"), "Parakeet TDT");
    EXPECT_EQ(labelText("languageText"), "Auto-detect");
    EXPECT_EQ(labelText("wordsText"), "0 words");
    EXPECT_FALSE(child<QLabel>(view(), "engineDot")->property("loaded").toBool());
    EXPECT_FALSE(shown(child<QWidget>(view(), "errorRow")));

    // No events are processed between these setters and the checks, so the labels have to follow
    // the state's changes directly.
    appState.addWordsToday(1);
    appState.setCurrentLanguage("fr");
    appState.setIsEngineLoaded(true);
    EXPECT_EQ(labelText("wordsText"), "1 words");
    EXPECT_EQ(labelText("languageText"), "fr");
    EXPECT_TRUE(child<QLabel>(view(), "engineDot")->property("loaded").toBool());

    appState.setDictationStatus(DictationStatus::error("Transcription failed: the model answered nothing useful at "
                                                       "all, which is a rather long message to show in two lines"));
    EXPECT_TRUE(shown(child<QWidget>(view(), "errorRow")));
    auto* errorText = child<ElidedTextLabel>(view(), "errorText");
    // text() keeps the whole message; visibleLines() holds the part that fits.
    EXPECT_TRUE(errorText->text().startsWith("Transcription failed: "));
    EXPECT_LE(errorText->visibleLines().size(), 2);
    appState.setDictationStatus(DictationStatus::idle());
    EXPECT_FALSE(shown(child<QWidget>(view(), "errorRow")));
}

// A failed engine load stays in the error row, read whole on hover, through a refused
// dictation, until a load succeeds; a running load shows how far it is.
TEST_F(MenuBarViewTests, EngineLoadFailureStaysWholeOnHoverUntilTheEngineLoads) {
    show();
    appState.setEngineLoadProgress({{0.42, true}});
    EXPECT_TRUE(shown(child<QWidget>(view(), "engineProgress")));
    EXPECT_EQ(labelText("engineProgress"), "Downloading models: 42 %");

    const std::string failure = "Failed to load STT engine: " + std::string(40, 'x') +
                                " the repository lists no file the runtime can run, so nothing could be loaded";
    appState.setEngineLoadProgress(std::nullopt);
    appState.setEngineLoadError(failure);
    appState.setDictationStatus(DictationStatus::error(failure));
    EXPECT_FALSE(shown(child<QWidget>(view(), "engineProgress")));
    auto* errorText = child<ElidedTextLabel>(view(), "errorText");
    // The refused dictation replaces the status while the load error stays set, and the row must
    // keep showing the load error.
    appState.setDictationStatus(DictationStatus::error("STT engine is not loaded"));
    EXPECT_TRUE(shown(child<QWidget>(view(), "errorRow")));
    EXPECT_EQ(errorText->text().toStdString(), failure);
    // A tooltip may be read as markup, so it is compared by what a reader would see rather than by
    // its raw string.
    EXPECT_EQ(uitext::shownText(errorText->toolTip()).toStdString(), failure);
    EXPECT_LE(errorText->visibleLines().size(), 2);

    appState.setIsEngineLoaded(true);
    appState.setEngineLoadError(std::nullopt);
    // With the load error gone the row falls back to the status, which still holds the refusal
    // because nothing reset it.
    EXPECT_EQ(errorText->text(), QStringLiteral("STT engine is not loaded"));
}

// Errors, the hotkey's problem and the stored language come from outside the panel: each
// reads exactly as written, whatever markup it seems to hold.
TEST_F(MenuBarViewTests, OutsideTextsReadAsWritten) {
    show();
    const QString& hostile = uitext::markupLikeText();
    const std::string value = hostile.toStdString();
    appState.setCurrentLanguage(value);
    appState.setHotkeyProblem(value);
    appState.setDictationStatus(DictationStatus::error(value));
    // What counts is the text as it reads in the label's own format, so a label that took the
    // value for markup would fail here.
    for (const char* name : {"languageText", "hotkeyProblemText"}) {
        auto* label = child<QLabel>(view(), name);
        EXPECT_EQ(uitext::shownText(label->text(), label->textFormat()), hostile) << name;
    }
    EXPECT_EQ(uitext::shownText(child<ElidedTextLabel>(view(), "errorText")->toolTip()), hostile);
    appState.setDictationStatus(DictationStatus::idle());
    EXPECT_TRUE(child<ElidedTextLabel>(view(), "errorText")->toolTip().isEmpty()) << "no error, no tooltip";
}

TEST_F(MenuBarViewTests, HotkeyBadgeShowsTheConfiguredHotkeyAndFollowsIt) {
    show();
    EXPECT_EQ(labelText("hotkeyBadge"), "Fn");
    HotkeyConfig custom;
    custom.keyCode = 49;  // space
    custom.modifiers = ModifierFlags::control | ModifierFlags::option;
    // The badge follows the stored setting without a new showing; control is written as Ctrl and
    // option as Alt.
    settings.setHotkeyConfig(custom);
    EXPECT_EQ(labelText("hotkeyBadge"), "Ctrl+Alt+Space");
}

TEST_F(MenuBarViewTests, HotkeyThatCannotWorkIsExplainedInFullUntilItWorks) {
    show();
    EXPECT_FALSE(shown(child<QWidget>(view(), "hotkeyProblemRow")));
    const std::string problem =
        "The hotkey Fn cannot work: this keyboard's Fn key sends nothing other programs can see. "
        "Choose another hotkey in Settings > Hotkeys.";
    appState.setHotkeyProblem(problem);
    EXPECT_TRUE(shown(child<QWidget>(view(), "hotkeyProblemRow")));
    EXPECT_EQ(labelText("hotkeyProblemText").toStdString(), problem);
    // It is no dictation error: the error row stays hidden.
    EXPECT_FALSE(shown(child<QWidget>(view(), "errorRow")));
    appState.setHotkeyProblem(std::nullopt);
    EXPECT_FALSE(shown(child<QWidget>(view(), "hotkeyProblemRow")));
}

TEST_F(MenuBarViewTests, PermissionNoticeAppearsWhileEitherPermissionIsMissing) {
    struct Case {
        bool microphone;
        bool accessibility;
    };
    for (const auto& item : std::vector<Case>{{true, true}, {false, true}, {true, false}, {false, false}}) {
        permissions.microphone = item.microphone;
        permissions.accessibility = item.accessibility;
        // The fake's flags are plain fields that notify nobody, so the view has to be shown anew
        // to ask for them again.
        view().hide();
        show();
        EXPECT_EQ(shown(child<QWidget>(view(), "permissionNotice")), !(item.microphone && item.accessibility))
            << item.microphone << item.accessibility;
    }
}

TEST_F(MenuBarViewTests, MicrophoneRowsListTheDevicesAndAChoiceMovesTheCheckAndIsStored) {
    QSignalSpy dismissed(&view(), &MenuBarView::dismissRequested);
    show();
    auto list = rows();
    // The automatic row and the fixture's two devices; device 9, the headset, is the default and
    // gives the first row its name.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]->text(), "Auto-detect (Headset)");
    EXPECT_EQ(list[1]->text(), "Built-in Microphone");
    EXPECT_EQ(list[2]->text(), "Headset");
    EXPECT_TRUE(list[0]->isSelected());

    list[1]->click();
    EXPECT_EQ(settings.selectedMicrophoneUID(), "builtin.source");
    EXPECT_EQ(view().audioDeviceManager().selectedDeviceUID(), "builtin.source");
    list = rows();
    EXPECT_FALSE(list[0]->isSelected());
    EXPECT_TRUE(list[1]->isSelected());
    EXPECT_FALSE(list[2]->isSelected());

    list[0]->click();
    EXPECT_EQ(settings.selectedMicrophoneUID(), "auto");
    EXPECT_TRUE(rows()[0]->isSelected());
    EXPECT_EQ(dismissed.count(), 0) << "choosing a microphone leaves the panel open";
}

TEST_F(MenuBarViewTests, StartsFromTheStoredChoiceAndReadsTheDevicesAgainEachTimeItIsShown) {
    // Stored before the spy below creates the view, so the selection must come from settings and
    // not from a click.
    settings.setSelectedMicrophoneUID("headset.source");
    QSignalSpy appeared(&view(), &MenuBarView::appeared);
    show();
    EXPECT_EQ(view().audioDeviceManager().selectedDeviceUID(), "headset.source");
    EXPECT_TRUE(rows()[2]->isSelected());

    view().hide();
    hardware.setInputs({{7, "Built-in Microphone", "builtin.source", 2}});  // the headset was unplugged
    // Without a default device the automatic row loses its parentheses. The missing headset is not
    // replaced by the automatic choice, so neither remaining row is checked.
    hardware.setDefaultInput(std::nullopt);
    show();
    auto list = rows();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->text(), "Auto-detect");
    EXPECT_FALSE(list[0]->isSelected());
    EXPECT_FALSE(list[1]->isSelected()) << "a choice no longer listed checks no row";
    EXPECT_EQ(appeared.count(), 2);
}

TEST_F(MenuBarViewTests, NoSoundServerLeavesOnlyTheAutomaticRow) {
    // The fixture still names a default input; with the server unreachable that name must not
    // appear either, hence the bare label.
    hardware.setUnreachable(true);
    show();
    auto list = rows();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->text(), "Auto-detect");
}

TEST_F(MenuBarViewTests, UpdateCheckIsGreyedAndInertWhileTheUpdaterCannotCheck) {
    show();
    auto* check = action("Check for Updates...");
    EXPECT_FALSE(check->isEnabled());
    QSignalSpy finished(&updater, &SoftwareUpdater::checkFinished);
    // trigger() bypasses the button, and click() does nothing on a disabled one, so the two calls
    // test separate guards. A check that did start would report through checkFinished at once, as
    // this updater has no feed.
    view().trigger(MenuAction::checkForUpdates);
    check->click();
    EXPECT_EQ(finished.count(), 0);
}

TEST_F(MenuBarViewTests, UpdateCheckStartsACheckAndLeavesThePanelOpen) {
    // A feed on this machine where nothing listens: the check starts and then fails.
    SoftwareUpdater reachable("http://127.0.0.1:9/feed.json", "0.1.0");
    // A view of its own, because the fixture's updater cannot check. Declared after the updater it
    // uses, so it is destroyed first.
    MenuBarView local(appState, reachable, settings, hardware, permissions);
    local.show();
    QSignalSpy dismissed(&local, &MenuBarView::dismissRequested);
    QSignalSpy finished(&reachable, &SoftwareUpdater::checkFinished);
    auto* check = child<MenuActionButton>(local, "Check for Updates...");
    ASSERT_TRUE(check->isEnabled());
    check->click();
    // No events have been processed since the click, so the failure has not come in yet; the wait
    // below lets it arrive.
    EXPECT_FALSE(reachable.canCheckForUpdates()) << "a check is running";
    EXPECT_FALSE(check->isEnabled());
    EXPECT_EQ(dismissed.count(), 0);
    ASSERT_TRUE(finished.wait(20000));
    EXPECT_TRUE(check->isEnabled());
}

TEST_F(MenuBarViewTests, AboutClosesThePanelAndOpensANewWindowEachTime) {
    show();
    QSignalSpy dismissed(&view(), &MenuBarView::dismissRequested);
    action("About Quillora")->click();
    action("About Quillora")->click();
    EXPECT_EQ(dismissed.count(), 2);
    auto windows = aboutWindows();
    EXPECT_EQ(windows.size(), 2u);
    // Closed here because aboutWindows() looks through the whole application and could find them
    // from a later test.
    for (auto* window : windows) window->close();
    testsupport::processEvents();
}

TEST_F(MenuBarViewTests, SettingsClosesThePanelThenAsksForTheSettingsWindow) {
    show();
    // Two separate counts would not show the sequence, so both signals write to one list.
    std::vector<std::string> order;
    QObject::connect(&view(), &MenuBarView::dismissRequested, [&] { order.push_back("dismiss"); });
    QObject::connect(&view(), &MenuBarView::openSettingsRequested, [&] { order.push_back("settings"); });
    action("Settings...")->click();
    EXPECT_EQ(order, (std::vector<std::string>{"dismiss", "settings"}));
}

TEST_F(MenuBarViewTests, QuitAsksTheApplicationToQuitWithoutClosingThePanelFirst) {
    show();
    QSignalSpy dismissed(&view(), &MenuBarView::dismissRequested);
    QSignalSpy quit(&view(), &MenuBarView::quitRequested);
    action("Quit Quillora")->click();
    EXPECT_EQ(quit.count(), 1);
    EXPECT_EQ(dismissed.count(), 0);
}

// Settings and quit carry a shortcut in the model; the other two have none and give an empty text.
TEST_F(MenuBarViewTests, ActionsShowTheirShortcutsAsThisDesktopWritesThem) {
    show();
    EXPECT_EQ(action("Settings...")->shortcutText(), "Ctrl+,");
    EXPECT_EQ(action("Quit Quillora")->shortcutText(), "Ctrl+Q");
    EXPECT_TRUE(action("About Quillora")->shortcutText().isEmpty());
    EXPECT_TRUE(action("Check for Updates...")->shortcutText().isEmpty());
    EXPECT_EQ(action("Settings...")->symbolName(), "gear");
}

}  // namespace
}  // namespace quillora::ui
