#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>

#include "Quillora/App/SoftwareUpdater.hpp"
#include "Tests/Support/FakeHub.hpp"
#include "Tests/Support/Qt/QtApplication.hpp"

namespace {

using quillora::SoftwareUpdater;

QCoreApplication& application() { return testsupport::sharedApplication<QCoreApplication>(); }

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
    feed.route("/feed.json", [](const auto&) {
        auto reply = testsupport::FakeHub::Reply::of(200, R"({"version":"1.0.0"})");
        reply.stall = true;
        return reply;
    });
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

TEST(SoftwareUpdater, VersionsCompareNumerically) {
    EXPECT_EQ(SoftwareUpdater::compareVersions("1.10", "1.9"), 1);
    EXPECT_EQ(SoftwareUpdater::compareVersions("1.0", "1.0.0"), 0);
    EXPECT_EQ(SoftwareUpdater::compareVersions("0.9.9", "1"), -1);
    // A feed's version with more digits than a number holds is newer, not undefined.
    EXPECT_EQ(SoftwareUpdater::compareVersions("1.99999999999999999999999", "1.2"), 1);
    EXPECT_EQ(SoftwareUpdater::compareVersions("3", "99999999999999999999999.1"), -1);
}

}  // namespace
