#pragma once
// Checks for a newer release of the application. The feed is a small JSON document
// ({"version": "1.2.0", "url": "https://..."}) at an address fixed when the application is
// built; a build without one cannot check and says so. A check only reports what it found:
// nothing is downloaded or run.

#include <QObject>
#include <QString>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "Quillora/Core/MainQueue/BlockReceiver.hpp"

namespace quillora {

class SoftwareUpdater : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged)

public:
    /// The feed of this build (empty when none was configured) and the running version.
    static std::string configuredFeedURL();
    static std::string currentVersion();

    /// Uses the build's feed and version.
    explicit SoftwareUpdater(QObject* parent = nullptr);
    /// A given feed and version (tests, other hosts).
    SoftwareUpdater(std::string feedURL, std::string currentVersion, QObject* parent = nullptr);
    ~SoftwareUpdater() override;

    /// True when a feed is configured and no check is running.
    bool canCheckForUpdates() const { return canCheckForUpdates_; }

    /// Starts a check in the background; `checkFinished` reports the outcome on this
    /// object's thread. Without a feed, reports at once that updates cannot be checked.
    void checkForUpdates();

    /// The outcome of the last finished check, if any.
    const std::optional<QString>& lastResult() const { return lastResult_; }

    /// The text to show for a feed's body (JSON with "version" and an optional "url"), the
    /// running version being `currentVersion`. A version that is not a version number makes
    /// the feed unreadable; an address is offered only when it is a web address (http, https).
    static QString readFeed(std::string_view body, const std::string& currentVersion);

    /// The largest feed a check reads: a feed is a few hundred bytes, and a server that sends
    /// more (a wrong address, a page instead of the feed, or a hostile one) is cut off rather
    /// than held in memory whole.
    static constexpr std::size_t maximumFeedBytes = 64 * 1024;

    /// The longest version and download address a feed may give; longer ones are not shown.
    static constexpr std::size_t maximumVersionLength = 64;
    static constexpr std::size_t maximumAddressLength = 2048;

    /// -1, 0 or 1 as version `a` is older than, equal to or newer than `b`: numbers part by
    /// part ("1.10" > "1.9", "1.0" = "1"), a pre-release before its release ("1.3.0-rc.1" <
    /// "1.3.0"), a leading "v" and build metadata ("+...") ignored.
    static int compareVersions(const std::string& a, const std::string& b);

signals:
    void canCheckForUpdatesChanged();
    void checkFinished(const QString& message);

private:
    void setCanCheckForUpdates(bool value);
    void finishCheck(const QString& message);

    std::string feedURL_;
    std::string currentVersion_;
    bool canCheckForUpdates_ = false;
    bool checking_ = false;
    std::optional<QString> lastResult_;
    // A check's outcome comes back through it; a child, so it lives on this object's thread
    // and goes after the destructor has joined the check.
    BlockReceiver* outcomes_;
    std::jthread check_;  // the last check's thread, joined before the next; stopped and joined at the end
};

}  // namespace quillora
