#pragma once
// A reference implementation running as a child process for the whole benchmark run (a
// Python script with PyTorch, say), so that its rounds can alternate with ours in the same
// run instead of being timed once, elsewhere. It speaks a line protocol on its standard input
// and output; its standard error goes to ours, so a failing script explains itself.
//
//   benchref::ReferenceProcess torch({"/usr/bin/python3", script, "--serve"});
//   if (!torch.waitFor("ready")) benchratio::missingReference(state, "...");
//   const auto seconds = torch.ask("decoder 200");  // one line back

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace benchref {

class ReferenceProcess {
public:
    explicit ReferenceProcess(const std::vector<std::string>& arguments) {
        int toChild[2], fromChild[2];
        if (pipe2(toChild, O_CLOEXEC) != 0) return;
        if (pipe2(fromChild, O_CLOEXEC) != 0) {
            close(toChild[0]);
            close(toChild[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
        std::vector<char*> argv;
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        const bool started = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        close(toChild[0]);
        close(fromChild[1]);
        if (!started) {
            pid_ = -1;
            close(toChild[1]);
            close(fromChild[0]);
            return;
        }
        input_ = toChild[1];
        output_ = fromChild[0];
        signal(SIGPIPE, SIG_IGN);  // a reference that died is reported, not fatal
    }
    ~ReferenceProcess() {
        if (input_ >= 0) close(input_);  // end of input: the script returns
        if (output_ >= 0) close(output_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    ReferenceProcess(const ReferenceProcess&) = delete;
    ReferenceProcess& operator=(const ReferenceProcess&) = delete;

    bool running() const { return pid_ > 0 && output_ >= 0; }

    /// The next line of its output, without the newline; nothing when the output ended.
    std::optional<std::string> readLine() {
        while (true) {
            const auto end = buffered_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffered_.substr(0, end);
                buffered_.erase(0, end + 1);
                return line;
            }
            if (!running()) return std::nullopt;
            char chunk[4096];
            const ssize_t count = read(output_, chunk, sizeof chunk);
            if (count <= 0) return std::nullopt;
            buffered_.append(chunk, static_cast<std::size_t>(count));
        }
    }

    /// Reads lines until one equals `wanted`; false when the output ends first.
    bool waitFor(const std::string& wanted) {
        while (auto line = readLine()) {
            if (*line == wanted) return true;
        }
        return false;
    }

    /// Sends one line and returns the line that answers it.
    std::optional<std::string> ask(const std::string& request) {
        if (!running()) return std::nullopt;
        const std::string line = request + "\n";
        if (write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return std::nullopt;
        return readLine();
    }

    /// The answer as a number; nothing when the reference failed or answered something else.
    std::optional<double> askNumber(const std::string& request) {
        auto answer = ask(request);
        if (!answer) return std::nullopt;
        try {
            std::size_t used = 0;
            const double value = std::stod(*answer, &used);
            if (used == 0) return std::nullopt;
            return value;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffered_;
};

}  // namespace benchref
