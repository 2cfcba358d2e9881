#include <gtest/gtest.h>

#include "Quillora/App/LoginItemManager.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace {

using quillora::LoginItemManager;

TEST(LoginItemManager, WritesAndRemovesTheAutostartEntry) {
    testsupport::ScratchFolder scratch;
    sonvale::ScopedEnvironment config("XDG_CONFIG_HOME", (scratch / "config").string());
    auto file = LoginItemManager::autostartFile();
    EXPECT_EQ(file, scratch / "config" / "autostart" / "quillora.desktop");

    LoginItemManager::setEnabled(true);
    std::string entry = testsupport::readFile(file);
    EXPECT_NE(entry.find("[Desktop Entry]\n"), std::string::npos);
    EXPECT_NE(entry.find("Type=Application\n"), std::string::npos);
    EXPECT_NE(entry.find("Exec=\"/"), std::string::npos);

    LoginItemManager::setEnabled(false);
    EXPECT_FALSE(std::filesystem::exists(file));
    LoginItemManager::setEnabled(false);  // already gone: nothing to report
}

TEST(LoginItemManager, DefaultsToTheHomeConfigFolder) {
    testsupport::ScratchFolder scratch;
    sonvale::ScopedEnvironment config("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(LoginItemManager::autostartFile(), scratch / "home" / ".config" / "autostart" / "quillora.desktop");
}

TEST(LoginItemManager, FailureIsPrintedWithItsPrefix) {
    testsupport::ScratchFolder scratch;
    // A plain file where the config folder should be: no autostart folder can be made in it.
    auto notAFolder = scratch.write("config", "x");
    sonvale::ScopedEnvironment config("XDG_CONFIG_HOME", notAFolder.string());
    testing::internal::CaptureStdout();
    LoginItemManager::setEnabled(true);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("Login item error: ", 0), 0u) << out;
}

}  // namespace
