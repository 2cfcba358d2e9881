#pragma once

#include "Platform/Desktop/FrontmostApplication.hpp"

namespace desktop {

/// The frontmost application for tests: whatever identifier the test sets.
class FakeFrontmostApplication : public FrontmostApplication {
public:
    std::optional<std::string> identifier;

    std::optional<std::string> bundleIdentifier() override { return identifier; }
};

}  // namespace desktop
