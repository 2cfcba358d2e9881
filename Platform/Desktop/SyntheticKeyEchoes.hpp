#pragma once
// The key events this process makes up come back to its own hotkey tap: X11 shows every key
// event of the session to a tap that watches the modifier keys, synthetic ones included. A
// paste sent while the user holds a modifier releases that modifier and presses it again
// afterwards, and its own keys (Ctrl, V, Insert) go down while the hotkey may be held; taken
// for the user's, they would end a dictation, start one, or cancel a pending start as typing.
//
// The synthetic keyboard announces each event here before it sends it; the tap takes every
// event it sees that matches an announcement and drops it. An announcement that no tap takes
// (no tap watches the modifiers, the tap was off) expires after `lifetime` seconds, and a tap
// takes none made before it started watching, so that none can swallow a later event of the
// user's.
//
// X key codes (8 to 255) and XInput device ids are X11's own: this is part of the X11 backend.

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace desktop {

class SyntheticKeyEchoes {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    /// One key event as the tap sees it.
    struct Echo {
        std::string display;  // the X display's name (":99")
        int keycode = 0;      // the X key code
        bool press = true;
        int sourceDevice = anyDevice;  // the XInput slave device that sends it
        bool operator==(const Echo&) const = default;
    };
    /// A source that matches every device: the sender could not tell which one it uses.
    static constexpr int anyDevice = -1;
    /// Seconds an announcement waits for its event. The tap reads its events from the main
    /// loop once the paste has returned: well under a second, even on a busy machine.
    static constexpr double lifetime = 2.0;

    /// The one instance of the process, on the steady clock.
    static SyntheticKeyEchoes& shared();

    explicit SyntheticKeyEchoes(Clock clock);

    /// The time on this registry's clock: a tap notes when it starts watching.
    std::chrono::steady_clock::time_point now() const { return clock_(); }

    /// The event is about to be sent.
    void expect(const Echo& echo);
    /// Whether `seen` is one of the events announced at or after `watchingSince` (when the
    /// tap that saw it started watching: it cannot see events sent before); if so it is
    /// taken (each announcement matches one event). An announcement with anyDevice matches
    /// every source.
    bool take(const Echo& seen, std::chrono::steady_clock::time_point watchingSince);

private:
    struct Announcement {
        Echo echo;
        std::chrono::steady_clock::time_point made;
    };

    void dropExpired(std::chrono::steady_clock::time_point now);

    Clock clock_;
    // The keyboard announces on the thread that sends, a tap takes on the thread that reads
    // its connection; guards `expected_` only.
    std::mutex mutex_;
    std::deque<Announcement> expected_;  // oldest first
};

}  // namespace desktop
