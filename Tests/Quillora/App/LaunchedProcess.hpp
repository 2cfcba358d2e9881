#pragma once
// A program a test starts in a process group of its own, with a chosen environment, its
// standard output on a pipe read line by line and its standard error in a file. It can be
// ended by a signal and its exit status read; whatever still runs is ended when the object
// goes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace quillora::fakes {

class LaunchedProcess {
public:
    /// Variables for the child: a value sets one, nullopt removes it.
    using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;

    /// Starts `arguments[0]` (a path); nullptr when it cannot be started.
    static std::unique_ptr<LaunchedProcess> start(const std::vector<std::string>& arguments,
                                                  const Environment& environment,
                                                  const std::filesystem::path& standardError) {
        int pipeEnds[2];
        if (pipe(pipeEnds) != 0) return nullptr;
        const pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            close(pipeEnds[0]);
            dup2(pipeEnds[1], 1);
            const int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
            const int errors = open(standardError.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(errors, 2);
            // A deliberate abort leaves no core file behind.
            rlimit noCore{0, 0};
            setrlimit(RLIMIT_CORE, &noCore);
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
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(pipeEnds[1]);
        if (pid < 0) {
            close(pipeEnds[0]);
            return nullptr;
        }
        setpgid(pid, pid);
        fcntl(pipeEnds[0], F_SETFL, O_NONBLOCK);
        return std::unique_ptr<LaunchedProcess>(new LaunchedProcess(pid, pipeEnds[0], standardError));
    }

    ~LaunchedProcess() {
        if (!exited_) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(output_);
    }
    LaunchedProcess(const LaunchedProcess&) = delete;
    LaunchedProcess& operator=(const LaunchedProcess&) = delete;

    /// Every line of standard output so far.
    const std::vector<std::string>& lines() const { return lines_; }

    /// Reads output until a line equal to `wanted` (or, with `prefix`, starting with it) has
    /// arrived; false when the output ends or `timeout` passes first (a bound against a hang).
    bool waitForLine(const std::string& wanted, bool prefix = false,
                     std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            for (const auto& line : lines_) {
                if (prefix ? line.rfind(wanted, 0) == 0 : line == wanted) return true;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd readable{output_, POLLIN, 0};
            if (poll(&readable, 1, static_cast<int>(left.count())) <= 0) return false;
            if (!readAvailable()) return false;
        }
    }

    /// Sends `signal` and waits for the end; the exit status as waitpid reports it.
    int terminate(int signal = SIGTERM) {
        kill(pid_, signal);
        return waitForExit();
    }

    /// Waits for the program to end by itself.
    int waitForExit() {
        int status = 0;
        waitpid(pid_, &status, 0);
        exited_ = true;
        while (readAvailable()) {
        }
        return status;
    }

    std::string standardError() const {
        std::ifstream file(standardError_);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

private:
    LaunchedProcess(pid_t pid, int output, std::filesystem::path standardError)
        : pid_(pid), output_(output), standardError_(std::move(standardError)) {}

    // Takes what the pipe holds; false at its end.
    bool readAvailable() {
        char chunk[4096];
        ssize_t count = read(output_, chunk, sizeof chunk);
        if (count <= 0) return count < 0 && errno == EAGAIN && !exited_;
        buffered_.append(chunk, static_cast<size_t>(count));
        for (auto end = buffered_.find('\n'); end != std::string::npos; end = buffered_.find('\n')) {
            lines_.push_back(buffered_.substr(0, end));
            buffered_.erase(0, end + 1);
        }
        return true;
    }

    pid_t pid_;
    int output_;
    std::filesystem::path standardError_;
    bool exited_ = false;
    std::string buffered_;
    std::vector<std::string> lines_;
};

}  // namespace quillora::fakes
