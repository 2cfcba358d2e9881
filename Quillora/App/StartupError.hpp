#pragma once
// A fault that keeps the application from starting: what went wrong, the file or folder it
// concerns, and what the user can do about it. The entry reports it on standard error and,
// where the user has a screen to read it on, in a message box, then ends with status 1.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct _XDisplay;  // Xlib's Display

namespace quillora {

class StartupError : public std::runtime_error {
public:
    enum class Kind {
        databaseUnreadable,  // the file exists but is damaged or not a database
        databaseInUse,       // another program holds the database locked
        folderUnwritable,    // the data folder or the file in it cannot be made or opened
        noDisplay,           // no display to show the interface on
    };

    StartupError(Kind kind, std::string message, std::filesystem::path location);

    /// Sorts a failure to open the application database: a file SQLite reads as damaged or
    /// foreign, or an SQLite file whose tables the schema cannot be brought onto (another
    /// program's database), is `databaseUnreadable` (it stays as it is); one another program held locked
    /// for longer than the start waits is `databaseInUse`; anything else is
    /// `folderUnwritable`. The message is "Failed to initialize database: " + the error's text.
    static StartupError database(const std::exception& error, const std::filesystem::path& file);
    /// A display named in the environment that cannot be opened, or none named at all.
    static StartupError display(const std::optional<std::string>& displayName);

    /// The X11 connection a display check opened, closed when this goes or by close(). An X
    /// server with no other client resets when the check's connection closes, and the next
    /// connection (the toolkit's) waits for the reset, a large part of a start; holding the
    /// check's connection until the toolkit has its own avoids that.
    class HeldDisplay {
    public:
        HeldDisplay() = default;
        ~HeldDisplay() { close(); }
        HeldDisplay(const HeldDisplay&) = delete;
        HeldDisplay& operator=(const HeldDisplay&) = delete;

        bool isOpen() const { return connection_ != nullptr; }
        void close();

    private:
        friend class StartupError;
        _XDisplay* connection_ = nullptr;
    };

    /// Why the X11 display the application would use cannot be opened, or nothing when it
    /// opens or another platform was chosen (QT_QPA_PLATFORM other than xcb, or a Wayland
    /// session without DISPLAY). With `keepOpen`, a connection that opened stays open in it
    /// (any it held before is closed first); without, it is closed before the return.
    static std::optional<StartupError> checkDisplay(HeldDisplay* keepOpen = nullptr);

    Kind kind() const { return kind_; }
    const std::filesystem::path& location() const { return location_; }
    /// What the user can do, naming the file or folder.
    std::string advice() const;
    /// "Fatal error: <message>" and the advice, one line each, for standard error.
    std::string standardErrorText() const;
    /// The message box's text: what happened and what to do, in sentences.
    std::string dialogText() const;

    /// Whether a message box can reach the user on this Qt platform: a real screen (X11 or
    /// Wayland), not an off-screen or headless one where nobody could dismiss it.
    static bool platformShowsDialogs(std::string_view platformName);

    static constexpr const char* dialogTitle = "Quillora cannot start";

private:
    Kind kind_;
    std::filesystem::path location_;
};

}  // namespace quillora
