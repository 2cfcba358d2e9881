// Renders every window of the menu bar, the overlay in each status, the About window, the
// permission notice and the tray icons to PNG files in <build>/renders, so a reviewer can
// look at them; each render is checked for its size and a few telling pixels.

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QPainter>
#include <QSystemTrayIcon>
#include <filesystem>

#include "Platform/Audio/FakeAudioHardware.hpp"
#include "Quillora/UI/AboutView.hpp"
#include "Quillora/UI/MenuBar/MenuBarExtra.hpp"
#include "Quillora/UI/MenuBar/MenuBarView.hpp"
#include "Quillora/UI/Overlay/DictationOverlayPanel.hpp"
#include "Quillora/UI/Overlay/DictationOverlayView.hpp"
#include "Quillora/UI/Overlay/DictationOverlayWindow.hpp"
#include "Quillora/UI/Overlay/StatusIndicator.hpp"
#include "Quillora/UI/PermissionAlertView.hpp"
#include "Quillora/UI/SymbolImage.hpp"
#include "Sonvale/Shared/Environment.hpp"
#include "Tests/Quillora/UI/MenuBar/MenuBarFixture.hpp"

namespace quillora::ui {
namespace {

// Opaque, so wherever a widget paints nothing the image keeps exactly this value; the overlay test
// compares a corner pixel with it.
const QColor backdrop(236, 236, 240);

QString rendersFolder() {
    // The harness names the build folder; a run by hand writes beside the test.
    const auto root = sonvale::Environment::get("QUILLORA_TEST_BINARY_DIR").value_or(".");
    const QString folder = QString::fromStdString(root) + "/renders";
    // Creates missing parent folders too and succeeds when the folder exists, so each render can
    // call it again. The result is not checked here: without the folder, saving the picture fails
    // and the test reports that.
    QDir().mkpath(folder);
    return folder;
}

// Draws the widget (and its transparent parts) over a neutral backdrop and writes it.
QImage render(QWidget& widget, const QString& name) {
    // The window is shown and its pending events run first, so that the layout has settled before
    // widget.size() decides how large the image is.
    widget.show();
    testsupport::processEvents();
    // Two image pixels for each widget unit in both directions: a window 280 wide gives an image
    // 560 wide, which is why the tests compare with 280 * 2. The ratio set next lets the painter
    // keep working in widget units.
    QImage image(widget.size() * 2, QImage::Format_ARGB32);
    image.setDevicePixelRatio(2.0);
    image.fill(backdrop);
    QPainter painter(&image);
    // DrawChildren without DrawWindowBackground: the widget's own window background is left out,
    // so its transparent parts show the backdrop.
    widget.render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
    // The painter has to let go of the image before it is saved and returned.
    painter.end();
    const QString path = rendersFolder() + "/" + name + ".png";
    EXPECT_TRUE(image.save(path)) << path.toStdString();
    // This overload of file_size throws when there is no file, so a save that produced nothing
    // ends the test here instead of only recording a failure.
    EXPECT_TRUE(std::filesystem::file_size(path.toStdString()) > 0);
    return image;
}

// The colour at a point given in the widget's own coordinates.
QColor at(const QImage& image, QPoint point) { return image.pixelColor(point * 2); }

// Bounds rather than an exact value, so the shade may vary. Red alone is not enough: the backdrop
// has red 236 but fails on its green of 236.
bool reddish(const QColor& colour) { return colour.red() > 180 && colour.green() < 120 && colour.blue() < 120; }

// Adds nothing to the fixture; it gives these tests a suite name of their own. appState, updater,
// settings, hardware and permissions come from the base.
class WindowRenderTests : public testsupport::MenuBarFixture {};

TEST_F(WindowRenderTests, MenuBarWindowInEachStatus) {
    const std::vector<std::pair<DictationStatus, QString>> statuses = {
        {DictationStatus::idle(), "idle"},
        {DictationStatus::listening(), "listening"},
        {DictationStatus::processing(), "processing"},
        {DictationStatus::error("Transcription failed: the recogniser returned no text for this recording"), "error"},
    };
    appState.setIsEngineLoaded(true);
    appState.addWordsToday(128);
    HotkeyConfig hotkey;
    // 49 is the stored key code of the space bar, so the window has Control+Option+Space to show
    // as its hotkey.
    hotkey.keyCode = 49;
    hotkey.modifiers = ModifierFlags::control | ModifierFlags::option;
    settings.setHotkeyConfig(hotkey);
    for (const auto& [status, name] : statuses) {
        SCOPED_TRACE(name.toStdString());
        appState.setDictationStatus(status);
        // Built after the status is set and anew for each status, so every picture shows the state
        // a view starts with, not one it was updated to.
        MenuBarView view(appState, updater, settings, hardware, permissions);
        const QImage image = render(view, "menu-bar-" + name);
        EXPECT_EQ(image.width(), 280 * 2);
        auto* errorRow = view.findChild<QWidget*>("errorRow");
        ASSERT_NE(errorRow, nullptr);
        // The row exists in all four statuses and only its visibility differs. isVisible() also
        // needs the window around it to be shown, which render() has done.
        EXPECT_EQ(errorRow->isVisible(), status.isError());
    }

    // A first launch: engine loading, permissions missing, no sound server.
    appState.setIsEngineLoaded(false);
    appState.setDictationStatus(DictationStatus::idle());
    permissions.microphone = false;
    permissions.accessibility = false;
    // Set before the view is built, like the permissions above, so the window opens in this state.
    hardware.setUnreachable(true);
    MenuBarView first(appState, updater, settings, hardware, permissions);
    const QImage image = render(first, "menu-bar-permissions-missing");
    auto* notice = first.findChild<QWidget*>("permissionNotice");
    ASSERT_NE(notice, nullptr);
    EXPECT_TRUE(notice->isVisible());
    auto* dot = first.findChild<QWidget*>("engineDot");
    // The dot's centre is translated into window coordinates first, because at() reads the picture
    // of the whole window.
    EXPECT_TRUE(reddish(at(image, dot->mapTo(&first, dot->rect().center())))) << "engine not loaded: red dot";
}

TEST_F(WindowRenderTests, OverlayInEachStatus) {
    struct Case {
        DictationStatus status;
        QString name;
        float level;
        std::string lastTranscription;
    };
    const std::vector<Case> cases = {
        {DictationStatus::idle(), "idle", 0, ""},
        {DictationStatus::listening(), "listening", -18, "The previous dictation shows here while the next one runs."},
        {DictationStatus::processing(), "processing", -18, "Short text."},
        {DictationStatus::error("Transcription failed: the recogniser returned no text"), "error", -18, ""},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name.toStdString());
        appState.setDictationStatus(item.status);
        appState.setAudioLevel(item.level);
        appState.setLastTranscription(item.lastTranscription);
        DictationOverlayPanel panel(appState);
        panel.place({40, 200}, {0, 0, 800, 600});
        // Stop the ripple for a still picture with the ring at rest.
        panel.view().indicator().setAnimating(false);
        const QImage image = render(panel, "overlay-" + item.name);
        EXPECT_EQ(image.width(), 280 * 2);
        EXPECT_GE(image.height(), 90 * 2);
        StatusIndicator& indicator = panel.view().indicator();
        if (indicator.showsWarning()) {
            // The warning sign: its colour fills much of the indicator, its centre holds the "!".
            const QRect area(indicator.mapTo(&panel, QPoint(0, 0)), indicator.size());
            int coloured = 0;
            // bottom() and right() of a QRect are the last row and column inside it, hence <= in
            // both loops.
            for (int y = area.top(); y <= area.bottom(); ++y) {
                for (int x = area.left(); x <= area.right(); ++x) {
                    // One image pixel is read for each widget unit, so the count compares directly
                    // with the unscaled area below. Only exact matches count; blended edge pixels
                    // do not.
                    coloured += at(image, QPoint(x, y)).rgb() == indicator.color().rgb() ? 1 : 0;
                }
            }
            // More than an eighth of the area is enough, since the sign does not fill its square:
            // an indicator of 24 by 24 units would need more than 72 matching points.
            EXPECT_GT(coloured, area.width() * area.height() / 8) << "the sign has its status colour";
        } else {
            // Without the warning sign the centre lies inside the dot, so a single pixel can be
            // compared exactly.
            const QColor dot = at(image, indicator.mapTo(&panel, indicator.rect().center()));
            EXPECT_EQ(dot.rgb(), indicator.color().rgb()) << "the dot has its status colour";
        }
        // The corner outside the rounded card stays the backdrop.
        EXPECT_EQ(at(image, QPoint(1, 1)).rgb(), backdrop.rgb());
    }
}

TEST_F(WindowRenderTests, AboutWindow) {
    AboutView view;
    const QImage image = render(view, "about");
    EXPECT_EQ(image.width(), 300 * 2);
}

TEST_F(WindowRenderTests, PermissionNoticeStates) {
    struct Case {
        bool microphone;
        bool accessibility;
        QString name;
    };
    for (const auto& item : std::vector<Case>{{false, false, "both-missing"},
                                              {true, false, "accessibility-missing"},
                                              {true, true, "granted"}}) {
        permissions.microphone = item.microphone;
        permissions.accessibility = item.accessibility;
        PermissionAlertView view(permissions);
        // Shown on its own, the notice has no menu bar window around it to set its width, so the
        // width is fixed before rendering.
        view.setFixedWidth(248);
        const QImage image = render(view, "permission-" + item.name);
        EXPECT_EQ(image.width(), 248 * 2);
    }
}

TEST_F(WindowRenderTests, TrayIconsAndSymbols) {
    appState.setIsEngineLoaded(true);
    // One object for all four statuses, unlike the window tests: here the icon has to follow
    // appState as it changes.
    MenuBarExtra extra(appState, updater, settings, hardware, permissions);
    const std::vector<std::pair<DictationStatus, QString>> statuses = {
        {DictationStatus::idle(), "idle"},
        {DictationStatus::listening(), "listening"},
        {DictationStatus::processing(), "processing"},
        {DictationStatus::error("x"), "error"},
    };
    // Top row on a dark panel, bottom row on a light one; large and at a panel's usual size.
    QImage strip(4 * 72 + 4 * 32, 2 * 72, QImage::Format_ARGB32);
    QPainter painter(&strip);
    // The two fills cover the strip completely, which they must: a new QImage starts with
    // undefined pixels.
    painter.fillRect(0, 0, strip.width(), 72, QColor(40, 40, 44));
    painter.fillRect(0, 72, strip.width(), 72, QColor(236, 236, 240));
    for (size_t index = 0; index < statuses.size(); ++index) {
        appState.setDictationStatus(statuses[index].first);
        // No events are processed after the status change, so the symbol name must be up to date
        // at once.
        EXPECT_EQ(extra.iconSymbolName(), MenuBarModel::statusSymbolName(statuses[index].first));
        const QIcon icon = extra.trayIcon().icon();
        for (int row = 0; row < 2; ++row) {
            const int x = static_cast<int>(index) * 72;
            painter.drawPixmap(x + 4, row * 72 + 4, icon.pixmap(64, 64));
            // The small icons start after the four large cells. 22 pixels are centred in a cell 32
            // wide and 72 high by offsets of 5 and 25: the third one begins at 288 + 64 + 5 = 357.
            painter.drawPixmap(4 * 72 + static_cast<int>(index) * 32 + 5, row * 72 + 25, icon.pixmap(22, 22));
        }
    }
    painter.end();
    EXPECT_TRUE(strip.save(rendersFolder() + "/tray-icons.png"));

    const auto names = SymbolImage::names();
    const int columns = 6;
    // Division rounded up, so a last row that is only partly filled still gets its space: 24 names
    // give 29 / 6 = 4 rows, 25 would give 5.
    const int rows = static_cast<int>((names.size() + columns - 1) / columns);
    QImage sheet(columns * 160, rows * 80, QImage::Format_ARGB32);
    sheet.fill(Qt::white);
    // The same painter is used again, which works only because it was ended on the strip.
    painter.begin(&sheet);
    for (size_t index = 0; index < names.size(); ++index) {
        // Cells fill row by row: index 7 lands in column 1 of row 1, at (160, 80).
        const int x = static_cast<int>(index % columns) * 160;
        const int y = static_cast<int>(index / columns) * 80;
        // 48 pixels are centred in the 160 of the cell by an offset of 56. The picture ends at y +
        // 54, just above its label, which ends at y + 76 within the 80 of the row.
        painter.drawPixmap(x + 56, y + 6, SymbolImage::pixmap(names[index], 48, Qt::black));
        painter.drawText(QRect(x, y + 56, 160, 20), Qt::AlignCenter, QString::fromStdString(names[index]));
    }
    painter.end();
    EXPECT_TRUE(sheet.save(rendersFolder() + "/symbols.png"));
    // Has to be changed together with the set of symbols. It comes after the sheet is saved, so
    // the picture is there to look at even when the count is off.
    EXPECT_EQ(names.size(), 24u);
}

}  // namespace
}  // namespace quillora::ui
