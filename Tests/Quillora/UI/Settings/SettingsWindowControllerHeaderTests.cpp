// The controller's header on its own, without the window's: it must compile by itself.
#include "Quillora/UI/Settings/SettingsWindowController.hpp"

#include <gtest/gtest.h>

namespace quillora {
namespace {

TEST(SettingsWindowControllerHeader, NoWindowBeforeTheSettingsAreShown) {
    SettingsWindowController controller;
    EXPECT_EQ(controller.window(), nullptr);
}

}  // namespace
}  // namespace quillora
