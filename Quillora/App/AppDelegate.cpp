/*
 * At launch two probes run on a worker thread, and each problem they return goes to the printer
 * and to the log; termination removes the temporary folder. Probes and printer are passed in, and
 * the default constructor binds the real checks.
 */
#include "Quillora/App/AppDelegate.hpp"

#include <cstdio>

#include "Quillora/Log/AppLog.hpp"
#include "Quillora/App/PermissionCheck.hpp"
#include "Quillora/App/TemporaryFolder.hpp"

namespace quillora {

namespace {

void printLine(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

AppDelegate::AppDelegate()
    : AppDelegate([] { return PermissionCheck::microphoneProblem(); },
                  [] { return PermissionCheck::accessibilityProblem(); }, {}) {}

AppDelegate::AppDelegate(Probe microphone, Probe accessibility, Printer print)
    : microphone_(std::move(microphone)), accessibility_(std::move(accessibility)), print_(std::move(print)) {
    // Calling an empty std::function throws, which on the worker thread would end the process.
    if (!print_) print_ = printLine;
}

// check_ is declared last, so it is joined before the probes and the printer it uses are
// destroyed.
AppDelegate::~AppDelegate() = default;

void AppDelegate::applicationDidFinishLaunching() {
    // A finished thread stays joinable until joined, so a repeated launch call starts no second
    // check.
    if (check_.joinable()) return;
    check_ = std::jthread([this] { requestPermissions(); });
}

void AppDelegate::applicationWillTerminate() {
    cleanupTempFiles();
}

void AppDelegate::requestPermissions() {
    static const oslog::Logger logger = appLogger("Permissions");
    if (auto problem = microphone_()) {
        print_("Microphone permission denied: " + *problem);
        logger.log(oslog::LogType::error, "Microphone unavailable: " + *problem);
    }
    if (auto problem = accessibility_()) {
        print_("Accessibility is not available: " + *problem + "; " + PermissionCheck::accessibilityAdvice);
        logger.log(oslog::LogType::error, "Accessibility unavailable: " + *problem);
    }
}

void AppDelegate::cleanupTempFiles() {
    TemporaryFolder::remove();
}

}  // namespace quillora
