/*
 * Copies contents between Qt's clipboard and plain byte vectors or strings, with board_ choosing
 * which of Qt's clipboard modes is used. Every method looks the clipboard up again; without a GUI
 * application reads give nullopt and writes do nothing. Each write builds a fresh mime object that
 * replaces the whole contents, so formats from an earlier write do not survive it.
 */
#include "Quillora/Core/TextInjection/QtClipboard.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace quillora {

namespace {

QClipboard* systemClipboard() {
    // The cast gives null both for a missing application and for one without a GUI, and Qt's
    // clipboard needs the GUI one.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) return nullptr;
    return QGuiApplication::clipboard();
}

QClipboard::Mode mode(QtClipboard::Board board) {
    return board == QtClipboard::Board::primarySelection ? QClipboard::Selection : QClipboard::Clipboard;
}

QString typeName(std::string_view type) {
    return QString::fromUtf8(type.data(), static_cast<qsizetype>(type.size()));
}

}  // namespace

bool QtClipboard::isSupported() const {
    QClipboard* clipboard = systemClipboard();
    if (clipboard == nullptr) return false;
    return board_ == Board::clipboard || clipboard->supportsSelection();
}

std::optional<std::vector<desktop::ClipboardItem>> QtClipboard::readItems() {
    QClipboard* clipboard = systemClipboard();
    if (clipboard == nullptr) return std::nullopt;
    // From here on the clipboard exists, so an empty list means it held nothing, unlike the
    // nullopt above.
    std::vector<desktop::ClipboardItem> items;
    const QMimeData* mime = clipboard->mimeData(mode(board_));
    if (mime == nullptr) return items;  // some platforms have no contents object when empty
    desktop::ClipboardItem item;
    for (const QString& format : mime->formats()) {
        const QByteArray data = mime->data(format);
        item.entries.push_back({format.toStdString(), std::vector<uint8_t>(data.begin(), data.end())});
    }
    if (!item.entries.empty()) items.push_back(std::move(item));
    return items;
}

std::optional<std::string> QtClipboard::string(std::string_view type) {
    QClipboard* clipboard = systemClipboard();
    if (clipboard == nullptr) return std::nullopt;
    const QMimeData* mime = clipboard->mimeData(mode(board_));
    // A type that is absent gives nullopt, while one that is present without bytes gives an empty
    // string.
    if (mime == nullptr || !mime->hasFormat(typeName(type))) return std::nullopt;
    const QByteArray data = mime->data(typeName(type));
    return std::string(data.constData(), static_cast<std::size_t>(data.size()));
}

void QtClipboard::clearContents() {
    if (QClipboard* clipboard = systemClipboard()) clipboard->clear(mode(board_));
}

void QtClipboard::setString(const std::string& text, std::string_view type) {
    QClipboard* clipboard = systemClipboard();
    if (clipboard == nullptr) return;
    auto* mime = new QMimeData;  // the clipboard takes ownership
    const QString string = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    if (type == desktop::Clipboard::plainTextType) {
        mime->setText(string);  // also offered to other programs under the X11 text targets
    } else {
        // Takes the original bytes, not the decoded string, because decoding would replace invalid
        // UTF-8.
        mime->setData(typeName(type), QByteArray(text.data(), static_cast<qsizetype>(text.size())));
    }
    clipboard->setMimeData(mime, mode(board_));
}

void QtClipboard::writeItem(const desktop::ClipboardItem& item) {
    QClipboard* clipboard = systemClipboard();
    if (clipboard == nullptr) return;
    auto* mime = new QMimeData;
    // All entries go into one mime object, as a second setMimeData would discard the first; a
    // repeated type keeps its last data.
    for (const auto& entry : item.entries) {
        mime->setData(QString::fromStdString(entry.type),
                      QByteArray(reinterpret_cast<const char*>(entry.data.data()),
                                 static_cast<qsizetype>(entry.data.size())));
    }
    clipboard->setMimeData(mime, mode(board_));
}

}  // namespace quillora
