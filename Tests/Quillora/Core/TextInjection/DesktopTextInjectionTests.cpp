// Text insertion on a real desktop: a private X server, a private session bus with the
// accessibility bus behind it, and a Qt window holding a focused text field in a process of
// its own. Skips, saying why, when the tools are missing.

#include "Quillora/Core/TextInjection/TextInjector.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QClipboard>
#include <QEventLoop>
#include <QGuiApplication>
#include <QTimer>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Desktop/AtspiAccessibility.hpp"
#include "Platform/Desktop/X11Display.hpp"
#include "Quillora/Core/MainQueue/QtMainQueue.hpp"
#include "Tests/Quillora/Core/TextInjection/ForwardWalk.hpp"
#include "Tests/Support/ChildProcess.hpp"
#include "Tests/Support/EnvironmentVariable.hpp"
#include "Tests/Support/ScratchFolder.hpp"
#include "Tests/Support/Qt/QtApplication.hpp"
#include "Tests/Support/XvfbServer.hpp"

// Xlib last: its macros (None, Bool, KeyPress) would break the headers above.
#include <X11/Xlib.h>

namespace quillora {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

const char* const busLauncher = "/usr/libexec/at-spi-bus-launcher";

std::filesystem::path fixtureProgram() {
    return testsupport::ChildProcess::besideTestProgram("quillora_textfield_fixture");
}

class DesktopTextInjectionTest : public testing::Test {
protected:
    void SetUp() override {
        // The accessibility library binds to the first bus it meets, once per process; ctest runs
        // every test in a process of its own.
        static bool desktopUsed = false;
        if (desktopUsed || QCoreApplication::instance() != nullptr) {
            GTEST_SKIP() << "needs a process of its own: run it through ctest or with --gtest_filter";
        }
        if (!testsupport::ChildProcess::isOnPath("dbus-daemon")) {
            GTEST_SKIP() << "dbus-daemon is not installed (package dbus); the desktop backends are not exercised";
        }
        if (access(busLauncher, X_OK) != 0) {
            GTEST_SKIP() << "the accessibility bus is not installed (package at-spi2-core); the desktop backends "
                            "are not exercised";
        }
        std::string reason;
        server_ = testsupport::XvfbServer::start(reason);
        if (!server_) GTEST_SKIP() << reason;
        desktopUsed = true;
        ASSERT_TRUE(std::filesystem::exists(fixtureProgram())) << fixtureProgram();

        setVariable("DISPLAY", server_->display());
        setVariable("AT_SPI_BUS_ADDRESS", std::nullopt);
        // The session bus starts the accessibility bus on demand. Its switch is kept in memory:
        // a test that turns it on must not turn it on in the user's own settings.
        bus_ = testsupport::ChildProcess::start({"dbus-daemon", "--session", "--nofork", "--print-address"},
                                                {{"DISPLAY", server_->display()}, {"GSETTINGS_BACKEND", "memory"}});
        ASSERT_NE(bus_, nullptr);
        auto address = bus_->nextLine(10s);
        ASSERT_TRUE(address.has_value()) << "dbus-daemon gave no address";
        busAddress_ = *address;
        setVariable("DBUS_SESSION_BUS_ADDRESS", busAddress_);

        setVariable("QT_QPA_PLATFORM", "xcb");
        setVariable("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", std::nullopt);
        application_ = std::make_unique<QGuiApplication>(testsupport::qtArgc(), testsupport::qtArgv());
        mainQueue_ = std::make_unique<QtMainQueue>();
        injector_ = TextInjector::makeSystem(*mainQueue_, [this](const std::string& line) { traces_.push_back(line); });
    }

    void TearDown() override {
        injector_.reset();
        mainQueue_.reset();
        fixture_.reset();
        application_.reset();  // before the X server goes, or Qt ends the process
        bus_.reset();
        server_.reset();
        // The later tests of this process make their Qt application for no display.
        environment_.clear();
    }

    void setVariable(const std::string& name, const std::optional<std::string>& value) {
        environment_.push_back(std::make_unique<testsupport::EnvironmentVariable>(name, value));
    }

    // Starts the window and waits until its field has the focus.
    void startFixture(std::vector<std::string> arguments, bool accessible) {
        arguments.insert(arguments.begin(), fixtureProgram().string());
        testsupport::ChildProcess::Environment environment{
            {"DISPLAY", server_->display()},
            {"DBUS_SESSION_BUS_ADDRESS", busAddress_},
            {"QT_QPA_PLATFORM", std::string("xcb")},
            {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", accessible ? std::optional<std::string>("1") : std::nullopt},
        };
        fixture_ = testsupport::ChildProcess::start(arguments, environment);
        ASSERT_NE(fixture_, nullptr);
        ASSERT_EQ(fixture_->nextLine(20s), "READY");
    }

    // Runs this process's event loop (the clipboard and the restore timer live there) until
    // `condition` holds or `timeout` passes.
    bool runUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            QEventLoop loop;
            QTimer::singleShot(20, &loop, &QEventLoop::quit);
            loop.exec();
        }
        return true;
    }

    // Waits for the window to report `text` as its field's text.
    bool fixtureShows(const std::string& text) {
        std::string last;
        bool seen = runUntil(
            [&] {
                while (auto line = fixture_->takeLine()) {
                    last = *line;
                    if (*line == "TEXT:" + text) return true;
                }
                return false;
            },
            10s);
        if (!seen) ADD_FAILURE() << "the field never showed \"" << text << "\"; last line: " << last;
        return seen;
    }

    QClipboard& clipboard() { return *QGuiApplication::clipboard(); }

    // Presses or releases a key as another program does (xdotool keydown / keyup).
    void xdotoolKey(const std::string& key, bool press) {
        auto xdotool = testsupport::ChildProcess::start({"xdotool", press ? "keydown" : "keyup", key},
                                                        {{"DISPLAY", server_->display()}});
        ASSERT_NE(xdotool, nullptr);
        const auto status = xdotool->waitForExit(20s);
        ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "xdotool failed on " << key;
    }

    bool keyIsHeld(const char* keysymName) {
        std::string reason;
        auto connection = desktop::X11Display::open(server_->display(), reason);
        if (!connection) return false;
        char keys[32] = {};
        XQueryKeymap(connection->handle(), keys);
        const KeyCode code = XKeysymToKeycode(connection->handle(), XStringToKeysym(keysymName));
        return code != 0 && (keys[code / 8] & (1 << (code % 8))) != 0;
    }

    std::unique_ptr<testsupport::XvfbServer> server_;
    std::unique_ptr<testsupport::ChildProcess> bus_;
    std::string busAddress_;
    std::unique_ptr<QGuiApplication> application_;
    std::vector<std::unique_ptr<testsupport::EnvironmentVariable>> environment_;
    std::unique_ptr<testsupport::ChildProcess> fixture_;
    std::vector<std::string> traces_;
    std::unique_ptr<QtMainQueue> mainQueue_;
    std::unique_ptr<TextInjector> injector_;
};

TEST_F(DesktopTextInjectionTest, AccessibilityIsAvailableExactlyWhileItsSwitchIsOn) {
    if (!testsupport::ChildProcess::isOnPath("dbus-send")) GTEST_SKIP() << "dbus-send is not installed (package dbus)";
    desktop::AtspiAccessibility accessibility;
    for (bool on : {false, true, false}) {
        const std::string command = "DBUS_SESSION_BUS_ADDRESS='" + busAddress_ +
                                    "' timeout 30 dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus "
                                    "org.freedesktop.DBus.Properties.Set string:org.a11y.Status string:IsEnabled "
                                    "variant:boolean:" + (on ? "true" : "false") + " >/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0);
        EXPECT_EQ(accessibility.unavailableReason(),
                  on ? std::nullopt : std::optional<std::string>("accessibility is switched off"));
        // Linux grants no per-process access: insertion goes on either way, pasting if need be.
        EXPECT_TRUE(accessibility.isProcessTrusted());
    }
}

// The accessibility library's first start made while this process's main loop runs: asked
// for from a worker thread while the loop waits in its poll, and from inside one of the
// loop's own handlers (whose thread then waits for the library's). Either way the library
// starts and the other program's field is read; the loop is never left stuck.
TEST_F(DesktopTextInjectionTest, LibraryStartsForAWorkerThreadWhileTheMainLoopWaits) {
    startFixture({"--text", "hello"}, true);
    desktop::AtspiAccessibility accessibility;
    std::atomic<bool> found{false};
    std::atomic<bool> done{false};
    std::thread worker([&] {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!found && std::chrono::steady_clock::now() < deadline) {
            auto element = accessibility.focusedElement();
            if (element && element->value() == "hello") {
                found = true;
            } else {
                std::this_thread::sleep_for(100ms);
            }
        }
        done = true;
    });
    EXPECT_TRUE(runUntil([&] { return done.load(); }, 30s));
    worker.join();
    EXPECT_TRUE(found);
}

TEST_F(DesktopTextInjectionTest, LibraryStartsForAQuestionFromAHandlerOfTheMainLoop) {
    startFixture({"--text", "hello"}, true);
    desktop::AtspiAccessibility accessibility;
    bool found = false;
    QEventLoop loop;
    QTimer ask;
    QObject::connect(&ask, &QTimer::timeout, [&] {
        auto element = accessibility.focusedElement();
        if (element && element->value() == "hello") {
            found = true;
            loop.quit();
        }
    });
    ask.start(100);
    QTimer::singleShot(20s, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_TRUE(found);
}

TEST_F(DesktopTextInjectionTest, AccessibleFieldIsReadAndWrittenDirectly) {
    startFixture({"--identity", "org.quillora.TextFieldFixture"}, true);
    // The window registers with the accessibility bus a little after it shows.
    ASSERT_TRUE(runUntil([&] { return injector_->readContext(500) == "hello "; }, 20s));
    EXPECT_EQ(injector_->readContext(3), "lo ");
    clipboard().setText("user clipboard");

    injector_->insertText("world");
    EXPECT_TRUE(fixtureShows("hello world"));
    EXPECT_THAT(traces_, ElementsAre("[TextInjector] Frontmost app: org.quillora.TextFieldFixture",
                                     "[TextInjector] Focused element role: AXTextField",
                                     "[TextInjector] OK via kAXSelectedTextAttribute"));
    EXPECT_EQ(clipboard().text(), "user clipboard");
    EXPECT_EQ(injector_->readContext(500), "hello world");
}

// A long field is read from its end through the Text interface's character ranges: the last
// characters come out as the forward walk over the whole text gives them, flags, emoji
// sequences and combining accents included.
TEST_F(DesktopTextInjectionTest, LongFieldGivesItsLastCharactersFromItsEnd) {
    const std::string piece = "Gr\u00FC\u00DFe \U0001F1E9\U0001F1EA\U0001F1EB \U0001F468\u200D\U0001F469\u200D\U0001F467 e\u0301 ";
    constexpr int repeats = 4000;
    std::string whole;
    for (int i = 0; i < repeats; ++i) whole += piece;
    const std::string expected = textinjectiontest::lastCharactersByForwardWalk(whole, 500);
    startFixture({"--text", piece, "--repeat", std::to_string(repeats)}, true);
    std::optional<std::string> context;
    EXPECT_TRUE(runUntil([&] { return (context = injector_->readContext(500)) == expected; }, 20s))
        << "last read: " << context.value_or("(none)").substr(0, 200);
    EXPECT_EQ(injector_->readContext(1), "\u0020");
}

TEST_F(DesktopTextInjectionTest, SelectedTextIsReplacedByTheDictation) {
    startFixture({"--text", "hello there", "--select", "6", "5"}, true);
    ASSERT_TRUE(runUntil([&] { return injector_->readContext(500) == "hello there"; }, 20s));
    injector_->insertText("world");
    EXPECT_TRUE(fixtureShows("hello world"));
    EXPECT_EQ(traces_.back(), "[TextInjector] OK via kAXSelectedTextAttribute");
}

// Dictations with accents and emoji in a Qt program, whose bridge counts an inserted text in
// UTF-16 units: each goes in whole, with nothing of the program's memory after it, and the
// caret ends after it, so the next one follows (an emoji is two units there).
TEST_F(DesktopTextInjectionTest, AccentsAndEmojiGoInWholeWithTheCaretAfterThem) {
    startFixture({"--text", "h\u00E9llo th\u00E8re", "--select", "6", "5"}, true);
    ASSERT_TRUE(runUntil([&] { return injector_->readContext(500) == "h\u00E9llo th\u00E8re"; }, 20s));
    const struct {
        const char* dictated;
        const char* field;
    } steps[] = {
        {"caf\u00E9 \U0001F600 na\u00EFve", "h\u00E9llo caf\u00E9 \U0001F600 na\u00EFve"},
        {" \U0001F44D\U0001F3FD", "h\u00E9llo caf\u00E9 \U0001F600 na\u00EFve \U0001F44D\U0001F3FD"},
        {" Gr\u00FC\u00DFe", "h\u00E9llo caf\u00E9 \U0001F600 na\u00EFve \U0001F44D\U0001F3FD Gr\u00FC\u00DFe"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.dictated);
        injector_->insertText(step.dictated);
        EXPECT_TRUE(fixtureShows(step.field));
        EXPECT_EQ(traces_.back(), "[TextInjector] OK via kAXSelectedTextAttribute");
    }
}

TEST_F(DesktopTextInjectionTest, ElementWithoutTextGetsThePastePath) {
    clipboard().setText("user clipboard");
    startFixture({"--button"}, true);
    desktop::AtspiAccessibility accessibility;
    std::unique_ptr<desktop::AccessibleElement> button;
    ASSERT_TRUE(runUntil([&] { return (button = accessibility.focusedElement()) != nullptr; }, 20s));
    EXPECT_EQ(button->value(), std::nullopt);
    EXPECT_EQ(button->setSelectedText("x"), desktop::AccessibilityStatus::notSupported);
    EXPECT_EQ(injector_->readContext(500), std::nullopt);

    injector_->insertText("dictated");
    ASSERT_GE(traces_.size(), 3u);
    EXPECT_EQ(traces_[1], "[TextInjector] Focused element role: push button");
    EXPECT_EQ(traces_[2], "[TextInjector] Using clipboard + HID Cmd+V");
    EXPECT_TRUE(runUntil([&] { return clipboard().text() == "user clipboard"; }, 10s));
}

TEST_F(DesktopTextInjectionTest, PasswordFieldIsNeverRead) {
    startFixture({"--password", "--text", "secret"}, true);
    desktop::AtspiAccessibility accessibility;
    std::unique_ptr<desktop::AccessibleElement> field;
    ASSERT_TRUE(runUntil([&] { return (field = accessibility.focusedElement()) != nullptr; }, 20s));
    EXPECT_TRUE(field->isSecure());
    EXPECT_EQ(field->role(), "AXTextField");
    EXPECT_EQ(field->value(), std::nullopt);
    EXPECT_EQ(injector_->readContext(500), std::nullopt);
}

TEST_F(DesktopTextInjectionTest, InaccessibleWindowGetsAControlVPasteAndTheClipboardBack) {
    clipboard().setText("user clipboard");
    startFixture({"--identity", "org.quillora.TextFieldFixture"}, false);
    injector_->insertText("pasted");
    EXPECT_TRUE(fixtureShows("hello pasted"));
    EXPECT_THAT(traces_, ElementsAre("[TextInjector] Frontmost app: org.quillora.TextFieldFixture",
                                     "[TextInjector] No focused element found",
                                     "[TextInjector] Using clipboard + HID Cmd+V",
                                     "[TextInjector] Saved clipboard (1 types)",
                                     "[TextInjector] Posted Cmd+V at HID level"));
    EXPECT_TRUE(runUntil([&] { return clipboard().text() == "user clipboard"; }, 10s));
    EXPECT_EQ(traces_.back(), "[TextInjector] Clipboard restored (1 types)");
}

// A window that takes keys as a terminal does: Shift+Insert pastes the primary selection,
// Ctrl+V would arrive as ^V.
TEST_F(DesktopTextInjectionTest, TerminalGetsShiftInsertWithTheTextOnTheSelection) {
    clipboard().setText("user clipboard");
    clipboard().setText("user selection", QClipboard::Selection);
    startFixture({"--identity", "org.kde.konsole", "--terminal"}, false);
    injector_->insertText("ls -l");
    EXPECT_TRUE(fixtureShows("hello ls -l"));
    EXPECT_THAT(traces_, ElementsAre("[TextInjector] Frontmost app: org.kde.konsole",
                                     "[TextInjector] Saved clipboard (1 types)",
                                     "[TextInjector] Saved selection (1 types)",
                                     "[TextInjector] AppleScript System Events Cmd+V sent",
                                     "[TextInjector] OK via System Events for org.kde.konsole"));
    EXPECT_TRUE(runUntil([&] { return clipboard().text() == "user clipboard"; }, 10s));
    EXPECT_TRUE(runUntil([&] { return clipboard().text(QClipboard::Selection) == "user selection"; }, 10s));
}

// The user already holds a modifier when the paste goes out (the hotkey pressed again for
// the next dictation, the Shift or Alt of a hotkey combination). The window still gets the
// plain paste shortcut, not Ctrl+Shift+V or Alt+Shift+Insert (which paste nothing), and the
// modifier is held again afterwards.
TEST_F(DesktopTextInjectionTest, PasteArrivesWhileTheUserHoldsAModifier) {
    if (!testsupport::ChildProcess::isOnPath("xdotool")) GTEST_SKIP() << "xdotool is not installed";
    struct Case {
        std::vector<std::string> fixture;
        const char* held;  // xdotool's and Xlib's name of the key
        std::string text;
    };
    const Case cases[] = {
        {{"--identity", "org.quillora.TextFieldFixture"}, "Shift_L", "pasted"},
        {{"--identity", "org.quillora.TextFieldFixture"}, "Alt_L", "pasted"},
        {{"--identity", "org.kde.konsole", "--terminal"}, "Alt_R", "ls -l"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture.back() + std::string(" with ") + c.held + " held");
        startFixture(c.fixture, false);
        xdotoolKey(c.held, true);
        injector_->insertText(c.text);
        EXPECT_TRUE(fixtureShows("hello " + c.text));
        EXPECT_TRUE(keyIsHeld(c.held)) << "the user's modifier is no longer held";
        xdotoolKey(c.held, false);
        EXPECT_FALSE(keyIsHeld(c.held));
        fixture_.reset();
    }
}

// A real xterm, whose program reads what arrives (no echo, no line buffering) into a file:
// the dictation arrives whole, with nothing else (xterm has no Shift+Ctrl+V binding, which
// would have reached the program as ^V), and the user's clipboard comes back.
TEST_F(DesktopTextInjectionTest, XtermReceivesTheTextAsTyped) {
    for (const char* program : {"xterm", "xdotool"}) {
        if (!testsupport::ChildProcess::isOnPath(program)) GTEST_SKIP() << program << " is not installed";
    }
    clipboard().setText("user clipboard");
    const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                         ("quillora-xterm-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const std::filesystem::path ready = folder / "ready";
    const std::filesystem::path received = folder / "received";
    const testsupport::ChildProcess::Environment display{{"DISPLAY", server_->display()}};
    auto terminal = testsupport::ChildProcess::start(
        {"xterm", "-geometry", "80x10+0+0", "-e", "sh", "-c",
         "stty -icanon -echo && : > '" + ready.string() + "' && exec cat > '" + received.string() + "'"},
        display);
    ASSERT_NE(terminal, nullptr);
    ASSERT_TRUE(runUntil([&] { return std::filesystem::exists(ready); }, 20s)) << "the program in xterm never started";
    // The user clicks into the terminal: it has the keyboard focus.
    auto focus = testsupport::ChildProcess::start(
        {"sh", "-c", "xdotool windowfocus --sync \"$(xdotool search --sync --class '^xterm$' | head -n 1)\""}, display);
    ASSERT_NE(focus, nullptr);
    const auto focused = focus->waitForExit(20s);
    ASSERT_TRUE(focused && WIFEXITED(*focused) && WEXITSTATUS(*focused) == 0) << "xterm could not be focused";

    injector_->insertText("echo dictated");
    std::string arrived;
    EXPECT_TRUE(runUntil(
        [&] {
            arrived = testsupport::readFile(received);
            return arrived == "echo dictated";
        },
        10s))
        << "xterm's program received \"" << arrived << "\"";
    ASSERT_FALSE(traces_.empty());
    EXPECT_EQ(traces_.back().rfind("[TextInjector] OK via System Events for ", 0), 0u) << traces_.back();
    EXPECT_TRUE(runUntil([&] { return clipboard().text() == "user clipboard"; }, 10s));
    terminal.reset();
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace quillora
