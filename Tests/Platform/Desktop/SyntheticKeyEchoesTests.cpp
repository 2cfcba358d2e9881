#include "Platform/Desktop/SyntheticKeyEchoes.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace desktop {
namespace {

using namespace std::chrono_literals;
using Echo = SyntheticKeyEchoes::Echo;

class SyntheticKeyEchoesTest : public testing::Test {
protected:
    // A tap that has watched from the start.
    bool taken(const Echo& seen) { return echoes_.take(seen, {}); }

    std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} + 1h;
    SyntheticKeyEchoes echoes_{[this] { return now_; }};
};

TEST_F(SyntheticKeyEchoesTest, AnAnnouncedEventIsTakenOnceAndOnlyWhenEverythingMatches) {
    const Echo sent{":5", 50, false, 7};
    struct Case {
        const char* name;
        Echo seen;
        bool taken;
    };
    const Case cases[] = {
        {"another display", {":6", 50, false, 7}, false},
        {"another key", {":5", 62, false, 7}, false},
        {"the press instead of the release", {":5", 50, true, 7}, false},
        {"from another device: the user's own key", {":5", 50, false, 8}, false},
        {"the event itself", sent, true},
        {"the event a second time", sent, false},
    };
    echoes_.expect(sent);
    for (const Case& c : cases) {
        EXPECT_EQ(taken(c.seen), c.taken) << c.name;
    }
}

TEST_F(SyntheticKeyEchoesTest, RepeatedEventsAreTakenAsOftenAsAnnounced) {
    // A modifier released and pressed again around a shortcut, twice in a row.
    for (int i = 0; i < 2; ++i) {
        echoes_.expect({":5", 64, false, 7});
        echoes_.expect({":5", 64, true, 7});
    }
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(taken({":5", 64, false, 7}));
        EXPECT_TRUE(taken({":5", 64, true, 7}));
    }
    EXPECT_FALSE(taken({":5", 64, true, 7}));
}

TEST_F(SyntheticKeyEchoesTest, AnUnknownSenderMatchesEverySource) {
    echoes_.expect({":5", 55, true, SyntheticKeyEchoes::anyDevice});
    EXPECT_TRUE(taken({":5", 55, true, 12}));
}

// Announcements no tap took must not swallow the user's events later: they expire, and a
// tap that started watching after them never saw their events.
TEST_F(SyntheticKeyEchoesTest, OldAnnouncementsSwallowNoLaterEvent) {
    const Echo sent{":5", 50, false, 7};
    echoes_.expect(sent);
    now_ += 1900ms;
    echoes_.expect(sent);
    now_ += 200ms;  // the first is 2.1 s old, the second 0.2 s
    EXPECT_TRUE(taken(sent));
    EXPECT_FALSE(taken(sent));

    echoes_.expect(sent);
    now_ += 10ms;
    const auto tapStarted = echoes_.now();
    EXPECT_FALSE(echoes_.take(sent, tapStarted));
    echoes_.expect(sent);
    EXPECT_TRUE(echoes_.take(sent, tapStarted));
}

}  // namespace
}  // namespace desktop
