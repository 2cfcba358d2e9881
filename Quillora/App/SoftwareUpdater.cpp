#include "Quillora/App/SoftwareUpdater.hpp"

#include <nlohmann/json.hpp>

#include <cctype>
#include <limits>
#include <thread>

#include "Platform/Net/Session.hpp"
#include "Platform/Net/Url.hpp"
#include "Platform/Json/BoundedJson.hpp"

#ifndef QUILLORA_UPDATE_FEED_URL
#define QUILLORA_UPDATE_FEED_URL ""
#endif
#ifndef QUILLORA_VERSION
#define QUILLORA_VERSION "0.0.0"
#endif

namespace quillora {
namespace {

std::vector<long> versionParts(const std::string& text) {
    std::vector<long> parts;
    size_t position = 0;
    while (position <= text.size()) {
        size_t end = text.find('.', position);
        if (end == std::string::npos) end = text.size();
        long value = 0;
        for (size_t i = position; i < end && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
            // The feed may claim any number of digits: a part too large to hold counts as the
            // largest one instead of overflowing.
            const long digit = text[i] - '0';
            constexpr long largest = std::numeric_limits<long>::max();
            value = value > (largest - digit) / 10 ? largest : value * 10 + digit;
        }
        parts.push_back(value);
        position = end + 1;
    }
    while (!parts.empty() && parts.back() == 0) parts.pop_back();
    return parts;
}

/// Fetches and reads the feed; returns the text to show. Runs off the main thread.
QString runCheck(const std::string& feedURL, const std::string& currentVersion) {
    auto url = net::Url::parse(feedURL);
    if (!url) return QStringLiteral("Update check failed: the update feed address is invalid.");
    try {
        net::Session session;
        net::Request request(*url);
        request.timeoutInterval = 30;
        request.maximumBodyBytes = SoftwareUpdater::maximumFeedBytes;
        auto result = session.data(request);
        if (!result.response.isSuccess()) {
            return QStringLiteral("Update check failed: the update server answered with status %1.")
                .arg(result.response.statusCode);
        }
        return SoftwareUpdater::readFeed(std::string_view(reinterpret_cast<const char*>(result.body.data()), result.body.size()),
                                         currentVersion);
    } catch (const std::exception& error) {
        return QStringLiteral("Update check failed: %1").arg(QString::fromUtf8(error.what()));
    }
}

}  // namespace

std::string SoftwareUpdater::configuredFeedURL() { return QUILLORA_UPDATE_FEED_URL; }
std::string SoftwareUpdater::currentVersion() { return QUILLORA_VERSION; }

SoftwareUpdater::SoftwareUpdater(QObject* parent) : SoftwareUpdater(configuredFeedURL(), currentVersion(), parent) {}

SoftwareUpdater::SoftwareUpdater(std::string feedURL, std::string currentVersion, QObject* parent)
    : QObject(parent),
      feedURL_(std::move(feedURL)),
      currentVersion_(std::move(currentVersion)),
      outcomes_(new BlockReceiver(this)) {
    // The updater starts at once: with a feed it can check straight away.
    setCanCheckForUpdates(!feedURL_.empty());
}

// A check runs on a thread of its own (not Qt's pool, which hands its tasks between threads
// through locks no race detector sees); the updater's end waits for it (at most the request's
// time-out), as the application's end waited for Qt's pool before.
SoftwareUpdater::~SoftwareUpdater() {
    if (check_.joinable()) check_.join();
}

void SoftwareUpdater::setCanCheckForUpdates(bool value) {
    if (value == canCheckForUpdates_) return;
    canCheckForUpdates_ = value;
    emit canCheckForUpdatesChanged();
}

void SoftwareUpdater::checkForUpdates() {
    if (feedURL_.empty()) {
        finishCheck(QStringLiteral("Updates cannot be checked: this build has no update feed."));
        return;
    }
    if (checking_) return;
    checking_ = true;
    setCanCheckForUpdates(false);
    if (check_.joinable()) check_.join();  // the last check has posted its outcome: it is ending
    check_ = std::thread([this, feedURL = feedURL_, currentVersion = currentVersion_] {
        QString message = runCheck(feedURL, currentVersion);
        outcomes_->post([this, message] { finishCheck(message); });
    });
}

void SoftwareUpdater::finishCheck(const QString& message) {
    if (checking_) {
        checking_ = false;
        setCanCheckForUpdates(!feedURL_.empty());
    }
    lastResult_ = message;
    emit checkFinished(message);
}

QString SoftwareUpdater::readFeed(std::string_view body, const std::string& currentVersion) {
    try {
        auto feed = boundedjson::parse(body);
        std::string latest = feed.at("version").get<std::string>();
        if (compareVersions(latest, currentVersion) <= 0) {
            return QStringLiteral("Quillora %1 is the latest version.").arg(QString::fromStdString(currentVersion));
        }
        QString message = QStringLiteral("Quillora %1 is available.").arg(QString::fromStdString(latest));
        if (feed.contains("url") && feed["url"].is_string()) {
            message += QStringLiteral(" Download it from %1").arg(QString::fromStdString(feed["url"].get<std::string>()));
        }
        return message;
    } catch (const nlohmann::json::exception&) {
        return QStringLiteral("Update check failed: the update feed could not be read.");
    }
}

int SoftwareUpdater::compareVersions(const std::string& a, const std::string& b) {
    auto left = versionParts(a);
    auto right = versionParts(b);
    if (left < right) return -1;
    if (left > right) return 1;
    return 0;
}

}  // namespace quillora
