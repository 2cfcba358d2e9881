/*
 * Checks what the application object builds and when: nothing at construction, the settings window
 * and controller at set-up, the updater on first access. The services it receives are callbacks
 * that log their names in a shared list, so the tests can check both order and repetition. The
 * engine's loading is held back or let through by permits, which lets a test look at the
 * application while a load is still waiting.
 */
#include "Quillora/App/QuilloraApp.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>
#include <filesystem>

#include "Tests/Quillora/App/ControllerHarness.hpp"
#include "Tests/Support/Qt/QtApplication.hpp"

namespace quillora {
namespace {

using fakes::ControllerHarness;

QCoreApplication& application() { return testsupport::sharedApplication<QCoreApplication>(); }

// An application over a controller harness; records the order of the set-up steps.
struct AppHarness {
    // The callbacks capture this harness and run later, when a test calls for set-up or the
    // updater, so the harness must stay at one address.
    AppHarness() {
        app = std::make_unique<QuilloraApp>(QuilloraApp::Services{
            *h.settings,
            [this](AppState& state) {
                steps.push_back("controller");
                return h.build(state);
            },
            [this](AppState& state) {
                steps.push_back("settings window");
                handedState = &state;
            },
            [this] {
                steps.push_back("updater");
                return std::make_unique<SoftwareUpdater>("", "1.0.0");
            },
            std::make_unique<AppDelegate>([] { return std::nullopt; }, [] { return std::nullopt; },
                                          [](const std::string&) {}),
            false,
        });
    }
    // The gates open before the application is destroyed, so that a load held back by a test is
    // not left waiting during teardown.
    ~AppHarness() {
        h.releaseGates();
        app.reset();
    }

    // Declared before the application, and so destroyed after it: the callbacks and the settings
    // handed over belong to this harness.
    ControllerHarness h;
    std::vector<std::string> steps;
    AppState* handedState = nullptr;
    std::unique_ptr<QuilloraApp> app;
};

TEST(QuilloraAppTests, StartsWithTheInitialStateAndNoController) {
    AppHarness a;
    const AppState& state = a.app->appState();
    EXPECT_EQ(state.dictationStatus(), DictationStatus::idle());
    EXPECT_FALSE(state.isEngineLoaded());
    EXPECT_EQ(state.wordsToday(), 0);
    EXPECT_EQ(state.currentLanguage(), "auto");
    EXPECT_EQ(state.audioLevel(), 0.0f);
    EXPECT_EQ(state.lastTranscription(), "");
    EXPECT_FALSE(state.errorMessage().has_value());
    EXPECT_EQ(a.app->controller(), nullptr);
    // No callback has run yet, so constructing the application builds neither window, controller
    // nor updater.
    EXPECT_TRUE(a.steps.empty());
}

TEST(QuilloraAppTests, SetupRunsOnceInOrderAndTheMenuIsLiveWhileTheEngineLoads) {
    AppHarness a;
    a.h.engine->loadPermits = 0;  // a first run: the models are still downloading
    a.app->setupController();
    EXPECT_EQ(a.steps, (std::vector<std::string>{"settings window", "controller"}));
    // The window gets the application's own state object, not a copy, so it sees later changes.
    EXPECT_EQ(a.handedState, &a.app->appState());
    DictationController* controller = a.app->controller();
    ASSERT_NE(controller, nullptr);
    EXPECT_TRUE(controller->hotkeyManager().hasEventTap());
    // Waits until the load is held at the gate, so the checks that follow surely happen while the
    // engine is loading.
    ASSERT_TRUE(a.h.engine->waitFor([](const auto& s) { return s.loadsWaiting == 1; }));

    // Opening the menu again makes no second controller and no second tap.
    a.app->setupController();
    EXPECT_EQ(a.app->controller(), controller);
    EXPECT_EQ(a.h.taps->requests().size(), 1u);
    EXPECT_EQ(a.steps.size(), 2u);

    // Until the engine has loaded the status stays idle, and a hotkey press is refused.
    a.h.queue.runPending();
    EXPECT_EQ(a.app->appState().dictationStatus(), DictationStatus::idle());
    a.h.startDictating();
    EXPECT_EQ(a.app->appState().dictationStatus(), DictationStatus::error("STT engine is not loaded"));

    // One permit lets the waiting load finish. The queue has to be run for the state to change,
    // and a load count of 1 shows that the second set-up started no other load.
    a.h.engine->allowLoads(1);
    ASSERT_TRUE(a.h.queue.runUntil([&] { return a.app->appState().isEngineLoaded(); }));
    EXPECT_EQ(a.h.engine->loads, 1);
}

TEST(QuilloraAppTests, UpdaterIsMadeOnFirstAccessOnly) {
    AppHarness a;
    EXPECT_TRUE(a.steps.empty());
    SoftwareUpdater& first = a.app->updater();
    SoftwareUpdater& second = a.app->updater();
    EXPECT_EQ(&first, &second);
    // A single entry shows that the second access reused the updater, and that asking for it did
    // not set up the controller.
    EXPECT_EQ(a.steps, std::vector<std::string>{"updater"});
    EXPECT_FALSE(first.canCheckForUpdates());
}

TEST(QuilloraAppTests, LanguageStartsFromTheSettingsAndFollowsThem) {
    ControllerHarness h;
    h.settings->setDefaultLanguage("de");
    // Set-up is never called here, so the language is followed without a controller, and the two
    // empty callbacks are not needed.
    QuilloraApp app(QuilloraApp::Services{*h.settings, [&](AppState& state) { return h.build(state); }, {}, {},
                                       std::make_unique<AppDelegate>([] { return std::nullopt; },
                                                                     [] { return std::nullopt; },
                                                                     [](const std::string&) {}),
                                       false});
    EXPECT_EQ(app.appState().currentLanguage(), "de");
    h.settings->setDefaultLanguage("auto");
    EXPECT_EQ(app.appState().currentLanguage(), "auto");
}

TEST(QuilloraAppTests, QuittingRemovesTheTemporaryFolder) {
    application();
    AppHarness a;
    a.app->setupController();
    auto folder = a.app->controller()->temporaryFolder();
    ASSERT_TRUE(folder);
    // A file left in the folder means that removing an empty directory would not be enough.
    a.h.scratch.write("run/quillora/partial.raw", "x");
    // The zero timer fires once the loop is running; a quit called before exec would have no
    // effect. The application object is still alive at the last check, so the removal comes from
    // quitting and not from its destructor.
    QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
    QCoreApplication::exec();
    EXPECT_FALSE(std::filesystem::exists(*folder));
}

}  // namespace
}  // namespace quillora
