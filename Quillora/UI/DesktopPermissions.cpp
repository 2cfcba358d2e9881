#include "Quillora/UI/DesktopPermissions.hpp"

#include <QMetaObject>
#include <QObject>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QThreadPool>
#include <algorithm>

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

// Asks the audio server off the main thread: a server that is slow to answer must not
// freeze the menu. The answer comes back through `receiver`, which lives on the main thread
// and dies with this object, so an answer after destruction is dropped.
struct DesktopPermissions::Worker {
    QThreadPool pool;
    QObject receiver;
};

DesktopPermissions::DesktopPermissions(avf::AudioHardware& hardware, desktop::Accessibility& accessibility,
                                       Launcher launcher, ProgramLookup lookup)
    : hardware_(hardware),
      accessibility_(accessibility),
      launcher_(launcher ? std::move(launcher) : Launcher(startDetached)),
      lookup_(lookup ? std::move(lookup) : ProgramLookup(onPath)),
      worker_(std::make_unique<Worker>()) {
    worker_->pool.setMaxThreadCount(1);
}

DesktopPermissions::~DesktopPermissions() { worker_->pool.waitForDone(); }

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
    // The destructor waits for the pool before the receiver goes, so it is alive here.
    QObject* receiver = &worker_->receiver;
    avf::AudioHardware& hardware = hardware_;
    worker_->pool.start([&hardware, receiver, answer = std::move(answer)]() mutable {
        const bool granted = hasInputSource(hardware);
        if (!granted) logger().log(oslog::LogType::defaultType, "No audio server with an input source answered");
        QMetaObject::invokeMethod(
            receiver, [answer = std::move(answer), granted] { answer(granted); }, Qt::QueuedConnection);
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
