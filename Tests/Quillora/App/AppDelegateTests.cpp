/*
 * Checks what an AppDelegate does with the two probes and the line writer it is given: the lines
 * it writes for each mix of answers, that launching twice probes once, and that termination
 * deletes the temporary folder. The probes and the writer are lambdas, so the expected lines do
 * not depend on the desktop the tests run on.
 */
#include "Quillora/App/AppDelegate.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "Quillora/App/PermissionCheck.hpp"
#include "Quillora/App/TemporaryFolder.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace quillora {
namespace {

using testsupport::ScratchFolder;

// A probe with a fixed result: nullopt means nothing is wrong, a string is the reason. The reason
// is captured by value, so the probe stays valid after this call returns.
AppDelegate::Probe answer(std::optional<std::string> problem) {
    return [problem] { return problem; };
}

TEST(AppDelegateTests, ReportsWhatTheDesktopLacksOnStandardOutput) {
    const std::string advice = PermissionCheck::accessibilityAdvice;
    struct Case {
        std::optional<std::string> microphone;
        std::optional<std::string> accessibility;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, {}},
        {"Cannot connect to the PulseAudio server: Connection refused", std::nullopt,
         {"Microphone permission denied: Cannot connect to the PulseAudio server: Connection refused"}},
        {std::nullopt, "accessibility is switched off",
         {"Accessibility is not available: accessibility is switched off; " + advice}},
        {"the sound server has no input device (no microphone)", "the accessibility bus cannot be reached",
         {"Microphone permission denied: the sound server has no input device (no microphone)",
          "Accessibility is not available: the accessibility bus cannot be reached; " + advice}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> lines;
        // Microphone comes first, then accessibility, and the expected lines keep that order. Only
        // an accessibility problem gets the advice appended.
        AppDelegate delegate(answer(c.microphone), answer(c.accessibility),
                             [&](const std::string& line) { lines.push_back(line); });
        delegate.requestPermissions();
        EXPECT_EQ(lines, c.lines);
    }
}

TEST(AppDelegateTests, LaunchChecksOffTheMainThreadOnce) {
    // Guards the count and the lines while a check may be running on another thread. The
    // expectations read them without it, after the delegate's scope has ended.
    std::mutex mutex;
    std::vector<std::string> lines;
    int checks = 0;
    {
        AppDelegate delegate(
            [&]() -> std::optional<std::string> {
                std::lock_guard lock(mutex);
                ++checks;
                return "no server";
            },
            answer(std::nullopt),
            [&](const std::string& line) {
                std::lock_guard lock(mutex);
                lines.push_back(line);
            });
        delegate.applicationDidFinishLaunching();
        delegate.applicationDidFinishLaunching();
    }  // waits for the check
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(lines, std::vector<std::string>{"Microphone permission denied: no server"});
}

TEST(AppDelegateTests, TerminationRemovesTheTemporaryFolderAndIgnoresAMissingOne) {
    ScratchFolder scratch;
    sonvale::ScopedEnvironment runtime("XDG_RUNTIME_DIR", (scratch / "run").string());
    auto folder = TemporaryFolder::create();
    ASSERT_TRUE(folder);
    // With a file inside, removing only an empty folder would not be enough.
    scratch.write("run/quillora/left-over", "x");
    AppDelegate delegate(answer(std::nullopt), answer(std::nullopt), [](const std::string&) {});
    delegate.applicationWillTerminate();
    EXPECT_FALSE(std::filesystem::exists(*folder));
    // The folder is already gone here; the call must cope and leave the parent folder in place.
    delegate.applicationWillTerminate();
    EXPECT_TRUE(std::filesystem::exists(scratch / "run"));
}

}  // namespace
}  // namespace quillora
