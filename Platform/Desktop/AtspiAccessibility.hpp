#pragma once
// The accessibility service of Linux desktops (AT-SPI, over its own D-Bus bus). The focused
// element is the focused object inside the active window of any application but this one;
// text is read through its Text interface and written through its EditableText interface.
//
// The library runs on a thread of its own (AtspiThread), never on the caller's: every call
// here waits for its answer for a bounded time and, when none comes, answers as if the
// service had nothing (no element, no text, status noAnswer). Any thread may call.

#include <memory>
#include <optional>
#include <string>

#include "Platform/Desktop/Accessibility.hpp"

namespace desktop {

class AtspiAccessibility : public Accessibility {
public:
    AtspiAccessibility();
    ~AtspiAccessibility() override;

    /// Always true: Linux grants no per-process access. Any client of the bus may read and
    /// write other applications' text, and without the service text is still pasted.
    bool isProcessTrusted() override;
    std::unique_ptr<AccessibleElement> focusedElement() override;

    /// Nothing when the accessibility bus and its registry answer and accessibility is
    /// switched on (org.a11y.Status IsEnabled on the session bus: most toolkits publish no
    /// text fields while it is off); otherwise which of them fails.
    std::optional<std::string> unavailableReason() override;
};

}  // namespace desktop
