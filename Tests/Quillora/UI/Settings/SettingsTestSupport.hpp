#pragma once
// What the settings tests share: one widget application for the process (offscreen), and a
// fixture with a fresh database and settings in a scratch folder.

#include <gtest/gtest.h>

#include <QApplication>
#include <QSignalSpy>
#include <memory>
#include <string>

#include "Quillora/App/NotificationCenter.hpp"
#include "Quillora/App/SettingsManager.hpp"
#include "Tests/Quillora/Storage/RawSqlite.hpp"
#include "Tests/Support/Qt/QtApplication.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace quillora::testing {

/// The process's application object, made on first use and kept to the end.
inline QApplication& application() { return testsupport::sharedApplication<QApplication>(); }

class SettingsFixture : public ::testing::Test {
protected:
    SettingsFixture() { application(); }

    /// The stored text of a settings key; "" when there is no row.
    std::string stored(const std::string& key) {
        testsupport::RawSqlite raw(AppDatabase::filePath());
        return raw.scalar("SELECT value FROM settings WHERE key = '" + key + "'");
    }
    std::string scalar(const std::string& sql) {
        testsupport::RawSqlite raw(AppDatabase::filePath());
        return raw.scalar(sql);
    }
    void exec(const std::string& sql) {
        testsupport::RawSqlite raw(AppDatabase::filePath());
        raw.exec(sql);
    }

    testsupport::ScratchFolder scratch;
    SettingsManager settings;
    QSignalSpy hotkeyPosts{&NotificationCenter::shared(), &NotificationCenter::hotkeyConfigDidChange};
};

}  // namespace quillora::testing
