#include <gtest/gtest.h>

#include <QImage>

#include "Quillora/UI/SymbolImage.hpp"
#include "Tests/Quillora/UI/QtTestApplication.hpp"

namespace quillora::ui {
namespace {

// Pixels with any ink, and whether every inked pixel has the colour asked for (faint edge
// pixels lose precision in premultiplied storage; they are left out of the colour check).
struct Ink {
    int pixels = 0;
    bool onlyInColour = true;
};

Ink inkOf(const QPixmap& pixmap, const QColor& colour) {
    Ink result;
    const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            if (qAlpha(pixel) == 0) continue;
            ++result.pixels;
            if (qAlpha(pixel) < 128) continue;
            if (std::abs(qRed(pixel) - colour.red()) > 2 || std::abs(qGreen(pixel) - colour.green()) > 2 ||
                std::abs(qBlue(pixel) - colour.blue()) > 2) {
                result.onlyInColour = false;
            }
        }
    }
    return result;
}

TEST(SymbolImageTests, EverySymbolTheWindowsUseShipsAndDrawsInTheColourAskedFor) {
    const std::vector<std::string> used = {
        // tray icon and menu
        "mic", "mic.fill", "ellipsis.circle.fill", "exclamationmark.triangle.fill", "chart.bar.fill", "info.circle",
        "arrow.triangle.2.circlepath", "gear", "power", "checkmark",
        // permission notice
        "checkmark.circle.fill", "xmark.circle.fill",
        // settings window
        "keyboard", "cpu", "text.badge.checkmark", "book", "lock.shield", "lock.shield.fill", "wifi.slash", "waveform",
        "doc.text", "arrow.right", "plus", "minus"};
    const QColor colour(10, 200, 30);
    for (const auto& name : used) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(SymbolImage::exists(name));
        const QPixmap pixmap = SymbolImage::pixmap(name, 32, colour);
        EXPECT_EQ(pixmap.size(), QSize(32, 32));
        const Ink ink = inkOf(pixmap, colour);
        EXPECT_GT(ink.pixels, 32) << "the drawing has ink";
        EXPECT_LT(ink.pixels, 32 * 32) << "the drawing is not a filled square";
        EXPECT_TRUE(ink.onlyInColour);
    }
    const auto names = SymbolImage::names();
    EXPECT_EQ(names.size(), used.size()) << "every shipped symbol is listed above";
}

TEST(SymbolImageTests, InnerMarksOfFilledSymbolsAreHoles) {
    // The centre of the check-mark disc lies on the check mark's stroke path only at its
    // corner; sample the exclamation mark's bar, which is a hole in the triangle.
    const QImage triangle =
        SymbolImage::pixmap("exclamationmark.triangle.fill", 48, Qt::black).toImage().convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(qAlpha(triangle.pixel(24, 22)), 0) << "bar of the exclamation mark";
    EXPECT_EQ(qAlpha(triangle.pixel(24, 38)), 255) << "body of the triangle below the dot";
    const QImage cross =
        SymbolImage::pixmap("xmark.circle.fill", 48, Qt::black).toImage().convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(qAlpha(cross.pixel(24, 24)), 0) << "crossing of the x";
    EXPECT_EQ(qAlpha(cross.pixel(24, 8)), 255) << "disc above the x";
}

TEST(SymbolImageTests, AnEmptyOrUnknownNameKeepsItsSlotButDrawsNothing) {
    for (const char* name : {"", "no.such.symbol"}) {
        const QPixmap pixmap = SymbolImage::pixmap(name, 12, Qt::black);
        EXPECT_EQ(pixmap.size(), QSize(12, 12)) << name;
        EXPECT_EQ(inkOf(pixmap, Qt::black).pixels, 0) << name;
    }
    EXPECT_FALSE(SymbolImage::exists(""));
    EXPECT_FALSE(SymbolImage::exists("no.such.symbol"));
}

TEST(SymbolImageTests, HighDensityScreensGetMorePixelsAtTheSameLogicalSize) {
    const QPixmap pixmap = SymbolImage::pixmap("gear", 16, Qt::black, 2.0);
    EXPECT_EQ(pixmap.size(), QSize(32, 32));
    EXPECT_EQ(pixmap.deviceIndependentSize(), QSizeF(16, 16));
}

}  // namespace
}  // namespace quillora::ui
