#pragma once
// The Qt application object a test needs (QCoreApplication, QGuiApplication or QApplication,
// whichever the code under test requires), with the arguments it is made from.

#include <QCoreApplication>

#include <memory>

namespace testsupport {

/// argc and argv for an application object a test makes: the program's name alone. Qt keeps
/// references to both, so they live as long as the process.
inline int& qtArgc() {
    static int argc = 1;
    return argc;
}
inline char** qtArgv() {
    static char name[] = "quillora_tests";
    static char* argv[] = {name, nullptr};
    return argv;
}

/// The process's application object, made as an `Application` on first use and kept to the
/// end of the process; the one that exists already, when there is one of that kind.
template <typename Application>
Application& sharedApplication() {
    if (auto* existing = qobject_cast<Application*>(QCoreApplication::instance())) return *existing;
    static Application* application = new Application(qtArgc(), qtArgv());
    return *application;
}

/// A new application object for the caller to own (and end when it chooses); nullptr when
/// the process has one already.
template <typename Application>
std::unique_ptr<Application> applicationIfNone() {
    if (QCoreApplication::instance() != nullptr) return nullptr;
    return std::make_unique<Application>(qtArgc(), qtArgv());
}

}  // namespace testsupport
