/*
 * Checks that opening an X display with no usable server gives null and a reason text, and puts
 * the process-wide DISPLAY variable back after the test that clears it.
 */
#include "Platform/Desktop/X11Display.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

class SavedDisplayVariable {
public:
    SavedDisplayVariable() {
        // Copies the text, since a later setenv or unsetenv may invalidate getenv's pointer. An
        // unset variable leaves saved_ empty, distinct from one set to "".
        if (const char* value = std::getenv("DISPLAY")) saved_ = value;
    }
    ~SavedDisplayVariable() {
        if (saved_) {
            setenv("DISPLAY", saved_->c_str(), 1);
        } else {
            unsetenv("DISPLAY");
        }
    }

private:
    std::optional<std::string> saved_;
};

TEST(X11DisplayTest, WithoutDisplayVariableReportsUnavailable) {
    // Must come before unsetenv, or the cleared state would be what gets restored.
    SavedDisplayVariable saved;
    unsetenv("DISPLAY");
    std::string reason;
    EXPECT_EQ(desktop::X11Display::open(std::nullopt, reason), nullptr);
    EXPECT_EQ(reason, "no X display (DISPLAY is not set)");
}

TEST(X11DisplayTest, DisplayWithoutServerReportsUnavailable) {
    // A Unix socket path that no server listens on.
    std::string reason;
    EXPECT_EQ(desktop::X11Display::open(std::string("unix:/nonexistent/socket:0"), reason), nullptr);
    EXPECT_NE(reason.find("cannot open X display"), std::string::npos) << reason;
}

}  // namespace
