#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "Quillora/App/SoftwareUpdater.hpp"
#include "Tests/Support/FakeHub.hpp"
#include "Tests/Support/Qt/QtApplication.hpp"

namespace {

using quillora::SoftwareUpdater;

QCoreApplication& application() { return testsupport::sharedApplication<QCoreApplication>(); }

// The feed server holds its answer until the test releases it.
void holdTheAnswer(testsupport::FakeHub& feed) {
    feed.route("/feed.json", [](const auto&) {
        auto reply = testsupport::FakeHub::Reply::of(200, R"({"version":"1.0.0"})");
        reply.stall = true;
        return reply;
    });
}

QString checkOnce(SoftwareUpdater& updater) {
    application();
    QSignalSpy finished(&updater, &SoftwareUpdater::checkFinished);
    updater.checkForUpdates();
    if (finished.isEmpty()) {
        EXPECT_TRUE(finished.wait(10000));
    }
    EXPECT_EQ(finished.count(), 1);
    return finished.isEmpty() ? QString() : finished.takeFirst().at(0).toString();
}

TEST(SoftwareUpdater, WithoutAFeedItCannotCheckAndSaysSo) {
    SoftwareUpdater updater("", "1.0.0");
    EXPECT_FALSE(updater.canCheckForUpdates());
    EXPECT_EQ(checkOnce(updater), "Updates cannot be checked: this build has no update feed.");
}

TEST(SoftwareUpdater, ReportsWhatTheFeedSays) {
    testsupport::FakeHub feed;
    struct Case {
        int status;
        std::string body;
        std::string expected;
    };
    std::vector<Case> cases{
        {200, R"({"version":"1.2.0","url":"https://example.invalid/q"})",
         "Quillora 1.2.0 is available. Download it from https://example.invalid/q"},
        {200, R"({"version":"1.0"})", "Quillora 1.0.0 is the latest version."},
        {200, R"({"version":"0.9.9"})", "Quillora 1.0.0 is the latest version."},
        {404, "missing", "Update check failed: the update server answered with status 404."},
        {200, "not json", "Update check failed: the update feed could not be read."},
        // A valid feed that runs past the limit is not read at all.
        {200, R"({"version":"1.2.0",)" + std::string(SoftwareUpdater::maximumFeedBytes, ' ') + R"("url":"x"})",
         "Update check failed: The response is longer than 65536 bytes."},
    };
    for (const auto& c : cases) {
        feed.route("/feed.json", [&](const auto&) {
            return testsupport::FakeHub::Reply::of(c.status, c.body, "application/json");
        });
        SoftwareUpdater updater(feed.baseURL() + "/feed.json", "1.0.0");
        ASSERT_TRUE(updater.canCheckForUpdates());
        EXPECT_EQ(checkOnce(updater).toStdString(), c.expected) << c.body.substr(0, 40);
        EXPECT_TRUE(updater.canCheckForUpdates());
    }
}

TEST(SoftwareUpdater, CannotStartASecondCheckWhileOneRuns) {
    testsupport::FakeHub feed;
    holdTheAnswer(feed);
    application();
    SoftwareUpdater updater(feed.baseURL() + "/feed.json", "1.0.0");
    QSignalSpy finished(&updater, &SoftwareUpdater::checkFinished);
    updater.checkForUpdates();
    EXPECT_FALSE(updater.canCheckForUpdates());
    updater.checkForUpdates();  // ignored while the first runs
    feed.releaseStalled();
    EXPECT_TRUE(finished.wait(10000));
    QCoreApplication::processEvents();
    EXPECT_EQ(finished.count(), 1);
    EXPECT_TRUE(updater.canCheckForUpdates());
}

// The application quitting while a check waits on a feed server that holds its answer: the
// updater goes at once, stopping the check, instead of holding the quit until the server
// answers or the request times out (half a minute without a byte). The bound below only
// keeps a broken updater from hanging the test.
TEST(SoftwareUpdater, GoingAwayStopsACheckStillWaitingForTheServer) {
    testsupport::FakeHub feed;
    holdTheAnswer(feed);
    application();
    auto updater = std::make_unique<SoftwareUpdater>(feed.baseURL() + "/feed.json", "1.0.0");
    updater->checkForUpdates();

    std::mutex mutex;
    std::condition_variable changed;
    bool gone = false;
    bool serverReleased = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, std::chrono::seconds(15), [&] { return gone; })) {
            serverReleased = true;
            feed.releaseStalled();
        }
    });
    updater.reset();
    {
        std::lock_guard lock(mutex);
        gone = true;
    }
    changed.notify_all();
    watchdog.join();
    EXPECT_FALSE(serverReleased) << "the updater waited for the feed server to answer before it went";
}

TEST(SoftwareUpdater, VersionsCompareNumerically) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    const Case cases[] = {
        {"1.10", "1.9", 1},
        {"1.0", "1.0.0", 0},
        {"0.9.9", "1", -1},
        {"2.0.1", "2.0.01", 0},
        // A feed's version with more digits than a number holds compares by its value.
        {"1.99999999999999999999999", "1.2", 1},
        {"3", "99999999999999999999999.1", -1},
        {"1.99999999999999999999999", "1.99999999999999999999998", 1},
        // A pre-release comes before its release and after the release before it.
        {"1.3.0-beta.1", "1.3.0", -1},
        {"1.3.0-rc.1", "1.2.9", 1},
        {"1.3.0-alpha", "1.3.0-beta", -1},
        {"1.3.0-beta.2", "1.3.0-beta.10", -1},
        {"1.3.0-beta", "1.3.0-beta.1", -1},
        {"1.3.0-1", "1.3.0-alpha", -1},
        // A leading "v" and build metadata do not count.
        {"v1.4", "1.4.0", 0},
        {"1.4.0+build.7", "1.4.0", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SoftwareUpdater::compareVersions(c.a, c.b), c.expected) << c.a << " against " << c.b;
        EXPECT_EQ(SoftwareUpdater::compareVersions(c.b, c.a), -c.expected) << c.b << " against " << c.a;
    }
}

// The feed comes from a server: a version that is not one is a failed check (never "the
// latest version"), and only a web address is offered as where to download.
TEST(SoftwareUpdater, ReadsOnlyVersionsAndWebAddressesFromTheFeed) {
    const std::string longAddress = "https://example.invalid/" + std::string(SoftwareUpdater::maximumAddressLength, 'a');
    const std::string longVersion = "2." + std::string(SoftwareUpdater::maximumVersionLength, '1');
    struct Case {
        std::string body;
        std::string expected;
    };
    const std::string unreadable = "Update check failed: the update feed could not be read.";
    const std::vector<Case> cases{
        {R"({"version":"v2.0"})", "Quillora v2.0 is available."},
        {R"({"version":"1.3.0-rc.1"})", "Quillora 1.3.0 is the latest version."},
        {R"({"version":"1.3.1-rc.1"})", "Quillora 1.3.1-rc.1 is available."},
        {R"({"version":"latest"})", unreadable},
        {R"({"version":""})", unreadable},
        {R"({"version":"2.0 is out: run the installer at once"})", unreadable},
        {R"({"version":"2..0"})", unreadable},
        {R"({"version":"2.0-"})", unreadable},
        {R"({"version":")" + longVersion + R"("})", unreadable},
        {R"({"version":"2.0","url":"http://example.invalid/q"})",
         "Quillora 2.0 is available. Download it from http://example.invalid/q"},
        {R"({"version":"2.0","url":"file:///tmp/quillora-installer.sh"})", "Quillora 2.0 is available."},
        {R"json({"version":"2.0","url":"javascript:alert(1)"})json", "Quillora 2.0 is available."},
        {R"({"version":"2.0","url":"https://example.invalid/q\n\nThen run it as root"})",
         "Quillora 2.0 is available."},
        {R"({"version":"2.0","url":"https:///no-host"})", "Quillora 2.0 is available."},
        {R"({"version":"2.0","url":")" + longAddress + R"("})", "Quillora 2.0 is available."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SoftwareUpdater::readFeed(c.body, "1.3.0").toStdString(), c.expected) << c.body.substr(0, 80);
    }
}

}  // namespace
