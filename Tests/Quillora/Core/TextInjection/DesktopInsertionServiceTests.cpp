// The application's text insertion (quillora_insertion_service: Qt's event loop with the
// system text injector) on a private desktop where a GTK program and a Qt program run side by
// side: it must keep answering while the GTK program joins the accessibility bus, insert a
// dictation into each program's field, and quit on SIGTERM. Every wait is bounded: a service
// that hangs fails the test instead of hanging it. Skips, saying why, when tools are missing.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "Tests/Support/ChildProcess.hpp"
#include "Tests/Support/ScratchFolder.hpp"
#include "Tests/Support/XvfbServer.hpp"

namespace quillora {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;

// How long the service may take to answer one command: its accessibility calls give up well
// before this, so a missing answer means its main thread is stuck.
constexpr auto answerBound = 10s;

class DesktopInsertionServiceTest : public testing::Test {
protected:
    void SetUp() override {
        for (const char* program : {"dbus-daemon", "zenity", "xdotool"}) {
            if (!ChildProcess::isOnPath(program)) {
                GTEST_SKIP() << program << " is not installed; the insertion service is not exercised on a desktop";
            }
        }
        if (access("/usr/libexec/at-spi-bus-launcher", X_OK) != 0) {
            GTEST_SKIP() << "the accessibility bus is not installed (package at-spi2-core)";
        }
        std::string reason;
        server_ = testsupport::XvfbServer::start(reason);
        if (!server_) GTEST_SKIP() << reason;

        // The session bus starts the accessibility bus on demand.
        bus_ = ChildProcess::start({"dbus-daemon", "--session", "--nofork", "--print-address"},
                                   {{"DISPLAY", server_->display()}});
        ASSERT_NE(bus_, nullptr);
        auto address = bus_->nextLine(10s);
        ASSERT_TRUE(address.has_value()) << "dbus-daemon gave no address";
        busAddress_ = *address;

        commands_ = scratch_ / "commands";
        ASSERT_EQ(mkfifo(commands_.c_str(), 0600), 0);
        service_ = start({ChildProcess::besideTestProgram("quillora_insertion_service").string(), commands_.string()},
                         {});
        ASSERT_NE(service_, nullptr);
        ASSERT_TRUE(service_->waitForLine("READY", false, 30s)) << service_->standardError();
        // Opened after the service holds it open for reading, so this never blocks.
        commandStream_.open(commands_);
        ASSERT_TRUE(commandStream_.is_open());
    }

    ChildProcess::Environment session() const {
        return {{"DISPLAY", server_->display()},
                {"DBUS_SESSION_BUS_ADDRESS", busAddress_},
                {"QT_QPA_PLATFORM", std::string("xcb")},
                {"GDK_BACKEND", std::string("x11")},
                {"NO_AT_BRIDGE", std::nullopt},
                {"WAYLAND_DISPLAY", std::nullopt}};
    }

    std::unique_ptr<ChildProcess> start(const std::vector<std::string>& arguments,
                                        ChildProcess::Environment extra) {
        auto environment = session();
        environment.insert(environment.end(), extra.begin(), extra.end());
        return ChildProcess::start(arguments, environment, scratch_ / ("stderr-" + std::to_string(++started_)));
    }

    // Sends one command; the service's next line that starts with one of `answers` (its trace
    // lines come before), or nullopt when none comes in time.
    std::optional<std::string> ask(const std::string& command, const std::vector<std::string>& answers) {
        commandStream_ << command << '\n' << std::flush;
        const auto deadline = std::chrono::steady_clock::now() + answerBound;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            auto line = service_->nextLine(left);
            if (!line) break;
            for (const auto& answer : answers) {
                if (line->rfind(answer, 0) == 0) return line;
            }
        }
        return std::nullopt;
    }

    bool answersPing() { return ask("ping", {"PONG"}) == "PONG"; }

    // Asks for the focused field's text until it is `expected`; false when the service stops
    // answering or the text never comes.
    bool contextBecomes(const std::string& expected) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        std::optional<std::string> last;
        while (std::chrono::steady_clock::now() < deadline) {
            last = ask("context", {"CONTEXT:", "NO CONTEXT"});
            if (!last) {
                ADD_FAILURE() << "the service stopped answering";
                return false;
            }
            if (*last == "CONTEXT:" + expected) return true;
        }
        ADD_FAILURE() << "the focused field never read \"" << expected << "\"; last answer: " << last.value_or("");
        return false;
    }

    // Gives the X input focus to the window named `title` (there is no window manager). A
    // window that exists but is not shown yet cannot take the focus: asked again until it can.
    bool focusWindow(const std::string& title) {
        const std::string command = "DISPLAY=" + server_->display() + " timeout 30 xdotool search --sync --name '^" +
                                    title + "$' windowfocus --sync >/dev/null 2>&1";
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::system(command.c_str()) != 0) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(200ms);
        }
        return true;
    }

    bool pressReturn() {
        const std::string command = "DISPLAY=" + server_->display() + " timeout 30 xdotool key Return >/dev/null 2>&1";
        return std::system(command.c_str()) == 0;
    }

    testsupport::ScratchFolder scratch_;
    std::unique_ptr<testsupport::XvfbServer> server_;
    std::unique_ptr<ChildProcess> bus_;
    std::string busAddress_;
    std::filesystem::path commands_;
    std::ofstream commandStream_;
    std::unique_ptr<ChildProcess> service_;
    int started_ = 0;
};

TEST_F(DesktopInsertionServiceTest, KeepsAnsweringBesideAGtkProgramInsertsIntoItAndAQtFieldAndQuitsOnSigterm) {
    auto qtField = start({ChildProcess::besideTestProgram("quillora_textfield_fixture").string()},
                         {{"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", std::string("1")}});
    ASSERT_NE(qtField, nullptr);
    ASSERT_TRUE(qtField->waitForLine("READY", false, 30s));

    // The GTK program joins the accessibility bus while the service is connected to it.
    auto gtkEntry = start({"zenity", "--entry", "--title", "GTK entry", "--text", "Name"}, {});
    ASSERT_NE(gtkEntry, nullptr);
    ASSERT_TRUE(focusWindow("GTK entry"));
    for (int round = 0; round < 5; ++round) ASSERT_TRUE(answersPing()) << "round " << round;

    ASSERT_TRUE(contextBecomes(""));
    EXPECT_EQ(ask("insert dictated into GTK", {"INSERTED", "FAILED"}), "INSERTED");
    EXPECT_TRUE(contextBecomes("dictated into GTK"));

    ASSERT_TRUE(focusWindow("text field"));
    ASSERT_TRUE(contextBecomes("hello "));
    EXPECT_EQ(ask("insert world", {"INSERTED", "FAILED"}), "INSERTED");
    EXPECT_TRUE(qtField->waitForLine("TEXT:hello world", false, 10s));
    EXPECT_TRUE(answersPing());

    // The GTK program got the text itself: it prints its entry when the user confirms.
    ASSERT_TRUE(focusWindow("GTK entry"));
    ASSERT_TRUE(pressReturn());
    auto gtkStatus = gtkEntry->waitForExit(10s);
    ASSERT_TRUE(gtkStatus.has_value()) << "zenity did not end on Return";
    EXPECT_EQ(gtkEntry->lines(), std::vector<std::string>{"dictated into GTK"});

    // SIGTERM ends the event loop, as in the application.
    auto status = service_->terminate(SIGTERM, 10s);
    ASSERT_TRUE(status.has_value()) << "the service ignored SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_EQ(service_->lines().back(), "BYE");
}

}  // namespace
}  // namespace quillora
