/*
 * Shows the permission notice and lets the user act on what is missing. Two flags and two notes
 * are the whole state: content() passes them to the model, and rebuild() replaces the child
 * widgets with ones made from the result. Flags change through setFlags(), which rebuilds and then
 * emits permissionsChanged(); notes change in the two button actions, which rebuild themselves.
 * Showing the view reads both flags again from the services.
 */
#include "Quillora/UI/PermissionAlertView.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "Quillora/UI/SymbolImage.hpp"
#include "Quillora/UI/UiStyle.hpp"

namespace quillora::ui {

namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

// Symbols are made as tall as a line of body text, so they follow the font.
int bodySymbolSize() { return QFontMetrics(UiStyle::body()).height(); }

// Empties a layout and the layouts nested in it, taking item 0 until none is left. Deleting a
// widget's item does not delete the widget, so widgets are handled separately.
void clear(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // The widget may be the button whose press led here: detach it now, free it later.
            widget->hide();
            // Detaching also keeps a search by object name from finding the old widget, since
            // rebuild() gives its replacement the same name.
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        // A nested layout is its own item, so it is emptied first and the delete below then frees
        // it.
        if (QLayout* child = item->layout()) clear(child);
        delete item;
    }
}

}  // namespace

PermissionAlertView::PermissionAlertView(PermissionServices& services, bool microphoneGranted,
                                         bool accessibilityGranted, QWidget* parent)
    : QWidget(parent),
      services_(services),
      microphoneGranted_(microphoneGranted),
      accessibilityGranted_(accessibilityGranted),
      layout_(new QVBoxLayout(this)) {
    setObjectName(QStringLiteral("permissionAlert"));
    layout_->setContentsMargins(12, 12, 12, 12);
    layout_->setSpacing(10);
    // The first build uses the flags passed in; showEvent() compares them with the services'
    // answer later.
    rebuild();
}

PermissionAlertContent PermissionAlertView::content() const {
    return PermissionAlertModel::content(microphoneGranted_, accessibilityGranted_, microphoneNote_,
                                         accessibilityNote_);
}

void PermissionAlertView::checkPermissions() {
    setFlags(services_.microphoneAuthorized(), services_.accessibilityTrusted());
}

void PermissionAlertView::requestMicrophoneAccess() {
    // The answer may come after the view is gone; the guarded pointer then reads null and the
    // callback does nothing.
    QPointer<PermissionAlertView> self(this);
    services_.requestMicrophoneAccess([self](bool granted) {
        if (self.isNull()) return;
        // Set before the flags, so a rebuild inside setFlags() already shows the right note.
        self->microphoneNote_ = granted ? std::nullopt : std::optional<std::string>(PermissionAlertModel::microphoneNote);
        self->setFlags(granted, self->accessibilityGranted_);
        // setFlags() returns early when the flags are the same. After a second refusal only the
        // note may be new, and this call is what brings it up.
        self->rebuild();
    });
}

void PermissionAlertView::openAccessibilitySettings() {
    // The service's answer replaces any earlier note. The flag stays as it is until
    // checkPermissions() next reads it.
    accessibilityNote_ = services_.openAccessibilitySettings();
    rebuild();
}

void PermissionAlertView::setFlags(bool microphone, bool accessibility) {
    // Without this check each show would rebuild the widgets and emit the signal although nothing
    // had changed.
    if (microphone == microphoneGranted_ && accessibility == accessibilityGranted_) return;
    microphoneGranted_ = microphone;
    accessibilityGranted_ = accessibility;
    rebuild();
    // Emitted last, so receivers find the new flags and the new widgets in place.
    emit permissionsChanged();
}

void PermissionAlertView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    checkPermissions();
}

void PermissionAlertView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor background = UiStyle::orange();
    // A faint tint, 6 percent strong, which leaves what lies behind the notice visible.
    background.setAlphaF(0.06);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 8, 8);
    painter.fillPath(shape, background);
}

// Starts from nothing each time, so a button, note or footer that no longer applies needs no
// removal of its own. Palette and pixel ratio are read anew on each run.
void PermissionAlertView::rebuild() {
    clear(layout_);
    const PermissionAlertContent shown = content();
    const QPalette colours = palette();
    const int symbolSize = bodySymbolSize();

    auto* header = new QHBoxLayout();
    header->setSpacing(6);
    auto* headerSymbol = new QLabel(this);
    headerSymbol->setPixmap(
        SymbolImage::pixmap(shown.headerSymbolName, symbolSize, UiStyle::orange(), devicePixelRatioF()));
    header->addWidget(headerSymbol);
    auto* headerText = UiStyle::label(text(shown.header), UiStyle::headline(), UiStyle::primary(colours), this);
    headerText->setObjectName(QStringLiteral("header"));
    header->addWidget(headerText);
    header->addStretch();
    layout_->addLayout(header);

    auto* rows = new QVBoxLayout();
    rows->setSpacing(8);
    for (const auto& row : shown.rows) {
        auto* line = new QHBoxLayout();
        line->setSpacing(8);
        auto* mark = new QLabel(this);
        mark->setObjectName(text(row.title) + QStringLiteral(" mark"));
        // A pixmap does not tell which symbol it came from, so the name is kept beside it as a
        // property.
        mark->setProperty("symbolName", text(row.symbolName));
        mark->setPixmap(SymbolImage::pixmap(row.symbolName, symbolSize, row.granted ? UiStyle::green() : UiStyle::red(),
                                            devicePixelRatioF()));
        line->addWidget(mark);
        line->addWidget(UiStyle::label(text(row.title), UiStyle::body(), UiStyle::primary(colours), this));
        line->addStretch();
        if (row.buttonTitle) {
            auto* button = new QPushButton(text(*row.buttonTitle), this);
            button->setObjectName(text(row.title) + QStringLiteral(" button"));
            button->setFont(UiStyle::caption());
            button->setFocusPolicy(Qt::NoFocus);
            const bool microphone = row.title == PermissionAlertModel::microphoneTitle;
            // Captures the flag by value: the row belongs to a local of this method and is gone by
            // the time of a click.
            connect(button, &QPushButton::clicked, this, [this, microphone] {
                if (microphone) {
                    requestMicrophoneAccess();
                } else {
                    openAccessibilitySettings();
                }
            });
            line->addWidget(button);
        }
        rows->addLayout(line);
        if (row.note) {
            auto* note = UiStyle::label(text(*row.note), UiStyle::caption(), UiStyle::secondary(colours), this);
            note->setObjectName(text(row.title) + QStringLiteral(" note"));
            note->setWordWrap(true);
            rows->addWidget(note);
        }
    }
    layout_->addLayout(rows);

    // Missing when both permissions are granted, and then the notice ends with the rows.
    if (shown.footer) {
        auto* footer = UiStyle::label(text(*shown.footer), UiStyle::caption(), UiStyle::secondary(colours), this);
        footer->setObjectName(QStringLiteral("footer"));
        footer->setWordWrap(true);
        layout_->addWidget(footer);
    }
}

}  // namespace quillora::ui
