#pragma once
// The application's one SQLite file, "quillora.sqlite" in the "Quillora" folder of
// Application Support, opened on a serial queue and brought to the current schema.
// One instance per process, shared by the settings and every store.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Database/DatabaseMigrator.hpp"
#include "Platform/Database/DatabaseQueue.hpp"

namespace quillora {

class AppDatabase {
public:
    static constexpr std::string_view folderName = "Quillora";
    static constexpr std::string_view fileName = "quillora.sqlite";
    static constexpr std::string_view initialMigrationIdentifier = "v1_initial";
    /// How long a transaction waits for a lock another program holds on the file (a backup,
    /// the sqlite3 shell reading it) before it fails. Without a wait, any such lock, even a
    /// reader's, fails a write at once, and a dictation's usage row or a changed setting is lost.
    /// Short, as the callers wait on the main thread.
    static constexpr std::chrono::milliseconds lockWait{2000};

    /// Creates the folder when missing (mode 0700) and the file (mode 0600), closing both to
    /// other users when an earlier start left them open; opens the file and applies the migrations it does
    /// not record yet. Throws std::filesystem::filesystem_error or db::DatabaseError.
    AppDatabase();

    /// Application Support (read when called) + "Quillora".
    static std::filesystem::path folderPath();
    static std::filesystem::path filePath();
    /// The schema's migrations, in order: "v1_initial" creates dictionary, snippets,
    /// styles, usage_stats and settings.
    static db::DatabaseMigrator migrator();

    db::DatabaseQueue& dbQueue() { return *dbQueue_; }
    /// Migrations this opening applied: every one for a new file, none for an up-to-date one.
    const std::vector<std::string>& migrationsRunAtOpening() const { return migrationsRun_; }

private:
    std::unique_ptr<db::DatabaseQueue> dbQueue_;
    std::vector<std::string> migrationsRun_;
};

}  // namespace quillora
