#pragma once
// The grouped form every settings pane is laid out in: titled sections, each a rounded
// box of rows, stacked from the top and scrolled when a pane is taller than the window.

#include <QScrollArea>
#include <QString>

#include <string>

class QLabel;
class QVBoxLayout;

namespace quillora {

/// The view models' UTF-8 text as the panes show it.
inline QString qs(const std::string& text) { return QString::fromStdString(text); }

class SettingsForm : public QScrollArea {
    Q_OBJECT

public:
    explicit SettingsForm(QWidget* parent = nullptr);

    /// Appends a section headed `title` and returns the layout its rows go into.
    QVBoxLayout* addSection(const QString& title);
    /// Closes the form: the sections keep their height and the space below stays empty.
    void finish();

    /// A row with `label` at the leading edge and `content` beside it.
    static QWidget* labeledRow(const QString& label, QWidget* content);
    /// Secondary text in the caption font, wrapped to the row's width.
    static QLabel* caption(const QString& text, QWidget* parent = nullptr);

private:
    QVBoxLayout* sections_;
};

}  // namespace quillora
