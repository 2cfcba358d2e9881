#include "Quillora/UI/Settings/SettingsWindow.hpp"

#include <QKeyEvent>
#include <QTabWidget>
#include <QVBoxLayout>

#include "Quillora/App/AppState.hpp"
#include "Quillora/App/SettingsManager.hpp"
#include "Quillora/UI/Settings/DictionarySettingsView.hpp"
#include "Quillora/UI/Settings/GeneralSettingsView.hpp"
#include "Quillora/UI/Settings/HotkeySettingsView.hpp"
#include "Quillora/UI/Settings/ModelSettingsView.hpp"
#include "Quillora/UI/Settings/PrivacySettingsView.hpp"
#include "Quillora/UI/Settings/ProcessingSettingsView.hpp"
#include "Quillora/UI/SymbolImage.hpp"
#include "Quillora/UI/UiStyle.hpp"

namespace quillora {

const std::vector<SettingsWindow::Tab>& SettingsWindow::tabs() {
    static const std::vector<Tab> list = {
        {"General", "gear"},       {"Hotkeys", "keyboard"}, {"Models", "cpu"},
        {"Processing", "text.badge.checkmark"}, {"Dictionary", "book"}, {"Privacy", "lock.shield"},
    };
    return list;
}

SettingsWindow::SettingsWindow(AppState& appState, SettingsManager& settings, QWidget* parent)
    : QWidget(parent,
              // Titled, closable and minimisable, not resizable; an ordinary window that other
              // programs' windows (and the About window) can cover.
              Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                  Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint) {
    setObjectName(QStringLiteral("settingsWindow"));
    setWindowTitle(windowTitleText);
    setFixedSize(contentWidth, contentHeight);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    tabs_ = new QTabWidget(this);
    tabs_->setObjectName(QStringLiteral("settingsTabs"));
    tabs_->setDocumentMode(true);
    layout->addWidget(tabs_);

    auto* hotkeys = hotkeys_ = new HotkeySettingsView(settings, &appState);
    connect(hotkeys, &HotkeySettingsView::recordingChanged, this, &SettingsWindow::hotkeyRecordingChanged);
    QWidget* panes[] = {
        new GeneralSettingsView(settings),
        hotkeys,
        new ModelSettingsView(appState),
        new ProcessingSettingsView(settings),
        new DictionarySettingsView(settings.database()),
        new PrivacySettingsView(settings.database()),
    };
    const QColor iconColor = ui::UiStyle::primary(palette());
    for (std::size_t i = 0; i < tabs().size(); ++i) {
        tabs_->addTab(panes[i], ui::SymbolImage::icon(tabs()[i].symbol, iconColor), tabs()[i].title);
    }
    tabs_->setCurrentIndex(0);
}

void SettingsWindow::keyPressEvent(QKeyEvent* event) {
    if (ui::UiStyle::closesWindow(*event)) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void SettingsWindow::changeEvent(QEvent* event) {
    // Left armed in a window in the background, the recorder would keep the dictation hotkey
    // off while the user works elsewhere, with nothing there to say why.
    if (event->type() == QEvent::ActivationChange && !isActiveWindow()) hotkeys_->model().endRecording();
    QWidget::changeEvent(event);
}

SettingsWindow::~SettingsWindow() {
    // A recording still running ends while this window can still say so.
    hotkeys_->model().endRecording();
}

}  // namespace quillora
