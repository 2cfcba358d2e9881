#include "Quillora/UI/MenuBar/MenuBarExtra.hpp"

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTextDocument>
#include <QVBoxLayout>

#include "Quillora/Log/AppLog.hpp"
#include "Quillora/UI/SymbolImage.hpp"

namespace quillora::ui {

namespace {

// A press on the tray icon while the popup is open first closes the popup; an activation
// arriving this soon after is that same press.
constexpr qint64 reopenGuardMilliseconds = 250;

const oslog::Logger& logger() {
    static const oslog::Logger instance = appLogger("MenuBar");
    return instance;
}

// The window the menu lives in; reports when it hides so a tray click can tell, and when
// its size changes (its content grows or shrinks with the state).
class PanelWindow : public QWidget {
public:
    PanelWindow(std::function<void()> hidden, std::function<void()> resized)
        : hidden_(std::move(hidden)), resized_(std::move(resized)) {}

protected:
    void hideEvent(QHideEvent* event) override {
        QWidget::hideEvent(event);
        hidden_();
    }
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        resized_();
    }

private:
    std::function<void()> hidden_;
    std::function<void()> resized_;
};

// The tray symbol: a light glyph, as most panels are dark, inside a thin dark halo that
// keeps it readable on a light panel too.
QIcon trayIconImage(const std::string& symbolName) {
    const QColor ink(245, 245, 245);
    const QColor halo(0, 0, 0, 150);
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64}) {
        const int inset = std::max(1, size / 24);
        const int glyph = size - 2 * inset;
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        const QPixmap haloGlyph = SymbolImage::pixmap(symbolName, glyph, halo);
        for (int dx = -1; dx <= 1; ++dx) {
            for (int dy = -1; dy <= 1; ++dy) {
                if (dx != 0 || dy != 0) painter.drawPixmap(inset + dx * inset, inset + dy * inset, haloGlyph);
            }
        }
        painter.drawPixmap(inset, inset, SymbolImage::pixmap(symbolName, glyph, ink));
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

Rect toRect(const QRect& rect) { return {rect.x(), rect.y(), rect.width(), rect.height()}; }

}  // namespace

MenuBarExtra::MenuBarExtra(AppState& appState, SoftwareUpdater& updater, SettingsManager& settings,
                           avf::AudioHardware& audioHardware, PermissionServices& permissions, QObject* parent)
    : QObject(parent), appState_(appState) {
    panel_ = std::make_unique<PanelWindow>([this] { sinceClosed_.start(); }, [this] { keepOnScreen(); });
    panel_->setObjectName(QStringLiteral("menuBarPanel"));
    panel_->setWindowTitle(QString::fromUtf8(title));
    auto* layout = new QVBoxLayout(panel_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    view_ = new MenuBarView(appState, updater, settings, audioHardware, permissions, panel_.get());
    layout->addWidget(view_);

    connect(view_, &MenuBarView::dismissRequested, this, [this] {
        // An ordinary window is the only way back to the menu: it stays open.
        if (presentation_ == Presentation::trayPopup) closePanel();
    });
    connect(view_, &MenuBarView::openSettingsRequested, this, &MenuBarExtra::openSettingsRequested);
    connect(&updater, &SoftwareUpdater::checkFinished, this, &MenuBarExtra::showUpdateResult);

    trayIcon_ = std::make_unique<QSystemTrayIcon>();
    trayMenu_ = std::make_unique<QMenu>();
    trayMenu_->addAction(QStringLiteral("Open Quillora"), this, &MenuBarExtra::openPanel);
    trayMenu_->addAction(QStringLiteral("Quit Quillora"), this, [this] { view_->trigger(MenuAction::quit); });
    trayIcon_->setContextMenu(trayMenu_.get());
    trayIcon_->installEventFilter(this);
    connect(trayIcon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) togglePanel();
    });
    for (auto changed : {&AppState::dictationStatusChanged, &AppState::isEngineLoadedChanged,
                         &AppState::engineLoadErrorChanged, &AppState::engineLoadProgressChanged}) {
        connect(&appState_, changed, this, &MenuBarExtra::updateIcon);
    }
    updateIcon();
}

MenuBarExtra::~MenuBarExtra() {
    // The view talks to this object while it hides; let it go first.
    panel_.reset();
}

void MenuBarExtra::start() {
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        start(Presentation::trayPopup);
        return;
    }
    logger().log(oslog::LogType::error, "No system tray is available: the menu opens as an ordinary window");
    start(Presentation::window);
}

void MenuBarExtra::start(Presentation presentation) {
    presentation_ = presentation;
    if (presentation_ == Presentation::trayPopup) {
        panel_->setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
        // Closing the About or settings window must not end an application that lives in the tray.
        QGuiApplication::setQuitOnLastWindowClosed(false);
        trayIcon_->show();
    } else {
        panel_->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                               Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint);
        // Closing the only way into the application ends it.
        QGuiApplication::setQuitOnLastWindowClosed(true);
        openPanel();
    }
}

void MenuBarExtra::openPanel() {
    if (panel_->isVisible()) {
        // A minimised window still counts as visible: bring it back before raising it, or
        // the user asked for the menu and sees nothing.
        if (panel_->isMinimized()) panel_->setWindowState(panel_->windowState() & ~Qt::WindowMinimized);
        panel_->raise();
        panel_->activateWindow();
        return;
    }
    panel_->adjustSize();
    const QSize size = panel_->sizeHint();
    QRect anchor = trayIcon_->geometry();
    const bool besideTheIcon = presentation_ == Presentation::trayPopup && anchor.isValid() && !anchor.isEmpty();
    if (!besideTheIcon) anchor = QRect(QCursor::pos(), QSize(1, 1));
    QScreen* screen = QGuiApplication::screenAt(anchor.center());
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    if (screen != nullptr) {
        const QRect area = screen->availableGeometry();
        if (presentation_ == Presentation::window) {
            // An ordinary window: centred on the pointer's screen, with room for the frame
            // the window manager adds.
            panel_->move(area.center() - QPoint(size.width() / 2, size.height() / 2));
        } else {
            const Point origin =
                MenuBarModel::panelOrigin(toRect(anchor), {size.width(), size.height()}, toRect(area));
            panel_->move(origin.x, origin.y);
        }
    }
    panel_->show();
    panel_->raise();
    panel_->activateWindow();
    keepOnScreen();
}

void MenuBarExtra::keepOnScreen() {
    if (!panel_ || !panel_->isVisible()) return;
    QScreen* screen = panel_->screen();
    if (screen == nullptr) return;
    // The frame as the window manager drew it (the content alone before it has).
    const QRect frame = panel_->frameGeometry();
    const Point origin = clampToArea({frame.x(), frame.y()}, {frame.width(), frame.height()},
                                     toRect(screen->availableGeometry()));
    if (origin.x != frame.x() || origin.y != frame.y()) panel_->move(origin.x, origin.y);
}

void MenuBarExtra::closePanel() { panel_->hide(); }

void MenuBarExtra::togglePanel() {
    if (panel_->isVisible()) {
        closePanel();
        return;
    }
    if (sinceClosed_.isValid() && sinceClosed_.elapsed() < reopenGuardMilliseconds) return;
    openPanel();
}

void MenuBarExtra::updateIcon() {
    MenuBarSnapshot snapshot;
    snapshot.status = appState_.dictationStatus();
    snapshot.isEngineLoaded = appState_.isEngineLoaded();
    snapshot.engineLoadError = appState_.engineLoadError();
    snapshot.engineLoadProgress = appState_.engineLoadProgress();
    const MenuBarModel::TrayIcon icon = MenuBarModel::trayIcon(snapshot);
    toolTip_ = QString::fromStdString(icon.toolTip);
    trayIcon_->setToolTip(toolTipAsShown());
    // Progress reports change the tooltip often; the picture only when its symbol changes.
    if (icon.symbolName == iconSymbolName_ && !trayIcon_->icon().isNull()) return;
    iconSymbolName_ = icon.symbolName;
    trayIcon_->setIcon(trayIconImage(iconSymbolName_));
}

// The tooltip carries outside text (an engine's error, a path, a device's name), and the two
// tray protocols read it differently. A StatusNotifierItem host gets it as the item's tooltip
// title, which it shows as plain text. With the X11 tray Qt shows it itself as a Qt tooltip,
// which takes text that looks like markup for markup: there it goes escaped, as rich text.
// Which of the two serves the icon shows only on a hover: the X11 tray's window hands the
// hover to the icon just before it shows the tooltip, which a host of the other protocol,
// showing the tooltip on its own, never does.
bool MenuBarExtra::eventFilter(QObject* watched, QEvent* event) {
    if (watched == trayIcon_.get() && event->type() == QEvent::ToolTip && !toolkitShowsToolTip_) {
        toolkitShowsToolTip_ = true;
        trayIcon_->setToolTip(toolTipAsShown());
    }
    return QObject::eventFilter(watched, event);
}

QString MenuBarExtra::toolTipAsShown() const {
    if (!toolkitShowsToolTip_ || !Qt::mightBeRichText(toolTip_)) return toolTip_;
    return QStringLiteral("<qt>") + toolTip_.toHtmlEscaped();
}

void MenuBarExtra::showUpdateResult(const QString& message) {
    auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("Check for Updates"), message,
                                QMessageBox::Ok);
    box->setObjectName(QStringLiteral("updateResult"));
    // The message carries the feed's version and address as the server sent them.
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    box->show();
}

}  // namespace quillora::ui
