/*
 * Simulates a keyboard tap without a system event source: the provider passes a test's event
 * straight to the live tap, which filters it and calls the client's callback on the same call
 * stack. Provider and tap share one block holding a pointer to the live tap, and with no live tap
 * events pass.
 */
#include "Platform/Desktop/FakeEventTap.hpp"

namespace desktop {

// What the provider and its live tap share: the provider outlives nothing in particular, so
// the tap unregisters itself through this block when it is destroyed.
struct FakeEventTapProvider::Shared {
    Tap* live = nullptr;
};

class FakeEventTapProvider::Tap : public EventTap {
public:
    Tap(std::shared_ptr<Shared> shared, uint64_t mask, EventTapCallback callback)
        : shared_(std::move(shared)), mask_(mask), callback_(std::move(callback)) {
        shared_->live = this;
    }
    ~Tap() override {
        // The check matters when a newer tap has already registered: destroying the older one must
        // not clear the newer one's entry.
        if (shared_->live == this) shared_->live = nullptr;
    }

    void setEnabled(bool enabled) override { enabled_ = enabled; }
    bool isEnabled() const override { return enabled_; }
    int fileDescriptor() const override { return -1; }
    void processPendingEvents() override {}

    EventDisposition deliver(const KeyEvent& event) {
        // Notifications skip both the enabled check and the mask: they must reach a tap that has
        // just been switched off, and their huge type values cannot be used as shift counts for a
        // 64-bit mask.
        bool isNotification = event.type == EventType::tapDisabledByTimeout ||
                              event.type == EventType::tapDisabledByUserInput;
        if (!isNotification) {
            if (!enabled_) return EventDisposition::pass;
            // A key down has type 10, so its bit is 1 << 10, the same as EventMask::keyDown.
            uint64_t bit = uint64_t{1} << static_cast<uint32_t>(event.type);
            if ((mask_ & bit) == 0) return EventDisposition::pass;
        }
        return callback_(event);
    }

private:
    std::shared_ptr<Shared> shared_;
    uint64_t mask_;
    EventTapCallback callback_;
    bool enabled_ = true;
};

FakeEventTapProvider::FakeEventTapProvider() : shared_(std::make_shared<Shared>()) {}

FakeEventTapProvider::~FakeEventTapProvider() = default;

std::unique_ptr<EventTap> FakeEventTapProvider::createTap(const EventTapRequest& request, EventTapCallback callback) {
    // Recorded before the possible throw, so a test can count failed attempts as well.
    requests_.push_back(request);
    if (failure_) throw EventTapError(*failure_, failureReason_);
    return std::make_unique<Tap>(shared_, request.eventMask, std::move(callback));
}

bool FakeEventTapProvider::hasLiveTap() const {
    return shared_->live != nullptr;
}

bool FakeEventTapProvider::isTapEnabled() const {
    return shared_->live != nullptr && shared_->live->isEnabled();
}

EventDisposition FakeEventTapProvider::deliver(const KeyEvent& event) {
    if (shared_->live == nullptr) return EventDisposition::pass;
    return shared_->live->deliver(event);
}

EventDisposition FakeEventTapProvider::disableByTimeout() {
    if (shared_->live == nullptr) return EventDisposition::pass;
    // Switched off before the callback runs, so a client that enables the tap again from within
    // the callback leaves it enabled.
    shared_->live->setEnabled(false);
    return shared_->live->deliver({EventType::tapDisabledByTimeout, 0, 0});
}

}  // namespace desktop
