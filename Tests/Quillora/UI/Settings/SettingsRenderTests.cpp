// Renders every tab of the settings window, and the states worth seeing, to PNG files in
// the build folder ($QUILLORA_TEST_BINARY_DIR/renders) for a reviewer to look at.

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <filesystem>

#include "Quillora/App/AppState.hpp"
#include "Quillora/UI/Settings/PrivacySettingsView.hpp"
#include "Quillora/UI/Settings/SettingsWindow.hpp"
#include "Quillora/UI/Settings/SettingsWindowController.hpp"
#include "Sonvale/Shared/Environment.hpp"
#include "Tests/Quillora/UI/Settings/SettingsTestSupport.hpp"

namespace quillora {
namespace {

// The variable wins only when it is set and not empty; otherwise the pictures go under the
// system's temporary folder. An existing folder is no error for create_directories, so calling
// this for each picture is fine.
std::filesystem::path rendersFolder() {
    auto binary = sonvale::Environment::get("QUILLORA_TEST_BINARY_DIR");
    std::filesystem::path base = binary && !binary->empty() ? std::filesystem::path(*binary)
                                                            : std::filesystem::temp_directory_path();
    auto folder = base / "renders";
    std::filesystem::create_directories(folder);
    return folder;
}

class SettingsRenderTests : public testing::SettingsFixture {
protected:
    // The state has to be handed over before showSettings, since a controller without one makes no
    // window and the dereference below needs it.
    SettingsWindow& open() {
        controller.configure(appState);
        controller.showSettings();
        return *controller.window();
    }

    /// Saves the widget as it is drawn now and checks the file.
    void save(QWidget& widget, const std::string& name) {
        // Pending layout and paint work runs first, so the picture shows the state the test has
        // just set.
        QCoreApplication::processEvents();
        QImage image = widget.grab().toImage();
        // A failed ASSERT here leaves only this helper; the calling test goes on to its next
        // picture.
        ASSERT_FALSE(image.isNull()) << name;
        auto file = rendersFolder() / (name + ".png");
        ASSERT_TRUE(image.save(QString::fromStdString(file.string()), "PNG")) << file;
        QImage read(QString::fromStdString(file.string()));
        EXPECT_EQ(read.size(), image.size()) << file;
        // Something was drawn: not a single flat colour.
        bool varied = false;
        // Samples every seventh pixel in both directions against the top left corner and stops at
        // the first difference. A 600 by 500 picture gives at most 86 by 72 samples.
        for (int y = 0; y < read.height() && !varied; y += 7) {
            for (int x = 0; x < read.width() && !varied; x += 7) varied = read.pixel(x, y) != read.pixel(0, 0);
        }
        EXPECT_TRUE(varied) << file;
    }

    // Set before the controller is built. Members are destroyed in reverse order, so the
    // controller goes first and the state it shows outlives it.
    sonvale::ScopedEnvironment configHome{"XDG_CONFIG_HOME", (scratch / "config").string()};
    AppState appState;
    SettingsWindowController controller{&settings};
};

TEST_F(SettingsRenderTests, EveryTab) {
    auto& window = open();
    const char* names[] = {"general", "hotkeys", "models", "processing", "dictionary", "privacy"};
    // Stops the test on a mismatch, because the loop indexes names by tab number.
    ASSERT_EQ(window.tabWidget()->count(), static_cast<int>(std::size(names)));
    for (int i = 0; i < window.tabWidget()->count(); ++i) {
        window.tabWidget()->setCurrentIndex(i);
        EXPECT_EQ(window.size(), QSize(600, 500));
        save(window, std::string("settings-") + std::to_string(i + 1) + "-" + names[i]);
    }
}

TEST_F(SettingsRenderTests, StatesWorthSeeing) {
    DictionaryStore store(settings.database());
    store.add("gee pee tee", "GPT", "general", "en");
    store.add("quill", "Quillora", "general", "en");
    auto locked = store.add("see sharp", "C#", "general", "en");
    // The trigger makes SQLite refuse to delete this one row, which gives the dictionary pane a
    // real error to display.
    exec("CREATE TRIGGER refuse BEFORE DELETE ON dictionary WHEN old.id = " + std::to_string(*locked.id) +
         " BEGIN SELECT RAISE(ABORT, 'entry is locked'); END");
    // Stored before the window is opened, so the panes have these values when they are built.
    settings.setDictationMode(DictationMode::toggleMode);
    settings.setDoubleTapInterval(0.45);
    appState.setIsEngineLoaded(true);

    auto& window = open();
    window.tabWidget()->setCurrentIndex(1);
    window.findChild<QPushButton*>(QStringLiteral("recordButton"))->click();
    save(window, "settings-hotkeys-recording-toggle-mode");

    window.tabWidget()->setCurrentIndex(2);
    save(window, "settings-models-loaded");

    window.tabWidget()->setCurrentIndex(4);
    auto* table = window.findChild<QTableWidget*>(QStringLiteral("entries"));
    // Rows count from 0, so this is the last of the three entries added above.
    table->selectRow(2);
    for (auto* button : window.findChildren<QAbstractButton*>(QStringLiteral("removeButton"))) button->click();
    save(window, "settings-dictionary-entries-with-error");

    window.tabWidget()->setCurrentIndex(5);
    auto* privacy = window.findChild<PrivacySettingsView*>();
    // The click returns with the alert still open, which lets the same test draw it and then
    // dismiss it.
    window.findChild<QPushButton*>(QStringLiteral("clearDictionaryButton"))->click();
    ASSERT_NE(privacy->alert(), nullptr);
    save(*privacy->alert(), "settings-privacy-clear-dictionary-alert");
    privacy->alert()->reject();

    appState.setIsEngineLoaded(false);
    appState.setDictationStatus(DictationStatus::error("Failed to load STT engine: the models folder cannot be read"));
    window.tabWidget()->setCurrentIndex(2);
    save(window, "settings-models-load-failed");
}

}  // namespace
}  // namespace quillora
