#include "Quillora/App/SoftwareUpdater.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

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

// A version as it compares: the numeric parts of its core (each as its digits without
// leading zeros, so any length compares exactly; trailing zero parts dropped, "1.0" being
// "1") and its pre-release identifiers after a "-" (a pre-release comes before its release:
// "1.3.0-beta" < "1.3.0"). A leading "v" and build metadata after a "+" do not count.
// Lenient, so that any two texts compare: a part that does not start with digits counts as 0.
struct ComparableVersion {
    std::vector<std::string> core;
    bool hasPrerelease = false;
    std::vector<std::string> prerelease;
};

std::vector<std::string> splitAtDots(std::string_view text) {
    std::vector<std::string> parts;
    std::size_t position = 0;
    while (true) {
        const std::size_t end = text.find('.', position);
        parts.emplace_back(text.substr(position, end == std::string_view::npos ? std::string_view::npos : end - position));
        if (end == std::string_view::npos) return parts;
        position = end + 1;
    }
}

bool allDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The digits of a whole number without leading zeros ("" for zero).
std::string withoutLeadingZeros(std::string_view digits) {
    const std::size_t first = digits.find_first_not_of('0');
    return first == std::string_view::npos ? std::string() : std::string(digits.substr(first));
}

int compareWholeNumbers(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    const int order = a.compare(b);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

ComparableVersion comparableVersion(std::string_view text) {
    if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
    text = text.substr(0, text.find('+'));
    ComparableVersion version;
    const std::size_t dash = text.find('-');
    if (dash != std::string_view::npos) {
        version.hasPrerelease = true;
        version.prerelease = splitAtDots(text.substr(dash + 1));
        text = text.substr(0, dash);
    }
    for (const std::string& part : splitAtDots(text)) {
        const std::size_t digits = std::find_if(part.begin(), part.end(), [](char c) { return c < '0' || c > '9'; }) -
                                   part.begin();
        version.core.push_back(withoutLeadingZeros(std::string_view(part).substr(0, digits)));
    }
    while (!version.core.empty() && version.core.back().empty()) version.core.pop_back();
    return version;
}

// Numeric identifiers by value and before alphanumeric ones, which compare by their bytes.
int comparePrereleaseIdentifiers(const std::string& a, const std::string& b) {
    const bool numericA = allDigits(a);
    const bool numericB = allDigits(b);
    if (numericA && numericB) return compareWholeNumbers(withoutLeadingZeros(a), withoutLeadingZeros(b));
    if (numericA != numericB) return numericA ? -1 : 1;
    const int order = a.compare(b);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

// Each part in turn; a list that is a prefix of the other comes first.
template <typename Compare>
int compareLists(const std::vector<std::string>& a, const std::vector<std::string>& b, Compare compare) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (const int order = compare(a[i], b[i])) return order;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

// A whole version as a feed must give it: numbers separated by dots, optionally after a "v",
// then an optional pre-release ("-" and dot-separated identifiers of letters, digits and
// hyphens) and build metadata ("+" and the same). Anything else is not a version this check
// can tell newer or older, and must not pass for one.
bool isVersionText(std::string_view text) {
    if (text.empty() || text.size() > SoftwareUpdater::maximumVersionLength) return false;
    if (text.front() == 'v' || text.front() == 'V') text.remove_prefix(1);
    auto identifiersValid = [](std::string_view identifiers) {
        for (const std::string& identifier : splitAtDots(identifiers)) {
            if (identifier.empty() || !std::all_of(identifier.begin(), identifier.end(), [](char c) {
                    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
                })) {
                return false;
            }
        }
        return true;
    };
    const std::size_t plus = text.find('+');
    if (plus != std::string_view::npos) {
        if (!identifiersValid(text.substr(plus + 1))) return false;
        text = text.substr(0, plus);
    }
    const std::size_t dash = text.find('-');
    if (dash != std::string_view::npos) {
        if (!identifiersValid(text.substr(dash + 1))) return false;
        text = text.substr(0, dash);
    }
    const auto core = splitAtDots(text);
    return std::all_of(core.begin(), core.end(), [](const std::string& part) { return allDigits(part); });
}

// The download address a feed offers, when it is one to show: a web address (http or
// https, with a host) of bounded length. Anything else (a file, a script, a command, a text
// with line breaks) is not offered to the user as where to get Quillora.
std::optional<std::string> offeredAddress(const nlohmann::json& feed) {
    const auto entry = feed.find("url");
    if (entry == feed.end() || !entry->is_string()) return std::nullopt;
    const std::string& text = entry->get_ref<const std::string&>();
    if (text.size() > SoftwareUpdater::maximumAddressLength) return std::nullopt;
    const auto url = net::Url::parse(text);
    if (!url || (url->scheme() != "https" && url->scheme() != "http") || url->host().empty()) return std::nullopt;
    return text;
}

/// Fetches and reads the feed; returns the text to show. Runs off the main thread; `stop`
/// ends the request early.
QString runCheck(const std::string& feedURL, const std::string& currentVersion, std::stop_token stop) {
    auto url = net::Url::parse(feedURL);
    if (!url) return QStringLiteral("Update check failed: the update feed address is invalid.");
    try {
        net::Session session;
        net::Request request(*url);
        request.timeoutInterval = 30;
        request.maximumBodyBytes = SoftwareUpdater::maximumFeedBytes;
        auto result = session.data(request, stop);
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
// through locks no race detector sees). The updater's end (the application quitting) stops
// a check still running and waits for its thread: a feed server that answers slowly, or
// sends a byte now and then, must not hold the quit.
SoftwareUpdater::~SoftwareUpdater() {
    if (check_.joinable()) {
        check_.request_stop();
        check_.join();
    }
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
    check_ = std::jthread([this, feedURL = feedURL_, currentVersion = currentVersion_](std::stop_token stop) {
        QString message = runCheck(feedURL, currentVersion, stop);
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
    const QString unreadable = QStringLiteral("Update check failed: the update feed could not be read.");
    try {
        auto feed = boundedjson::parse(body);
        std::string latest = feed.at("version").get<std::string>();
        // A version that is not one cannot be found newer: saying "the latest version" for
        // it would report a failed check as an up-to-date application.
        if (!isVersionText(latest)) return unreadable;
        if (compareVersions(latest, currentVersion) <= 0) {
            return QStringLiteral("Quillora %1 is the latest version.").arg(QString::fromStdString(currentVersion));
        }
        QString message = QStringLiteral("Quillora %1 is available.").arg(QString::fromStdString(latest));
        if (auto address = offeredAddress(feed)) {
            message += QStringLiteral(" Download it from %1").arg(QString::fromStdString(*address));
        }
        return message;
    } catch (const nlohmann::json::exception&) {
        return unreadable;
    }
}

int SoftwareUpdater::compareVersions(const std::string& a, const std::string& b) {
    const ComparableVersion left = comparableVersion(a);
    const ComparableVersion right = comparableVersion(b);
    if (const int order = compareLists(left.core, right.core, compareWholeNumbers)) return order;
    if (left.hasPrerelease != right.hasPrerelease) return left.hasPrerelease ? -1 : 1;
    return compareLists(left.prerelease, right.prerelease, comparePrereleaseIdentifiers);
}

}  // namespace quillora
