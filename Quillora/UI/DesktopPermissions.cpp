#include "Quillora/UI/DesktopPermissions.hpp"

#include <QObject>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "Quillora/Core/MainQueue/BlockReceiver.hpp"
#include "Quillora/Log/AppLog.hpp"
#include "Quillora/UI/AccessibilitySettings.hpp"
#include "Sonvale/Shared/Environment.hpp"

namespace quillora::ui {

namespace {

const oslog::Logger& logger() {
    static const oslog::Logger instance = appLogger("Permissions");
    return instance;
}

bool startDetached(const std::string& program, const std::vector<std::string>& arguments) {
    QStringList list;
    for (const auto& argument : arguments) list << QString::fromStdString(argument);
    return QProcess::startDetached(QString::fromStdString(program), list);
}

bool onPath(const std::string& program) {
    return !QStandardPaths::findExecutable(QString::fromStdString(program)).isEmpty();
}

}  // namespace

// Asks the audio server off the main thread, one request after another: a server that is slow
// to answer must not freeze the menu. Answers come back to `receiver`, on the main thread (a
// thread of ours and a block receiver rather than Qt's pool and queued calls, whose hand-over
// between threads no race detector sees). The destructor lets the requests already made
// finish, then drops the answers not yet delivered.
struct DesktopPermissions::Worker {
    Worker() : thread([this] { run(); }) {}

    ~Worker() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        thread.join();
    }

    void submit(std::function<std::function<void()>()> job) {
        {
            std::lock_guard lock(mutex);
            jobs.push_back(std::move(job));
        }
        wake.notify_all();
    }

    void run() {
        for (;;) {
            std::function<std::function<void()>()> job;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [&] { return stopping || !jobs.empty(); });
                if (jobs.empty()) return;  // stopping, every request done
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            receiver.post(job());
        }
    }

    std::mutex mutex;  // guards jobs and stopping
    std::condition_variable wake;
    std::deque<std::function<std::function<void()>()>> jobs;  // each returns the answer to deliver
    bool stopping = false;
    quillora::BlockReceiver receiver;  // lives on the main thread; its destruction drops pending answers
    std::thread thread;                // last: starts once the rest is there
};

DesktopPermissions::DesktopPermissions(avf::AudioHardware& hardware, desktop::Accessibility& accessibility,
                                       Launcher launcher, ProgramLookup lookup)
    : hardware_(hardware),
      accessibility_(accessibility),
      launcher_(launcher ? std::move(launcher) : Launcher(startDetached)),
      lookup_(lookup ? std::move(lookup) : ProgramLookup(onPath)),
      worker_(std::make_unique<Worker>()) {}

DesktopPermissions::~DesktopPermissions() = default;

bool DesktopPermissions::hasInputSource(avf::AudioHardware& hardware) {
    try {
        const auto devices = hardware.inputDevices();
        return std::any_of(devices.begin(), devices.end(),
                           [](const avf::AudioInputDevice& device) { return device.inputChannels >= 1; });
    } catch (const std::exception&) {
        return false;  // no audio server answers
    }
}

bool DesktopPermissions::microphoneAuthorized() { return hasInputSource(hardware_); }

void DesktopPermissions::requestMicrophoneAccess(std::function<void(bool granted)> answer) {
    avf::AudioHardware& hardware = hardware_;
    worker_->submit([&hardware, answer = std::move(answer)]() mutable -> std::function<void()> {
        const bool granted = hasInputSource(hardware);
        if (!granted) logger().log(oslog::LogType::defaultType, "No audio server with an input source answered");
        return [answer = std::move(answer), granted] { answer(granted); };
    });
}

// Granted exactly when start-up reports nothing missing: one rule, the service's own.
bool DesktopPermissions::accessibilityTrusted() { return !accessibility_.unavailableReason(); }

std::optional<std::string> DesktopPermissions::openAccessibilitySettings() {
    const std::string desktopName = sonvale::Environment::get("XDG_CURRENT_DESKTOP").value_or("");
    for (const auto& command : AccessibilitySettings::candidates(desktopName)) {
        if (!lookup_(command.program)) continue;
        if (launcher_(command.program, command.arguments)) return std::nullopt;
        logger().log(oslog::LogType::error, "Could not start " + command.program);
    }
    return std::string(AccessibilitySettings::instructions);
}

}  // namespace quillora::ui
