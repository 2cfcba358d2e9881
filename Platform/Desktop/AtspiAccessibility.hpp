#pragma once
// The accessibility service of Linux desktops (AT-SPI, over its own D-Bus bus). The focused
// element is the focused object inside the active window of any application but this one;
// text is read through its Text interface and written through its EditableText interface.
// Every call blocks on the bus with the library's method timeout; use it from one thread.

#include <memory>
#include <optional>
#include <string>

#include "Platform/Desktop/Accessibility.hpp"

namespace desktop {

class AtspiAccessibility : public Accessibility {
public:
    AtspiAccessibility();
    ~AtspiAccessibility() override;

    /// True when the accessibility bus answers. Linux has no per-process grant: any client of
    /// the bus may read and write other applications' text.
    bool isProcessTrusted() override;
    std::unique_ptr<AccessibleElement> focusedElement() override;

    /// Why the bus cannot be used; nullopt when it answers.
    std::optional<std::string> unavailableReason();

private:
    bool connect();

    std::string unavailableReason_;
};

}  // namespace desktop
