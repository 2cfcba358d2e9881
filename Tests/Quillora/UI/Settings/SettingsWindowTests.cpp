/*
 * Drives the settings window through its real widgets and checks both what the panes show and what
 * reaches the database. A test usually calls open(), which hands the state to the controller,
 * shows the window and picks a tab; child() then finds widgets by object name, and stored() or
 * scalar() read the result over a separate SQLite connection. The controller, the settings and the
 * application state are shared by all steps of a test. Widget references belong to the current
 * window, so they must be looked up again once a closed window has been replaced.
 */
#include "Quillora/UI/Settings/SettingsWindowController.hpp"

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <QCheckBox>
#include <QComboBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QScreen>
#include <QSlider>
#include <QTabWidget>
#include <QTableWidget>
#include <QToolButton>

#include "Quillora/App/AppState.hpp"
#include "Quillora/UI/Settings/DictionarySettingsView.hpp"
#include "Quillora/UI/Settings/HotkeySettingsView.hpp"
#include "Quillora/UI/Settings/PrivacySettingsView.hpp"
#include "Quillora/UI/Settings/SettingsWindow.hpp"
#include "Tests/Quillora/UI/ShownText.hpp"
#include "Tests/Quillora/UI/Settings/SettingsTestSupport.hpp"

namespace quillora {
namespace {

// The order is that of the tabs, because the values go straight to setCurrentIndex: general is 0
// and privacy is 5. A tab that is moved or inserted has to be moved or inserted here too.
enum TabIndex { general, hotkeys, models, processing, dictionary, privacy };

class SettingsWindowTests : public testing::SettingsFixture {
protected:
    // May be called repeatedly in one test: a window still open is reused and only changes tab,
    // while a closed one is replaced by a new one. The tab is set each time, so the result does
    // not depend on where the window was before.
    SettingsWindow& open(TabIndex tab = general) {
        controller.configure(appState);
        controller.showSettings();
        EXPECT_NE(controller.window(), nullptr);
        controller.window()->tabWidget()->setCurrentIndex(tab);
        return *controller.window();
    }
    // Searches the whole window, including panes on tabs that are not in front. A widget of
    // another type under the same name counts as missing. Throwing lets the helper return a
    // reference, and GoogleTest reports the exception as a failure of the test.
    template <typename T>
    T& child(const char* name) {
        T* found = controller.window()->findChild<T*>(QString::fromLatin1(name));
        if (!found) throw std::runtime_error(std::string("no widget named ") + name);
        return *found;
    }
    // Qt's list of top-level widgets also holds hidden ones, and a closed settings window is only
    // hidden, so visibility has to be checked as well.
    int settingsWindowsShown() {
        int count = 0;
        for (auto* widget : QApplication::topLevelWidgets()) {
            if (qobject_cast<SettingsWindow*>(widget) && widget->isVisible()) ++count;
        }
        return count;
    }

    // Sends the autostart entry to the scratch folder instead of the user's own configuration. It
    // stands before the controller so that the variable is in place for the controller's whole
    // life.
    sonvale::ScopedEnvironment configHome{"XDG_CONFIG_HOME", (scratch / "config").string()};
    AppState appState;
    // Declared after appState and so destroyed before it: at the end of a test the window goes
    // while its state still exists.
    SettingsWindowController controller{&settings};
};

// Calls showSettings without configure, which must do nothing at all: no window is created, not
// even a hidden one.
TEST_F(SettingsWindowTests, NothingIsShownBeforeTheStateIsHandedOver) {
    controller.showSettings();
    EXPECT_EQ(controller.window(), nullptr);
    EXPECT_EQ(settingsWindowsShown(), 0);
}

TEST_F(SettingsWindowTests, FixedTitledOrdinaryWindowWithSixTabsOnGeneral) {
    auto& window = open();
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Quillora Settings"));
    EXPECT_EQ(window.size(), QSize(600, 500));
    // Equal minimum and maximum sizes are what keep the user from resizing the window.
    EXPECT_EQ(window.minimumSize(), QSize(600, 500));
    EXPECT_EQ(window.maximumSize(), QSize(600, 500));
    const auto flags = window.windowFlags();
    EXPECT_FALSE(flags & Qt::WindowStaysOnTopHint) << "other programs' windows and About may cover it";
    EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);

    controller.window()->tabWidget()->setCurrentIndex(general);
    auto* tabs = window.tabWidget();
    const QStringList titles = {"General", "Hotkeys", "Models", "Processing", "Dictionary", "Privacy"};
    ASSERT_EQ(tabs->count(), titles.size());
    for (int i = 0; i < tabs->count(); ++i) {
        EXPECT_EQ(tabs->tabText(i), titles[i]);
        EXPECT_FALSE(tabs->tabIcon(i).isNull()) << i;
    }
    EXPECT_EQ(tabs->currentIndex(), 0);

    // Centred on the screen.
    QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // Centres are whole pixels, so halving an odd size can be off by one on each axis; the sum of
    // both offsets may therefore reach 2.
    EXPECT_LE((window.geometry().center() - area.center()).manhattanLength(), 2);
}

TEST_F(SettingsWindowTests, OpeningTwiceKeepsOneWindow) {
    auto& first = open(processing);
    controller.showSettings();
    EXPECT_EQ(controller.window(), &first);
    // Showing an open window again must not send the user back to the General tab.
    EXPECT_EQ(first.tabWidget()->currentIndex(), processing);
    EXPECT_EQ(settingsWindowsShown(), 1);
}

TEST_F(SettingsWindowTests, ClosedWindowIsReplacedByAFreshOne) {
    auto& first = open(hotkeys);
    child<QPushButton>("recordButton").click();
    // A QPointer becomes null when its object is deleted, which tells a window that is merely
    // hidden from one that is gone. The plain reference must not be used after the next
    // showSettings.
    QPointer<SettingsWindow> old = &first;
    first.move(0, 0);  // the user moved it away before closing
    first.close();
    EXPECT_FALSE(first.isVisible());
    ASSERT_TRUE(old);  // closing hides, the controller keeps it

    controller.showSettings();
    // The old window has to be deleted by the time showSettings returns, not at some later turn of
    // the event loop.
    EXPECT_FALSE(old);
    ASSERT_NE(controller.window(), nullptr);
    EXPECT_EQ(controller.window()->tabWidget()->currentIndex(), general);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_LE((controller.window()->geometry().center() - area.center()).manhattanLength(), 2)
        << "the new window is centred again";
    EXPECT_EQ(settingsWindowsShown(), 1);
    controller.window()->tabWidget()->setCurrentIndex(hotkeys);
    // The recording begun in the old window must not carry over. The button is looked up anew
    // because the earlier one died with its window.
    EXPECT_EQ(child<QPushButton>("recordButton").text(), QStringLiteral("Record New Hotkey"));
}

// A minimised window still counts as open, so it is restored and keeps its identity, unlike a
// closed one.
TEST_F(SettingsWindowTests, MinimisedWindowIsBroughtBackInsteadOfDuplicated) {
    auto& window = open();
    window.showMinimized();
    controller.showSettings();
    EXPECT_EQ(controller.window(), &window);
    EXPECT_FALSE(window.isMinimized());
}

TEST_F(SettingsWindowTests, HotkeyPaneRecordsAndEndsTheRecordingWhenHidden) {
    // The spy keeps one entry per signal, and recording[n][0] is the flag sent with the n-th: true
    // when a recording starts, false when it ends.
    QSignalSpy recording(&controller, &SettingsWindowController::hotkeyRecordingChanged);
    auto& window = open(hotkeys);
    auto& record = child<QPushButton>("recordButton");
    auto& hint = child<QLabel>("recordingHint");
    // isHidden reports whether the label itself was hidden, whatever tab is in front; isVisible
    // would also be false merely because its pane is not shown.
    EXPECT_TRUE(hint.isHidden());
    record.click();
    EXPECT_EQ(record.text(), QStringLiteral("Cancel"));
    EXPECT_FALSE(hint.isHidden());
    EXPECT_EQ(hint.text(), QStringLiteral("Press a key..."));

    // Another tab: the recorder lets go, and typing in the dictionary pane is just typing.
    window.tabWidget()->setCurrentIndex(dictionary);
    auto& field = child<QLineEdit>("spokenField");
    // Carries the X11 keysym as the native virtual key and the text a line edit inserts. Sent with
    // sendEvent, it passes any event filters before it reaches the field, so a recorder still
    // listening would swallow it.
    QKeyEvent key(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, 0, XK_a, 0, QStringLiteral("a"));
    QCoreApplication::sendEvent(&field, &key);
    EXPECT_EQ(field.text(), QStringLiteral("a"));
    // Nothing was stored and nobody was told of a new hotkey: an abandoned recording leaves the
    // configuration as it was.
    EXPECT_EQ(stored("hotkeyConfig"), "");
    EXPECT_EQ(hotkeyPosts.count(), 0);
    ASSERT_EQ(recording.count(), 2);
    EXPECT_TRUE(recording[0][0].toBool());
    EXPECT_FALSE(recording[1][0].toBool());

    // Coming back shows the idle pane; the recording that was cut off is not resumed.
    window.tabWidget()->setCurrentIndex(hotkeys);
    EXPECT_EQ(record.text(), QStringLiteral("Record New Hotkey"));
    EXPECT_TRUE(hint.isHidden());
}

TEST_F(SettingsWindowTests, ClosingTheWindowEndsARecording) {
    QSignalSpy recording(&controller, &SettingsWindowController::hotkeyRecordingChanged);
    auto& window = open(hotkeys);
    child<QPushButton>("recordButton").click();
    window.close();
    // Exactly one start and one end: hiding the pane on close must not announce the end twice.
    ASSERT_EQ(recording.count(), 2);
    EXPECT_FALSE(recording[1][0].toBool());
}

// The recording keeps the dictation hotkey switched off and sees only this window's keys:
// once the user has gone to another window it would leave the hotkey dead there.
TEST_F(SettingsWindowTests, AnotherWindowTakingTheFocusEndsARecording) {
    QSignalSpy recording(&controller, &SettingsWindowController::hotkeyRecordingChanged);
    auto& window = open(hotkeys);
    window.activateWindow();
    // Only a window that has really been active can lose the focus, so the test waits for the
    // window system and stops here if activation never comes.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    auto& record = child<QPushButton>("recordButton");
    record.click();
    ASSERT_EQ(recording.count(), 1);

    QWidget elsewhere;
    elsewhere.show();
    elsewhere.activateWindow();
    // Waiting also runs the event loop, in which the settings window learns that it is no longer
    // active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&elsewhere));
    ASSERT_EQ(recording.count(), 2);
    EXPECT_FALSE(recording[1][0].toBool());
    EXPECT_EQ(record.text(), QStringLiteral("Record New Hotkey"));
    EXPECT_TRUE(child<QLabel>("recordingHint").isHidden());

    // Back in the window, a new recording works as before.
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    record.click();
    // The third signal is the start of the new recording, after the start and end of the first.
    EXPECT_EQ(recording.count(), 3);
    EXPECT_EQ(record.text(), QStringLiteral("Cancel"));
}

TEST_F(SettingsWindowTests, ControllerGoneWhileRecordingLeavesNoFilterBehind) {
    // Held by pointer so that the test can destroy it in the middle of a recording, which the
    // fixture's own controller does not allow.
    auto owned = std::make_unique<SettingsWindowController>(&settings);
    QSignalSpy recording(owned.get(), &SettingsWindowController::hotkeyRecordingChanged);
    owned->configure(appState);
    owned->showSettings();
    owned->window()->tabWidget()->setCurrentIndex(hotkeys);
    owned->window()->findChild<QPushButton*>(QStringLiteral("recordButton"))->click();
    owned.reset();
    // The closing signal must go out while the controller is being destroyed. The spy keeps its
    // entries after the sender is gone, so they can still be read.
    ASSERT_EQ(recording.count(), 2);
    EXPECT_FALSE(recording[1][0].toBool());
    // No recorder is left to take keys.
    QLineEdit field;
    QKeyEvent key(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, 0, XK_a, 0, QStringLiteral("a"));
    // The field has no link to the settings window, so only a filter left on the whole application
    // could keep the letter from it.
    QCoreApplication::sendEvent(&field, &key);
    EXPECT_EQ(field.text(), QStringLiteral("a"));
    EXPECT_EQ(stored("hotkeyConfig"), "");
}

// Walks through one pane in a fixed order, checking after a change both the label and the stored
// row. The later steps build on the earlier ones: the count of announcements holds only for the
// changes made up to that point.
TEST_F(SettingsWindowTests, HotkeyPaneShowsAndEditsTheSettings) {
    open(hotkeys);
    auto& current = child<QLabel>("currentHotkey");
    EXPECT_EQ(current.text(), QStringLiteral("Fn"));
    EXPECT_TRUE(child<QPushButton>("preset0").isChecked());

    child<QPushButton>("preset1").click();
    EXPECT_EQ(current.text(), QStringLiteral("Right Alt"));
    // The presets exclude each other, so choosing one must release the other.
    EXPECT_FALSE(child<QPushButton>("preset0").isChecked());
    EXPECT_TRUE(child<QPushButton>("preset1").isChecked());
    EXPECT_EQ(stored("hotkeyConfig"), "61:0");

    auto& slider = child<QSlider>("intervalSlider");
    // Both positions checked here fit 0.20 s plus 0.05 s per step: position 2 gives 0.30 s and
    // position 5 gives 0.45 s.
    EXPECT_EQ(slider.value(), 2);
    EXPECT_EQ(child<QLabel>("intervalText").text(), QStringLiteral("0.30 s"));
    slider.setValue(5);
    EXPECT_EQ(child<QLabel>("intervalText").text(), QStringLiteral("0.45 s"));
    EXPECT_EQ(stored("doubleTapInterval"), "0.45");
    // The interval travels with the hotkey configuration although it is stored under a key of its
    // own.
    EXPECT_DOUBLE_EQ(settings.hotkeyConfig().doubleTapInterval, 0.45);

    child<QRadioButton>("modeToggle").click();
    EXPECT_EQ(stored("dictationMode"), "toggle");
    EXPECT_TRUE(child<QRadioButton>("modeToggle").isChecked());
    EXPECT_FALSE(child<QRadioButton>("modePushToTalk").isChecked());
    // The speed row stays in toggle mode.
    EXPECT_FALSE(slider.isHidden());
    // A preset, the slider and the mode: one announcement each.
    EXPECT_EQ(hotkeyPosts.count(), 3);

    EXPECT_EQ(child<QPushButton>("resetButton").text(), QStringLiteral("Reset to Fn"));
    child<QPushButton>("resetButton").click();
    EXPECT_EQ(current.text(), QStringLiteral("Fn"));
    // Told that this keyboard's Fn key sends nothing, the pane offers Right Ctrl instead.
    HotkeyConfig rightControl = HotkeyConfig::defaultConfig();
    rightControl.keyCode = HotkeyConfig::rightControlKeyCode;
    // The new default relabels the button in the open pane at once; the click after it makes that
    // default the current hotkey.
    settings.setDefaultHotkeyConfig(rightControl);
    EXPECT_EQ(child<QPushButton>("resetButton").text(), QStringLiteral("Reset to Right Ctrl"));
    child<QPushButton>("resetButton").click();
    EXPECT_EQ(current.text(), QStringLiteral("Right Ctrl"));
    EXPECT_EQ(stored("hotkeyConfig"), "62:0");
    // Changes made elsewhere show at once.
    settings.setDictationMode(DictationMode::pushToTalk);
    EXPECT_TRUE(child<QRadioButton>("modePushToTalk").isChecked());
}

TEST_F(SettingsWindowTests, TintedPresetShowsItsWholeTitle) {
    open(hotkeys);
    // Each preset is clicked in turn because the tinted style applies only to the checked one, and
    // its frame and padding can need more room than the plain style.
    for (int index = 0; index < 4; ++index) {
        SCOPED_TRACE(index);
        const std::string name = "preset" + std::to_string(index);
        auto& preset = child<QPushButton>(name.c_str());
        preset.click();
        // Restyling and layout happen in the event loop, so the width is only meaningful after
        // this.
        QApplication::processEvents();
        ASSERT_TRUE(preset.isChecked());
        // A button of the same title and style made in the tinted state: the room its
        // frame and padding leave for the title.
        QPushButton fresh(preset.text());
        fresh.setFont(preset.font());
        fresh.setStyleSheet(preset.styleSheet());
        fresh.setCheckable(true);
        fresh.setChecked(true);
        // Compares the width the layout really gave with the width the tinted title asks for; a
        // smaller one would cut the title off.
        EXPECT_GE(preset.width(), fresh.sizeHint().width()) << preset.text().toStdString();
    }
}

TEST_F(SettingsWindowTests, HotkeyPaneMarksAHotkeyThatCannotWork) {
    open(hotkeys);
    auto& problem = child<QLabel>("hotkeyProblem");
    auto& current = child<QLabel>("currentHotkey");
    EXPECT_TRUE(problem.isHidden());
    // A property that was never set reads as an invalid QVariant, whose toBool is false, so unset
    // and false pass alike.
    EXPECT_FALSE(current.property("unusable").toBool());
    EXPECT_EQ(child<QLabel>("hotkeyCaption").text().toStdString(), HotkeySettingsViewModel::sharedKeyCaption);

    const std::string text = "The hotkey Fn cannot work: this keyboard's Fn key sends nothing other programs can see. "
                             "Choose another hotkey in Settings > Hotkeys.";
    appState.setHotkeyProblem(text);
    EXPECT_FALSE(problem.isHidden());
    // Only the end is compared, which leaves the label free to put something in front of the
    // message.
    EXPECT_TRUE(problem.text().endsWith(QString::fromStdString(text)));
    EXPECT_TRUE(current.property("unusable").toBool());

    child<QPushButton>("preset3").click();  // F18
    // The caption depends on the chosen key, not on the problem: it changes here while the problem
    // is still set in the state.
    EXPECT_EQ(child<QLabel>("hotkeyCaption").text().toStdString(), HotkeySettingsViewModel::hotkeyCaption);
    // Clearing the problem in the state takes away both the message and the mark on the hotkey,
    // with no need to reopen the pane.
    appState.setHotkeyProblem(std::nullopt);
    EXPECT_TRUE(problem.isHidden());
    EXPECT_FALSE(current.property("unusable").toBool());
}

TEST_F(SettingsWindowTests, GeneralPaneEditsLanguageAndLoginItem) {
    open(general);
    auto& language = child<QComboBox>("defaultLanguage");
    ASSERT_EQ(language.count(), 8);
    EXPECT_EQ(language.itemText(0), QStringLiteral("Auto-detect"));
    EXPECT_EQ(language.currentIndex(), 0);
    // The item's data holds the language code that is stored, apart from the title the user reads.
    EXPECT_EQ(language.itemData(3).toString(), QStringLiteral("de"));
    language.setCurrentIndex(3);
    // Qt emits activated only when the user picks an item, not when code calls setCurrentIndex, so
    // the test sends it by hand after moving the index.
    emit language.activated(3);
    EXPECT_EQ(stored("defaultLanguage"), "de");

    auto& login = child<QCheckBox>("launchAtLogin");
    EXPECT_FALSE(login.isChecked());
    login.click();
    EXPECT_EQ(stored("launchAtLogin"), "true");
    // The switch has two effects, a stored setting and a desktop entry in the autostart folder;
    // switching it off has to delete the entry again.
    EXPECT_TRUE(std::filesystem::exists(scratch / "config/autostart/quillora.desktop"));
    login.click();
    EXPECT_FALSE(std::filesystem::exists(scratch / "config/autostart/quillora.desktop"));
}

// An autostart entry that cannot be written (its folder's place is taken by a file) leaves
// the switch on, as chosen, with the reason under it; one that can clears the line.
TEST_F(SettingsWindowTests, GeneralPaneShowsAFailedLoginItemRegistration) {
    // The parent folder has to exist first, since an ofstream does not create folders. The
    // temporary stream on the next line closes at the end of its statement, so the blocking file
    // is in place before the pane opens.
    std::filesystem::create_directories(scratch / "config");
    std::ofstream(scratch / "config/autostart") << "not a folder";
    open(general);
    auto& login = child<QCheckBox>("launchAtLogin");
    auto& error = child<QLabel>("loginItemError");
    EXPECT_TRUE(error.isHidden());
    login.click();
    EXPECT_TRUE(login.isChecked());
    // The setting records the user's choice, not the outcome of the registration, so it is stored
    // even though writing the entry failed.
    EXPECT_EQ(stored("launchAtLogin"), "true");
    EXPECT_FALSE(error.isHidden());
    EXPECT_TRUE(error.text().startsWith(QStringLiteral("Login item error: "))) << error.text().toStdString();

    std::filesystem::remove(scratch / "config/autostart");
    // The switch is still on after the failure, so the first click turns it off and the second
    // turns it on, which tries the registration again.
    login.click();
    login.click();
    EXPECT_TRUE(std::filesystem::exists(scratch / "config/autostart/quillora.desktop"));
    EXPECT_TRUE(error.isHidden());
}

TEST_F(SettingsWindowTests, ProcessingPaneSwitchesStoreTheirSettings) {
    open(processing);
    auto& filler = child<QCheckBox>("toggle0");
    EXPECT_EQ(filler.text(), QStringLiteral("Remove filler words"));
    // All four switches start on when nothing has been stored, so the first click on each of them
    // turns it off.
    for (const char* name : {"toggle0", "toggle1", "toggle2", "toggle3"}) EXPECT_TRUE(child<QCheckBox>(name).isChecked());
    filler.click();
    EXPECT_EQ(stored("fillerRemovalEnabled"), "false");
    child<QCheckBox>("toggle3").click();
    EXPECT_FALSE(settings.volumeDuckingEnabled());
    // The second click must write the value back, which shows that the switch works in both
    // directions.
    filler.click();
    EXPECT_EQ(stored("fillerRemovalEnabled"), "true");
}

TEST_F(SettingsWindowTests, DictionaryPaneListsAddsAndRemoves) {
    auto& window = open(dictionary);
    auto& empty = child<QWidget>("emptyState");
    auto& table = child<QTableWidget>("entries");
    auto& spoken = child<QLineEdit>("spokenField");
    auto& written = child<QLineEdit>("writtenField");
    auto& add = child<QToolButton>("addButton");
    auto& remove = child<QToolButton>("removeButton");
    EXPECT_TRUE(empty.isVisible());
    // Nothing is selected in an empty list and both fields are blank, so neither button has
    // anything to act on.
    EXPECT_FALSE(remove.isEnabled());
    EXPECT_FALSE(add.isEnabled());

    spoken.setText(QStringLiteral("gee pee tee"));
    // setText does not emit textEdited, which Qt keeps for edits by the user, so the pane would
    // not notice the text without this.
    emit spoken.textEdited(spoken.text());
    EXPECT_FALSE(add.isEnabled());
    written.setText(QStringLiteral("   "));
    emit written.textEdited(written.text());
    // Blanks alone do not count as a written form, so the pair is still incomplete.
    EXPECT_FALSE(add.isEnabled());
    written.setText(QStringLiteral("GPT"));
    emit written.textEdited(written.text());
    EXPECT_TRUE(add.isEnabled());
    add.click();
    EXPECT_TRUE(table.isVisible());
    ASSERT_EQ(table.rowCount(), 1);
    EXPECT_EQ(table.item(0, 0)->text(), QStringLiteral("gee pee tee"));
    EXPECT_EQ(table.item(0, 1)->text(), QStringLiteral("GPT"));
    EXPECT_EQ(table.item(0, 2)->text(), QStringLiteral("general"));
    // A successful add empties both fields, ready for the next pair.
    EXPECT_TRUE(spoken.text().isEmpty());
    EXPECT_TRUE(written.text().isEmpty());

    // Rows added elsewhere appear when the tab is shown again.
    DictionaryStore(settings.database()).add("quill", "Quillora", "general", "en");
    // Still one row: the pane does not watch the table for rows written by others, it reads them
    // again when its tab is shown.
    EXPECT_EQ(table.rowCount(), 1);
    window.tabWidget()->setCurrentIndex(general);
    window.tabWidget()->setCurrentIndex(dictionary);
    ASSERT_EQ(table.rowCount(), 2);

    // Removal acts on the whole selection, so one click has to delete both rows and bring back the
    // empty state.
    table.selectAll();
    EXPECT_TRUE(remove.isEnabled());
    remove.click();
    EXPECT_TRUE(empty.isVisible());
    EXPECT_EQ(scalar("SELECT count(*) FROM dictionary"), "0");
    EXPECT_FALSE(remove.isEnabled());
    EXPECT_TRUE(child<QLabel>("dictionaryErrorLine").isHidden());
}

TEST_F(SettingsWindowTests, DictionaryPaneShowsAFailedRemovalUnderTheList) {
    DictionaryStore store(settings.database());
    store.add("a", "A", "general", "en");
    auto locked = store.add("b", "B", "general", "en");
    // Only the row with this id is refused by SQLite; the other one can still be deleted, which
    // makes the removal fail halfway.
    exec("CREATE TRIGGER refuse BEFORE DELETE ON dictionary WHEN old.id = " + std::to_string(*locked.id) +
         " BEGIN SELECT RAISE(ABORT, 'entry is locked'); END");
    open(dictionary);
    auto& table = child<QTableWidget>("entries");
    table.selectAll();
    child<QToolButton>("removeButton").click();
    auto& error = child<QLabel>("dictionaryErrorLine");
    EXPECT_FALSE(error.isHidden());
    EXPECT_TRUE(error.text().startsWith(QStringLiteral("Failed to delete entry: "))) << error.text().toStdString();
    // The row that could be deleted is gone and the refused one stays, so the list matches the
    // database after a partial failure.
    ASSERT_EQ(table.rowCount(), 1);
    EXPECT_EQ(table.item(0, 0)->text(), QStringLiteral("b"));
    // The refused entry remains selected, so the user can try again without picking it anew.
    EXPECT_EQ(table.selectionModel()->selectedRows().size(), 1);
}

TEST_F(SettingsWindowTests, PrivacyAlertsConfirmBeforeClearing) {
    DictionaryStore(settings.database()).add("quill", "Quillora", "general", "en");
    // Gives the statistics one row, so that both a cancelled clear and the clear of the other
    // table can be seen to leave it alone.
    UsageStatsStore(settings.database()).recordDictation(5, 2.0, "Parakeet TDT", "en", std::nullopt);
    auto& window = open(privacy);
    auto& pane = *window.findChild<PrivacySettingsView*>();

    child<QPushButton>("clearStatsButton").click();
    ASSERT_NE(pane.alert(), nullptr);
    EXPECT_TRUE(pane.alert()->isVisible());
    EXPECT_EQ(pane.alert()->text(), QStringLiteral("Clear Usage Statistics?"));
    EXPECT_EQ(pane.alert()->informativeText(),
              QStringLiteral("This will permanently remove all usage statistics. This action cannot be undone."));
    // Cancelling must keep the row and also reset the model's flag, so that the model no longer
    // asks for the alert.
    pane.alert()->findChild<QPushButton*>(QStringLiteral("cancelButton"))->click();
    EXPECT_EQ(scalar("SELECT count(*) FROM usage_stats"), "1");
    EXPECT_FALSE(pane.model().showClearStatsAlert());

    child<QPushButton>("clearDictionaryButton").click();
    ASSERT_NE(pane.alert(), nullptr);
    EXPECT_EQ(pane.alert()->text(), QStringLiteral("Clear Dictionary?"));
    auto* confirm = pane.alert()->findChild<QPushButton*>(QStringLiteral("confirmButton"));
    EXPECT_EQ(confirm->text(), QStringLiteral("Clear"));
    // The role marks the button as the one that destroys data, which Qt's styles may place and
    // draw differently from an ordinary OK.
    EXPECT_EQ(pane.alert()->buttonRole(confirm), QMessageBox::DestructiveRole);
    confirm->click();
    EXPECT_EQ(scalar("SELECT count(*) FROM dictionary"), "0");
    // The two clear actions are independent: emptying the dictionary does not touch the
    // statistics.
    EXPECT_EQ(scalar("SELECT count(*) FROM usage_stats"), "1");
    EXPECT_TRUE(child<QLabel>("privacyErrorLine").isHidden());

    window.tabWidget()->setCurrentIndex(dictionary);
    // The dictionary pane has to reflect what the privacy pane deleted as soon as its tab is
    // shown.
    EXPECT_TRUE(child<QWidget>("emptyState").isVisible());
}

TEST_F(SettingsWindowTests, PrivacyPaneShowsAFailedClear) {
    // Without the table the delete statement fails in SQLite itself, so the pane has a genuine
    // database error to report.
    exec("DROP TABLE usage_stats");
    auto& window = open(privacy);
    auto& pane = *window.findChild<PrivacySettingsView*>();
    child<QPushButton>("clearStatsButton").click();
    pane.alert()->findChild<QPushButton*>(QStringLiteral("confirmButton"))->click();
    auto& error = child<QLabel>("privacyErrorLine");
    // The failure shows as a line in the pane after the alert has been confirmed.
    EXPECT_FALSE(error.isHidden());
    EXPECT_TRUE(error.text().startsWith(QStringLiteral("Failed to clear usage statistics: ")));
}

// Escape and Ctrl+W close the window, from wherever the focus is; other keys do not.
TEST_F(SettingsWindowTests, EscapeAndControlWCloseTheWindow) {
    struct Case {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool closes;
    };
    const Case cases[] = {
        {"Escape", Qt::Key_Escape, Qt::NoModifier, true},
        {"Ctrl+W", Qt::Key_W, Qt::ControlModifier, true},
        {"W", Qt::Key_W, Qt::NoModifier, false},
        {"Ctrl+Shift+W", Qt::Key_W, Qt::ControlModifier | Qt::ShiftModifier, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Opened afresh for each case, since the one before has closed the window. The Models tab
        // has no text fields whose own key handling would matter here.
        auto& window = open(models);
        // The key goes to the page inside the tabs rather than to the window, so the shortcut has
        // to work from a child widget.
        QTest::keyClick(window.tabWidget()->currentWidget(), c.key, c.modifiers);
        EXPECT_EQ(window.isVisible(), !c.closes);
        // Closes the window after the cases whose key must not do so, too; closing a hidden window
        // again does no harm.
        window.close();
    }
}

// A pair typed in the dictionary pane but not added yet is not thrown away by Escape: the
// window stays open with the text in place. With empty fields Escape closes as anywhere else,
// and Ctrl+W always does.
TEST_F(SettingsWindowTests, EscapeKeepsADictionaryPairBeingTyped) {
    struct Case {
        const char* name;
        const char* spoken;
        const char* written;
        const char* focus;  // the field the keys go to
        Qt::KeyboardModifiers modifiers;
        Qt::Key key;
        bool closes;
    };
    const Case cases[] = {
        {"spoken typed, Escape in it", "gpt", "", "spokenField", Qt::NoModifier, Qt::Key_Escape, false},
        {"spoken typed, Escape in written", "gpt", "", "writtenField", Qt::NoModifier, Qt::Key_Escape, false},
        {"written typed", "", "GPT", "writtenField", Qt::NoModifier, Qt::Key_Escape, false},
        {"nothing typed", "", "", "spokenField", Qt::NoModifier, Qt::Key_Escape, true},
        {"Ctrl+W with a pair typed", "gpt", "GPT", "spokenField", Qt::ControlModifier, Qt::Key_W, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new window with empty fields, because the previous one was closed at
        // the end of the loop.
        auto& window = open(dictionary);
        auto& spoken = child<QLineEdit>("spokenField");
        auto& written = child<QLineEdit>("writtenField");
        // keyClicks sends real key presses, so the pane sees them as edits by the user, and an
        // empty string sends none.
        QTest::keyClicks(&spoken, QString::fromUtf8(c.spoken));
        QTest::keyClicks(&written, QString::fromUtf8(c.written));
        QTest::keyClick(&child<QLineEdit>(c.focus), c.key, c.modifiers);
        EXPECT_EQ(window.isVisible(), !c.closes);
        if (!c.closes) {
            EXPECT_EQ(spoken.text(), QString::fromUtf8(c.spoken));
            EXPECT_EQ(written.text(), QString::fromUtf8(c.written));
            // The first character of an empty C string is zero, so this is true only when both
            // texts hold something. The three cases that stay open fill one field each, for
            // example "gpt" and "", and expect the button to be off.
            EXPECT_EQ(child<QToolButton>("addButton").isEnabled(), *c.spoken && *c.written);
        }
        window.close();
    }
}

TEST_F(SettingsWindowTests, ModelPaneFollowsTheEngineWhileOpen) {
    open(models);
    auto& text = child<QLabel>("statusText");
    auto& dot = child<QLabel>("statusDot");
    EXPECT_EQ(text.text(), QStringLiteral("Not loaded"));
    EXPECT_EQ(dot.property("statusColor").toString(), QStringLiteral("red"));
    // A failed load is explained whole, and a refused dictation afterwards does not erase it.
    const QString failure = QStringLiteral("Failed to load STT engine: ") + QString(200, QLatin1Char('x'));
    auto& detail = child<QLabel>("statusDetail");
    appState.setEngineLoadError(failure.toStdString());
    // A status error set after the load error must not take its place: the pane goes on showing
    // why the engine failed to load.
    appState.setDictationStatus(DictationStatus::error("STT engine is not loaded"));
    EXPECT_EQ(detail.text(), failure);
    EXPECT_FALSE(detail.isHidden());
    EXPECT_TRUE(detail.wordWrap());
    // A share of 0.3 reads as 30 % and takes over the status text from "Not loaded".
    appState.setEngineLoadProgress({{0.3, true}});
    EXPECT_EQ(text.text(), QStringLiteral("Downloading models: 30 %"));
    // Success ends the progress text and hides the old explanation together, and the dot turns
    // from red to green.
    appState.setIsEngineLoaded(true);
    EXPECT_EQ(text.text(), QStringLiteral("Loaded"));
    EXPECT_TRUE(detail.isHidden());
    EXPECT_EQ(dot.property("statusColor").toString(), QStringLiteral("green"));
}

// A failed engine load and a hotkey's problem come from outside the panes: each reads exactly
// as written, whatever markup it seems to hold.
TEST_F(SettingsWindowTests, OutsideTextsReadAsWritten) {
    struct Case {
        TabIndex tab;
        const char* label;
        // Each case brings its own setter because the two texts enter the state by different
        // routes.
        std::function<void(AppState&, const std::string&)> set;
    };
    const Case cases[] = {
        {models, "statusDetail", [](AppState& state, const std::string& text) { state.setEngineLoadError(text); }},
        {hotkeys, "hotkeyProblem", [](AppState& state, const std::string& text) { state.setHotkeyProblem(text); }},
    };
    const QString& hostile = uitext::markupLikeText();
    for (const auto& c : cases) {
        // The window stays open between the cases, so the second call only changes the tab.
        open(c.tab);
        c.set(appState, hostile.toStdString());
        auto& label = child<QLabel>(c.label);
        // The check takes the label's text format into account, since Qt could read the same
        // string as rich text and swallow its tags. The end is compared so that the label may add
        // words in front.
        EXPECT_TRUE(uitext::shownText(label.text(), label.textFormat()).endsWith(hostile))
            << c.label << ": " << label.text().toStdString();
    }
}

// Rows removed by the privacy pane leave nothing selected in the dictionary pane: "minus" has
// nothing to act on.
TEST_F(SettingsWindowTests, DictionaryClearedElsewhereLeavesNothingToRemove) {
    DictionaryStore store(settings.database());
    store.add("a", "A", "general", "en");
    store.add("b", "B", "general", "en");
    auto& window = open(dictionary);
    child<QTableWidget>("entries").selectAll();
    auto& remove = child<QToolButton>("removeButton");
    EXPECT_TRUE(remove.isEnabled());
    window.tabWidget()->setCurrentIndex(privacy);
    // The rows vanish while the dictionary pane is hidden and still has them selected; showing the
    // tab again must reload the list and drop that selection too.
    store.deleteAll();
    window.tabWidget()->setCurrentIndex(dictionary);
    EXPECT_TRUE(child<QWidget>("emptyState").isVisible());
    EXPECT_FALSE(remove.isEnabled());
}

TEST_F(SettingsWindowTests, WindowGoesWithTheStateItShows) {
    // Owned by the test instead of the fixture, so that it can be destroyed while the controller
    // is still alive.
    auto state = std::make_unique<AppState>();
    controller.configure(*state);
    controller.showSettings();
    ASSERT_NE(controller.window(), nullptr);
    state.reset();
    // The window must not outlive the state its panes read, so it is already gone when the state's
    // destructor has finished.
    EXPECT_EQ(controller.window(), nullptr);
    // The controller is back to having no state, so showing does nothing, as before the first
    // configure, rather than building panes on a destroyed object.
    controller.showSettings();
    EXPECT_EQ(controller.window(), nullptr);
}

}  // namespace
}  // namespace quillora
