// `cmake --install` of this build into a scratch prefix: the binary, the desktop's launcher
// entry (naming the installed binary and the icon) and the icon, where freedesktop desktops
// look for them.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Tests/Support/ChildProcess.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testsupport::ChildProcess;

TEST(InstallationTests, InstallsTheBinaryALauncherEntryAndTheIcon) {
    const char* binaryDir = std::getenv("QUILLORA_TEST_BINARY_DIR");
    // The null test comes first because building a path from a null pointer is undefined. An unset
    // variable or an absent binary skips the test instead of failing it.
    if (!binaryDir || !fs::exists(fs::path(binaryDir) / "Quillora/App/quillora")) GTEST_SKIP() << "not built";
    if (!ChildProcess::isOnPath("cmake")) GTEST_SKIP() << "cmake is not on PATH";
    testsupport::ScratchFolder scratch;
    // The spaces make the quotes around the Exec path matter: unquoted, the launcher would split
    // it into several arguments.
    const fs::path prefix = scratch / "prefix with space";
    auto install = ChildProcess::start({"cmake", "--install", binaryDir, "--prefix", prefix.string()}, {},
                                       scratch / "install-errors.txt");
    ASSERT_TRUE(install);
    const int status = install->waitForExit();
    // WEXITSTATUS means something only after a normal exit, so WIFEXITED is tested first.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << install->standardError();

    const fs::path binary = prefix / "bin/quillora";
    // The word struct is needed because the function stat hides the type of the same name.
    struct stat info {};
    ASSERT_EQ(stat(binary.c_str(), &info), 0);
    EXPECT_TRUE(info.st_mode & S_IXUSR);
    EXPECT_TRUE(fs::is_regular_file(prefix / "share/icons/hicolor/scalable/apps/quillora.svg"));

    const fs::path launcher = prefix / "share/applications/quillora.desktop";
    // The added newline lets the first line match the same "\n" + line + "\n" search as the
    // others, so only whole lines count: "Name=Quillora" does not match "Name=Quillora Beta".
    const std::string entry = "\n" + testsupport::readFile(launcher);
    const std::vector<std::string> lines = {"[Desktop Entry]", "Type=Application", "Name=Quillora",
                                            "Exec=\"" + binary.string() + "\"", "Icon=quillora", "Terminal=false"};
    for (const std::string& line : lines) {
        EXPECT_NE(entry.find("\n" + line + "\n"), std::string::npos) << line << " in\n" << entry;
    }
    // With position 0, rfind can match only at the start, so nothing may precede the group header,
    // not even a blank line.
    EXPECT_EQ(entry.rfind("\n[Desktop Entry]\n", 0), 0u);
    if (ChildProcess::isOnPath("desktop-file-validate")) {
        auto validate = ChildProcess::start({"desktop-file-validate", launcher.string()}, {});
        ASSERT_TRUE(validate);
        const int result = validate->waitForExit();
        std::string said;
        for (const auto& line : validate->lines()) said += line + "\n";
        EXPECT_TRUE(WIFEXITED(result) && WEXITSTATUS(result) == 0) << said;
        // The validator can print warnings and still exit with 0, so any collected output fails
        // the test too.
        EXPECT_EQ(said, "");
    }
}

}  // namespace
}  // namespace quillora
