#pragma once
// The application's symbol images: small monochrome drawings shipped as resources under the
// names the views use ("mic.fill", "gear", ...). A drawing's black is ink and its white is a
// hole, so every symbol can be painted in any colour and still show its inner marks on any
// background.

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::ui {

class SymbolImage {
public:
    /// Whether a symbol of that name ships with the application.
    static bool exists(std::string_view name);
    /// Every shipped symbol name, sorted.
    static std::vector<std::string> names();

    /// The symbol drawn in `color`, `size` logical pixels square at the given device pixel
    /// ratio. An empty or unknown name gives a transparent image of the same size, so a slot
    /// keeps its place (an unknown name is logged once).
    static QPixmap pixmap(std::string_view name, int size, const QColor& color, qreal devicePixelRatio = 1.0);
    /// The symbol in `color` at the sizes a tray, a menu and a window ask for.
    static QIcon icon(std::string_view name, const QColor& color);
};

}  // namespace quillora::ui
