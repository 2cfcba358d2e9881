// Start-up: the time from starting the application until its menu is up (its "Quillora is
// running" line, printed on the first turn of the event loop after the menu window or tray
// icon is shown) against a bare Qt Widgets program that shows one window (bench/BareQtWindow),
// both on the same private X server in alternating rounds. Also the processor time each has
// used by then (user + system, every thread), which counts threads that spin at start.
//
// A start that does not reach its ready line (a slow X server, a crash) is retried, up to three
// times, and counted (failed_starts); the round is timed on the start that succeeded, so one
// failure never ends the figure. Needs Xvfb (scripts/setup-bench); fails without it.
// Run: build/bench/sonvale_bench --benchmark_filter=StartUp

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "RatioRounds.hpp"

extern char** environ;

// The cases of this file, apart from those of the other files of the benchmark program.
namespace startup_bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Child {
    pid_t pid = -1;
    int output = -1;  // the read end of its standard output
};

// Starts `arguments` with `environment` added to this process's, standard output on a pipe.
std::optional<Child> spawn(const std::vector<std::string>& arguments, const std::vector<std::string>& environment) {
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    std::vector<std::string> names(environment);
    for (char** entry = environ; *entry; ++entry) {
        const std::string text(*entry);
        const auto name = text.substr(0, text.find('=') + 1);
        if (std::none_of(environment.begin(), environment.end(), [&](const std::string& e) { return e.rfind(name, 0) == 0; }))
            names.push_back(text);
    }
    std::vector<char*> argv, envp;
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : names) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    Child child;
    const int failed = posix_spawnp(&child.pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(pipeEnds[1]);
    if (failed != 0) {
        close(pipeEnds[0]);
        return std::nullopt;
    }
    child.output = pipeEnds[0];
    return child;
}

// Reads until a line starts with `wanted`; false when the output ends or 30 s pass first.
bool waitForLine(int output, const std::string& wanted) {
    std::string buffered;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
        pollfd entry{output, POLLIN, 0};
        if (poll(&entry, 1, 1000) <= 0) continue;
        char chunk[4096];
        const ssize_t count = read(output, chunk, sizeof chunk);
        if (count <= 0) return false;
        buffered.append(chunk, size_t(count));
        for (size_t start = 0, end; (end = buffered.find('\n', start)) != std::string::npos; start = end + 1) {
            if (buffered.compare(start, wanted.size(), wanted) == 0) return true;
        }
    }
    return false;
}

struct Round {
    double seconds = -1;     // from the start to the ready line
    double cpuSeconds = -1;  // user + system of the whole process, ended right after the line
};

// One start of a program: the time to its ready line, then SIGKILL (so no orderly shutdown
// adds to the processor time) and its processor time from the kernel's accounting.
Round measure(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
              const std::string& readyLine) {
    Round round;
    const auto start = Clock::now();
    auto child = spawn(arguments, environment);
    if (!child) return round;
    const bool ready = waitForLine(child->output, readyLine);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    kill(-child->pid, SIGKILL);
    int status = 0;
    rusage usage{};
    wait4(child->pid, &status, 0, &usage);
    close(child->output);
    if (!ready) return round;
    round.seconds = seconds;
    round.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return round;
}

// One start, retried when it does not reach its ready line; `failures` counts the failed ones.
Round measureRetried(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                     const std::string& readyLine, int& failures) {
    constexpr int attempts = 3;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const Round round = measure(arguments, environment, readyLine);
        if (round.seconds >= 0) return round;
        ++failures;
    }
    return {};
}

void setMinMedianMax(benchmark::State& state, const std::string& name, std::vector<double> values) {
    std::sort(values.begin(), values.end());
    state.counters[name + "_min"] = values.front();
    state.counters[name + "_median"] = values[values.size() / 2];
    state.counters[name + "_max"] = values.back();
}

fs::path besideThisProgram(const std::string& relative) {
    return fs::canonical("/proc/self/exe").parent_path() / relative;
}

void BM_StartUpToMenuAgainstBareQtWindow(benchmark::State& state) {
    const fs::path application = besideThisProgram("../Quillora/App/quillora");
    const fs::path bare = besideThisProgram("BareQtWindow/bench_bare_qt_window");
    if (!fs::exists(application) || !fs::exists(bare)) {
        benchratio::missingReference(state, "build the quillora and bench_bare_qt_window targets first");
        return;
    }
    // A private X server that picks its own display number.
    int displayPipe[2];
    if (pipe(displayPipe) != 0) return;
    auto server = spawn({"Xvfb", "-displayfd", std::to_string(displayPipe[1]), "-screen", "0", "1280x800x24",
                         "-nolisten", "tcp"},
                        {});
    close(displayPipe[1]);
    std::string display;
    char digit;
    while (server && read(displayPipe[0], &digit, 1) == 1 && digit != '\n') display.push_back(digit);
    close(displayPipe[0]);
    if (!server || display.empty()) {
        benchratio::missingReference(state, "Xvfb is missing or did not start (scripts/setup-bench)");
        return;
    }

    // The user's folders in a scratch folder; no sound server, no session bus, no model hub.
    std::string scratch = (fs::temp_directory_path() / "quillora-startup-bench-XXXXXX").string();
    if (!mkdtemp(scratch.data())) std::abort();
    for (const char* folder : {"home", "data", "config", "run"}) fs::create_directories(fs::path(scratch) / folder);
    chmod((fs::path(scratch) / "run").c_str(), 0700);
    const std::vector<std::string> environment = {
        "DISPLAY=:" + display,
        "QT_QPA_PLATFORM=xcb",
        "HOME=" + scratch + "/home",
        "XDG_DATA_HOME=" + scratch + "/data",
        "XDG_CONFIG_HOME=" + scratch + "/config",
        "XDG_RUNTIME_DIR=" + scratch + "/run",
        "PULSE_SERVER=unix:" + scratch + "/no-sound-server",
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + scratch + "/no-session-bus",
        "REGISTRY_URL=http://127.0.0.1:9",
        "WAYLAND_DISPLAY=",
    };

    const int rounds = int(state.range(0));
    std::vector<double> ours, reference, ratio, ourCpu, referenceCpu;
    int ourFailures = 0, bareFailures = 0, lostRounds = 0;
    for (auto _ : state) {
        // A first start of each, not counted: it creates the database and warms the caches.
        measure({application.string()}, environment, "Quillora is running");
        measure({bare.string()}, environment, "ready");
        for (int round = 0; round < rounds; ++round) {
            const Round a = measureRetried({application.string()}, environment, "Quillora is running", ourFailures);
            const Round b = measureRetried({bare.string()}, environment, "ready", bareFailures);
            if (a.seconds < 0 || b.seconds < 0) {
                ++lostRounds;  // three failed starts in a row: counted, and the next round goes on
                continue;
            }
            ours.push_back(a.seconds);
            reference.push_back(b.seconds);
            ratio.push_back(a.seconds / b.seconds);
            ourCpu.push_back(a.cpuSeconds);
            referenceCpu.push_back(b.cpuSeconds);
        }
    }
    kill(-server->pid, SIGTERM);
    waitpid(server->pid, nullptr, 0);
    close(server->output);
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    state.counters["failed_starts"] = ourFailures;
    state.counters["failed_bare_starts"] = bareFailures;
    state.counters["lost_rounds"] = lostRounds;
    if (ratio.empty()) {
        state.SkipWithError("no round in which both programs reached their ready line");
        return;
    }
    setMinMedianMax(state, "menu_s", ours);
    setMinMedianMax(state, "bare_s", reference);
    benchratio::report(state, "ratio", benchratio::spreadOf(ratio), int(ratio.size()));  // goal: median at most 1.5
    setMinMedianMax(state, "menu_cpu_s", ourCpu);
    setMinMedianMax(state, "bare_cpu_s", referenceCpu);
}

BENCHMARK(BM_StartUpToMenuAgainstBareQtWindow)->Arg(11)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace startup_bench
