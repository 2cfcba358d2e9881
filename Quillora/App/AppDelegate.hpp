#pragma once
// The application's launch and termination handlers. At launch it checks what the desktop
// must provide (there is nothing to ask for on Linux) and reports what is missing on
// standard output; at termination it removes the temporary folder.

#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace quillora {

class AppDelegate {
public:
    /// Each answers what is missing, or nothing (PermissionCheck in the application).
    using Probe = std::function<std::optional<std::string>()>;
    /// Receives each line without its line feed; empty: standard output.
    using Printer = std::function<void(const std::string&)>;

    AppDelegate();
    AppDelegate(Probe microphone, Probe accessibility, Printer print);
    /// Waits for a permission check still running.
    ~AppDelegate();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    /// Runs requestPermissions() off the main thread (the checks may wait on a sound server
    /// or a bus).
    void applicationDidFinishLaunching();
    /// Removes the temporary folder when it is ours.
    void applicationWillTerminate();

    /// A missing microphone prints "Microphone permission denied: " and the reason; missing
    /// accessibility prints "Accessibility is not available: ", the reason and what to do.
    void requestPermissions();
    void cleanupTempFiles();

private:
    Probe microphone_;
    Probe accessibility_;
    Printer print_;
    std::jthread check_;
};

}  // namespace quillora
