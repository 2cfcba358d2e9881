// The Quillora desktop application: a tray icon with its menu window, the dictation
// controller behind the hotkey, the overlay and the settings window, on Qt's event loop.

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "Platform/Audio/PulseAudioHardware.hpp"
#include "Platform/DSP/MatrixThreads.hpp"
#include "Platform/Desktop/AtspiAccessibility.hpp"
#include "Quillora/App/DictationController.hpp"
#include "Quillora/App/DictationOverlay.hpp"
#include "Quillora/App/DisplayLoss.hpp"
#include "Quillora/App/QuilloraApp.hpp"
#include "Quillora/App/SettingsManager.hpp"
#include "Quillora/App/SingleInstance.hpp"
#include "Quillora/App/StartupError.hpp"
#include "Quillora/App/TemporaryFolder.hpp"
#include "Quillora/Core/MainQueue/QtMainQueue.hpp"
#include "Quillora/UI/DesktopPermissions.hpp"
#include "Quillora/UI/MenuBar/MenuBarExtra.hpp"
#include "Quillora/UI/Overlay/DictationOverlayWindow.hpp"
#include "Quillora/UI/Settings/SettingsWindowController.hpp"

namespace {

using namespace quillora;

// The interface's overlay window as the controller sees it.
class OverlayWindow : public DictationOverlay {
public:
    explicit OverlayWindow(AppState& appState) : window_(appState) {}
    void show() override { window_.show(); }
    void hide() override { window_.hide(); }

private:
    ui::DictationOverlayWindow window_;
};

void printLine(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Ends a start that cannot go on: the reason on standard error and, where the user has a
// screen, in a message box they dismiss. Status 1, as for any failed start (no core dump:
// nothing has gone wrong inside the program).
int failStart(const StartupError& error) {
    std::fputs(error.standardErrorText().c_str(), stderr);
    std::fflush(stderr);
    if (QCoreApplication::instance() != nullptr &&
        StartupError::platformShowsDialogs(QGuiApplication::platformName().toStdString())) {
        QMessageBox box(QMessageBox::Critical, QString::fromUtf8(StartupError::dialogTitle),
                        QString::fromStdString(error.dialogText()), QMessageBox::Ok);
        box.setWindowTitle(QString::fromUtf8(StartupError::dialogTitle));
        box.exec();
    }
    return 1;
}

// While the platform comes up, Qt's own fatal messages (no platform plugin could start)
// end the start like the faults above instead of aborting.
QtMessageHandler previousMessageHandler = nullptr;
void platformStartMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type != QtFatalMsg) {
        if (previousMessageHandler) previousMessageHandler(type, context, message);
        return;
    }
    std::fputs(("Fatal error: " + message.toStdString() + "\n").c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(1);
}

// SIGTERM, SIGINT and SIGHUP end the application by a normal quit from its start on. The
// dictation set-up installs handlers of its own, which also put a lowered volume back, and
// hands these back when it goes; it comes only after the ready line, and a signal sent as
// soon as the line is out must not end the process by the signal.
class QuitOnTerminationSignals {
public:
    QuitOnTerminationSignals() {
        if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
        notifier_ = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [] {
            unsigned char number = 0;
            while (read(signalPipe[0], &number, 1) == 1) {
            }
            QCoreApplication::quit();
        });
        struct sigaction action {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (int number : {SIGTERM, SIGINT, SIGHUP}) sigaction(number, &action, nullptr);
    }
    ~QuitOnTerminationSignals() {
        if (!notifier_) return;
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        for (int number : {SIGTERM, SIGINT, SIGHUP}) sigaction(number, &fallback, nullptr);
        notifier_.reset();
        close(signalPipe[0]);
        close(signalPipe[1]);
    }
    QuitOnTerminationSignals(const QuitOnTerminationSignals&) = delete;
    QuitOnTerminationSignals& operator=(const QuitOnTerminationSignals&) = delete;

private:
    // The handler may only do async-signal-safe work: it writes one byte to the pipe.
    static void onSignal(int number) {
        const int savedErrno = errno;
        const auto byte = static_cast<unsigned char>(number);
        [[maybe_unused]] const ssize_t written = write(signalPipe[1], &byte, 1);
        errno = savedErrno;
    }
    static inline int signalPipe[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> notifier_;
};

// Standard output and error may be a pipe or socket whose reader has gone (a launcher or a
// log collector that ended, "quillora | head"): a line written there must be lost, not end
// the application by SIGPIPE in the middle of a dictation with the volume lowered. A handler
// that does nothing rather than SIG_IGN: an ignored signal would stay ignored in the
// programs started from here, a handler goes back to the default in them.
void onBrokenPipe(int) {}
void survivePipesWithoutReader() {
    struct sigaction action {};
    action.sa_handler = onBrokenPipe;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGPIPE, &action, nullptr);
}

// Runs before any library's constructor: OpenBLAS's would otherwise start a worker per
// processor, only for main() to end them (a tenth of a second of a start on a small machine).
void holdMatrixThreadsAtLoad(int, char**, char** environment) { dsp::MatrixThreads::holdBackAtLoad(environment); }
[[gnu::section(".preinit_array"), gnu::used]] void (*const matrixThreadsAtLoad)(int, char**, char**) =
    holdMatrixThreadsAtLoad;

}  // namespace

int main(int argc, char** argv) {
    survivePipesWithoutReader();
    // OpenBLAS's workers, each spinning before it sleeps, would be processor time for
    // nothing, as only a dictation's recognition multiplies matrices: the pool stays held
    // back (it never started, see above), and the engine starts as many as a dictation
    // deserves before its first recognition. A count the user chose stays.
    if (std::getenv("OPENBLAS_NUM_THREADS") == nullptr) {
        dsp::MatrixThreads::holdBack();
        dsp::MatrixThreads::setPendingCount(dsp::MatrixThreads::forDictation(std::thread::hardware_concurrency()));
    }
    // The hotkey, the synthetic keys and the active window are X11 services; the windows
    // follow them onto X11 (XWayland in a Wayland session), where the overlay can be placed
    // next to the pointer. A platform the user chose explicitly stays.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM") && qEnvironmentVariableIsSet("DISPLAY")) {
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
    // A second start only brings up the first one's menu: it touches no shared folder.
    SingleInstance instance;
    if (!instance.isPrimary()) {
        if (instance.askPrimaryToShowMenu(std::chrono::seconds(10))) {
            printLine("Quillora is already running: its menu has been brought up.");
            return 0;
        }
        // Unless the first ended meanwhile and this start took its place.
        if (!instance.isPrimary()) {
            std::fputs("Quillora is already running, but it does not answer; end it before starting Quillora again.\n",
                       stderr);
            return 1;
        }
    }
    // The check's connection stays open until Qt has made its own: closing it first would
    // leave an X server without other clients (a bare X session, a virtual one) to reset
    // itself, and Qt's connection would wait for that.
    StartupError::HeldDisplay checkedDisplay;
    if (auto problem = StartupError::checkDisplay(&checkedDisplay)) return failStart(*problem);
    previousMessageHandler = qInstallMessageHandler(platformStartMessage);
    QApplication application(argc, argv);
    qInstallMessageHandler(previousMessageHandler);
    // Qt has set every category of the C library's locale from the user's environment. The
    // engine reads and writes numbers in files and model programs with a point; the windows
    // format numbers through Qt's own locale, which this does not touch.
    std::setlocale(LC_NUMERIC, "C");
    checkedDisplay.close();
    QuitOnTerminationSignals quitOnTermination;
    QApplication::setApplicationName(QStringLiteral("Quillora"));
    QApplication::setDesktopFileName(QStringLiteral("quillora"));

    // Opens the database; a database that cannot be opened ends the start here, the file
    // left as it is for the user.
    SettingsManager* openedSettings = nullptr;
    try {
        openedSettings = &SettingsManager::shared();
    } catch (const StartupError& error) {
        return failStart(error);
    }
    SettingsManager& settings = *openedSettings;
    QtMainQueue mainQueue;
    SettingsWindowController& settingsWindow = SettingsWindowController::shared();

    QuilloraApp app(QuilloraApp::Services{
        settings,
        [&](AppState& state) {
            return std::make_unique<DictationController>(
                state, DictationController::systemServices(settings, mainQueue, [](AppState& overlayState) {
                    return std::make_unique<OverlayWindow>(overlayState);
                }));
        },
        [&](AppState& state) { settingsWindow.configure(state); },
        {},
        {},
        true,
    });

    // The menu window's own view of the devices and permissions.
    avf::PulseAudioHardware menuAudio;
    desktop::AtspiAccessibility menuAccessibility;
    ui::DesktopPermissions permissions(menuAudio, menuAccessibility);
    ui::MenuBarExtra menu(app.appState(), app.updater(), settings, menuAudio, permissions);
    QObject::connect(&menu, &ui::MenuBarExtra::openSettingsRequested, &settingsWindow,
                     [&] { settingsWindow.showSettings(); });
    // The hotkey's own tap would keep the keys from the settings' hotkey recorder.
    QObject::connect(&settingsWindow, &SettingsWindowController::hotkeyRecordingChanged, &app, [&](bool recording) {
        if (DictationController* controller = app.controller()) controller->setHotkeyPaused(recording);
    });

    menu.start();
    // Each time the menu content comes up it runs the set-up; only the first call acts. Made
    // after start(): without a tray, start() shows the menu as a window at once, and its
    // set-up (the dictation controller, the hotkey, the engine) would then delay the ready
    // line, after which the first turn of the event loop makes the set-up anyway.
    QObject::connect(&menu.view(), &ui::MenuBarView::appeared, &app, [&] { app.setupController(); });
    QObject::connect(&instance, &SingleInstance::showMenuRequested, &menu, [&] { menu.openPanel(); });
    instance.listen();
    // The display going away ends the process at once: first what it changed outside
    // itself is put back (nothing here touches the display).
    DisplayLoss::install([&] {
        if (DictationController* controller = app.controller()) controller->volumeManager().restore();
        TemporaryFolder::remove();
        instance.removeSocket();
    });
    QTimer::singleShot(0, &app, [&] {
        // The menu is up: say so before anything only a dictation needs is made.
        printLine(menu.presentation() == ui::MenuBarExtra::Presentation::trayPopup
                      ? "Quillora is running: its menu is in the system tray."
                      : "Quillora is running: no system tray is available, so its menu is open as a window.");
        // The hotkey works from launch, before the menu has ever been opened. The
        // permission check's report follows the set-up.
        app.setupController();
        app.appDelegate().applicationDidFinishLaunching();
    });

    const int status = QApplication::exec();
    // The termination handlers have run (temporary folder, volume). A model download or a
    // transcription still under way would hold the exit for as long as it takes: leave now.
    if (app.controller() != nullptr && app.controller()->isEngineBusy()) {
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}
