#pragma once
// Which application the user is working in: the identifier of the application that owns the
// active window.

#include <optional>
#include <string>

namespace desktop {

class FrontmostApplication {
public:
    virtual ~FrontmostApplication() = default;

    /// The frontmost application's identifier (a desktop id such as "org.gnome.Terminal",
    /// else its window class); nullopt when no application is frontmost or it has none.
    virtual std::optional<std::string> bundleIdentifier() = 0;
};

}  // namespace desktop
