#include "Quillora/App/StartupError.hpp"

// Google Test comes before Xlib, whose macros (None, Bool) would break it.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <memory>
#include <vector>

#include "Platform/Database/DatabaseError.hpp"
#include "Sonvale/Shared/Environment.hpp"
#include "Tests/Support/XvfbServer.hpp"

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
        {"database held by another program",
         StartupError::database(db::DatabaseError(5, "database is locked"), file), ErrorKind::databaseInUse,
         "Fatal error: Failed to initialize database: database is locked", file,
         {"\"" + file.string() + "\"", "another Quillora", "left as it is"}},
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

// An X server resets when its last client leaves, and a connection made meanwhile waits
// for the reset. The check's connection, held, keeps a server without other clients from
// resetting before the toolkit connects: an atom a client made survives that client (a
// reset would drop it); once the held connection closes, the server resets as usual.
TEST(StartupErrorTests, AHeldCheckKeepsTheDisplayFromResettingUntilItCloses) {
    std::string reason;
    const auto server = testsupport::XvfbServer::start(reason, testsupport::XvfbServer::Reset::whenLastClientLeaves);
    if (!server) GTEST_SKIP() << reason;
    const sonvale::ScopedEnvironment platform("QT_QPA_PLATFORM", "xcb");
    const sonvale::ScopedEnvironment display("DISPLAY", server->display());

    // Makes an atom in a connection of its own, then tells whether a new connection finds it.
    const auto atomSurvivesItsClient = [&](const char* name) {
        Display* maker = XOpenDisplay(server->display().c_str());
        if (maker == nullptr) return false;
        XInternAtom(maker, name, False);
        XSync(maker, False);
        XCloseDisplay(maker);
        Display* reader = XOpenDisplay(server->display().c_str());
        if (reader == nullptr) return false;
        const bool found = XInternAtom(reader, name, True) != None;
        XCloseDisplay(reader);
        return found;
    };

    StartupError::HeldDisplay held;
    ASSERT_FALSE(StartupError::checkDisplay(&held).has_value());
    ASSERT_TRUE(held.isOpen());
    EXPECT_TRUE(atomSurvivesItsClient("QUILLORA_HELD_CHECK")) << "the server reset while the check held it";

    held.close();
    EXPECT_FALSE(held.isOpen());
    EXPECT_FALSE(atomSurvivesItsClient("QUILLORA_AFTER_THE_CHECK")) << "the server no longer resets when its last client leaves";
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
