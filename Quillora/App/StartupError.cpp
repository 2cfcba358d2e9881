#include "Quillora/App/StartupError.hpp"

#include <X11/Xlib.h>

#include "Platform/Database/DatabaseError.hpp"
#include "Sonvale/Shared/Environment.hpp"

namespace quillora {
namespace {

constexpr std::string_view fatalPrefix = "Fatal error: ";

// SQLite's codes for a file that exists but is not a readable database (SQLITE_CORRUPT
// beside the layer's "not a database").
constexpr int corruptDatabase = 11;
// An SQLite file whose schema is not ours: bringing it up to date fails on what the file
// holds, not on the folder. A table of another program under one of our names fails its
// creation (SQLITE_ERROR), a bookkeeping table of another shape fails the record of a
// migration (SQLITE_CONSTRAINT) or holds identifiers that are not text (the layer's mismatch).
constexpr int schemaConflict = 1;
// SQLite's codes for a database another connection holds locked (SQLITE_BUSY, SQLITE_LOCKED).
constexpr int busyDatabase = 5;
constexpr int lockedDatabase = 6;

std::string quoted(const std::filesystem::path& path) { return "\"" + path.string() + "\""; }

}  // namespace

StartupError::StartupError(Kind kind, std::string message, std::filesystem::path location)
    : std::runtime_error(std::move(message)), kind_(kind), location_(std::move(location)) {}

StartupError StartupError::database(const std::exception& error, const std::filesystem::path& file) {
    std::string message = std::string("Failed to initialize database: ") + error.what();
    if (const auto* database = dynamic_cast<const db::DatabaseError*>(&error)) {
        const int code = database->resultCode();
        if (code == db::DatabaseError::notADatabase || code == corruptDatabase || code == schemaConflict ||
            code == db::DatabaseError::constraint || code == db::DatabaseError::mismatch) {
            return StartupError(Kind::databaseUnreadable, std::move(message), file);
        }
        if (code == busyDatabase || code == lockedDatabase) {
            return StartupError(Kind::databaseInUse, std::move(message), file);
        }
    }
    return StartupError(Kind::folderUnwritable, std::move(message), file.parent_path());
}

StartupError StartupError::display(const std::optional<std::string>& displayName) {
    std::string message = displayName ? "Cannot open the display \"" + *displayName + "\""
                                      : std::string("No display to show the interface on: DISPLAY is not set");
    return StartupError(Kind::noDisplay, std::move(message), {});
}

void StartupError::HeldDisplay::close() {
    if (connection_ != nullptr) XCloseDisplay(connection_);
    connection_ = nullptr;
}

std::optional<StartupError> StartupError::checkDisplay(HeldDisplay* keepOpen) {
    if (keepOpen != nullptr) keepOpen->close();
    const auto platform = sonvale::Environment::get("QT_QPA_PLATFORM");
    const auto displayName = sonvale::Environment::get("DISPLAY");
    const bool hasDisplay = displayName && !displayName->empty();
    if (platform && !platform->empty()) {
        if (platform->rfind("xcb", 0) != 0) return std::nullopt;
    } else if (!hasDisplay) {
        const auto wayland = sonvale::Environment::get("WAYLAND_DISPLAY");
        if (wayland && !wayland->empty()) return std::nullopt;
    }
    if (!hasDisplay) return display(std::nullopt);
    Display* connection = XOpenDisplay(displayName->c_str());
    if (connection == nullptr) return display(*displayName);
    if (keepOpen != nullptr) {
        keepOpen->connection_ = connection;
    } else {
        XCloseDisplay(connection);
    }
    return std::nullopt;
}

std::string StartupError::advice() const {
    switch (kind_) {
        case Kind::databaseUnreadable:
            return "The database " + quoted(location_) +
                   " is damaged or is not a Quillora database. It has been left as it is. Move it to another "
                   "folder (or rename it) and start Quillora again to begin with a new database; your settings, "
                   "dictionary and snippets stay in the old file.";
        case Kind::databaseInUse:
            return "The database " + quoted(location_) +
                   " is held by another program, most likely another Quillora that is still running. Quit it "
                   "(or wait for it to finish), then start Quillora again; the database is left as it is.";
        case Kind::folderUnwritable:
            return "Quillora keeps its data in the folder " + quoted(location_) +
                   ". Make sure you can create and write it (its owner and permissions, a disk that is neither full "
                   "nor read-only), then start Quillora again.";
        case Kind::noDisplay:
            return "Quillora needs a graphical session: start it from your desktop's application launcher, or set "
                   "DISPLAY to a running X server (Wayland desktops provide one through XWayland).";
    }
    return {};
}

std::string StartupError::standardErrorText() const {
    return std::string(fatalPrefix) + what() + "\n" + advice() + "\n";
}

std::string StartupError::dialogText() const { return std::string(what()) + ".\n\n" + advice(); }

bool StartupError::platformShowsDialogs(std::string_view platformName) {
    return platformName == "xcb" || platformName.rfind("wayland", 0) == 0;
}

}  // namespace quillora
