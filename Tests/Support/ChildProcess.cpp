/*
 * Forks and runs a program in its own process group and reads its standard output through a
 * non-blocking pipe. The line methods all go through readAvailable(), which splits the bytes into
 * lines_, while taken_ marks how many were handed out, so lines() and waitForLine() still see
 * taken ones. Whichever wait reaps the program sets exited_, and the destructor relies on that to
 * decide whether there is still a group to signal.
 */
#include "Tests/Support/ChildProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace testsupport {

std::unique_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string>& arguments,
                                                  const Environment& environment,
                                                  const std::optional<std::filesystem::path>& standardError) {
    if (arguments.empty()) return nullptr;
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) return nullptr;
    const pid_t pid = fork();
    if (pid == 0) {
        // Zeros mean the calling process, so the child leads a group whose number is its own pid.
        // That is what lets kill(-pid_) reach its helpers.
        setpgid(0, 0);
        close(pipeEnds[0]);
        dup2(pipeEnds[1], 1);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        const int errors = standardError ? open(standardError->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600) : null;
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
        // The pointers refer to the strings in arguments, which stay alive until exec replaces the
        // process; exec needs the closing null pointer to find the end.
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached when exec failed. The caller already has a ChildProcess by then and sees the
        // output end and exit code 127. _exit skips the exit handlers and stdio buffers inherited
        // from the test program.
        _exit(127);
    }
    // While the parent kept this end open, read would never report the end of the output, even
    // after the child had gone.
    close(pipeEnds[1]);
    if (pid < 0) {
        close(pipeEnds[0]);
        return nullptr;
    }
    setpgid(pid, pid);  // also here: the group must exist before the destructor may end it
    // readAvailable() reads until nothing is left, so an empty pipe has to give EAGAIN instead of
    // blocking.
    fcntl(pipeEnds[0], F_SETFL, O_NONBLOCK);
    return std::unique_ptr<ChildProcess>(new ChildProcess(pid, pipeEnds[0], standardError));
}

ChildProcess::ChildProcess(pid_t pid, int output, std::optional<std::filesystem::path> standardError)
    : pid_(pid), output_(output), standardError_(std::move(standardError)) {}

ChildProcess::~ChildProcess() {
    if (!exited_) {
        // The whole group: helpers the program started go with it. A program that ignores
        // the request (one that hangs) is killed, so a failing test never hangs too.
        kill(-pid_, SIGTERM);
        kill(pid_, SIGTERM);
        if (!waitForExit(std::chrono::seconds(10))) {
            kill(-pid_, SIGKILL);
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    close(output_);
}

std::unique_ptr<ChildProcess> ChildProcess::startDaemon(const std::vector<std::string>& arguments,
                                                        std::string& readyLine, std::string& unavailableReason) {
    const std::string program = arguments.empty() ? std::string() : arguments.front();
    auto process = start(arguments);
    if (!process) {
        unavailableReason = program + " could not be started";
        return nullptr;
    }
    auto line = process->nextLine(std::chrono::seconds(20));
    // This is also where a failed exec shows up: the output ends without a line. Returning
    // destroys process, which ends a daemon that is still running.
    if (!line || line->empty()) {
        unavailableReason = program + " did not start";
        return nullptr;
    }
    readyLine = std::move(*line);
    return process;
}

bool ChildProcess::readAvailable() {
    bool open = true;
    char chunk[4096];
    for (;;) {
        const ssize_t count = read(output_, chunk, sizeof chunk);
        if (count > 0) {
            buffered_.append(chunk, static_cast<size_t>(count));
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        open = count < 0 && errno == EAGAIN;  // 0: the output has ended
        break;
    }
    // With "ab\ncd" buffered, "ab" becomes a line and "cd" waits for its newline. Text the program
    // leaves unterminated at its end therefore never becomes a line.
    for (auto end = buffered_.find('\n'); end != std::string::npos; end = buffered_.find('\n')) {
        lines_.push_back(buffered_.substr(0, end));
        buffered_.erase(0, end + 1);
    }
    return open;
}

std::optional<std::string> ChildProcess::takeLine() {
    readAvailable();
    if (taken_ == lines_.size()) return std::nullopt;
    return lines_[taken_++];
}

std::optional<std::string> ChildProcess::nextLine(std::chrono::milliseconds timeout) {
    // A fixed deadline, so output that arrives without completing a line does not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const bool open = readAvailable();
        // Checked before the end of the output, so lines that arrived together with the end are
        // still handed out one per call.
        if (taken_ < lines_.size()) return lines_[taken_++];
        if (!open) return std::nullopt;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd readable{output_, POLLIN, 0};
        if (poll(&readable, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    }
}

bool ChildProcess::waitForLine(const std::string& wanted, bool prefix, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const bool open = readAvailable();
        // Searches from the first line on each round, including lines already taken, and leaves
        // taken_ alone. A line that came before the call therefore counts.
        for (const auto& line : lines_) {
            if (prefix ? line.rfind(wanted, 0) == 0 : line == wanted) return true;
        }
        if (!open) return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd readable{output_, POLLIN, 0};
        if (poll(&readable, 1, static_cast<int>(left.count())) <= 0) return false;
    }
}

int ChildProcess::terminate(int signal) {
    kill(pid_, signal);
    return waitForExit();
}

std::optional<int> ChildProcess::terminate(int signal, std::chrono::milliseconds timeout) {
    kill(pid_, signal);
    return waitForExit(timeout);
}

int ChildProcess::waitForExit() {
    int status = 0;
    waitpid(pid_, &status, 0);
    // Once reaped, the pid may be given to another process, so the destructor must not signal it.
    exited_ = true;
    readAvailable();  // what it wrote before it ended
    return status;
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
    if (exited_) return std::nullopt;
    // A descriptor that becomes readable when the process ends: a bounded wait without polling.
    const int handle = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (handle >= 0) {
        pollfd ended{handle, POLLIN, 0};
        int ready = 0;
        do {
            ready = poll(&ended, 1, static_cast<int>(timeout.count()));
        } while (ready < 0 && errno == EINTR);
        close(handle);
        // The time passed with nothing reaped: exited_ stays false, so a later wait or the
        // destructor can still collect the program.
        if (ready == 0) return std::nullopt;
    }
    int status = 0;
    if (waitpid(pid_, &status, handle >= 0 ? WNOHANG : 0) != pid_) return std::nullopt;
    exited_ = true;
    readAvailable();
    return status;
}

std::string ChildProcess::standardError() const {
    if (!standardError_) return "";
    std::ifstream file(*standardError_);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

ChildProcess::Environment ChildProcess::endingWithThreadsRunning() {
    const char* options = std::getenv("TSAN_OPTIONS");
    if (options == nullptr) return {};
    // Appends to the options already set, so "halt_on_error=1" becomes
    // "halt_on_error=1:report_thread_leaks=0" and the child keeps the rest of the run's settings.
    return {{"TSAN_OPTIONS", std::string(options) + ":report_thread_leaks=0"}};
}

bool ChildProcess::isOnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        // With PATH "/a::/b" this tries /a/program and /b/program; the empty entry, which a shell
        // would read as the current folder, is skipped.
        if (!folder.empty() && access((folder + "/" + program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

std::filesystem::path ChildProcess::besideTestProgram(const std::string& name) {
    // The link names the running binary itself, so the result does not depend on the current
    // folder or on how the tests were started.
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / name;
}

}  // namespace testsupport
