#pragma once
// A tap provider for tests: it records what was asked for and lets the test deliver events
// as the session would, returning what the client decided about each.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Desktop/EventTap.hpp"

namespace desktop {

class FakeEventTapProvider : public EventTapProvider {
public:
    FakeEventTapProvider();
    ~FakeEventTapProvider() override;

    std::unique_ptr<EventTap> createTap(const EventTapRequest& request, EventTapCallback callback) override;

    /// The keyboard has every key but these (none at first).
    void setMissingKeys(std::vector<uint16_t> keyCodes) { missingKeys_ = std::move(keyCodes); }
    bool keyboardHasKey(uint16_t keyCode) override {
        return std::find(missingKeys_.begin(), missingKeys_.end(), keyCode) == missingKeys_.end();
    }

    /// The next createTap() calls throw EventTapError with this text and kind (until cleared).
    void failCreation(std::optional<std::string> message,
                      EventTapError::Reason reason = EventTapError::Reason::serverUnsupported) {
        failure_ = std::move(message);
        failureReason_ = reason;
    }

    /// Every request made so far, in order (also those that failed).
    const std::vector<EventTapRequest>& requests() const { return requests_; }
    /// Whether a tap made by this provider is alive, and whether it is enabled.
    bool hasLiveTap() const;
    bool isTapEnabled() const;

    /// Hands the event to the live tap's callback and returns its answer. An event reaching
    /// no tap (none alive, or disabled) passes.
    EventDisposition deliver(const KeyEvent& event);

    /// Convenience for tables of cases.
    EventDisposition keyDown(uint16_t keyCode, uint64_t flags = 0) { return deliver({EventType::keyDown, keyCode, flags}); }
    EventDisposition keyUp(uint16_t keyCode, uint64_t flags = 0) { return deliver({EventType::keyUp, keyCode, flags}); }
    EventDisposition flagsChanged(uint16_t keyCode, uint64_t flags) { return deliver({EventType::flagsChanged, keyCode, flags}); }

    /// The system switches the tap off and tells the client, as a slow tap would experience.
    EventDisposition disableByTimeout();

private:
    class Tap;
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::optional<std::string> failure_;
    EventTapError::Reason failureReason_ = EventTapError::Reason::serverUnsupported;
    std::vector<EventTapRequest> requests_;
    std::vector<uint16_t> missingKeys_;
};

}  // namespace desktop
