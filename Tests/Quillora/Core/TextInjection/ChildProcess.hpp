#pragma once
// A program a test starts (a bus daemon, a window to type into), in a process group of its
// own, with its standard output on a pipe the test reads line by line. The group is ended
// when the object goes, so helpers the program started go with it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace testsupport {

class ChildProcess {
public:
    /// Environment changes for the child: a value sets the variable, nullopt removes it.
    using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;

    /// Starts `arguments` (the program is looked up on PATH). nullptr when it cannot start.
    static std::unique_ptr<ChildProcess> start(const std::vector<std::string>& arguments,
                                               const Environment& environment = {}) {
        int pipeEnds[2];
        if (pipe(pipeEnds) != 0) return nullptr;
        pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            close(pipeEnds[0]);
            dup2(pipeEnds[1], 1);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 2);
            for (const auto& [name, value] : environment) {
                if (value) {
                    setenv(name.c_str(), value->c_str(), 1);
                } else {
                    unsetenv(name.c_str());
                }
            }
            std::vector<char*> argv;
            for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(pipeEnds[1]);
        if (pid < 0) {
            close(pipeEnds[0]);
            return nullptr;
        }
        setpgid(pid, pid);  // also here: the group must exist before the destructor may end it
        fcntl(pipeEnds[0], F_SETFL, O_NONBLOCK);
        return std::unique_ptr<ChildProcess>(new ChildProcess(pid, pipeEnds[0]));
    }

    ~ChildProcess() {
        kill(-pid_, SIGTERM);
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        close(output_);
    }

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    /// The next complete line of output when one has arrived; never blocks.
    std::optional<std::string> takeLine() {
        char chunk[4096];
        ssize_t count;
        while ((count = read(output_, chunk, sizeof chunk)) > 0) buffered_.append(chunk, static_cast<size_t>(count));
        auto end = buffered_.find('\n');
        if (end == std::string::npos) return std::nullopt;
        std::string line = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        return line;
    }

    /// Waits (blocking) for the next line, up to `timeout`.
    std::optional<std::string> waitForLine(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            if (auto line = takeLine()) return line;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd readable{output_, POLLIN, 0};
            if (poll(&readable, 1, static_cast<int>(left.count())) <= 0) return takeLine();
            if (readable.revents & (POLLHUP | POLLERR) && !(readable.revents & POLLIN)) return takeLine();
        }
    }

private:
    ChildProcess(pid_t pid, int output) : pid_(pid), output_(output) {}

    pid_t pid_;
    int output_;
    std::string buffered_;
};

}  // namespace testsupport
