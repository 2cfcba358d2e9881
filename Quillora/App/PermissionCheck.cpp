#include "Quillora/App/PermissionCheck.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>

#include "Platform/Audio/AudioDeviceError.hpp"
#include "Platform/Audio/PulseAudioHardware.hpp"
#include "Platform/Desktop/AtspiAccessibility.hpp"

namespace quillora {

std::optional<std::string> PermissionCheck::microphoneProblem(avf::AudioHardware& hardware) {
    try {
        if (hardware.inputDevices().empty()) return std::string("the sound server has no input device (no microphone)");
    } catch (const avf::AudioDeviceError& error) {
        return std::string(error.what());
    }
    return std::nullopt;
}

std::optional<std::string> PermissionCheck::microphoneProblem() {
    avf::PulseAudioHardware hardware;
    return microphoneProblem(hardware);
}

std::optional<std::string> PermissionCheck::accessibilityProblem() {
    desktop::AtspiAccessibility accessibility;
    if (auto reason = accessibility.unavailableReason()) return *reason;

    // The bus can run while accessibility is switched off; most toolkits then publish no
    // text fields on it.
    QDBusConnection session = QDBusConnection::sessionBus();
    if (!session.isConnected()) return std::string("there is no session bus");
    QDBusMessage call = QDBusMessage::createMethodCall("org.a11y.Bus", "/org/a11y/bus",
                                                       "org.freedesktop.DBus.Properties", "Get");
    call << QString("org.a11y.Status") << QString("IsEnabled");
    QDBusReply<QDBusVariant> reply = session.call(call, QDBus::Block, 5000);
    if (!reply.isValid()) return "the accessibility status cannot be read: " + reply.error().message().toStdString();
    if (!reply.value().variant().toBool()) return std::string("accessibility is switched off");
    return std::nullopt;
}

}  // namespace quillora
