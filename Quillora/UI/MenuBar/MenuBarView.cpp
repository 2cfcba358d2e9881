/*
 * Builds the tray panel once, section by section, then keeps it current by re-reading everything.
 * Signals from the application state, the updater, the settings and the device manager lead to
 * refresh(), which gathers a snapshot, has MenuBarModel turn it into content_ and copies that into
 * the widgets. Titles, symbols and the list of action buttons are fixed when built; texts that
 * vary, row visibility, microphone rows and enabled flags follow content_. User input goes the
 * other way: buttons and shortcuts end in trigger(), microphone rows in selectMicrophone().
 * Permissions are polled in the constructor and at each show, since nothing here signals their
 * change.
 */
#include "Quillora/UI/MenuBar/MenuBarView.hpp"

#include <QAction>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "Quillora/UI/AboutWindow.hpp"
#include "Quillora/UI/ElidedTextLabel.hpp"
#include "Quillora/UI/MenuBar/MenuActionButton.hpp"
#include "Quillora/UI/MenuBar/MicrophoneRow.hpp"
#include "Quillora/UI/PermissionAlertView.hpp"
#include "Quillora/UI/SymbolImage.hpp"
#include "Quillora/UI/UiStyle.hpp"

namespace quillora::ui {

namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

// A plain area on a tinted rounded rectangle.
class TintedPanel : public QWidget {
public:
    TintedPanel(QColor color, qreal radius, QWidget* parent) : QWidget(parent), color_(color), radius_(radius) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        // The path covers the widget's full rectangle and is filled without an outline, so the
        // corners outside the curve keep showing what lies behind the panel.
        shape.addRoundedRect(QRectF(rect()), radius_, radius_);
        painter.fillPath(shape, color_);
    }

private:
    QColor color_;
    qreal radius_;
};

// Draws the symbol at the parent's pixel ratio, so the parent must not be null. The name is also
// kept as a property, because it could not be read back from the finished pixmap.
QLabel* symbolLabel(const std::string& name, int size, const QColor& color, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setPixmap(SymbolImage::pixmap(name, size, color, parent->devicePixelRatioF()));
    label->setProperty("symbolName", text(name));
    return label;
}

// Wraps content in a holder that carries the margins and becomes its parent. Callers hide the
// holder, not the content, so an absent row takes its margins away with it and leaves no gap.
QWidget* padded(QWidget* content, int left, int top, int right, int bottom, QWidget* parent) {
    auto* holder = new QWidget(parent);
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(left, top, right, bottom);
    layout->addWidget(content);
    return holder;
}

}  // namespace

// The order in the body matters. The device manager already exists from the initialiser list, the
// permission flags come next, and only then can snapshot() fill content_, which the build methods
// read for their labels. refresh() runs last because it dereferences widgets that those methods
// create. The callback that stores a new microphone choice holds settings by reference, so
// settings must live as long as the manager.
MenuBarView::MenuBarView(AppState& appState, SoftwareUpdater& updater, SettingsManager& settings,
                         avf::AudioHardware& audioHardware, PermissionServices& permissions, QWidget* parent)
    : QWidget(parent),
      appState_(appState),
      updater_(updater),
      settings_(settings),
      permissions_(permissions),
      audioDeviceManager_(std::make_unique<AudioDeviceManager>(
          audioHardware, settings.selectedMicrophoneUID(),
          [&settings](const std::string& uid) { settings.setSelectedMicrophoneUID(uid); })) {
    setObjectName(QStringLiteral("menuBarView"));
    // With the width fixed, the adjustSize() in refresh() can only change the height as rows come
    // and go.
    setFixedWidth(MenuBarModel::panelWidth);
    checkPermissions();
    content_ = MenuBarModel::content(snapshot());

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 8);
    layout->setSpacing(0);
    buildHeader(layout);
    buildErrorRow(layout);
    buildHotkeyProblemRow(layout);
    permissionAlert_ = new PermissionAlertView(permissions_, false, false, this);
    // The alert is created as a child of the view, but adding it to the holder's layout reparents
    // it. From then on permissionNotice_ is what gets shown or hidden.
    permissionNotice_ = padded(permissionAlert_, 16, 0, 16, 8, this);
    permissionNotice_->setObjectName(QStringLiteral("permissionNotice"));
    layout->addWidget(permissionNotice_);
    layout->addWidget(UiStyle::divider(12, 0, this));
    buildEngineSection(layout);
    layout->addWidget(UiStyle::divider(12, 0, this));
    buildMicrophoneSection(layout);
    layout->addWidget(UiStyle::divider(12, 0, this));
    buildUsageRow(layout);
    layout->addWidget(UiStyle::divider(12, 0, this));
    buildActions(layout);

    // Every source is wired to the same full refresh, so it does not matter which signal arrives
    // first or whether several arrive for one change. A new value in MenuBarSnapshot needs its own
    // connection here, or it will stay stale until something else triggers a refresh.
    connect(&appState_, &AppState::dictationStatusChanged, this, &MenuBarView::refresh);
    connect(&appState_, &AppState::isEngineLoadedChanged, this, &MenuBarView::refresh);
    connect(&appState_, &AppState::engineLoadErrorChanged, this, &MenuBarView::refresh);
    connect(&appState_, &AppState::engineLoadProgressChanged, this, &MenuBarView::refresh);
    connect(&appState_, &AppState::wordsTodayChanged, this, &MenuBarView::refresh);
    connect(&appState_, &AppState::currentLanguageChanged, this, &MenuBarView::refresh);
    connect(&updater_, &SoftwareUpdater::canCheckForUpdatesChanged, this, &MenuBarView::refresh);
    connect(&settings_, &SettingsManager::hotkeyConfigChanged, this, &MenuBarView::refresh);
    connect(&appState_, &AppState::hotkeyProblemChanged, this, &MenuBarView::refresh);
    connect(audioDeviceManager_.get(), &AudioDeviceManager::availableDevicesChanged, this, &MenuBarView::refresh);
    connect(audioDeviceManager_.get(), &AudioDeviceManager::selectedDeviceUIDChanged, this, &MenuBarView::refresh);
    refresh();
}

MenuBarView::~MenuBarView() = default;

void MenuBarView::buildHeader(QVBoxLayout* layout) {
    auto* header = new QWidget(this);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(16, 12, 16, 10);
    row->setSpacing(8);
    // Symbols take the line height of the font beside them, so sign and text keep their proportion
    // if the style's font changes.
    const int symbolSize = QFontMetrics(UiStyle::headline()).height();
    row->addWidget(symbolLabel(content_.headerSymbolName, symbolSize, UiStyle::accent(palette()), header));
    auto* title = UiStyle::label(text(content_.title), UiStyle::headline(), UiStyle::primary(palette()), header);
    title->setObjectName(QStringLiteral("title"));
    row->addWidget(title);
    row->addStretch();
    hotkeyBadge_ = new QLabel(header);
    hotkeyBadge_->setObjectName(QStringLiteral("hotkeyBadge"));
    hotkeyBadge_->setFont(UiStyle::withWeight(UiStyle::caption(), QFont::Medium));
    hotkeyBadge_->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border-radius: 4px; "
                                               "padding: 2px 6px; }")
                                    .arg(UiStyle::css(UiStyle::secondary(palette())),
                                         UiStyle::css(UiStyle::quaternary(palette()))));
    row->addWidget(hotkeyBadge_);
    layout->addWidget(header);
}

void MenuBarView::buildErrorRow(QVBoxLayout* layout) {
    QColor tint = UiStyle::red();
    tint.setAlphaF(0.08);
    auto* panel = new TintedPanel(tint, 6, this);
    auto* row = new QHBoxLayout(panel);
    row->setContentsMargins(10, 10, 10, 10);
    row->setSpacing(6);
    const int symbolSize = QFontMetrics(UiStyle::caption()).height();
    // Centred against the text, which is at most two lines high here. The hotkey row aligns its
    // sign to the top instead, because its text wraps without a line limit and the sign should
    // stay beside the first line.
    row->addWidget(symbolLabel(std::string(MenuBarModel::errorSymbolName), symbolSize, UiStyle::red(), panel),
                   0, Qt::AlignVCenter);
    errorText_ = new ElidedTextLabel(2, panel);
    errorText_->setObjectName(QStringLiteral("errorText"));
    errorText_->setFont(UiStyle::caption());
    errorText_->setTextColor(UiStyle::primary(palette()));
    row->addWidget(errorText_, 1);
    // Visibility is left to refresh(), which shows this holder only while content_ has an error
    // message.
    errorRow_ = padded(panel, 16, 0, 16, 8, this);
    errorRow_->setObjectName(QStringLiteral("errorRow"));
    layout->addWidget(errorRow_);
}

void MenuBarView::buildHotkeyProblemRow(QVBoxLayout* layout) {
    QColor tint = UiStyle::orange();
    tint.setAlphaF(0.12);
    auto* panel = new TintedPanel(tint, 6, this);
    auto* row = new QHBoxLayout(panel);
    row->setContentsMargins(10, 10, 10, 10);
    row->setSpacing(6);
    const int symbolSize = QFontMetrics(UiStyle::caption()).height();
    row->addWidget(symbolLabel(std::string(MenuBarModel::errorSymbolName), symbolSize, UiStyle::orange(), panel), 0,
                   Qt::AlignTop);
    // The whole text: it says which key and what to do.
    hotkeyProblemText_ = UiStyle::label({}, UiStyle::caption(), UiStyle::primary(palette()), panel);
    hotkeyProblemText_->setObjectName(QStringLiteral("hotkeyProblemText"));
    hotkeyProblemText_->setWordWrap(true);
    row->addWidget(hotkeyProblemText_, 1);
    hotkeyProblemRow_ = padded(panel, 16, 0, 16, 8, this);
    hotkeyProblemRow_->setObjectName(QStringLiteral("hotkeyProblemRow"));
    layout->addWidget(hotkeyProblemRow_);
}

void MenuBarView::buildEngineSection(QVBoxLayout* layout) {
    auto* section = new QWidget(this);
    auto* rows = new QVBoxLayout(section);
    rows->setContentsMargins(16, 10, 16, 10);
    rows->setSpacing(8);
    const QColor secondary = UiStyle::secondary(palette());
    const QColor primary = UiStyle::primary(palette());

    auto* model = new QHBoxLayout();
    model->addWidget(UiStyle::label(text(content_.modelLabel), UiStyle::body(), secondary, section));
    model->addStretch();
    auto* value = new QHBoxLayout();
    value->setSpacing(6);
    engineDot_ = new QLabel(section);
    engineDot_->setObjectName(QStringLiteral("engineDot"));
    value->addWidget(engineDot_);
    auto* modelName = UiStyle::label(text(content_.modelName), UiStyle::body(), primary, section);
    modelName->setObjectName(QStringLiteral("modelName"));
    value->addWidget(modelName);
    model->addLayout(value);
    rows->addLayout(model);
    engineProgress_ = UiStyle::label(QString(), UiStyle::caption(), secondary, section);
    engineProgress_->setObjectName(QStringLiteral("engineProgress"));
    engineProgress_->setAlignment(Qt::AlignRight);
    // Starts hidden, and a hidden widget takes no room in the layout. refresh() shows it only
    // while the model supplies a progress text.
    engineProgress_->hide();
    rows->addWidget(engineProgress_);

    auto* language = new QHBoxLayout();
    language->addWidget(UiStyle::label(text(content_.languageLabel), UiStyle::body(), secondary, section));
    language->addStretch();
    languageText_ = UiStyle::label(QString(), UiStyle::body(), primary, section);
    languageText_->setObjectName(QStringLiteral("languageText"));
    language->addWidget(languageText_);
    rows->addLayout(language);
    layout->addWidget(section);
}

void MenuBarView::buildMicrophoneSection(QVBoxLayout* layout) {
    auto* section = new QWidget(this);
    auto* column = new QVBoxLayout(section);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    auto* title = UiStyle::label(text(content_.microphoneLabel), UiStyle::body(), UiStyle::secondary(palette()),
                                 section);
    title->setContentsMargins(16, 8, 16, 0);
    column->addWidget(title);
    // The rows get a layout of their own, apart from the title, so that applyMicrophoneRows() can
    // remove and add them without disturbing the rest of the section. It stays empty until the
    // first refresh().
    microphoneRows_ = new QVBoxLayout();
    microphoneRows_->setSpacing(0);
    microphoneRows_->setContentsMargins(0, 0, 0, 4);
    column->addLayout(microphoneRows_);
    layout->addWidget(section);
}

void MenuBarView::buildUsageRow(QVBoxLayout* layout) {
    auto* usage = new QWidget(this);
    auto* row = new QHBoxLayout(usage);
    row->setContentsMargins(16, 10, 16, 10);
    const QColor secondary = UiStyle::secondary(palette());
    const int symbolSize = QFontMetrics(UiStyle::caption()).height();
    row->addWidget(symbolLabel(content_.usageSymbolName, symbolSize, secondary, usage));
    row->addWidget(UiStyle::label(text(content_.usageLabel), UiStyle::body(), secondary, usage));
    row->addStretch();
    wordsText_ = UiStyle::label(QString(), UiStyle::body(), UiStyle::primary(palette()), usage);
    wordsText_->setObjectName(QStringLiteral("wordsText"));
    row->addWidget(wordsText_);
    layout->addWidget(usage);
}

// Creates one button per action, in the order of content_.actions. refresh() later pairs buttons
// and actions by index, so the model must keep the same order and number of actions for the life
// of the view.
void MenuBarView::buildActions(QVBoxLayout* layout) {
    auto* actions = new QWidget(this);
    auto* column = new QVBoxLayout(actions);
    column->setContentsMargins(0, 4, 0, 4);
    column->setSpacing(0);
    for (size_t index = 0; index < content_.actions.size(); ++index) {
        const MenuActionContent& action = content_.actions[index];
        // The divider goes in by position, between the second and third action, whatever their
        // kinds are. Reordering or inserting actions in the model changes what it separates.
        if (index == 2) column->addWidget(UiStyle::divider(12, 4, actions));
        QString shortcutText;
        if (action.shortcut) {
            const QKeySequence keys(text(*action.shortcut));
            shortcutText = keys.toString(QKeySequence::NativeText);
            // The shortcut works through an action of its own, since the button only displays the
            // key text. The action must be added to a widget for its keys to be heard, and the
            // window context lets them work whichever widget in the window has the focus. It is
            // never disabled here; trigger() refuses the key press when the menu action is
            // disabled.
            auto* shortcut = new QAction(this);
            shortcut->setShortcut(keys);
            shortcut->setShortcutContext(Qt::WindowShortcut);
            const MenuAction kind = action.action;
            connect(shortcut, &QAction::triggered, this, [this, kind] { trigger(kind); });
            addAction(shortcut);
        }
        auto* button = new MenuActionButton(text(action.title), action.symbolName, shortcutText, actions);
        button->setObjectName(text(action.title));
        // The kind is copied into the handler because refresh() replaces content_, which would
        // leave a captured reference to the action dangling.
        const MenuAction kind = action.action;
        connect(button, &QAbstractButton::clicked, this, [this, kind] { trigger(kind); });
        actionButtons_.push_back(button);
        column->addWidget(button);
    }
    layout->addWidget(actions);
}

// Caches both answers so that refreshes caused by other signals, such as load progress, reuse them
// without asking the permission services again. A caller must run refresh() afterwards for the
// result to show.
void MenuBarView::checkPermissions() {
    microphoneAuthorized_ = permissions_.microphoneAuthorized();
    accessibilityTrusted_ = permissions_.accessibilityTrusted();
}

// Collects the model's whole input in one place and changes nothing. The permission flags come
// from the last checkPermissions(); the other values are read from their owners at the moment of
// the call.
MenuBarSnapshot MenuBarView::snapshot() const {
    MenuBarSnapshot result;
    result.status = appState_.dictationStatus();
    result.isEngineLoaded = appState_.isEngineLoaded();
    result.engineLoadError = appState_.engineLoadError();
    result.engineLoadProgress = appState_.engineLoadProgress();
    result.currentLanguage = appState_.currentLanguage();
    result.wordsToday = appState_.wordsToday();
    result.hotkeyDisplayName = settings_.hotkeyConfig().displayName();
    result.hotkeyProblem = appState_.hotkeyProblem();
    result.microphoneAuthorized = microphoneAuthorized_;
    result.accessibilityTrusted = accessibilityTrusted_;
    result.devices = audioDeviceManager_->availableDevices();
    result.defaultDevice = audioDeviceManager_->defaultInputDevice();
    result.selectedDeviceUID = audioDeviceManager_->selectedDeviceUID();
    result.canCheckForUpdates = updater_.canCheckForUpdates();
    return result;
}

// Recomputes content_ in full and writes it to the widgets, so calling it again without a change
// is harmless. Optional texts follow one pattern: the value's presence decides visibility, and an
// absent value also clears the text so that no old message lingers in the hidden label.
void MenuBarView::refresh() {
    content_ = MenuBarModel::content(snapshot());
    hotkeyBadge_->setText(text(content_.hotkeyBadge));
    errorRow_->setVisible(content_.errorMessage.has_value());
    errorText_->setText(text(content_.errorMessage.value_or(std::string())));
    hotkeyProblemRow_->setVisible(content_.hotkeyProblem.has_value());
    hotkeyProblemText_->setText(text(content_.hotkeyProblem.value_or(std::string())));
    // Two lines may cut the text: the whole of it on hover.
    // A tooltip reads markup whenever its text looks like some: the message is escaped and
    // marked as rich text so it shows exactly as written.
    const QString message = text(content_.errorMessage.value_or(std::string()));
    errorText_->setToolTip(message.isEmpty() ? QString() : QStringLiteral("<qt>") + message.toHtmlEscaped());
    engineProgress_->setVisible(content_.engineProgressText.has_value());
    engineProgress_->setText(text(content_.engineProgressText.value_or(std::string())));
    permissionNotice_->setVisible(content_.showsPermissionNotice);
    // The dot is drawn anew each time, which also picks up the current pixel ratio, for instance
    // after the panel has moved to another screen.
    engineDot_->setPixmap(UiStyle::dot(content_.engineLoaded ? UiStyle::green() : UiStyle::red(), devicePixelRatioF()));
    engineDot_->setProperty("loaded", content_.engineLoaded);
    languageText_->setText(text(content_.languageText));
    wordsText_->setText(text(content_.wordsText));
    applyMicrophoneRows();
    // Stops at the shorter of the two lists, so a differing number of actions cannot index past
    // either end.
    for (size_t index = 0; index < actionButtons_.size() && index < content_.actions.size(); ++index) {
        actionButtons_[index]->setEnabled(content_.actions[index].enabled);
    }
    // Done last, once rows have been shown, hidden or replaced, so the window fits the new
    // content. Embedded in a parent, the view leaves its size to the parent's layout.
    if (isWindow()) adjustSize();
}

// Keeps the existing row widgets when UIDs, labels and order all match, and then only moves the
// check mark. Otherwise it rebuilds them all. With rows A and B, choosing B just flips two flags;
// a list that becomes B, A or gains C replaces every row. Keeping the widgets also preserves their
// hover state while frequent refreshes run.
void MenuBarView::applyMicrophoneRows() {
    std::vector<MicrophoneRow*> rows;
    for (int index = 0; index < microphoneRows_->count(); ++index) {
        if (auto* row = qobject_cast<MicrophoneRow*>(microphoneRows_->itemAt(index)->widget())) rows.push_back(row);
    }
    bool sameRows = rows.size() == content_.microphoneRows.size();
    for (size_t index = 0; sameRows && index < rows.size(); ++index) {
        sameRows = rows[index]->uid() == content_.microphoneRows[index].uid &&
                   rows[index]->text() == text(content_.microphoneRows[index].label);
    }
    if (sameRows) {
        for (size_t index = 0; index < rows.size(); ++index) {
            rows[index]->setSelected(content_.microphoneRows[index].selected);
        }
        return;
    }
    for (MicrophoneRow* row : rows) {
        microphoneRows_->removeWidget(row);
        row->hide();
        row->setParent(nullptr);
        // This can run inside the clicked signal of one of these rows: the click selects a device,
        // the manager reports the change and refresh() comes back here. Deleting directly would
        // destroy the row during its own signal, so deletion waits for the event loop. Until then
        // the row is already out of the layout, hidden and without a parent.
        row->deleteLater();
    }
    for (const auto& content : content_.microphoneRows) {
        auto* row = new MicrophoneRow(text(content.label), content.uid, content.selected, this);
        row->setObjectName(QStringLiteral("microphone:") + text(content.uid));
        // A copy for the handler, because content refers into content_, which the next refresh()
        // overwrites.
        const std::string uid = content.uid;
        connect(row, &QAbstractButton::clicked, this, [this, uid] { selectMicrophone(uid); });
        microphoneRows_->addWidget(row);
    }
}

// Does not mark the row itself. The check mark moves when the manager reports the new selection
// and refresh() runs, so the panel shows what the manager holds, not what was clicked.
void MenuBarView::selectMicrophone(const std::string& uid) { audioDeviceManager_->selectDevice(uid); }

// Looks the action up in the current content_, so buttons, shortcuts and outside callers all obey
// the same enabled flag. An action that is absent from the content is ignored too.
void MenuBarView::trigger(MenuAction action) {
    const auto found = std::find_if(content_.actions.begin(), content_.actions.end(),
                                    [action](const MenuActionContent& item) { return item.action == action; });
    if (found == content_.actions.end() || !found->enabled) return;
    // Closing is requested before the action runs, so the panel is asked to go before another
    // window opens. A connected slot may cause a refresh that replaces content_ and invalidates
    // found, which is why only action is used from here on.
    if (found->dismissesPanel) emit dismissRequested();
    switch (action) {
        case MenuAction::about:
            AboutWindow::open();
            break;
        case MenuAction::checkForUpdates:
            updater_.checkForUpdates();
            break;
        case MenuAction::settings:
            emit openSettingsRequested();
            break;
        case MenuAction::quit:
            // Emitted before the quit call so that listeners connected directly run while the
            // application is still in its normal state.
            emit quitRequested();
            QCoreApplication::quit();
            break;
    }
}

// Devices and permissions are read again before refresh(), so the panel opens with current values.
// The explicit refresh() is needed even when the device list has not changed, because a permission
// granted meanwhile sends no signal. appeared() comes last, so its listeners find content() up to
// date.
void MenuBarView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    audioDeviceManager_->refreshDevices();
    checkPermissions();
    refresh();
    emit appeared();
}

}  // namespace quillora::ui
