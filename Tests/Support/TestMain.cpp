// The main() of every test program: it prepares the process environment before any test
// runs, so a test behaves the same under CTest and when started by hand.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <string>

namespace {

// The sanitizer run preloads a library that notes which tests start threads (so that those run
// again under ThreadSanitizer); when it is there, it is told which test runs.
class RunningTestNotice : public testing::EmptyTestEventListener {
public:
    using Notify = void (*)(const char*);
    explicit RunningTestNotice(Notify notify) : notify_(notify) {}
    void OnTestStart(const testing::TestInfo& test) override {
        const std::string name = std::string(test.test_suite_name()) + "." + test.name();
        notify_(name.c_str());
    }
    void OnTestEnd(const testing::TestInfo&) override { notify_(""); }

private:
    Notify notify_;
};

}  // namespace

int main(int argc, char** argv) {
    // Widgets render without a display.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Where tests leave files for a reviewer (window renders).
    setenv("QUILLORA_TEST_BINARY_DIR", QUILLORA_TEST_BINARY_DIR, 0);
    // No test may reach a real model hub: unless a test starts its own hub on 127.0.0.1 and
    // points the engine at it, downloads go to a closed loopback port and fail at once.
    setenv("REGISTRY_URL", "http://127.0.0.1:9", 1);
    for (const char* name : {"MODEL_REGISTRY_URL", "HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN",
                             "https_proxy", "http_proxy", "HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) {
        unsetenv(name);
    }
    testing::InitGoogleMock(&argc, argv);
    if (auto notify = reinterpret_cast<RunningTestNotice::Notify>(dlsym(RTLD_DEFAULT, "thread_start_log_running_test"))) {
        testing::UnitTest::GetInstance()->listeners().Append(new RunningTestNotice(notify));
    }
    return RUN_ALL_TESTS();
}
