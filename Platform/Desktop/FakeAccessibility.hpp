#pragma once
// An accessibility service for tests: it hands out whichever fake element the test focused.

#include <memory>
#include <optional>
#include <string>

#include "Platform/Desktop/Accessibility.hpp"
#include "Platform/Desktop/FakeAccessibleElement.hpp"

namespace desktop {

class FakeAccessibility : public Accessibility {
public:
    bool trusted = true;
    /// What unavailableReason() answers.
    std::optional<std::string> unavailable;

    /// Focuses an element (nullptr: nothing has the focus).
    void focus(std::shared_ptr<FakeAccessibleElement> element) { focused_ = std::move(element); }
    int focusedElementCalls() const { return focusedElementCalls_; }

    bool isProcessTrusted() override { return trusted; }
    std::optional<std::string> unavailableReason() override { return unavailable; }
    std::unique_ptr<AccessibleElement> focusedElement() override;

private:
    std::shared_ptr<FakeAccessibleElement> focused_;
    int focusedElementCalls_ = 0;
};

}  // namespace desktop
