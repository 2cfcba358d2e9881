#pragma once
// A program a test starts (a server, a window to type into, a probe, the application
// itself), in a process group of its own, with a chosen environment, its standard output on
// a pipe read line by line and its standard error in a file or nowhere. A program still
// running when the object goes is sent SIGTERM, with its whole group, and waited for.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class ChildProcess {
public:
    /// Environment changes for the child: a value sets the variable, nullopt removes it.
    using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;

    /// Starts `arguments` (a path, or a program looked up on PATH), with standard error going
    /// to `standardError` when given, else to /dev/null. nullptr when it cannot be started.
    static std::unique_ptr<ChildProcess> start(const std::vector<std::string>& arguments,
                                               const Environment& environment = {},
                                               const std::optional<std::filesystem::path>& standardError = {});
    /// Starts a daemon that writes one line on standard output once it accepts connections
    /// (its address, its display number) and waits up to 20 s for that line, put in
    /// `readyLine`. nullptr, with the reason in `unavailableReason`, when it cannot be
    /// started ("<program> could not be started") or ends or writes an empty line or nothing
    /// first ("<program> did not start"); a daemon that did start is ended then.
    static std::unique_ptr<ChildProcess> startDaemon(const std::vector<std::string>& arguments, std::string& readyLine,
                                                     std::string& unavailableReason);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    /// Every complete line of standard output read so far.
    const std::vector<std::string>& lines() const { return lines_; }
    /// The next line not yet taken, when one has arrived; never blocks.
    std::optional<std::string> takeLine();
    /// Waits for the next line not yet taken, up to `timeout`; nullopt when the output ends
    /// or the time passes first.
    std::optional<std::string> nextLine(std::chrono::milliseconds timeout);
    /// Reads output until some line so far equals `wanted` (or, with `prefix`, starts with
    /// it); false when the output ends or `timeout` passes first (a bound against a hang).
    bool waitForLine(const std::string& wanted, bool prefix = false,
                     std::chrono::milliseconds timeout = std::chrono::seconds(60));

    /// Sends `signal` and waits for the end; the exit status as waitpid reports it.
    int terminate(int signal);
    /// The same, waiting at most `timeout`; nullopt when the program is still running then.
    std::optional<int> terminate(int signal, std::chrono::milliseconds timeout);
    /// Waits for the program to end by itself; the exit status as waitpid reports it.
    int waitForExit();
    /// The same, for at most `timeout`; nullopt when the program is still running then.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);
    /// What the program wrote on standard error so far ("" when it went nowhere).
    std::string standardError() const;

    /// Environment changes for a child meant to end with `_exit` while its worker threads
    /// still run (the application when its display goes away): when the tests run under
    /// ThreadSanitizer, those threads are not reported as leaked at that exit. None otherwise.
    static Environment endingWithThreadsRunning();
    /// Whether `program` is an executable in one of the folders of PATH.
    static bool isOnPath(const std::string& program);
    /// A program built next to the running test program.
    static std::filesystem::path besideTestProgram(const std::string& name);

private:
    ChildProcess(pid_t pid, int output, std::optional<std::filesystem::path> standardError);
    // Moves what the pipe holds into lines(); false once the output has ended.
    bool readAvailable();

    pid_t pid_;
    int output_;
    std::optional<std::filesystem::path> standardError_;
    bool exited_ = false;
    std::string buffered_;  // a line still being written
    std::vector<std::string> lines_;
    std::size_t taken_ = 0;  // lines handed out by takeLine() and nextLine()
};

}  // namespace testsupport
