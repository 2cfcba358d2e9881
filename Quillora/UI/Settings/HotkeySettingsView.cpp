/*
 * Builds the hotkey pane once in the constructor and afterwards refreshes it through render().
 * Control runs in a loop: a click or slider move calls the view model, the model writes to the
 * settings, and the change comes back to render() through a settings signal or the model's change
 * callback. Widgets therefore hold no state of their own that matters; render() copies it from the
 * model. Because render() also sets the controls that write to the model, it has to keep its own
 * updates from being taken for user input. Teardown has a fixed order, since the recorder refers
 * to a model owned by this widget.
 */
#include "Quillora/UI/Settings/HotkeySettingsView.hpp"

#include <QButtonGroup>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>
#include <algorithm>

#include "Quillora/App/AppState.hpp"
#include "Quillora/App/SettingsManager.hpp"
#include "Quillora/UI/Settings/HotkeyRecorder.hpp"
#include "Quillora/UI/Settings/SettingsForm.hpp"
#include "Quillora/UI/UiStyle.hpp"

namespace quillora {
namespace {

// Auto-default is switched off because a push button in a dialog would otherwise react to Enter,
// so confirming something else could start a recording or reset the hotkey.
QPushButton* smallButton(const QString& title, QWidget* parent) {
    auto* button = new QPushButton(title, parent);
    button->setFont(ui::UiStyle::subheadline());
    button->setAutoDefault(false);
    return button;
}

}  // namespace

HotkeySettingsView::HotkeySettingsView(SettingsManager& settings, const AppState* appState, QWidget* parent)
    : QWidget(parent), model_(settings, appState) {
    recorder_ = new HotkeyRecorder(model_, this);
    connect(recorder_, &HotkeyRecorder::recordingChanged, this, &HotkeySettingsView::recordingChanged);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* form = new SettingsForm(this);
    outer->addWidget(form);

    // "Dictation Hotkey": the current hotkey, the recorder and the reset.
    auto* hotkey = form->addSection(HotkeySettingsViewModel::hotkeySectionTitle);
    auto* current = new QWidget;
    auto* currentLayout = new QHBoxLayout(current);
    currentLayout->setContentsMargins(0, 0, 0, 0);
    currentLayout->setSpacing(8);
    currentHotkey_ = new QLabel(current);
    // Plain text keeps Qt from guessing at rich text, so a key name holding a character such as
    // "<" shows as it is.
    currentHotkey_->setTextFormat(Qt::PlainText);
    currentHotkey_->setObjectName(QStringLiteral("currentHotkey"));
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // The system's fixed font may come in another size; taking the body size keeps the name level
    // with the rest of the row.
    mono.setPointSizeF(ui::UiStyle::body().pointSizeF());
    currentHotkey_->setFont(mono);
    hint_ = ui::UiStyle::label({}, ui::UiStyle::caption(), ui::UiStyle::orange(), current);
    hint_->setObjectName(QStringLiteral("recordingHint"));
    currentLayout->addWidget(currentHotkey_);
    currentLayout->addWidget(hint_);
    currentLayout->addStretch(1);
    hotkey->addWidget(SettingsForm::labeledRow(HotkeySettingsViewModel::currentLabel, current));
    // Why the hotkey cannot work, in red under it; hidden while it works.
    problem_ = ui::UiStyle::label({}, ui::UiStyle::caption(), ui::UiStyle::red());
    problem_->setObjectName(QStringLiteral("hotkeyProblem"));
    problem_->setWordWrap(true);
    hotkey->addWidget(problem_);

    auto* buttons = new QWidget;
    auto* buttonsLayout = new QHBoxLayout(buttons);
    buttonsLayout->setContentsMargins(0, 0, 0, 0);
    buttonsLayout->setSpacing(8);
    recordButton_ = smallButton(HotkeySettingsViewModel::recordTitle, buttons);
    recordButton_->setObjectName(QStringLiteral("recordButton"));
    // Created without a title: render() fills it in, as it depends on the default hotkey the
    // settings report.
    resetButton_ = smallButton(QString(), buttons);
    resetButton_->setObjectName(QStringLiteral("resetButton"));
    buttonsLayout->addWidget(recordButton_);
    buttonsLayout->addWidget(resetButton_);
    buttonsLayout->addStretch(1);
    hotkey->addWidget(buttons);
    caption_ = SettingsForm::caption(QString());
    caption_->setObjectName(QStringLiteral("hotkeyCaption"));
    hotkey->addWidget(caption_);
    connect(recordButton_, &QPushButton::clicked, this, [this] { model_.pressRecorderButton(); });
    connect(resetButton_, &QPushButton::clicked, this, [this] { model_.resetToDefault(); });

    // "Presets".
    auto* presets = form->addSection(HotkeySettingsViewModel::presetsSectionTitle);
    auto* presetRow = new QWidget;
    auto* presetLayout = new QHBoxLayout(presetRow);
    presetLayout->setContentsMargins(0, 0, 0, 0);
    presetLayout->setSpacing(8);
    const QColor accent = ui::UiStyle::accent(palette());
    constexpr int tintBorder = 1;
    constexpr int tintPadding = 10;
    // The first arg() call replaces %1 and %2 in one pass, and each later call fills the lowest
    // marker left: %3 becomes the border 1, then %4 the padding 10. Swapping the last two calls
    // would swap frame and padding.
    const QString tint = QStringLiteral(
                             "QPushButton:checked { background: %1; color: %2; border: %3px solid %1; "
                             "border-radius: 4px; padding: 3px %4px; }")
                             .arg(accent.name(), palette().color(QPalette::HighlightedText).name())
                             .arg(tintBorder)
                             .arg(tintPadding);
    for (std::size_t i = 0; i < HotkeySettingsViewModel::presets().size(); ++i) {
        auto* button = smallButton(qs(HotkeySettingsViewModel::presets()[i].title), presetRow);
        button->setObjectName(QStringLiteral("preset%1").arg(i));
        button->setCheckable(true);
        button->setStyleSheet(tint);
        // The button is laid out at the size of its plain look; the tinted look's frame and
        // padding would then cut a longer title ("Right Super") at both ends.
        const int titleWidth = button->fontMetrics().size(Qt::TextShowMnemonic, button->text()).width();
        // Room for the title plus padding and border on both sides: a 70 px title needs 70 + 2 *
        // (10 + 1) = 92 px. The size hint still wins when it is larger.
        button->setMinimumWidth(std::max(button->sizeHint().width(), titleWidth + 2 * (tintPadding + tintBorder)));
        // Connected to clicked, which setChecked() does not emit, so render() can check the
        // presets without choosing one. The index is captured by value because the loop variable
        // is gone by the time of a click.
        connect(button, &QPushButton::clicked, this, [this, i] { model_.choosePreset(i); });
        presetLayout->addWidget(button);
        presetButtons_.push_back(button);
    }
    presetLayout->addStretch(1);
    presets->addWidget(presetRow);

    // "Mode": the picker and the double-tap speed (shown in both modes).
    auto* mode = form->addSection(HotkeySettingsViewModel::modeSectionTitle);
    auto* radios = new QWidget;
    auto* radioLayout = new QVBoxLayout(radios);
    radioLayout->setContentsMargins(0, 0, 0, 0);
    radioLayout->setSpacing(4);
    auto* group = new QButtonGroup(this);
    for (std::size_t i = 0; i < HotkeySettingsViewModel::modeOptions().size(); ++i) {
        const auto& [value, title] = HotkeySettingsViewModel::modeOptions()[i];
        auto* radio = new QRadioButton(qs(title), radios);
        radio->setObjectName(value == DictationMode::pushToTalk ? QStringLiteral("modePushToTalk")
                                                                : QStringLiteral("modeToggle"));
        group->addButton(radio);
        radioLayout->addWidget(radio);
        modeButtons_.push_back(radio);
        // A switch toggles two radios, one off and one on; acting on the checked one alone stores
        // the mode once. The mode is copied into the lambda under a name of its own, as `value` is
        // a structured binding.
        connect(radio, &QRadioButton::toggled, this, [this, mode = value](bool checked) {
            if (checked) model_.chooseDictationMode(mode);
        });
    }
    auto* pickerRow = SettingsForm::labeledRow(HotkeySettingsViewModel::modePickerLabel, radios);
    // The cast is unchecked: it relies on labeledRow() giving its row a QHBoxLayout.
    static_cast<QHBoxLayout*>(pickerRow->layout())->setAlignment(Qt::AlignTop);
    mode->addWidget(pickerRow);

    auto* speed = new QWidget;
    auto* speedLayout = new QHBoxLayout(speed);
    speedLayout->setContentsMargins(0, 0, 0, 0);
    intervalSlider_ = new QSlider(Qt::Horizontal, speed);
    intervalSlider_->setObjectName(QStringLiteral("intervalSlider"));
    intervalSlider_->setRange(0, HotkeySettingsViewModel::lastSliderPosition);
    intervalSlider_->setSingleStep(1);
    // Page and single step are both one position, so a click in the groove moves the speed by 0.05
    // s, just like an arrow key.
    intervalSlider_->setPageStep(1);
    intervalSlider_->setFixedWidth(180);
    intervalText_ = new QLabel(speed);
    intervalText_->setObjectName(QStringLiteral("intervalText"));
    // A fixed width keeps the row from shifting while the number changes during a drag.
    intervalText_->setFixedWidth(44);
    intervalText_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    speedLayout->addWidget(intervalSlider_);
    speedLayout->addWidget(intervalText_);
    speedLayout->addStretch(1);
    mode->addWidget(SettingsForm::labeledRow(HotkeySettingsViewModel::intervalLabel, speed));
    connect(intervalSlider_, &QSlider::valueChanged, this,
            [this](int position) { model_.setIntervalSliderPosition(position); });

    form->finish();

    // Hooked up after the widgets exist: render() uses the member pointers without checks, and
    // they have no value until the code above assigns them.
    model_.setOnChange([this] { render(); });
    // These signals also bring in changes made outside this pane, so the controls follow the
    // settings whoever wrote them.
    connect(&settings, &SettingsManager::hotkeyConfigChanged, this, &HotkeySettingsView::render);
    connect(&settings, &SettingsManager::dictationModeChanged, this, &HotkeySettingsView::render);
    connect(&settings, &SettingsManager::doubleTapIntervalChanged, this, &HotkeySettingsView::render);
    if (appState) connect(appState, &AppState::hotkeyProblemChanged, this, &HotkeySettingsView::render);
    render();
}

// The order matters. Dropping the callback first keeps endRecording() from rendering into a widget
// being torn down. Ending the recording next tells the observer while the recorder is still alive,
// and leaves the model's destructor nothing to report once the recorder is deleted.
HotkeySettingsView::~HotkeySettingsView() {
    model_.setOnChange({});
    model_.endRecording();
    // The recorder refers to the model, a member that dies before the children would.
    delete recorder_;
}

// Hiding counts as a cancel: a running recording ends with the stored hotkey unchanged.
void HotkeySettingsView::hideEvent(QHideEvent* event) {
    model_.paneHidden();
    QWidget::hideEvent(event);
}

// Redraws everything from the model, whichever signal asked for it, so it must stay free of side
// effects on the settings and may run several times for one change.
void HotkeySettingsView::render() {
    currentHotkey_->setText(qs(model_.currentDisplayName()));
    const auto problem = model_.hotkeyProblem();
    // The current hotkey framed in red while it cannot work.
    currentHotkey_->setProperty("unusable", problem.has_value());
    currentHotkey_->setStyleSheet(
        QStringLiteral("QLabel { background: %1; border-radius: 6px; padding: 4px 10px; %2 }")
            .arg(ui::UiStyle::css(ui::UiStyle::quaternary(palette())),
                 problem ? QStringLiteral("border: 1px solid %1;").arg(ui::UiStyle::css(ui::UiStyle::red()))
                         : QString()));
    // An empty text goes with a hidden label, so a solved problem leaves no old message behind.
    problem_->setText(problem ? QStringLiteral("⚠ ") + qs(*problem) : QString());
    problem_->setVisible(problem.has_value());
    caption_->setText(qs(model_.caption()));
    auto hint = model_.recordingHint();
    hint_->setText(hint ? qs(*hint) : QString());
    hint_->setVisible(hint.has_value());
    recordButton_->setText(qs(model_.recorderButtonTitle()));
    resetButton_->setText(qs(model_.resetTitle()));
    // The preset buttons are not in an exclusive group; each is compared by itself, and none is
    // checked when the hotkey is a recorded key outside the list.
    for (std::size_t i = 0; i < presetButtons_.size(); ++i) presetButtons_[i]->setChecked(model_.isPresetSelected(i));
    for (std::size_t i = 0; i < modeButtons_.size(); ++i) {
        // Without the blocker, checking a radio here would call chooseDictationMode() as if the
        // user had clicked. The group may uncheck the other radio with its signals on, but the
        // handler ignores that.
        QSignalBlocker block(modeButtons_[i]);
        modeButtons_[i]->setChecked(HotkeySettingsViewModel::modeOptions()[i].first == model_.dictationMode());
    }
    {
        // The stored interval can lie between two positions. For 0.33 s the slider goes to
        // position 3, which stands for 0.35 s; unblocked, that move would write 0.35 over the
        // user's 0.33. The text beside it still shows the stored value.
        QSignalBlocker block(intervalSlider_);
        intervalSlider_->setValue(model_.intervalSliderPosition());
    }
    intervalText_->setText(qs(model_.intervalText()));
}

}  // namespace quillora
