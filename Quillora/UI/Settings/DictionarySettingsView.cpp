/*
 * Builds the dictionary pane and keeps its widgets in step with the view model, which owns the
 * entries, the selection, the two field texts and the error. User input goes into the model first.
 * Typing and selecting rows then refresh just the buttons, while adding, removing and showing the
 * pane run a model action followed by render(), which writes the model's whole state back to the
 * widgets. While render() rebuilds the table, rendering_ keeps takeSelection() from overwriting
 * the model's selection with that of half-filled rows.
 */
#include "Quillora/UI/Settings/DictionarySettingsView.hpp"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QStackedWidget>
#include <QTableWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "Quillora/UI/Settings/SettingsForm.hpp"
#include "Quillora/UI/SymbolImage.hpp"
#include "Quillora/UI/UiStyle.hpp"

namespace quillora {
namespace {

// The flags leave out editing and dragging, so a cell can be selected but not changed in place.
// The caller hands the item to the table, which then owns it.
QTableWidgetItem* cell(const std::string& text) {
    auto* item = new QTableWidgetItem(qs(text));
    item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    return item;
}

// `parent` must not be null: it owns the button and its palette gives the icon's colour.
QToolButton* symbolButton(const char* symbol, const QString& name, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setObjectName(name);
    button->setIcon(ui::SymbolImage::icon(symbol, ui::UiStyle::primary(parent->palette())));
    button->setIconSize(QSize(12, 12));
    button->setAutoRaise(false);
    return button;
}

}  // namespace

DictionarySettingsView::DictionarySettingsView(std::shared_ptr<AppDatabase> database, QWidget* parent)
    : QWidget(parent), model_(std::move(database)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // The list area: the empty state or the table.
    list_ = new QStackedWidget(this);
    emptyState_ = new QWidget(list_);
    emptyState_->setObjectName(QStringLiteral("emptyState"));
    auto* empty = new QVBoxLayout(emptyState_);
    empty->setSpacing(8);
    empty->addStretch(1);
    auto* book = new QLabel(emptyState_);
    book->setPixmap(ui::SymbolImage::pixmap("book", 36, ui::UiStyle::secondary(palette()), devicePixelRatioF()));
    book->setAlignment(Qt::AlignCenter);
    empty->addWidget(book);
    auto* title = ui::UiStyle::label(DictionarySettingsViewModel::emptyTitle, ui::UiStyle::headline(),
                                     ui::UiStyle::secondary(palette()), emptyState_);
    title->setAlignment(Qt::AlignCenter);
    empty->addWidget(title);
    auto* hint = ui::UiStyle::label(DictionarySettingsViewModel::emptyHint, ui::UiStyle::caption(),
                                    ui::UiStyle::tertiary(palette()), emptyState_);
    hint->setAlignment(Qt::AlignCenter);
    empty->addWidget(hint);
    empty->addStretch(1);
    list_->addWidget(emptyState_);

    // The table starts without rows; render() sets their number. The items of column 0 also carry
    // the entry's identifier, which takeSelection() reads back.
    table_ = new QTableWidget(0, 3, list_);
    table_->setObjectName(QStringLiteral("entries"));
    table_->setHorizontalHeaderLabels({DictionarySettingsViewModel::spokenColumnTitle,
                                       DictionarySettingsViewModel::writtenColumnTitle,
                                       DictionarySettingsViewModel::categoryColumnTitle});
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->verticalHeader()->hide();
    table_->setShowGrid(false);
    table_->setAlternatingRowColors(true);
    table_->setFrameShape(QFrame::NoFrame);
    auto* header = table_->horizontalHeader();
    // The two text columns share what the fixed category column leaves: in a table area 500 pixels
    // wide, 400 remain after the 100, so each gets 200.
    header->setMinimumSectionSize(80);
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    header->setSectionResizeMode(1, QHeaderView::Stretch);
    header->setSectionResizeMode(2, QHeaderView::Fixed);
    table_->setColumnWidth(2, 100);
    list_->addWidget(table_);
    layout->addWidget(list_, 1);
    // This signal reports the user's selections and also the changes render() makes itself;
    // takeSelection() tells them apart by rendering_.
    connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &DictionarySettingsView::takeSelection);

    error_ = ui::UiStyle::label({}, ui::UiStyle::caption(), ui::UiStyle::red(), this);
    error_->setObjectName(QStringLiteral("dictionaryErrorLine"));
    error_->setWordWrap(true);
    error_->setContentsMargins(12, 4, 12, 0);
    layout->addWidget(error_);

    layout->addWidget(ui::UiStyle::divider(0, 0, this));

    // The add row.
    auto* addRow = new QWidget(this);
    auto* row = new QHBoxLayout(addRow);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(8);
    spoken_ = new QLineEdit(addRow);
    spoken_->setObjectName(QStringLiteral("spokenField"));
    spoken_->setPlaceholderText(DictionarySettingsViewModel::spokenPlaceholder);
    spoken_->setFixedWidth(180);
    written_ = new QLineEdit(addRow);
    written_->setObjectName(QStringLiteral("writtenField"));
    written_->setPlaceholderText(DictionarySettingsViewModel::writtenPlaceholder);
    written_->setFixedWidth(180);
    auto* arrow = new QLabel(addRow);
    arrow->setPixmap(ui::SymbolImage::pixmap("arrow.right", 12, ui::UiStyle::secondary(palette()), devicePixelRatioF()));
    add_ = symbolButton("plus", QStringLiteral("addButton"), addRow);
    remove_ = symbolButton("minus", QStringLiteral("removeButton"), addRow);
    row->addWidget(spoken_);
    row->addWidget(arrow);
    row->addWidget(written_);
    row->addStretch(1);
    row->addWidget(add_);
    row->addWidget(remove_);
    layout->addWidget(addRow);

    // textEdited comes from the user's typing and not from setText(), so render() can write the
    // fields without the text coming back here. Typing affects no more than whether a pair can be
    // added, so the table is left alone.
    connect(spoken_, &QLineEdit::textEdited, this, [this](const QString& text) {
        model_.setNewSpoken(text.toStdString());
        renderButtons();
    });
    connect(written_, &QLineEdit::textEdited, this, [this](const QString& text) {
        model_.setNewWritten(text.toStdString());
        renderButtons();
    });
    // Return in a field adds nothing: only the button does.
    connect(add_, &QToolButton::clicked, this, [this] {
        // render() follows whatever the outcome: after a success it shows the new row and empties
        // the fields, after a failure it shows the error and leaves the typed pair.
        model_.addEntry();
        render();
    });
    connect(remove_, &QToolButton::clicked, this, [this] {
        model_.removeSelected();
        render();
    });
    // Nothing is loaded yet, so this shows the empty state, hides the error line and disables both
    // buttons until showEvent() reads the entries.
    render();
}

void DictionarySettingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Loading comes before rendering so that the table shows the rows just read. If loading fails,
    // the model keeps its old list and render() shows that list with the error.
    model_.loadEntries();
    render();
}

void DictionarySettingsView::keyPressEvent(QKeyEvent* event) {
    // Escape closes the settings window, which takes a pair typed but not yet added with it:
    // while a field holds text, Escape stops here. Ctrl+W and the close button still close.
    const bool plainEscape =
        event->key() == Qt::Key_Escape && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    // The raw text counts here, not the trimmed text canAdd() looks at, so a field holding one
    // space also stops Escape. An accepted event does not go on to the parent widgets.
    if (plainEscape && (!spoken_->text().isEmpty() || !written_->text().isEmpty())) {
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void DictionarySettingsView::takeSelection() {
    // Without this, clearing the table in render() would empty the model's selection before the
    // loop there reads it to select the rows again.
    if (rendering_) return;
    std::set<std::int64_t> ids;
    for (const auto& index : table_->selectionModel()->selectedRows()) {
        // An entry without an identifier has no value under this role, so its row is skipped:
        // selecting just that row leaves the model's selection empty and "minus" disabled.
        auto value = table_->item(index.row(), 0)->data(Qt::UserRole);
        if (value.isValid()) ids.insert(value.toLongLong());
    }
    model_.setSelection(std::move(ids));
    renderButtons();
}

void DictionarySettingsView::render() {
    rendering_ = true;
    const auto& entries = model_.entries();
    list_->setCurrentWidget(model_.showsEmptyState() ? emptyState_ : static_cast<QWidget*>(table_));
    // Selection belongs to row positions, not to entries. With rows A, B and C and B removed, row
    // 1 would otherwise stay selected and now show C.
    table_->clearSelection();
    table_->setRowCount(static_cast<int>(entries.size()));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const int row = static_cast<int>(i);
        auto* spoken = cell(entries[i].spokenForm);
        if (entries[i].id) spoken->setData(Qt::UserRole, static_cast<qlonglong>(*entries[i].id));
        // setItem() deletes the item that was in the cell before, so filling the same rows again
        // leaks nothing.
        table_->setItem(row, 0, spoken);
        table_->setItem(row, 1, cell(entries[i].writtenForm));
        auto* category = cell(entries[i].category);
        category->setForeground(ui::UiStyle::secondary(palette()));
        table_->setItem(row, 2, category);
        // The selection is restored from the model by identifier, so it follows an entry to its
        // new row. Select adds to the rows already selected, and Rows covers all columns, which
        // selectedRows() needs to count the row.
        if (entries[i].id && model_.selection().count(*entries[i].id)) {
            table_->selectionModel()->select(table_->model()->index(row, 0),
                                             QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
    }
    rendering_ = false;

    const auto& error = model_.errorMessage();
    error_->setText(error ? qs(*error) : QString());
    error_->setVisible(error.has_value());
    // A field is written only when it differs from the model, because setText() moves the cursor
    // to the end and drops the undo history. After a successful add the model's texts are empty,
    // which clears the fields here.
    if (spoken_->text().toStdString() != model_.newSpoken()) spoken_->setText(qs(model_.newSpoken()));
    if (written_->text().toStdString() != model_.newWritten()) written_->setText(qs(model_.newWritten()));
    renderButtons();
}

// This is separate from render() so that typing or selecting does not rebuild the table while the
// user works in it.
void DictionarySettingsView::renderButtons() {
    add_->setEnabled(model_.canAdd());
    remove_->setEnabled(model_.canRemove());
}

}  // namespace quillora
