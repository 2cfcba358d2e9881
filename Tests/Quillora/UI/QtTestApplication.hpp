#pragma once
// One QApplication for every test of a widget suite (each test runs in its own process
// under CTest, on the offscreen platform), and small helpers to drive widgets.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QWidget>
#include <memory>

#include "Tests/Support/Qt/QtApplication.hpp"

namespace testsupport {

class QtApplicationEnvironment : public ::testing::Environment {
public:
    void SetUp() override { application_ = applicationIfNone<QApplication>(); }
    void TearDown() override { application_.reset(); }

private:
    std::unique_ptr<QApplication> application_;
};

inline ::testing::Environment* const qtApplicationEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtApplicationEnvironment);

/// Delivers queued calls and frees widgets whose deletion was deferred.
inline void processEvents() {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

/// The child of `root` with that object name and type; fails the test when there is none.
template <typename T>
T* child(const QObject& root, const QString& name) {
    T* found = root.findChild<T*>(name);
    EXPECT_NE(found, nullptr) << "no child named " << name.toStdString();
    return found;
}

/// Whether the widget would be seen when its window is shown.
inline bool shown(const QWidget* widget) {
    return widget != nullptr && widget->isVisibleTo(widget->window());
}

}  // namespace testsupport
