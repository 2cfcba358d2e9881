/*
 * Turns SVG resources into tinted pixmaps and icons. pixmap() looks in QPixmapCache first; on a
 * miss it renders the drawing on a transparent square, recolours it with tinted() and stores the
 * result. icon() is built from several pixmap() calls, and the name functions read the same
 * resource folder.
 */
#include "Quillora/UI/SymbolImage.hpp"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QPixmapCache>
#include <QSvgRenderer>
#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>

#include "Quillora/Log/AppLog.hpp"

namespace quillora::ui {

namespace {

const QString resourceFolder = QStringLiteral(":/symbols/");

const oslog::Logger& symbolLogger() {
    static const oslog::Logger instance = appLogger("SymbolImage");
    return instance;
}

// The view need not end in a zero byte, so its length is passed along: "gear" gives
// ":/symbols/gear.svg".
QString resourcePath(std::string_view name) {
    return resourceFolder + QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())) + QStringLiteral(".svg");
}

void reportMissing(std::string_view name) {
    static std::mutex mutex;  // guards reported: names may be asked for from any view
    static std::set<std::string> reported;
    std::lock_guard lock(mutex);
    // insert() reports true just for a name not yet in the set, which keeps repeated repaints from
    // filling the log.
    if (reported.insert(std::string(name)).second) {
        symbolLogger().log(oslog::LogType::error, "No symbol image named \"" + std::string(name) + "\"");
    }
}

// Paints the drawing's ink in `color`: black becomes the colour, white and transparency
// become transparent, grey edges become partly transparent.
QImage tinted(QImage drawing, const QColor& color) {
    // Needed because the channels below are read as plain colour. In the premultiplied input a
    // half-transparent white pixel would look grey and count as ink.
    drawing = drawing.convertToFormat(QImage::Format_ARGB32);
    const int red = color.red(), green = color.green(), blue = color.blue();
    const double alpha = color.alphaF();
    for (int y = 0; y < drawing.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(drawing.scanLine(y));
        for (int x = 0; x < drawing.width(); ++x) {
            const QRgb pixel = line[x];
            const double coverage = qAlpha(pixel) / 255.0;
            const double lightness = (qRed(pixel) + qGreen(pixel) + qBlue(pixel)) / (3.0 * 255.0);
            // With an opaque colour, opaque black gives 255, opaque white 0 and mid grey 128 gives
            // 255 * (1 - 128/255) = 127.
            const int ink = static_cast<int>(std::lround(255.0 * coverage * (1.0 - lightness) * alpha));
            line[x] = qRgba(red, green, blue, std::clamp(ink, 0, 255));
        }
    }
    return drawing;
}

}  // namespace

bool SymbolImage::exists(std::string_view name) {
    return !name.empty() && QFile::exists(resourcePath(name));
}

std::vector<std::string> SymbolImage::names() {
    std::vector<std::string> result;
    const auto files = QDir(resourceFolder).entryList({QStringLiteral("*.svg")}, QDir::Files, QDir::Name);
    // Drops the four characters of ".svg", which the filter guarantees.
    for (const auto& file : files) result.push_back(file.chopped(4).toStdString());
    return result;
}

QPixmap SymbolImage::pixmap(std::string_view name, int size, const QColor& color, qreal devicePixelRatio) {
    // Rounds up so a fractional ratio loses no edge: 15 at 1.25 is 18.75, hence 19 pixels. The
    // minimum of 1 keeps the image paintable for size 0.
    const int pixels = std::max(1, static_cast<int>(std::ceil(size * devicePixelRatio)));
    const QString key = QStringLiteral("quillora-symbol:%1:%2:%3")
                            .arg(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())))
                            .arg(pixels)
                            .arg(color.rgba(), 8, 16, QLatin1Char('0'));
    QPixmap cached;
    if (QPixmapCache::find(key, &cached)) return cached;

    QImage drawing(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels; this fill is also the whole result for an empty or
    // unknown name.
    drawing.fill(Qt::transparent);
    if (!name.empty()) {
        QSvgRenderer renderer(resourcePath(name));
        if (renderer.isValid()) {
            // The painter ends with this block, before the image is moved into tinted().
            QPainter painter(&drawing);
            renderer.render(&painter, QRectF(0, 0, pixels, pixels));
        } else {
            reportMissing(name);
        }
    }
    QPixmap result = QPixmap::fromImage(tinted(std::move(drawing), color));
    result.setDevicePixelRatio(devicePixelRatio);
    QPixmapCache::insert(key, result);
    return result;
}

QIcon SymbolImage::icon(std::string_view name, const QColor& color) {
    QIcon result;
    for (int size : {16, 22, 24, 32, 48, 64}) result.addPixmap(pixmap(name, size, color));
    return result;
}

}  // namespace quillora::ui
