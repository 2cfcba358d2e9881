#pragma once
// A private PulseAudio server for a test, in a folder of its own: a null sink "nul" whose
// volume can be read and set, and a microphone "testmic" fed from a FIFO (16-bit, 16 kHz,
// mono). The test talks to it through server() only, so tests run in parallel; the server
// ends with the object. When pulseaudio is not installed, start() says so and the test skips.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class PulseAudioServer {
public:
    /// The running server, or nullptr with the reason (not installed, failed to start).
    static std::unique_ptr<PulseAudioServer> start(std::string& unavailableReason);
    ~PulseAudioServer();
    PulseAudioServer(const PulseAudioServer&) = delete;
    PulseAudioServer& operator=(const PulseAudioServer&) = delete;

    /// The server address for the client library.
    std::string server() const { return "unix:" + (folder_ / "native").string(); }

    /// Loads one more module into the server ("module-null-source source_name=headset ...");
    /// false when pactl is missing or the server refuses it.
    bool loadModule(const std::string& arguments);

    /// Writes 16-bit samples (given as floats in [-1, 1]) into the microphone's FIFO.
    bool speak(const std::vector<float>& samples);

    /// A tone of `seconds` at 16 kHz.
    static std::vector<float> tone(double seconds, float amplitude, double frequency = 440.0);

private:
    explicit PulseAudioServer(std::filesystem::path folder) : folder_(std::move(folder)) {}

    bool launch(std::string& unavailableReason);

    std::filesystem::path folder_;
    pid_t pid_ = -1;
    int fifo_ = -1;
    std::thread drain_;
    std::mutex mutex_;
    std::condition_variable ready_changed_;
    bool ready_ = false;
    bool ended_ = false;
};

/// A fixture whose tests each get a server of their own; they skip when pulseaudio is not
/// installed.
class PulseAudioServerTest : public ::testing::Test {
protected:
    void SetUp() override;

    std::unique_ptr<PulseAudioServer> server_;
};

}  // namespace testsupport
