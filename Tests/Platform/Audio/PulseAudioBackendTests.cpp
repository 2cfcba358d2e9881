#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Platform/Audio/AudioDeviceError.hpp"
#include "Platform/Audio/PulseAudioEngine.hpp"
#include "Platform/Audio/PulseAudioHardware.hpp"
#include "Tests/Support/PulseAudioServer.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace avf {
namespace {

class PulseAudioBackendTest : public testsupport::PulseAudioServerTest {};

TEST_F(PulseAudioBackendTest, ListsMicrophonesWithoutMonitorsAndTheDefaults) {
    PulseAudioHardware hardware(server_->server());
    auto devices = hardware.inputDevices();
    ASSERT_EQ(devices.size(), 1u);  // the null sink's monitor is no microphone
    EXPECT_EQ(devices[0].uid, "testmic");
    EXPECT_FALSE(devices[0].name.empty());
    EXPECT_NE(devices[0].name, devices[0].uid);
    EXPECT_EQ(devices[0].inputChannels, 1u);
    EXPECT_EQ(hardware.defaultInputDevice(), devices[0].id);
    EXPECT_TRUE(hardware.defaultOutputDevice().has_value());
}

TEST_F(PulseAudioBackendTest, SinkVolumePerElement) {
    PulseAudioHardware hardware(server_->server());
    auto sink = hardware.defaultOutputDevice();
    ASSERT_TRUE(sink.has_value());
    EXPECT_EQ(hardware.outputVolume(*sink, 0), 1.0f);
    EXPECT_EQ(hardware.outputVolume(*sink, 1), 1.0f);
    EXPECT_EQ(hardware.outputVolume(*sink, 2), 1.0f);
    EXPECT_FALSE(hardware.outputVolume(*sink, 3).has_value());  // a stereo sink has two channels

    // One channel alone, then every channel at once; values round-trip exactly.
    ASSERT_TRUE(hardware.setOutputVolume(*sink, 1, 0.5f));
    EXPECT_EQ(hardware.outputVolume(*sink, 1), 0.5f);
    EXPECT_EQ(hardware.outputVolume(*sink, 2), 1.0f);
    EXPECT_EQ(hardware.outputVolume(*sink, 0), 1.0f);  // the loudest channel
    ASSERT_TRUE(hardware.setOutputVolume(*sink, 0, 0.05f));
    EXPECT_NEAR(*hardware.outputVolume(*sink, 1), 0.05f, 1e-5);
    EXPECT_NEAR(*hardware.outputVolume(*sink, 2), 0.05f, 1e-5);
    float odd = 0.73f;
    ASSERT_TRUE(hardware.setOutputVolume(*sink, 0, odd));
    float read = *hardware.outputVolume(*sink, 0);
    ASSERT_TRUE(hardware.setOutputVolume(*sink, 0, read));
    EXPECT_EQ(hardware.outputVolume(*sink, 0), read);

    EXPECT_FALSE(hardware.setOutputVolume(*sink, 3, 0.5f));
    EXPECT_FALSE(hardware.outputVolume(9999, 0).has_value());
    EXPECT_FALSE(hardware.setOutputVolume(9999, 0, 0.5f));
}

// A sink's name is its persistent UID: it finds the sink under whatever index it has now.
TEST_F(PulseAudioBackendTest, OutputDevicesByTheirPersistentName) {
    PulseAudioHardware hardware(server_->server());
    auto sink = hardware.defaultOutputDevice();
    ASSERT_TRUE(sink.has_value());
    EXPECT_EQ(hardware.outputDeviceUID(*sink), "nul");
    EXPECT_EQ(hardware.outputDeviceWithUID("nul"), sink);

    ASSERT_TRUE(server_->loadModule("module-null-sink sink_name=headphones"));
    auto headphones = hardware.outputDeviceWithUID("headphones");
    ASSERT_TRUE(headphones.has_value());
    EXPECT_NE(*headphones, *sink);
    EXPECT_EQ(hardware.outputDeviceUID(*headphones), "headphones");

    for (const char* missing : {"no-such-sink", "", "a name with spaces", "nul.monitor"}) {
        EXPECT_FALSE(hardware.outputDeviceWithUID(missing).has_value()) << missing;
    }
    EXPECT_FALSE(hardware.outputDeviceUID(9999).has_value());
    // Still connected after the lookups that found nothing.
    EXPECT_EQ(hardware.outputDeviceWithUID("nul"), sink);
}

TEST_F(PulseAudioBackendTest, RecordsWhatTheMicrophoneHearsInTapSizedBuffers) {
    PulseAudioEngine engine(server_->server());
    auto format = engine.inputFormat();
    ASSERT_TRUE(format.has_value());
    EXPECT_EQ(*format, *AudioFormat::standard(16000, 1));

    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<float> recorded;
    std::vector<uint32_t> sizes;
    engine.installTap(1024, *format, [&](const PCMBuffer& buffer) {
        std::lock_guard lock(mutex);
        sizes.push_back(buffer.frameLength());
        auto samples = buffer.channelSamples(0);
        recorded.insert(recorded.end(), samples.begin(), samples.end());
        arrived.notify_all();
    });
    engine.start();
    EXPECT_TRUE(engine.isRunning());

    auto tone = testsupport::PulseAudioServer::tone(0.5, 0.5f);
    // Quiet after the tone pushes its last frames out in whole buffers.
    std::vector<float> spoken = tone;
    spoken.resize(tone.size() + 3200, 0.0f);
    ASSERT_TRUE(server_->speak(spoken));
    {
        std::unique_lock lock(mutex);
        // The tone has arrived once a buffer holds loud samples and the whole tone followed.
        ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(20), [&] {
            auto loud = std::find_if(recorded.begin(), recorded.end(), [](float x) { return std::fabs(x) > 0.1f; });
            return loud != recorded.end() && recorded.end() - loud >= static_cast<long>(tone.size());
        }));
    }
    engine.removeTap();
    engine.stop();
    EXPECT_FALSE(engine.isRunning());

    std::lock_guard lock(mutex);
    ASSERT_FALSE(sizes.empty());
    for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], 1024u) << "buffer " << i;
    auto loud = std::find_if(recorded.begin(), recorded.end(), [](float x) { return std::fabs(x) > 0.1f; });
    ASSERT_NE(loud, recorded.end());
    // The recording holds the tone sample for sample (16-bit precision), from its first
    // loud sample on.
    size_t start = 0;
    while (std::fabs(tone[start]) <= 0.1f) ++start;
    size_t compared = 0;
    for (size_t i = start; i < tone.size() && loud + static_cast<long>(i - start) < recorded.end(); ++i, ++compared) {
        ASSERT_NEAR(*(loud + static_cast<long>(i - start)), tone[i], 1e-3) << "sample " << i;
    }
    EXPECT_EQ(compared, tone.size() - start);
}

TEST_F(PulseAudioBackendTest, MissingDeviceHasNoFormat) {
    PulseAudioEngine engine(server_->server());
    engine.setInputDevice("no-such-source");
    EXPECT_FALSE(engine.inputFormat().has_value());
    engine.setInputDevice("testmic");
    EXPECT_TRUE(engine.inputFormat().has_value());
    // The output's monitor is a source, but never the default input.
    engine.setInputDevice(std::nullopt);
    EXPECT_EQ(engine.inputFormat(), AudioFormat::standard(16000, 1));
}

TEST(PulseAudioWithoutServerTest, EveryOperationFailsClearlyAndAtOnce) {
    const std::string nowhere = "unix:/nonexistent/pulse/native";
    PulseAudioEngine engine(nowhere);
    try {
        engine.inputFormat();
        FAIL() << "a format without a server";
    } catch (const AudioDeviceError& error) {
        EXPECT_EQ(std::string(error.what()).rfind("Cannot connect to the PulseAudio server: ", 0), 0u) << error.what();
    }
    PulseAudioHardware hardware(nowhere);
    EXPECT_THROW(hardware.inputDevices(), AudioDeviceError);
    EXPECT_FALSE(hardware.defaultInputDevice().has_value());
    EXPECT_FALSE(hardware.defaultOutputDevice().has_value());
    EXPECT_FALSE(hardware.outputVolume(0, 0).has_value());
    EXPECT_FALSE(hardware.setOutputVolume(0, 0, 0.5f));
    EXPECT_FALSE(hardware.outputDeviceUID(0).has_value());
    // No server is not the same as no such device: the caller may try again later.
    EXPECT_THROW(hardware.outputDeviceWithUID("nul"), AudioDeviceError);
}

// A socket where a sound server would listen that hangs up on every client at once, counting
// them: each connection attempt of the client library is one.
class HangingUpServer {
public:
    explicit HangingUpServer(const std::filesystem::path& path) : path_(path) {
        listening_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.string().copy(address.sun_path, sizeof address.sun_path - 1);
        if (bind(listening_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listening_, 16) != 0) {
            ADD_FAILURE() << "cannot listen at " << path;
            return;
        }
        thread_ = std::thread([this] {
            for (int client; (client = accept(listening_, nullptr, nullptr)) >= 0;) {
                ++attempts_;
                close(client);
            }
        });
    }
    ~HangingUpServer() {
        shutdown(listening_, SHUT_RDWR);  // ends the accept loop
        if (thread_.joinable()) thread_.join();
        close(listening_);
    }
    std::string server() const { return "unix:" + path_.string(); }
    int attempts() const { return attempts_; }

private:
    std::filesystem::path path_;
    int listening_ = -1;
    std::atomic<int> attempts_ = 0;
    std::thread thread_;
};

// Without a server, one failed attempt answers every call for the retry interval: the menu
// asks eight times as it comes up, and each attempt costs an event thread.
TEST(PulseAudioWithoutServerTest, AFailedConnectionIsNotAttemptedAgainWithinTheRetryInterval) {
    struct Case {
        const char* name;
        std::chrono::milliseconds retryInterval;
        int expectedAttempts;  // for the six calls below
    };
    for (const Case& c : {Case{"a long interval", std::chrono::hours(1), 1}, Case{"no interval", std::chrono::milliseconds(0), 6}}) {
        SCOPED_TRACE(c.name);
        testsupport::ScratchFolder scratch;
        HangingUpServer hangingUp(scratch / "native");
        PulseAudioHardware hardware(hangingUp.server(), c.retryInterval);
        std::string firstReason;
        try {
            hardware.inputDevices();
            ADD_FAILURE() << "devices without a server";
        } catch (const AudioDeviceError& error) {
            firstReason = error.what();
        }
        EXPECT_EQ(firstReason.rfind("Cannot connect to the PulseAudio server: ", 0), 0u) << firstReason;
        try {
            hardware.inputDevices();
            ADD_FAILURE() << "devices without a server";
        } catch (const AudioDeviceError& error) {
            EXPECT_EQ(error.what(), firstReason);  // the same reason, whether attempted again or not
        }
        EXPECT_FALSE(hardware.defaultInputDevice().has_value());
        EXPECT_FALSE(hardware.defaultOutputDevice().has_value());
        EXPECT_FALSE(hardware.outputVolume(0, 0).has_value());
        EXPECT_FALSE(hardware.setOutputVolume(0, 0, 0.5f));
        EXPECT_EQ(hangingUp.attempts(), c.expectedAttempts);
    }
}

}  // namespace
}  // namespace avf
