#pragma once
// Permissions for widget tests: set the answers, watch the requests, answer a pending
// microphone request when the test chooses.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Quillora/UI/PermissionServices.hpp"

namespace testsupport {

class FakePermissionServices : public quillora::ui::PermissionServices {
public:
    bool microphone = false;
    bool accessibility = false;
    /// What openAccessibilitySettings answers (nothing: a settings program started).
    std::optional<std::string> settingsAnswer;
    int microphoneChecks = 0;
    int accessibilityChecks = 0;
    int settingsOpened = 0;

    bool microphoneAuthorized() override {
        ++microphoneChecks;
        return microphone;
    }
    void requestMicrophoneAccess(std::function<void(bool)> answer) override { pending_.push_back(std::move(answer)); }
    bool accessibilityTrusted() override {
        ++accessibilityChecks;
        return accessibility;
    }
    std::optional<std::string> openAccessibilitySettings() override {
        ++settingsOpened;
        return settingsAnswer;
    }

    size_t pendingRequests() const { return pending_.size(); }
    /// Answers every pending microphone request, as the main thread would receive it.
    void answerRequests(bool granted) {
        auto pending = std::move(pending_);
        pending_.clear();
        for (auto& answer : pending) answer(granted);
    }

private:
    std::vector<std::function<void(bool)>> pending_;
};

}  // namespace testsupport
