/*
 * Keeps a mutex-guarded queue of announced key events, which senders append to and a tap removes
 * from when it sees a match. Both paths first drop what has outlived its lifetime, so the queue
 * stays short without a timer.
 */
#include "Platform/Desktop/SyntheticKeyEchoes.hpp"

#include <algorithm>

namespace desktop {

SyntheticKeyEchoes& SyntheticKeyEchoes::shared() {
    static SyntheticKeyEchoes instance([] { return std::chrono::steady_clock::now(); });
    return instance;
}

SyntheticKeyEchoes::SyntheticKeyEchoes(Clock clock) : clock_(std::move(clock)) {}

namespace {

constexpr auto lifetimeDuration = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
    std::chrono::duration<double>(SyntheticKeyEchoes::lifetime));

}  // namespace

void SyntheticKeyEchoes::expect(const Echo& echo) {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    dropExpired(now);
    expected_.push_back({echo, now});
}

bool SyntheticKeyEchoes::take(const Echo& seen, std::chrono::steady_clock::time_point watchingSince) {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    dropExpired(now);
    auto match = std::find_if(expected_.begin(), expected_.end(), [&](const Announcement& announcement) {
        const Echo& expected = announcement.echo;
        return announcement.made >= watchingSince && expected.display == seen.display &&
               expected.keycode == seen.keycode && expected.press == seen.press &&
               (expected.sourceDevice == anyDevice || expected.sourceDevice == seen.sourceDevice);
    });
    if (match == expected_.end()) return false;
    // Removes the oldest match only, so two identical announcements absorb two events and a third
    // counts as the user's.
    expected_.erase(match);
    return true;
}

// Call with `mutex_` held. An announcement made at 10.0 s is gone from 12.0 s on.
void SyntheticKeyEchoes::dropExpired(std::chrono::steady_clock::time_point now) {
    std::erase_if(expected_,
                  [&](const Announcement& announcement) { return announcement.made + lifetimeDuration <= now; });
}

}  // namespace desktop
