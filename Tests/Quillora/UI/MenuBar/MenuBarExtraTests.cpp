/*
 * Exercises the tray icon and the panel window over the fixture's real state and fake devices.
 * State changes go in through appState, and the tests read the icon, the tooltip and the panel
 * back from extra. start() settles the presentation: with no argument it falls back to an ordinary
 * window when the platform has no tray, while the popup tests pass trayPopup and so run without a
 * tray too. Panel tests call start() before they open or toggle the panel. Update outcomes arrive
 * through the updater's checkFinished signal, and their box is looked up among the application's
 * top-level widgets.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <QSignalSpy>
#include <QSystemTrayIcon>

#include "Platform/Log/OsLog.hpp"
#include "Quillora/UI/MenuBar/MenuActionButton.hpp"
#include "Quillora/UI/MenuBar/MenuBarExtra.hpp"
#include "Tests/Quillora/UI/MenuBar/MenuBarFixture.hpp"
#include "Tests/Quillora/UI/ShownText.hpp"

namespace quillora::ui {
namespace {

class MenuBarExtraTests : public testsupport::MenuBarFixture {
protected:
    // As a member of the derived class it is built after the fixture's state, updater, settings
    // and fakes, and destroyed before them, so it never outlives what it was given.
    MenuBarExtra extra{appState, updater, settings, hardware, permissions};
};

TEST_F(MenuBarExtraTests, TrayIconFollowsTheDictationStatus) {
    // Not ready before the engine has loaded.
    EXPECT_EQ(extra.iconSymbolName(), "ellipsis.circle.fill");
    EXPECT_FALSE(extra.trayIcon().icon().isNull());
    EXPECT_EQ(extra.trayIcon().toolTip(), "Quillora: starting");
    // Progress alone changes the tooltip while the engine is unloaded: a fraction of 0.42 reads as
    // 42 %.
    appState.setEngineLoadProgress({{0.42, true}});
    EXPECT_EQ(extra.trayIcon().toolTip(), "Quillora: Downloading models: 42 %");
    appState.setEngineLoadProgress(std::nullopt);
    appState.setIsEngineLoaded(true);
    EXPECT_EQ(extra.iconSymbolName(), "mic");
    EXPECT_EQ(extra.trayIcon().toolTip(), "Quillora: ready");
    const std::vector<std::pair<DictationStatus, std::string>> steps = {
        {DictationStatus::listening(), "mic.fill"},
        {DictationStatus::processing(), "ellipsis.circle.fill"},
        {DictationStatus::error("Transcription failed: x"), "exclamationmark.triangle.fill"},
        {DictationStatus::idle(), "mic"},
    };
    for (const auto& [status, symbol] : steps) {
        // Read before the status changes: cacheKey() identifies the icon's content, and
        // neighbouring steps differ in symbol (mic to mic.fill, and so on round to mic), so an
        // unchanged key means the tray kept its old icon.
        const qint64 before = extra.trayIcon().icon().cacheKey();
        appState.setDictationStatus(status);
        EXPECT_EQ(extra.iconSymbolName(), symbol);
        EXPECT_NE(extra.trayIcon().icon().cacheKey(), before) << "the icon itself was replaced";
    }
}

// Without a tray the window opens wholly on the screen, wherever the pointer is, and stays
// there when its content grows.
TEST_F(MenuBarExtraTests, WithoutATrayTheWindowStaysOnTheScreenAsItGrows) {
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    const QRect area = screen->availableGeometry();
    // Four pixels above the bottom of the usable area: a window placed under the pointer without
    // correction would run off the screen.
    QCursor::setPos(area.center().x(), area.bottom() - 4);
    extra.start(MenuBarExtra::Presentation::window);
    testsupport::processEvents();
    const QRect before = extra.panel().frameGeometry();
    EXPECT_TRUE(area.contains(before)) << "opened at " << before.y() << "+" << before.height();

    // The error row makes the content taller.
    appState.setEngineLoadError("Failed to load STT engine: " + std::string(400, 'x'));
    appState.setDictationStatus(DictationStatus::error("STT engine is not loaded"));
    testsupport::processEvents();
    const QRect after = extra.panel().frameGeometry();
    EXPECT_GT(after.height(), before.height());
    EXPECT_TRUE(area.contains(after)) << "grew to " << after.y() << "+" << after.height() << " on " << area.height();
}

TEST_F(MenuBarExtraTests, WithoutATrayTheMenuOpensAsAnOrdinaryWindowAndSaysWhy) {
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()) << "the offscreen platform has no tray";
    auto sink = std::make_shared<oslog::CapturingSink>();
    // Captures just what start() logs; the local shared pointer keeps the records readable after
    // the sink is taken out again.
    oslog::setSink(sink);
    extra.start();
    oslog::setSink(nullptr);
    EXPECT_EQ(extra.presentation(), MenuBarExtra::Presentation::window);
    EXPECT_TRUE(extra.panel().isVisible());
    EXPECT_FALSE(extra.panel().windowFlags().testFlag(Qt::Popup));
    EXPECT_EQ(extra.panel().windowTitle(), "Quillora");
    EXPECT_TRUE(QGuiApplication::quitOnLastWindowClosed()) << "closing the only window ends the application";
    bool logged = false;
    // One matching record is enough; others may be logged beside it.
    for (const auto& record : sink->records()) logged |= record.message.find("No system tray") != std::string::npos;
    EXPECT_TRUE(logged);

    // The window is the only way back to the menu: actions that close a popup leave it open.
    QSignalSpy settingsWanted(&extra, &MenuBarExtra::openSettingsRequested);
    extra.view().trigger(MenuAction::settings);
    EXPECT_EQ(settingsWanted.count(), 1);
    EXPECT_TRUE(extra.panel().isVisible());
}

TEST_F(MenuBarExtraTests, TrayPopupOpensInsideTheScreenAndClosesForSettings) {
    extra.start(MenuBarExtra::Presentation::trayPopup);
    EXPECT_FALSE(QGuiApplication::quitOnLastWindowClosed()) << "closing other windows keeps the tray application";
    EXPECT_TRUE(extra.panel().windowFlags().testFlag(Qt::Popup));
    EXPECT_FALSE(extra.panel().isVisible());
    QSignalSpy appeared(&extra.view(), &MenuBarView::appeared);

    // start() left the panel hidden, so this toggle opens it; one opening gives one appeared
    // signal.
    extra.togglePanel();
    testsupport::processEvents();
    ASSERT_TRUE(extra.panel().isVisible());
    EXPECT_EQ(appeared.count(), 1);
    EXPECT_EQ(extra.panel().width(), 280);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_TRUE(area.contains(extra.panel().geometry())) << "panel inside the screen";

    QSignalSpy settingsWanted(&extra, &MenuBarExtra::openSettingsRequested);
    extra.view().trigger(MenuAction::settings);
    EXPECT_EQ(settingsWanted.count(), 1);
    EXPECT_FALSE(extra.panel().isVisible());
}

TEST_F(MenuBarExtraTests, TogglingAnOpenPopupClosesIt) {
    extra.start(MenuBarExtra::Presentation::trayPopup);
    extra.openPanel();
    ASSERT_TRUE(extra.panel().isVisible());
    extra.togglePanel();
    EXPECT_FALSE(extra.panel().isVisible());
}

TEST_F(MenuBarExtraTests, TheOutcomeOfAnUpdateCheckIsShown) {
    extra.start(MenuBarExtra::Presentation::trayPopup);
    updater.checkForUpdates();  // no feed: the outcome is known at once
    testsupport::processEvents();
    QMessageBox* shownBox = nullptr;
    // The box is found by its object name. Hidden ones are passed over, and a widget of another
    // class casts to null, which the assertion below reports.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == "updateResult" && widget->isVisible()) shownBox = qobject_cast<QMessageBox*>(widget);
    }
    ASSERT_NE(shownBox, nullptr);
    EXPECT_EQ(shownBox->text(), "Updates cannot be checked: this build has no update feed.");
    shownBox->close();
    testsupport::processEvents();
}

// The outcome carries the version and address that the update feed sent: they read as
// written, so a feed cannot dress up a link or a picture in the box.
TEST_F(MenuBarExtraTests, AnUpdateOutcomeReadsAsWritten) {
    extra.start(MenuBarExtra::Presentation::trayPopup);
    const QString outcome = QStringLiteral("Quillora 9 is available. Download it from ") + uitext::markupLikeText();
    // Emitted by the test in the updater's place, so the outcome can hold markup without a feed to
    // serve it.
    emit updater.checkFinished(outcome);
    testsupport::processEvents();
    QMessageBox* shownBox = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == "updateResult" && widget->isVisible()) shownBox = qobject_cast<QMessageBox*>(widget);
    }
    ASSERT_NE(shownBox, nullptr);
    // shownText takes the format along with the text, because the same characters read differently
    // as plain text and as rich text.
    EXPECT_EQ(uitext::shownText(shownBox->text(), shownBox->textFormat()), outcome);
    shownBox->close();
    testsupport::processEvents();
}

}  // namespace
}  // namespace quillora::ui
