// The real application, started as a user would start it, on a private X server without a
// tray host, a sound server or a session bus: it must come up with its menu as a window,
// report what the desktop lacks, and clean up when it is asked to end.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdio>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tests/Quillora/App/ApplicationBinary.hpp"
#include "Tests/Support/ChildProcess.hpp"
#include "Tests/Support/ScratchFolder.hpp"
#include "Tests/Support/XvfbServer.hpp"

// Last: Xlib's macros (None, Status, Bool) would reach into the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testsupport::ChildProcess;

constexpr const char* runningAsWindow =
    "Quillora is running: no system tray is available, so its menu is open as a window.";

using apptest::applicationPath;

// A user's session inside the scratch folder, on `display`, with nothing else reachable:
// no sound server, no session bus, and a model hub address that refuses at once.
ChildProcess::Environment session(const testsupport::ScratchFolder& scratch, const std::string& display) {
    for (const char* folder : {"home", "data", "config", "tmp"}) fs::create_directories(scratch / folder);
    fs::create_directories(scratch / "run");
    chmod((scratch / "run").c_str(), 0700);
    return {
        {"DISPLAY", display},
        {"QT_QPA_PLATFORM", "xcb"},
        {"HOME", (scratch / "home").string()},
        {"XDG_DATA_HOME", (scratch / "data").string()},
        {"XDG_CONFIG_HOME", (scratch / "config").string()},
        {"XDG_RUNTIME_DIR", (scratch / "run").string()},
        {"TMPDIR", (scratch / "tmp").string()},
        {"PULSE_SERVER", "unix:" + (scratch / "no-sound-server").string()},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (scratch / "no-session-bus").string()},
        {"REGISTRY_URL", "http://127.0.0.1:9"},
        {"WAYLAND_DISPLAY", std::nullopt},
    };
}

class ApplicationLaunchTest : public testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(applicationPath())) GTEST_SKIP() << "the application is not built at " << applicationPath();
        std::string reason;
        server_ = testsupport::XvfbServer::start(reason);
        if (!server_) GTEST_SKIP() << reason;
    }

    /// The application in the session, with `changes` made to its environment.
    std::unique_ptr<ChildProcess> launch(const ChildProcess::Environment& changes = {}) {
        auto environment = session(scratch, server_->display());
        environment.insert(environment.end(), changes.begin(), changes.end());
        return ChildProcess::start({applicationPath().string()}, environment, scratch / "stderr.txt");
    }

    testsupport::ScratchFolder scratch;
    std::unique_ptr<testsupport::XvfbServer> server_;
};

TEST_F(ApplicationLaunchTest, StartsWithItsMenuAsAWindowReportsWhatIsMissingAndCleansUpAtTermination) {
    auto application = launch();
    ASSERT_TRUE(application);
    ASSERT_TRUE(application->waitForLine(runningAsWindow)) << application->standardError();
    // Missing services are reported where a refused permission would be, once the
    // controller is set up.
    EXPECT_TRUE(application->waitForLine("Microphone permission denied: Cannot connect to the PulseAudio server", true));
    EXPECT_TRUE(application->waitForLine("Accessibility is not available: ", true));

    // The controller is set up: its private temporary folder and the database exist.
    const fs::path temporary = scratch / "run" / "quillora";
    struct stat info {};
    ASSERT_EQ(lstat(temporary.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::exists(scratch / "data" / "Quillora" / "quillora.sqlite"));

    // The menu window is on the screen.
    if (testsupport::ChildProcess::isOnPath("xdotool")) {
        const std::string command = "DISPLAY=" + server_->display() +
                                    " timeout 30 xdotool search --sync --onlyvisible --name '^Quillora$' >/dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0) << "no visible window named Quillora";
    }

    const int status = application->terminate(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_TRUE(fs::exists(scratch / "run"));
}

TEST_F(ApplicationLaunchTest, LeavesAForeignTemporaryFolderAloneAndStillRuns) {
    const fs::path theirs = scratch / "theirs";
    fs::create_directories(theirs);
    scratch.write("theirs/keep", "x");
    fs::create_directories(scratch / "run");
    fs::create_directory_symlink(theirs, scratch / "run" / "quillora");

    auto application = launch();
    ASSERT_TRUE(application);
    ASSERT_TRUE(application->waitForLine(runningAsWindow)) << application->standardError();
    const int status = application->terminate(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(fs::is_symlink(scratch / "run" / "quillora"));
    EXPECT_TRUE(fs::exists(theirs / "keep"));
}

// A second start in the same session brings up the first one's menu and leaves at once,
// touching nothing the first one uses: its temporary folder, its database, its models.
// A socket left by a start that crashed does not keep the next start from running.
TEST_F(ApplicationLaunchTest, SecondStartShowsTheFirstOnesMenuAndLeavesItsFilesAlone) {
    // What a crashed start leaves: a socket file nobody listens on.
    scratch.write("run/quillora.socket", "");
    auto first = launch();
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->waitForLine(runningAsWindow)) << first->standardError();
    // Reported once the controller (and its temporary folder) is set up.
    ASSERT_TRUE(first->waitForLine("Accessibility is not available: ", true));
    const fs::path temporary = scratch / "run" / "quillora";
    ASSERT_TRUE(fs::is_directory(temporary));
    scratch.write("run/quillora/work-in-progress.wav", "RIFF");
    scratch.write("data/Sonvale/Models/kept-model/model.json", "{}");

    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        auto second = ChildProcess::start({applicationPath().string()}, session(scratch, server_->display()),
                                          scratch / "second-stderr.txt");
        ASSERT_TRUE(second);
        ASSERT_TRUE(second->waitForLine("Quillora is already running: its menu has been brought up.", false,
                                         std::chrono::seconds(30)))
            << second->standardError();
        const int status = second->waitForExit();
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), 0) << second->standardError();
        EXPECT_EQ(second->lines(), std::vector<std::string>{"Quillora is already running: its menu has been brought up."});
        EXPECT_TRUE(fs::exists(temporary / "work-in-progress.wav"));
        EXPECT_TRUE(fs::exists(scratch / "data/Sonvale/Models/kept-model/model.json"));
    }

    const int status = first->terminate(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(fs::exists(temporary));

    // With the first gone, the next start runs itself.
    auto next = launch();
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->waitForLine(runningAsWindow)) << next->standardError();
}

// What a window manager does to a window the user minimises, and what the test reads back,
// through a connection of the test's own (no window manager runs on the private server).
class WindowManagerStandIn {
public:
    explicit WindowManagerStandIn(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
    ~WindowManagerStandIn() {
        if (display_ != nullptr) XCloseDisplay(display_);
    }
    bool connected() const { return display_ != nullptr; }

    // Iconifies: unmaps the window and marks it iconic in WM_STATE, as ICCCM asks of a
    // window manager; the client sees its window minimised.
    void minimise(Window window) {
        const Atom wmState = XInternAtom(display_, "WM_STATE", False);
        const long state[2] = {IconicState, None};
        XChangeProperty(display_, window, wmState, wmState, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(state), 2);
        XUnmapWindow(display_, window);
        XSync(display_, False);
    }

    // Another program's window, mapped on top of everything.
    Window coverScreen() {
        const Window root = DefaultRootWindow(display_);
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        const Window cover = XCreateWindow(display_, root, 0, 0, 1280, 800, 0, CopyFromParent, InputOutput,
                                           CopyFromParent, CWOverrideRedirect, &attributes);
        XMapRaised(display_, cover);
        XSync(display_, False);
        return cover;
    }

    bool isViewable(Window window) {
        XWindowAttributes attributes{};
        return XGetWindowAttributes(display_, window, &attributes) != 0 && attributes.map_state == IsViewable;
    }

    // Whether `upper` is stacked above `lower` among the screen's top-level windows.
    bool isAbove(Window upper, Window lower) {
        Window root = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count) == 0) return false;
        int upperIndex = -1;
        int lowerIndex = -1;
        for (unsigned int i = 0; i < count; ++i) {  // bottom to top
            if (children[i] == upper) upperIndex = static_cast<int>(i);
            if (children[i] == lower) lowerIndex = static_cast<int>(i);
        }
        if (children != nullptr) XFree(children);
        return upperIndex >= 0 && lowerIndex >= 0 && upperIndex > lowerIndex;
    }

private:
    Display* display_;
};

// The id of the menu window (named Quillora) once it is on the screen; nothing after 30 s.
std::optional<Window> menuWindow(const std::string& display) {
    const std::string command =
        "DISPLAY=" + display + " timeout 30 xdotool search --sync --onlyvisible --name '^Quillora$' | head -n 1";
    std::optional<Window> window;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char line[64] = {};
        if (std::fgets(line, sizeof line, pipe) != nullptr) window = std::strtoul(line, nullptr, 10);
        pclose(pipe);
    }
    if (window == 0UL) window.reset();
    return window;
}

// The X server going away while the application idles ends it with status 1 and the reason
// on standard error, its private temporary folder and socket removed.
TEST_F(ApplicationLaunchTest, LosingTheDisplayWhileIdleEndsCleanly) {
    auto application = launch(ChildProcess::endingWithThreadsRunning());
    ASSERT_TRUE(application);
    ASSERT_TRUE(application->waitForLine(runningAsWindow)) << application->standardError();
    // Reported once the controller (and its temporary folder) is set up.
    ASSERT_TRUE(application->waitForLine("Accessibility is not available: ", true));
    const fs::path temporary = scratch / "run" / "quillora";
    const fs::path socket = scratch / "run" / "quillora.socket";
    ASSERT_TRUE(fs::is_directory(temporary));
    ASSERT_TRUE(fs::exists(fs::symlink_status(socket)));

    const std::string display = server_->display();
    server_.reset();  // the X server ends

    const auto status = application->waitForExit(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value()) << "the application kept running without its display";
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_NE(application->standardError().find("Fatal error: The connection to the X display \"" + display +
                                                "\" was lost"),
              std::string::npos)
        << application->standardError();
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
    EXPECT_TRUE(fs::exists(scratch / "run"));
}

// Without a tray the menu is an ordinary window, which the user may minimise; starting the
// program again is how they ask for it, so it comes back un-minimised and on top.
TEST_F(ApplicationLaunchTest, SecondStartBringsBackAMinimisedMenuWindowOnTop) {
    if (!ChildProcess::isOnPath("xdotool")) GTEST_SKIP() << "xdotool is not installed";
    auto first = launch();
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->waitForLine(runningAsWindow)) << first->standardError();
    const std::optional<Window> menu = menuWindow(server_->display());
    ASSERT_TRUE(menu.has_value()) << "no visible window named Quillora";

    WindowManagerStandIn windowManager(server_->display());
    ASSERT_TRUE(windowManager.connected());
    const Window cover = windowManager.coverScreen();
    windowManager.minimise(*menu);
    ASSERT_FALSE(windowManager.isViewable(*menu));

    auto second = ChildProcess::start({applicationPath().string()}, session(scratch, server_->display()),
                                      scratch / "second-stderr.txt");
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->waitForLine("Quillora is already running: its menu has been brought up.", false,
                                     std::chrono::seconds(30)))
        << second->standardError();
    EXPECT_EQ(menuWindow(server_->display()), menu) << "the menu window stayed minimised";
    EXPECT_TRUE(windowManager.isViewable(*menu));
    EXPECT_TRUE(windowManager.isAbove(*menu, cover)) << "the menu window is not raised above the other window";

    const int status = first->terminate(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A start that cannot go on ends with status 1 and says why on standard error; nothing runs,
// and a damaged database stays as it was. The off-screen platform has no screen a message
// box could be read on, so these starts end without one.
// Standard output is a pipe whose reader has gone (a launcher or log collector that ended,
// "quillora | head -n 1"): the lines written after that are lost, but the application goes
// on running, answers a second start and quits normally when asked. A shell runs it in the
// background with its output into `head -n 1`, reporting its process id and how it ended.
TEST_F(ApplicationLaunchTest, KeepsRunningWhenTheReaderOfItsOutputHasGone) {
    const std::string script =
        "exec 3>&1; { \"$0\" & echo \"pid $!\" >&3; wait $!; echo \"ended $?\" >&3; } | head -n 1 >&3";
    auto shell = ChildProcess::start({"sh", "-c", script, applicationPath().string()},
                                     session(scratch, server_->display()), scratch / "stderr.txt");
    ASSERT_TRUE(shell);
    ASSERT_TRUE(shell->waitForLine("pid ", true, std::chrono::seconds(10)));
    // The first line reaches head, which then ends; the reports of the set-up follow into
    // the pipe nobody reads.
    ASSERT_TRUE(shell->waitForLine(runningAsWindow, false, std::chrono::seconds(30))) << shell->standardError();
    pid_t application = 0;
    for (const auto& line : shell->lines()) {
        if (line.rfind("pid ", 0) == 0) application = static_cast<pid_t>(std::stol(line.substr(4)));
    }
    ASSERT_GT(application, 0);

    auto second = ChildProcess::start({applicationPath().string()}, session(scratch, server_->display()),
                                      scratch / "second-stderr.txt");
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->waitForLine("Quillora is already running: its menu has been brought up.", false,
                                    std::chrono::seconds(30)))
        << "the first start is gone; the second says: " << (second->lines().empty() ? "" : second->lines().front());
    second->terminate(SIGTERM, std::chrono::seconds(20));

    kill(application, SIGTERM);
    ASSERT_TRUE(shell->waitForLine("ended ", true, std::chrono::seconds(30)));
    EXPECT_TRUE(shell->waitForLine("ended 0", false, std::chrono::seconds(1)))
        << shell->lines().back() << " (141 is SIGPIPE)\n"
        << shell->standardError();
}

TEST(ApplicationStartFailureTest, FatalFaultsEndWithStatusOneAndTheirReason) {
    if (!fs::exists(applicationPath())) GTEST_SKIP() << "the application is not built at " << applicationPath();
    const std::string notADatabase = "this is not a database, and it is long enough to be read as one";
    struct Case {
        const char* name;
        const char* relative;  // what the scratch folder holds before the start
        std::string contents;
        ChildProcess::Environment environment;
        std::vector<std::string> reasonParts;
    };
    const Case cases[] = {
        {"damaged database", "data/Quillora/quillora.sqlite", notADatabase, {{"QT_QPA_PLATFORM", "offscreen"}},
         {"Fatal error: Failed to initialize database: file is not a database", "quillora.sqlite\" is damaged"}},
        {"data folder cannot be made", "data/Quillora", "a file where the folder belongs",
         {{"QT_QPA_PLATFORM", "offscreen"}},
         {"Fatal error: Failed to initialize database: ", "Make sure you can create and write it"}},
        {"no display", nullptr, {}, {{"DISPLAY", std::nullopt}, {"QT_QPA_PLATFORM", std::nullopt}},
         {"Fatal error: No display to show the interface on: DISPLAY is not set", "application launcher"}},
        {"display that does not answer", nullptr, {}, {{"DISPLAY", ":54329"}},
         {"Fatal error: Cannot open the display \":54329\""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ScratchFolder scratch;
        fs::path written;
        if (c.relative) written = scratch.write(c.relative, c.contents);
        auto environment = session(scratch, ":54329");
        environment.insert(environment.end(), c.environment.begin(), c.environment.end());
        auto application = ChildProcess::start({applicationPath().string()}, environment, scratch / "stderr.txt");
        ASSERT_TRUE(application);
        const int status = application->waitForExit();
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), 1);
        const std::string reason = application->standardError();
        for (const auto& part : c.reasonParts) EXPECT_NE(reason.find(part), std::string::npos) << reason;
        EXPECT_TRUE(application->lines().empty());
        if (c.relative) {
            EXPECT_EQ(testsupport::readFile(written), c.contents);
        }
    }
}

// On a real screen the reason also comes up in a message box; the start ends once the user
// has dismissed it.
TEST_F(ApplicationLaunchTest, DamagedDatabaseIsShownInAMessageBoxAndEndsTheStart) {
    if (!ChildProcess::isOnPath("xdotool")) GTEST_SKIP() << "xdotool is not installed";
    const std::string contents = "this is not a database, and it is long enough to be read as one";
    const fs::path file = scratch.write("data/Quillora/quillora.sqlite", contents);
    auto application = launch();
    ASSERT_TRUE(application);
    const std::string display = "DISPLAY=" + server_->display();
    const std::string find =
        display + " timeout 30 xdotool search --sync --onlyvisible --name '^Quillora cannot start$' | head -n 1";
    std::string box;
    if (FILE* pipe = popen(find.c_str(), "r")) {
        char line[64] = {};
        if (std::fgets(line, sizeof line, pipe)) box = std::to_string(std::strtoul(line, nullptr, 10));
        pclose(pipe);
    }
    ASSERT_FALSE(box.empty()) << "no message box came up";
    const std::string dismiss = display + " xdotool windowfocus --sync " + box + " && " + display + " xdotool key Return";
    EXPECT_EQ(std::system(dismiss.c_str()), 0);
    const int status = application->waitForExit();
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(application->standardError().find(file.string()), std::string::npos) << application->standardError();
    EXPECT_EQ(testsupport::readFile(file), contents);
}

}  // namespace
}  // namespace quillora
