#pragma once
// An accessibility service for tests: it hands out whichever fake element the test focused.

#include <memory>

#include "Platform/Desktop/Accessibility.hpp"
#include "Platform/Desktop/FakeAccessibleElement.hpp"

namespace desktop {

class FakeAccessibility : public Accessibility {
public:
    bool trusted = true;

    /// Focuses an element (nullptr: nothing has the focus).
    void focus(std::shared_ptr<FakeAccessibleElement> element) { focused_ = std::move(element); }
    int focusedElementCalls() const { return focusedElementCalls_; }

    bool isProcessTrusted() override { return trusted; }
    std::unique_ptr<AccessibleElement> focusedElement() override;

private:
    std::shared_ptr<FakeAccessibleElement> focused_;
    int focusedElementCalls_ = 0;
};

}  // namespace desktop
