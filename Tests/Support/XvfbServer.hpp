#pragma once
// A private X server (Xvfb) for a test: it picks a free display number itself, so tests run
// in parallel; it is ended when the object goes. When Xvfb is not installed, start() says
// so and the test skips.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

namespace testsupport {

class XvfbServer {
public:
    /// The running server, or nullptr with the reason (not installed, failed to start).
    static std::unique_ptr<XvfbServer> start(std::string& unavailableReason) {
        if (!isOnPath("Xvfb")) {
            unavailableReason = "Xvfb is not installed (package xvfb); the X11 backend is not exercised";
            return nullptr;
        }
        int pipeEnds[2];
        if (pipe(pipeEnds) != 0) {
            unavailableReason = "pipe() failed";
            return nullptr;
        }
        pid_t pid = fork();
        if (pid == 0) {
            close(pipeEnds[0]);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            std::string fd = std::to_string(pipeEnds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "640x480x24", "-nolisten", "tcp",
                   "-noreset", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(pipeEnds[1]);
        if (pid < 0) {
            close(pipeEnds[0]);
            unavailableReason = "fork() failed";
            return nullptr;
        }
        // Xvfb writes the display number once it accepts connections.
        std::string number;
        pollfd readable{pipeEnds[0], POLLIN, 0};
        while (poll(&readable, 1, 20000) > 0) {
            char c;
            if (read(pipeEnds[0], &c, 1) != 1 || c == '\n') break;
            number += c;
        }
        close(pipeEnds[0]);
        if (number.empty()) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            unavailableReason = "Xvfb did not start";
            return nullptr;
        }
        return std::unique_ptr<XvfbServer>(new XvfbServer(pid, ":" + number));
    }

    ~XvfbServer() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }

    const std::string& display() const { return display_; }

    static bool isOnPath(const std::string& program) {
        const char* path = std::getenv("PATH");
        std::stringstream folders(path ? path : "/usr/bin:/bin");
        std::string folder;
        while (std::getline(folders, folder, ':')) {
            if (!folder.empty() && access((folder + "/" + program).c_str(), X_OK) == 0) return true;
        }
        return false;
    }

private:
    XvfbServer(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}

    pid_t pid_;
    std::string display_;
};

}  // namespace testsupport
