/*
 * Runs a pulseaudio daemon as a child process in a temporary folder, and lets a test add modules
 * and feed its microphone. start() makes the folder, then launch() forks the daemon and waits
 * until the drain_ thread has seen the startup line or the end of the log. The two threads share
 * ready_ and ended_ under mutex_.
 */
#include "Tests/Support/PulseAudioServer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>

#include "Tests/Support/ChildProcess.hpp"

namespace testsupport {

std::unique_ptr<PulseAudioServer> PulseAudioServer::start(std::string& unavailableReason) {
    if (!ChildProcess::isOnPath("pulseaudio")) {
        unavailableReason = "pulseaudio is not installed (package pulseaudio); the PulseAudio backend is not exercised";
        return nullptr;
    }
    char folderTemplate[] = "/tmp/quillora-pulse-XXXXXX";
    if (mkdtemp(folderTemplate) == nullptr) {
        unavailableReason = "mkdtemp failed";
        return nullptr;
    }
    std::unique_ptr<PulseAudioServer> server(new PulseAudioServer(folderTemplate));
    // On failure the unique_ptr runs the destructor, which cleans up whatever launch() got as far
    // as creating.
    if (!server->launch(unavailableReason)) return nullptr;
    return server;
}

// The order matters: drain_ reads until the log pipe's write end closes, so the daemon has to end
// before the join can return. The folder goes last, once the daemon no longer uses it.
PulseAudioServer::~PulseAudioServer() {
    if (fifo_ >= 0) close(fifo_);
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    if (drain_.joinable()) drain_.join();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

bool PulseAudioServer::loadModule(const std::string& arguments) {
    if (!ChildProcess::isOnPath("pactl")) return false;
    std::vector<std::string> command = {"pactl", "--server=" + server(), "load-module"};
    size_t start = 0;
    // Splits at spaces without any quoting, so a value can't contain one; runs of spaces yield no
    // empty arguments.
    while (start < arguments.size()) {
        size_t space = arguments.find(' ', start);
        if (space == std::string::npos) space = arguments.size();
        if (space > start) command.push_back(arguments.substr(start, space - start));
        start = space + 1;
    }
    auto pactl = ChildProcess::start(command);
    if (!pactl) return false;
    auto status = pactl->waitForExit(std::chrono::seconds(20));
    // No status within 20 seconds, death by a signal and a nonzero exit code all count as refusal.
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

bool PulseAudioServer::speak(const std::vector<float>& samples) {
    // Opened on the first call and kept for later ones. Opening a FIFO write-only blocks until a
    // reader has it open, and without O_CREAT the FIFO must already exist.
    if (fifo_ < 0) fifo_ = open((folder_ / "mic.fifo").c_str(), O_WRONLY);
    if (fifo_ < 0) return false;
    std::vector<int16_t> pcm(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        // Clamping first keeps the result within 16 bits: 1.5 becomes 32767, 0.5 becomes 16384 and
        // -1 becomes -32767.
        pcm[i] = static_cast<int16_t>(std::lround(std::clamp(samples[i], -1.0f, 1.0f) * 32767.0f));
    }
    const char* bytes = reinterpret_cast<const char*>(pcm.data());
    size_t left = pcm.size() * sizeof(int16_t);
    // One write may accept only part of the data, so the loop advances by what was taken.
    while (left > 0) {
        ssize_t written = write(fifo_, bytes, left);
        if (written <= 0) return false;
        bytes += written;
        left -= static_cast<size_t>(written);
    }
    return true;
}

std::vector<float> PulseAudioServer::tone(double seconds, float amplitude, double frequency) {
    // A fraction of a sample is cut off; 0.5 seconds gives 8000 samples.
    std::vector<float> samples(static_cast<size_t>(seconds * 16000));
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = amplitude * static_cast<float>(std::sin(2 * M_PI * frequency * static_cast<double>(i) / 16000.0));
    }
    return samples;
}

bool PulseAudioServer::launch(std::string& unavailableReason) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) {
        unavailableReason = "pipe() failed";
        return false;
    }
    std::string folder = folder_.string();
    std::string sink = "--load=module-null-sink sink_name=nul";
    std::string protocol = "--load=module-native-protocol-unix auth-anonymous=1 socket=" + folder + "/native";
    std::string mic = "--load=module-pipe-source source_name=testmic file=" + folder +
                      "/mic.fifo format=s16le rate=16000 channels=1";
    pid_ = fork();
    if (pid_ == 0) {
        close(pipeEnds[0]);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(pipeEnds[1], 1);
        dup2(pipeEnds[1], 2);
        // Both variables point into the private folder, which keeps the daemon away from the
        // user's own PulseAudio files.
        setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
        setenv("HOME", folder.c_str(), 1);
        unsetenv("DISPLAY");
        execlp("pulseaudio", "pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1", "--disallow-exit",
               "--use-pid-file=no", "--log-target=stderr", "--log-level=info", sink.c_str(), protocol.c_str(),
               mic.c_str(), static_cast<char*>(nullptr));
        // Reached only when execlp fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process.
        _exit(127);
    }
    // The parent must drop its copy of the write end, or the drain thread would never see the end
    // of the log and the destructor's join would hang.
    close(pipeEnds[1]);
    if (pid_ < 0) {
        close(pipeEnds[0]);
        unavailableReason = "fork() failed";
        return false;
    }
    // The log is read to its end on a thread of its own, so the server never blocks on
    // a full pipe; the startup line tells that the server listens.
    drain_ = std::thread([this, fd = pipeEnds[0]] {
        std::string line;
        char c;
        while (read(fd, &c, 1) == 1) {
            if (c != '\n') {
                line += c;
                continue;
            }
            if (line.find("Daemon startup complete") != std::string::npos) {
                std::lock_guard lock(mutex_);
                ready_ = true;
                ready_changed_.notify_all();
            }
            line.clear();
        }
        close(fd);
        std::lock_guard lock(mutex_);
        // Wakes launch() at once when the daemon dies early, instead of letting it wait out the 20
        // seconds.
        ended_ = true;
        ready_changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    ready_changed_.wait_for(lock, std::chrono::seconds(20), [this] { return ready_ || ended_; });
    if (!ready_) {
        unavailableReason = "pulseaudio did not start";
        return false;
    }
    return true;
}

void PulseAudioServerTest::SetUp() {
    // Checked before start() so that a missing program skips the test, while an installed one that
    // fails to start fails it.
    if (!ChildProcess::isOnPath("pulseaudio")) {
        GTEST_SKIP() << "pulseaudio is not installed (package pulseaudio); the PulseAudio backend is not exercised";
    }
    std::string reason;
    server_ = PulseAudioServer::start(reason);
    ASSERT_NE(server_, nullptr) << reason;
}

}  // namespace testsupport
