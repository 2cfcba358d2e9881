// The main() of every test program: it prepares the process environment before any test
// runs, so a test behaves the same under CTest and when started by hand.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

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
    return RUN_ALL_TESTS();
}
