/*
 * Builds the About content once, in the constructor, as a single centred column. Fixed texts come
 * from AboutModel's constants and the version line from the copied model. The helpers above the
 * constructor make the two link rows. Each child the content needs to name gets an object name, by
 * which it can be found from outside.
 */
#include "Quillora/UI/AboutView.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "Quillora/UI/SymbolImage.hpp"
#include "Quillora/UI/UiStyle.hpp"

namespace quillora::ui {

namespace {

QString text(std::string_view value) {
    return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
}

// Title and address are escaped since both go into markup. The two-argument arg() fills both
// places in one pass, so a "%2" inside the address is left alone.
QLabel* link(const QString& title, const QString& url, const QString& objectName, QWidget* parent) {
    auto* label = new QLabel(QStringLiteral("<a href=\"%1\">%2</a>").arg(url.toHtmlEscaped(), title.toHtmlEscaped()),
                             parent);
    label->setObjectName(objectName);
    label->setFont(UiStyle::body());
    label->setTextFormat(Qt::RichText);
    label->setTextInteractionFlags(Qt::TextBrowserInteraction);
    // Qt opens a clicked link with the desktop's handler, so no linkActivated slot is needed.
    label->setOpenExternalLinks(true);
    return label;
}

QWidget* linkRow(const QString& caption, QLabel* linkLabel, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    layout->addWidget(UiStyle::label(caption, UiStyle::body(), UiStyle::secondary(row->palette()), row));
    // The label arrives with the view as its parent; from here the row owns it and deletes it.
    linkLabel->setParent(row);
    layout->addWidget(linkLabel);
    return row;
}

}  // namespace

AboutView::AboutView(QWidget* parent) : AboutView(AboutModel(), parent) {}

// The model is copied, so the argument may be a temporary, as in the constructor above.
AboutView::AboutView(const AboutModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    // Only the width is fixed; the height follows from the column.
    setFixedWidth(contentWidth);
    const QPalette colours = palette();

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 16, 0, 16);
    layout->setSpacing(16);

    auto* symbol = new QLabel(this);
    symbol->setObjectName(QStringLiteral("symbol"));
    // The device pixel ratio is passed so that the symbol suits a scaled screen.
    symbol->setPixmap(SymbolImage::pixmap(AboutModel::symbolName, 48, UiStyle::purple(), devicePixelRatioF()));
    symbol->setContentsMargins(0, 8, 0, 0);
    layout->addWidget(symbol, 0, Qt::AlignHCenter);

    auto* name = UiStyle::label(text(AboutModel::productName), UiStyle::withWeight(UiStyle::title(), QFont::Bold),
                                UiStyle::primary(colours), this);
    name->setObjectName(QStringLiteral("productName"));
    layout->addWidget(name, 0, Qt::AlignHCenter);

    auto* version = UiStyle::label(QString::fromStdString(model_.versionLine()), UiStyle::body(),
                                   UiStyle::secondary(colours), this);
    version->setObjectName(QStringLiteral("version"));
    layout->addWidget(version, 0, Qt::AlignHCenter);

    auto* summary = UiStyle::label(text(AboutModel::summary), UiStyle::subheadline(), UiStyle::secondary(colours), this);
    summary->setObjectName(QStringLiteral("summary"));
    layout->addWidget(summary, 0, Qt::AlignHCenter);

    layout->addWidget(UiStyle::divider(24, 0, this));

    // Made without a parent, this layout is owned by the column once addLayout takes it. Its
    // spacing of 8 keeps the two rows closer together than the column's 16.
    auto* links = new QVBoxLayout();
    links->setSpacing(8);
    links->addWidget(linkRow(text(AboutModel::poweredByLabel),
                             link(text(AboutModel::websiteTitle), text(AboutModel::websiteURL),
                                  QStringLiteral("websiteLink"), this),
                             this),
                     0, Qt::AlignHCenter);
    links->addWidget(linkRow(text(AboutModel::contactLabel),
                             link(text(AboutModel::contactAddress), QString::fromStdString(AboutModel::contactURL()),
                                  QStringLiteral("contactLink"), this),
                             this),
                     0, Qt::AlignHCenter);
    layout->addLayout(links);

    auto* copyright = UiStyle::label(text(AboutModel::copyright), UiStyle::caption(), UiStyle::tertiary(colours), this);
    copyright->setObjectName(QStringLiteral("copyright"));
    copyright->setContentsMargins(0, 0, 0, 8);
    layout->addWidget(copyright, 0, Qt::AlignHCenter);
}

}  // namespace quillora::ui
