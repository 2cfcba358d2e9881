// The whole dictation on a real desktop, with the application binary itself: a private X
// server, a session bus with the accessibility bus behind it, a private sound server whose
// default microphone is fed from a FIFO, and a Qt window with a focused text field in another
// process. The hotkey is held through XTest while a synthesised sentence is played into the
// microphone at its real pace; the recogniser trained on synthesised speech (the bundles the
// build exports) hears it, and the cleaned text must arrive in the other program's field with
// one usage row stored. Every wait is bounded; the test skips, saying why, when a tool is
// missing.
//
// With QUILLORA_DESKTOP_SCREENSHOT set to a file path, the field's window is also saved there
// as a picture (ImageMagick's import), for a person to look at.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/Audio/AudioFile.hpp"
#include "Quillora/App/DictationController.hpp"
#include "Quillora/App/SettingsManager.hpp"
#include "Quillora/Storage/AppDatabase.hpp"
#include "Sonvale/ASR/AsrModelVersion.hpp"
#include "Sonvale/ASR/AsrModels.hpp"
#include "Tests/Quillora/Storage/RawSqlite.hpp"
#include "Tests/Quillora/App/ApplicationBinary.hpp"
#include "Tests/Support/ChildProcess.hpp"
#include "Tests/Support/PulseAudioServer.hpp"
#include "Tests/Support/ScratchFolder.hpp"
#include "Tests/Support/XvfbServer.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ChildProcess;
using Clock = std::chrono::steady_clock;

// The sentence: "um please send the report today comma thanks period", spoken by espeak-ng
// as a user dictates it: after 2 s of low noise (the user starts speaking a moment after the
// key goes down) and with a pause of 1.2 s after "comma".
const fs::path spokenSentence =
    fs::path(QUILLORA_SOURCE_DIR) / "Tests/Sources/Sonvale/ASR/TrainedModel/Fixtures/dictation-sample.flac";
// What the field holds before, and what it must hold after: the filler gone, the spoken
// punctuation turned into marks, the sentence capitalised.
const std::string fieldBefore = "Note: ";
const std::string fieldAfter = "Note: Please send the report today, thanks.";

// The hotkey the test holds: F12 (in the stored numbering), as a user would choose in the
// settings; the default Fn key sends nothing on the virtual keyboard.
constexpr std::uint16_t hotkeyCode = 111;
const char* const hotkeyName = "F12";

using apptest::applicationPath;
using apptest::binaryDir;

fs::path textFieldProgram() {
    return binaryDir() / "Tests" / "Quillora" / "Core" / "TextInjection" / "quillora_textfield_fixture";
}

fs::path trainedModels() {
    return fs::path(SYNTH_ASR_MODELS_DIR) / std::string(sonvale::cacheFolderName(sonvale::AsrModelVersion::v3));
}

// Runs a short helper program to its end (at most `timeout`); its exit status and output.
struct Outcome {
    bool exitedWithZero = false;
    std::vector<std::string> lines;
};

Outcome run(const std::vector<std::string>& arguments, const ChildProcess::Environment& environment,
            std::chrono::milliseconds timeout = 10s) {
    Outcome outcome;
    auto process = ChildProcess::start(arguments, environment);
    if (!process) return outcome;
    const auto status = process->waitForExit(timeout);
    outcome.exitedWithZero = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    outcome.lines = process->lines();
    return outcome;
}

// The sentence as 16 kHz mono samples, with a moment of silence after it so the last words
// have left the sound server before the key is let go.
std::vector<float> sentenceSamples() {
    avf::AudioFile file = avf::AudioFile::openForReading(spokenSentence);
    auto buffer = avf::PCMBuffer::make(file.processingFormat(), static_cast<std::uint32_t>(file.length()));
    file.read(*buffer);
    std::vector<float> samples = buffer->channelSamples(0);
    samples.resize(samples.size() + 16000 * 8 / 10, 0.0f);
    return samples;
}

class RealDesktopDictationTest : public testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(applicationPath())) GTEST_SKIP() << "the application is not built at " << applicationPath();
        if (!fs::exists(textFieldProgram())) GTEST_SKIP() << "the text field program is not built";
        if (!fs::exists(trainedModels() / "parakeet_vocab.json")) {
            GTEST_SKIP() << "the trained recogniser's bundles are not exported at " << trainedModels();
        }
        for (const char* program : {"dbus-daemon", "dbus-send", "xdotool", "pactl"}) {
            if (!ChildProcess::isOnPath(program)) GTEST_SKIP() << program << " is not installed";
        }
        if (access("/usr/libexec/at-spi-bus-launcher", X_OK) != 0) {
            GTEST_SKIP() << "the accessibility bus is not installed (package at-spi2-core)";
        }
        std::string reason;
        display_ = testsupport::XvfbServer::start(reason);
        if (!display_) GTEST_SKIP() << reason;
        sound_ = testsupport::PulseAudioServer::start(reason);
        if (!sound_) GTEST_SKIP() << reason;

        // The session bus starts the accessibility bus on demand; its switch stays in memory.
        bus_ = ChildProcess::start({"dbus-daemon", "--session", "--nofork", "--print-address"},
                                   {{"DISPLAY", display_->display()}, {"GSETTINGS_BACKEND", "memory"}});
        ASSERT_NE(bus_, nullptr);
        auto address = bus_->nextLine(10s);
        ASSERT_TRUE(address.has_value()) << "dbus-daemon gave no address";

        // A user's session on this desktop: its buses, its sound server, its folders inside
        // the scratch folder, and a model hub address that refuses at once.
        session_ = {
            {"DISPLAY", display_->display()},
            {"DBUS_SESSION_BUS_ADDRESS", *address},
            {"PULSE_SERVER", sound_->server()},
            {"QT_QPA_PLATFORM", "xcb"},
            {"GSETTINGS_BACKEND", "memory"},
            {"NO_AT_BRIDGE", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"AT_SPI_BUS_ADDRESS", std::nullopt},
            {"REGISTRY_URL", "http://127.0.0.1:9"},
            {"OPENBLAS_NUM_THREADS", "1"},
        };
        const std::pair<const char*, const char*> folders[] = {{"HOME", "home"},
                                                               {"XDG_DATA_HOME", "data"},
                                                               {"XDG_CONFIG_HOME", "config"},
                                                               {"XDG_RUNTIME_DIR", "run"},
                                                               {"TMPDIR", "tmp"}};
        for (const auto& [variable, folder] : folders) {
            fs::create_directories(scratch_ / folder);
            session_.emplace_back(variable, (scratch_ / folder).string());
        }
        chmod((scratch_ / "run").c_str(), 0700);

        // The FIFO microphone is the sound server's default source, as a plugged-in microphone would be.
        ASSERT_TRUE(run({"pactl", "set-default-source", "testmic"}, session_).exitedWithZero);
        // Accessibility switched on, as the user does once in the desktop's settings.
        ASSERT_TRUE(run({"dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                         "org.freedesktop.DBus.Properties.Set", "string:org.a11y.Status", "string:IsEnabled",
                         "variant:boolean:true"},
                        session_, 30s)
                        .exitedWithZero)
            << "the accessibility bus did not take the switch";
    }

    // The trained bundles where the application's model cache keeps them (this process's
    // user folders are the scratch folder's too), and the user's hotkey in its settings.
    void prepareUserFolders() {
        const fs::path cache = sonvale::AsrModels::defaultCacheDirectory(sonvale::AsrModelVersion::v3);
        ASSERT_EQ(cache.string().rfind((scratch_ / "data").string(), 0), 0u) << cache;
        fs::create_directories(cache.parent_path());
        fs::create_directory_symlink(trainedModels(), cache);

        SettingsManager settings;
        HotkeyConfig hotkey = HotkeyConfig::defaultConfig();
        hotkey.keyCode = hotkeyCode;
        hotkey.modifiers = 0;
        settings.setHotkeyConfig(hotkey);
        settings.setDictationMode(DictationMode::pushToTalk);
    }

    // Holds the hotkey until the application records from the microphone (the sound server
    // announces the new recording stream). Until its engine has loaded a press starts
    // nothing: the key is let go and pressed again.
    bool holdHotkeyUntilRecording(Clock::time_point deadline) {
        auto events = ChildProcess::start({"pactl", "subscribe"}, session_);
        if (!events) return false;
        while (Clock::now() < deadline) {
            if (!run({"xdotool", "keydown", hotkeyName}, session_).exitedWithZero) return false;
            // The push-to-talk hold delay passes before the recording starts.
            const auto wait = std::min<Clock::duration>(deadline - Clock::now(), 3s);
            if (events->waitForLine("Event 'new' on source-output", true,
                                    std::chrono::duration_cast<std::chrono::milliseconds>(wait))) {
                return true;
            }
            run({"xdotool", "keyup", hotkeyName}, session_);
        }
        return false;
    }

    // Writes the samples into the microphone at the pace a microphone delivers them.
    void speak(const std::vector<float>& samples) {
        constexpr std::size_t chunk = 1600;  // 100 ms
        const auto start = Clock::now();
        for (std::size_t offset = 0; offset < samples.size(); offset += chunk) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(offset / 16));
            const auto end = samples.begin() + static_cast<std::ptrdiff_t>(std::min(samples.size(), offset + chunk));
            ASSERT_TRUE(sound_->speak(std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(offset), end)));
        }
    }

    // Waits for the field's program to report `text` as the field's whole text; the last
    // text it reported otherwise.
    std::optional<std::string> waitForField(const std::string& text, std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        std::string last = "(nothing)";
        while (Clock::now() < deadline) {
            auto line = field_->nextLine(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
            if (!line) break;
            if (line->rfind("TEXT:", 0) == 0) last = line->substr(5);
            if (last == text) return std::nullopt;
        }
        return last;
    }

    static const char* screenshotPath() {
        const char* path = std::getenv("QUILLORA_DESKTOP_SCREENSHOT");
        return path != nullptr && *path != '\0' ? path : nullptr;
    }

    // The field's window (found by its title), or nothing.
    std::optional<std::string> fieldWindow() {
        const Outcome window = run({"xdotool", "search", "--name", "^text field$"}, session_);
        if (!window.exitedWithZero || window.lines.empty()) return std::nullopt;
        return window.lines.front();
    }

    // For a screenshot, the window is widened first so the whole sentence shows.
    void widenFieldForScreenshot() {
        if (screenshotPath() == nullptr) return;
        const auto window = fieldWindow();
        ASSERT_TRUE(window.has_value()) << "the field's window was not found";
        ASSERT_TRUE(run({"xdotool", "windowsize", "--sync", *window, "480", "72"}, session_).exitedWithZero);
    }

    void saveScreenshotIfAsked() {
        const char* path = screenshotPath();
        if (path == nullptr) return;
        ASSERT_TRUE(ChildProcess::isOnPath("import")) << "saving the screenshot needs ImageMagick (package imagemagick)";
        const auto window = fieldWindow();
        ASSERT_TRUE(window.has_value()) << "the field's window was not found";
        ASSERT_TRUE(run({"import", "-window", *window, path}, session_, 20s).exitedWithZero)
            << "import could not save " << path;
        std::printf("screenshot: %s\n", path);
    }

    // The output volume of the sound server's sink in percent, as pactl reports it; -1
    // when it cannot be read.
    int sinkVolumePercent() {
        const Outcome volume = run({"pactl", "get-sink-volume", "@DEFAULT_SINK@"}, session_);
        if (!volume.exitedWithZero || volume.lines.empty()) return -1;
        const std::string& line = volume.lines.front();  // "Volume: front-left: 52428 /  80% / -5.81 dB, ..."
        const auto percent = line.find('%');
        if (percent == std::string::npos) return -1;
        auto start = line.rfind(' ', percent);
        return std::atoi(line.substr(start + 1, percent - start - 1).c_str());
    }

    testsupport::ScratchFolder scratch_;
    std::unique_ptr<testsupport::XvfbServer> display_;
    std::unique_ptr<testsupport::PulseAudioServer> sound_;
    std::unique_ptr<ChildProcess> bus_;
    std::unique_ptr<ChildProcess> field_;
    ChildProcess::Environment session_;
};

TEST_F(RealDesktopDictationTest, ASpokenSentenceArrivesCleanedInAnotherProgramsFieldAndOneUsageRowIsStored) {
    prepareUserFolders();
    const std::vector<float> speech = sentenceSamples();

    auto application = ChildProcess::start({applicationPath().string()}, session_, scratch_ / "stderr.txt");
    ASSERT_NE(application, nullptr);
    ASSERT_TRUE(application->waitForLine("Quillora is running", true, 30s)) << application->standardError();

    // The user then opens the other program and clicks into its field: with no tray on this
    // desktop the application's menu came up as a window, and the field's window now takes
    // the focus from it.
    auto fieldEnvironment = session_;
    fieldEnvironment.emplace_back("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    field_ = ChildProcess::start({textFieldProgram().string(), "--text", fieldBefore}, fieldEnvironment);
    ASSERT_NE(field_, nullptr);
    ASSERT_EQ(field_->nextLine(20s), "READY");
    widenFieldForScreenshot();

    ASSERT_TRUE(holdHotkeyUntilRecording(Clock::now() + 40s))
        << "the application never recorded while the hotkey was held\n"
        << application->standardError();
    ASSERT_NO_FATAL_FAILURE(speak(speech));
    ASSERT_TRUE(run({"xdotool", "keyup", hotkeyName}, session_).exitedWithZero);

    const auto mismatch = waitForField(fieldAfter, 30s);
    EXPECT_FALSE(mismatch.has_value()) << "the field holds \"" << mismatch.value_or("") << "\"\n"
                                       << application->standardError();
    std::printf("arrived: %s\n", mismatch.value_or(fieldAfter).c_str());
    saveScreenshotIfAsked();

    // The row is written as the text goes in; the application ends before the file is read.
    const auto status = application->terminate(SIGTERM, 20s);
    ASSERT_TRUE(status.has_value()) << "the application ignored SIGTERM";
    testsupport::RawSqlite database(AppDatabase::filePath());
    const auto rows = database.query("SELECT wordsDictated, modelUsed FROM usage_stats");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "6");
    EXPECT_EQ(rows[0][1], DictationController::usageModelName);
}

// The X server goes away while the user dictates: the application ends by itself with
// status 1 and says why on standard error, and what it changed outside itself is put back:
// the lowered volume, its private temporary folder and its socket.
TEST_F(RealDesktopDictationTest, LosingTheDisplayDuringADictationEndsCleanly) {
    prepareUserFolders();
    ASSERT_TRUE(run({"pactl", "set-sink-volume", "@DEFAULT_SINK@", "80%"}, session_).exitedWithZero);
    ASSERT_EQ(sinkVolumePercent(), 80);

    auto environment = session_;
    const auto changes = ChildProcess::endingWithThreadsRunning();
    environment.insert(environment.end(), changes.begin(), changes.end());
    auto application = ChildProcess::start({applicationPath().string()}, environment, scratch_ / "stderr.txt");
    ASSERT_NE(application, nullptr);
    ASSERT_TRUE(application->waitForLine("Quillora is running", true, 30s)) << application->standardError();
    ASSERT_TRUE(holdHotkeyUntilRecording(Clock::now() + 40s))
        << "the application never recorded while the hotkey was held\n"
        << application->standardError();
    EXPECT_EQ(sinkVolumePercent(), 5) << "the volume was not lowered for the dictation";
    const fs::path temporary = scratch_ / "run" / "quillora";
    const fs::path socket = scratch_ / "run" / "quillora.socket";
    ASSERT_TRUE(fs::is_directory(temporary));
    ASSERT_TRUE(fs::exists(fs::symlink_status(socket)));

    const std::string display = display_->display();
    display_.reset();  // the X server ends

    const auto status = application->waitForExit(30s);
    ASSERT_TRUE(status.has_value()) << "the application kept running without its display";
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0) << "\n"
                                    << application->standardError();
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    const std::string reason = application->standardError();
    EXPECT_NE(reason.find("Fatal error: The connection to the X display \"" + display + "\" was lost"),
              std::string::npos)
        << reason;
    EXPECT_EQ(sinkVolumePercent(), 80) << "the volume was not put back";
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
}

// The session ends (SIGTERM from a logout) or the user presses Ctrl+C (SIGINT) while the
// hotkey is held and the microphone records: the application quits promptly and normally,
// with the volume put back and its private folder and socket removed.
TEST_F(RealDesktopDictationTest, ATerminationSignalDuringADictationQuitsNormallyAndPutsTheVolumeBack) {
    prepareUserFolders();
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
        ASSERT_TRUE(run({"pactl", "set-sink-volume", "@DEFAULT_SINK@", "80%"}, session_).exitedWithZero);
        auto application = ChildProcess::start({applicationPath().string()}, session_, scratch_ / "stderr.txt");
        ASSERT_NE(application, nullptr);
        ASSERT_TRUE(application->waitForLine("Quillora is running", true, 30s)) << application->standardError();
        ASSERT_TRUE(holdHotkeyUntilRecording(Clock::now() + 40s))
            << "the application never recorded while the hotkey was held\n"
            << application->standardError();
        ASSERT_EQ(sinkVolumePercent(), 5) << "the volume was not lowered for the dictation";

        const auto status = application->terminate(signal, 20s);
        ASSERT_TRUE(run({"xdotool", "keyup", hotkeyName}, session_).exitedWithZero);
        ASSERT_TRUE(status.has_value()) << "the application did not end after the signal";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
            << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0) << "\n"
            << application->standardError();
        EXPECT_EQ(sinkVolumePercent(), 80) << "the volume was not put back";
        EXPECT_FALSE(fs::exists(fs::symlink_status(scratch_ / "run" / "quillora")));
        EXPECT_FALSE(fs::exists(fs::symlink_status(scratch_ / "run" / "quillora.socket")));
    }
}

// The application is killed outright (SIGKILL: the kernel's out-of-memory killer, a user's
// kill -9) while the user dictates: nothing of it can put the lowered volume back, and its
// socket stays behind. The next start is not kept out by what the killed one left, puts the
// volume back and serves later starts itself.
TEST_F(RealDesktopDictationTest, AVolumeLoweredWhenTheApplicationWasKilledMidDictationComesBackAtTheNextStart) {
    prepareUserFolders();
    ASSERT_TRUE(run({"pactl", "set-sink-volume", "@DEFAULT_SINK@", "80%"}, session_).exitedWithZero);
    ASSERT_EQ(sinkVolumePercent(), 80);

    auto killed = ChildProcess::start({applicationPath().string()}, session_, scratch_ / "killed-stderr.txt");
    ASSERT_NE(killed, nullptr);
    ASSERT_TRUE(killed->waitForLine("Quillora is running", true, 30s)) << killed->standardError();
    ASSERT_TRUE(holdHotkeyUntilRecording(Clock::now() + 40s))
        << "the application never recorded while the hotkey was held\n"
        << killed->standardError();
    ASSERT_EQ(sinkVolumePercent(), 5) << "the volume was not lowered for the dictation";

    const auto status = killed->terminate(SIGKILL, 10s);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    ASSERT_TRUE(run({"xdotool", "keyup", hotkeyName}, session_).exitedWithZero);
    EXPECT_EQ(sinkVolumePercent(), 5) << "a killed process put the volume back: the test shows nothing";
    const fs::path socket = scratch_ / "run" / "quillora.socket";
    EXPECT_TRUE(fs::exists(fs::symlink_status(socket))) << "the killed process left no socket behind";

    // The sound server reports each change of the sink's volume.
    auto events = ChildProcess::start({"pactl", "subscribe"}, session_);
    ASSERT_NE(events, nullptr);
    auto application = ChildProcess::start({applicationPath().string()}, session_, scratch_ / "stderr.txt");
    ASSERT_NE(application, nullptr);
    ASSERT_TRUE(application->waitForLine("Quillora is running", true, 30s)) << application->standardError();
    const auto deadline = Clock::now() + 20s;
    int volume = sinkVolumePercent();
    while (volume != 80 && Clock::now() < deadline &&
           events->waitForLine("Event 'change' on sink", true,
                               std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()))) {
        volume = sinkVolumePercent();
    }
    EXPECT_EQ(volume, 80) << "the volume the killed dictation lowered was not put back\n"
                          << application->standardError();

    // The new start listens on the socket the killed one left: a third start finds it.
    auto third = ChildProcess::start({applicationPath().string()}, session_, scratch_ / "third-stderr.txt");
    ASSERT_NE(third, nullptr);
    const auto thirdStatus = third->waitForExit(20s);
    ASSERT_TRUE(thirdStatus.has_value()) << "a third start did not end";
    EXPECT_TRUE(WIFEXITED(*thirdStatus) && WEXITSTATUS(*thirdStatus) == 0) << third->standardError();
    EXPECT_TRUE(third->waitForLine("Quillora is already running: its menu has been brought up.", false, 1s));

    ASSERT_TRUE(application->terminate(SIGTERM, 20s).has_value()) << "the application ignored SIGTERM";
}

}  // namespace
}  // namespace quillora
