#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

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
    auto executable = LoginItemManager::loginExecutable(std::filesystem::read_symlink("/proc/self/exe"));
    EXPECT_NE(entry.find("\nExec=" + LoginItemManager::execValue(executable) + "\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nIcon=quillora\n"), std::string::npos) << entry;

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

// A copy run from a build tree registers the installed binary when one is installed: the
// tree may be gone by the next login.
TEST(LoginItemManager, LoginStartsTheInstalledBinaryWhenThereIsOne) {
    testsupport::ScratchFolder scratch;
    const auto running = scratch.write("build/quillora", "#!/bin/sh\n");
    const auto installed = scratch.write("prefix/bin/quillora", "#!/bin/sh\n");
    std::filesystem::permissions(running, std::filesystem::perms(0755));
    std::filesystem::permissions(installed, std::filesystem::perms(0755));
    const auto notExecutable = scratch.write("prefix/bin/quillora-plain", "text");
    std::filesystem::permissions(notExecutable, std::filesystem::perms(0644));
    std::filesystem::create_directories(scratch / "prefix/bin/folder");
    struct Case {
        const char* name;
        std::filesystem::path installed;
        std::filesystem::path expected;
    };
    const Case cases[] = {
        {"installed", installed, installed},
        {"running the installed one", running, running},
        {"nothing installed", scratch / "prefix/bin/missing", running},
        {"installed file that cannot run", notExecutable, running},
        {"a folder in its place", scratch / "prefix/bin/folder", running},
        {"build without an install location", {}, running},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LoginItemManager::loginExecutable(running, c.installed), c.expected) << c.name;
    }
    EXPECT_EQ(LoginItemManager::installedExecutable().filename(), "quillora");
    EXPECT_TRUE(LoginItemManager::installedExecutable().is_absolute());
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

// The entry is written beside its place and renamed into it; when the rename fails (a
// folder stands where the entry goes) the half-done write leaves nothing in the autostart
// folder that was not there before.
TEST(LoginItemManager, FailedWriteLeavesNoTemporaryFileBehind) {
    testsupport::ScratchFolder scratch;
    sonvale::ScopedEnvironment config("XDG_CONFIG_HOME", (scratch / "config").string());
    const auto file = LoginItemManager::autostartFile();
    scratch.write("config/autostart/quillora.desktop/kept", "x");
    testing::internal::CaptureStdout();
    LoginItemManager::setEnabled(true);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("Login item error: ", 0), 0u) << out;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"quillora.desktop"});
    EXPECT_TRUE(std::filesystem::exists(file / "kept"));
}

}  // namespace
