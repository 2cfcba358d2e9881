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
    auto executable = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_NE(entry.find("\nExec=" + LoginItemManager::execValue(executable) + "\n"), std::string::npos) << entry;

    LoginItemManager::setEnabled(false);
    EXPECT_FALSE(std::filesystem::exists(file));
    LoginItemManager::setEnabled(false);  // already gone: nothing to report
}

TEST(LoginItemManager, ExecValueKeepsEveryCharacterOfThePathLiteral) {
    // What a desktop reads back: the string escapes undone first, then the quoting and
    // the "%%" of field codes.
    const std::pair<const char*, const char*> cases[] = {
        {"/usr/bin/quillora", R"("/usr/bin/quillora")"},
        {"/opt/My Apps/quillora", R"("/opt/My Apps/quillora")"},
        {"/opt/100%/quillora", R"("/opt/100%%/quillora")"},
        {"/opt/a\\b/quillora", R"("/opt/a\\\\b/quillora")"},
        {"/opt/$HOME/`x`/\"q\"", R"("/opt/\\$HOME/\\`x\\`/\\"q\\"")"},
        {"/opt/line\nbreak\tand tab", R"("/opt/line\nbreak\tand tab")"},
    };
    for (const auto& [path, value] : cases) EXPECT_EQ(LoginItemManager::execValue(path), value) << path;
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
