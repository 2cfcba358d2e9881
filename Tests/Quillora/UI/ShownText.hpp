#pragma once
// What a person reads in a label, tooltip or message box: Qt takes the text as markup when
// its format says so, or, in its automatic format, whenever the text looks like markup.

#include <QTextDocument>
#include <QString>

namespace quillora::uitext {

inline QString shownText(const QString& text, Qt::TextFormat format = Qt::AutoText) {
    const bool markup = format == Qt::RichText || (format == Qt::AutoText && Qt::mightBeRichText(text));
    if (!markup) return text;
    QTextDocument document;
    document.setHtml(text);
    return document.toPlainText();
}

/// Texts from outside (an engine's error, a server's answer) that markup would change.
inline const QString& markupLikeText() {
    static const QString text = QStringLiteral("Failed: <b>model</b> at <a href=\"file:///x\">/tmp/<unk></a> & co");
    return text;
}

}  // namespace quillora::uitext
