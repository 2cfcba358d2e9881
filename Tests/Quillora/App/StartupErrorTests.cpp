#include "Quillora/App/StartupError.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "Platform/Database/DatabaseError.hpp"
#include "Sonvale/Shared/Environment.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using ErrorKind = StartupError::Kind;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Each fault names what it concerns and what the user does about it; only a damaged file
// is kept for the user, the others point at the folder or the session.
TEST(StartupErrorTests, EachFaultSaysWhatItConcernsAndWhatToDo) {
    const fs::path file = "/home/ada/.local/share/Quillora/quillora.sqlite";
    struct Case {
        const char* name;
        StartupError error;
        ErrorKind kind;
        std::string firstLine;
        fs::path location;
        std::vector<std::string> adviceParts;
    };
    const Case cases[] = {
        {"not a database", StartupError::database(db::DatabaseError(26, "file is not a database"), file),
         ErrorKind::databaseUnreadable, "Fatal error: Failed to initialize database: file is not a database", file,
         {"\"" + file.string() + "\"", "left as it is", "Move it to another folder"}},
        {"damaged database", StartupError::database(db::DatabaseError(11, "database disk image is malformed"), file),
         ErrorKind::databaseUnreadable, "Fatal error: Failed to initialize database: database disk image is malformed", file,
         {"\"" + file.string() + "\"", "left as it is"}},
        {"file cannot be opened",
         StartupError::database(db::DatabaseError(14, "unable to open database file"), file), ErrorKind::folderUnwritable,
         "Fatal error: Failed to initialize database: unable to open database file", file.parent_path(),
         {"\"" + file.parent_path().string() + "\"", "write"}},
        {"folder cannot be made",
         StartupError::database(fs::filesystem_error("cannot create the folder", file.parent_path(),
                                                     std::make_error_code(std::errc::permission_denied)),
                                file),
         ErrorKind::folderUnwritable, "Fatal error: Failed to initialize database: filesystem error: cannot create the folder",
         file.parent_path(), {"\"" + file.parent_path().string() + "\""}},
        {"display cannot be opened", StartupError::display(":7"), ErrorKind::noDisplay,
         "Fatal error: Cannot open the display \":7\"", {}, {"application launcher", "DISPLAY"}},
        {"no display named", StartupError::display(std::nullopt), ErrorKind::noDisplay,
         "Fatal error: No display to show the interface on: DISPLAY is not set", {}, {"application launcher"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.location(), c.location);
        const std::string text = c.error.standardErrorText();
        EXPECT_EQ(text.substr(0, c.firstLine.size()), c.firstLine) << text;
        EXPECT_EQ(text.back(), '\n');
        for (const auto& part : c.adviceParts) {
            EXPECT_TRUE(contains(c.error.advice(), part)) << c.error.advice();
            EXPECT_TRUE(contains(text, part));
            EXPECT_TRUE(contains(c.error.dialogText(), part));
        }
        EXPECT_TRUE(contains(c.error.dialogText(), c.error.what()));
    }
}

// The display the application would use, as the environment names it: other platforms are
// not checked, an X11 start needs a display that opens.
TEST(StartupErrorTests, DisplayCheckFollowsThePlatformTheApplicationWillUse) {
    using Env = std::vector<std::pair<const char*, std::optional<std::string>>>;
    struct Case {
        const char* name;
        Env environment;
        std::optional<std::string> expectedMessage;
    };
    const Case cases[] = {
        {"off-screen platform chosen", {{"QT_QPA_PLATFORM", "offscreen"}, {"DISPLAY", std::nullopt}}, std::nullopt},
        {"Wayland session without X11",
         {{"QT_QPA_PLATFORM", std::nullopt}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", "wayland-0"}},
         std::nullopt},
        {"nothing at all",
         {{"QT_QPA_PLATFORM", std::nullopt}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}},
         "No display to show the interface on: DISPLAY is not set"},
        {"X11 chosen without a display",
         {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", "wayland-0"}},
         "No display to show the interface on: DISPLAY is not set"},
        {"display that does not exist",
         {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", "unix:/nonexistent/socket:9"}},
         "Cannot open the display \"unix:/nonexistent/socket:9\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<sonvale::ScopedEnvironment>> scoped;
        for (const auto& [name, value] : c.environment) {
            scoped.push_back(std::make_unique<sonvale::ScopedEnvironment>(name, value));
        }
        const auto problem = StartupError::checkDisplay();
        ASSERT_EQ(problem.has_value(), c.expectedMessage.has_value()) << (problem ? problem->what() : "");
        if (problem) {
            EXPECT_EQ(problem->kind(), ErrorKind::noDisplay);
            EXPECT_EQ(std::string(problem->what()), *c.expectedMessage);
        }
    }
}

// A message box only where someone can see and dismiss it.
TEST(StartupErrorTests, MessageBoxOnlyOnARealScreen) {
    const std::pair<const char*, bool> cases[] = {
        {"xcb", true}, {"wayland", true}, {"wayland-egl", true}, {"offscreen", false}, {"minimal", false}, {"", false},
    };
    for (const auto& [platform, shows] : cases) EXPECT_EQ(StartupError::platformShowsDialogs(platform), shows) << platform;
}

}  // namespace
}  // namespace quillora
