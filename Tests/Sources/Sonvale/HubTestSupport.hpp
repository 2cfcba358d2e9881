#pragma once
// What the download, loading and asset tests share: a log capture, a progress recorder,
// and synthetic model bundles published on a fake hub or written straight into a cache.

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Log/OsLog.hpp"
#include "Sonvale/DownloadUtils.hpp"
#include "Sonvale/Shared/FolderLock.hpp"
#include "Tests/Support/FakeHub.hpp"
#include "Tests/Support/ModelBundles.hpp"

namespace hubtest {

/// Every file below a folder, as sorted relative paths.
inline std::vector<std::string> filesBelow(const std::filesystem::path& folder) {
    std::vector<std::string> files;
    if (!std::filesystem::exists(folder)) return files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) files.push_back(std::filesystem::relative(entry.path(), folder).generic_string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

/// Captures every log record and every standard-error line while it lives.
class LogCapture {
public:
    LogCapture() {
        oslog::setSink(sink_);
        oslog::setStandardErrorWriter([this](std::string_view bytes) {
            std::lock_guard lock(mutex_);
            console_.emplace_back(bytes);
            return 0;
        });
    }
    ~LogCapture() {
        oslog::setSink(nullptr);
        oslog::setStandardErrorWriter(nullptr);
    }

    /// Messages of one category (all categories when empty), optionally of one type.
    std::vector<std::string> messages(const std::string& category = "DownloadUtils") const {
        std::vector<std::string> result;
        for (const auto& record : sink_->records()) {
            if (category.empty() || record.category == category) result.push_back(record.message);
        }
        return result;
    }
    std::vector<std::string> messagesOfType(oslog::LogType type, const std::string& category = "DownloadUtils") const {
        std::vector<std::string> result;
        for (const auto& record : sink_->records()) {
            if (record.type == type && (category.empty() || record.category == category)) result.push_back(record.message);
        }
        return result;
    }
    bool has(const std::string& message, const std::string& category = "DownloadUtils") const {
        auto all = messages(category);
        return std::find(all.begin(), all.end(), message) != all.end();
    }
    size_t countStartingWith(const std::string& prefix, const std::string& category = "DownloadUtils") const {
        auto all = messages(category);
        return static_cast<size_t>(std::count_if(all.begin(), all.end(),
                                                 [&](const std::string& m) { return m.rfind(prefix, 0) == 0; }));
    }
    /// Every record and console line, for checking that a secret appears nowhere.
    std::string everything() const {
        std::string text;
        for (const auto& record : sink_->records()) text += record.message + "\n";
        std::lock_guard lock(mutex_);
        for (const auto& line : console_) text += line;
        return text;
    }
    void clear() { sink_->clear(); }

    /// Waits until `message` was logged in `category` (written by any thread); false when
    /// `timeout` passes first, a bound against a hang.
    bool waitFor(const std::string& message, const std::string& category,
                 std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
        return sink_->waitUntil([&] { return has(message, category); }, timeout);
    }
    /// Waits until a message beginning with `prefix` was logged in `category`, as waitFor.
    bool waitForStart(const std::string& prefix, const std::string& category,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
        return sink_->waitUntil([&] { return countStartingWith(prefix, category) > 0; }, timeout);
    }

private:
    /// A capturing sink that wakes its waiters on every record.
    class NotifyingSink : public oslog::CapturingSink {
    public:
        void write(const oslog::Record& record) override {
            CapturingSink::write(record);
            std::lock_guard lock(mutex_);
            ++written_;
            wake_.notify_all();
        }
        template <typename Condition>
        bool waitUntil(Condition condition, std::chrono::milliseconds timeout) {
            const auto deadline = std::chrono::steady_clock::now() + timeout;
            std::unique_lock lock(mutex_);
            while (true) {
                const auto seen = written_;
                lock.unlock();
                if (condition()) return true;
                lock.lock();
                if (!wake_.wait_until(lock, deadline, [&] { return written_ != seen; })) return false;
            }
        }

    private:
        std::mutex mutex_;  // guards written_
        std::condition_variable wake_;
        std::size_t written_ = 0;
    };

    std::shared_ptr<NotifyingSink> sink_ = std::make_shared<NotifyingSink>();
    mutable std::mutex mutex_;  // guards console_
    std::vector<std::string> console_;
};

/// Records progress reports (thread-safe).
class ProgressRecorder {
public:
    sonvale::DownloadUtils::ProgressHandler handler() {
        return [this](const sonvale::DownloadUtils::DownloadProgress& progress) {
            std::lock_guard lock(mutex_);
            reports_.push_back(progress);
        };
    }
    std::vector<sonvale::DownloadUtils::DownloadProgress> reports() const {
        std::lock_guard lock(mutex_);
        return reports_;
    }

private:
    mutable std::mutex mutex_;  // guards reports_
    std::vector<sonvale::DownloadUtils::DownloadProgress> reports_;
};

inline std::string describe(const sonvale::DownloadUtils::DownloadProgress& progress) {
    using Kind = sonvale::DownloadUtils::DownloadPhase::Kind;
    const auto& phase = progress.phase;
    std::string text = std::to_string(progress.fractionCompleted) + " ";
    switch (phase.kind) {
        case Kind::listing: return text + "listing";
        case Kind::downloading:
            return text + "downloading " + std::to_string(phase.completedFiles) + "/" + std::to_string(phase.totalFiles);
        case Kind::compiling: return text + "compiling '" + phase.modelName + "'";
    }
    return text;
}

/// The program every synthetic bundle of these tests runs: y = x.
inline const char* echoProgram = "test.hub.echo";

inline ml::ModelDescription echoDescription() {
    return ml::ModelDescription::make({ml::FeatureDescription::multiArray("x", {1, 2})},
                                      {ml::FeatureDescription::multiArray("y", {1, 2})});
}

inline testsupport::ScopedProgram registerEchoProgram() {
    return testsupport::ScopedProgram(echoProgram, [](ml::PredictionContext& context) {
        context.setOutput("y", context.inputArray("x"));
    });
}

/// Writes a bundle running `program` at folder / bundleName.
inline std::filesystem::path writeBundle(const std::filesystem::path& folder, const std::string& bundleName,
                                         const std::string& program = echoProgram) {
    return testsupport::writeModelBundle(folder, bundleName, program, echoDescription());
}

/// Publishes every file of a bundle written under `staging` at repo path `pathInRepo`.
inline void publishBundle(testsupport::FakeHub& hub, const std::string& repo, const std::string& pathInRepo,
                          const std::filesystem::path& staging, const std::string& program = echoProgram) {
    auto root = staging / "bundles" / pathInRepo;
    ml::writeModelBundle(root, ml::ModelBundleContents{program, echoDescription(), "{}"});
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        std::string relative = std::filesystem::relative(entry.path(), root).generic_string();
        std::ifstream in(entry.path(), std::ios::binary);
        std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        hub.addFile(repo, pathInRepo + "/" + relative, contents);
    }
}

/// Records the names removed from one folder (not those replaced by a rename over them): a
/// file that is replaced in place never goes missing for its readers.
class RemovalWatch {
public:
    explicit RemovalWatch(const std::filesystem::path& folder)
        : descriptor_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (descriptor_ >= 0) ::inotify_add_watch(descriptor_, folder.c_str(), IN_DELETE);
    }
    ~RemovalWatch() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    RemovalWatch(const RemovalWatch&) = delete;
    RemovalWatch& operator=(const RemovalWatch&) = delete;
    bool valid() const { return descriptor_ >= 0; }

    std::vector<std::string> removed() const {
        std::vector<std::string> names;
        alignas(inotify_event) char buffer[4096];
        ssize_t length;
        while ((length = ::read(descriptor_, buffer, sizeof buffer)) > 0) {
            for (char* at = buffer; at < buffer + length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                if (event->len > 0) names.emplace_back(event->name);
                at += sizeof(inotify_event) + event->len;
            }
        }
        return names;
    }

private:
    int descriptor_;
};

/// Runs `body` on a thread of its own, keeping what it threw. Left unfinished (an assertion
/// failed), it lets the hub's held answers go and waits for the thread.
class Attempt {
public:
    Attempt(testsupport::FakeHub& hub, std::function<void()> body)
        : hub_(hub), thread_([this, body = std::move(body)] {
              try {
                  body();
              } catch (...) {
                  failure_ = std::current_exception();
              }
              done_ = true;
          }) {}
    ~Attempt() {
        if (!thread_.joinable()) return;
        hub_.releaseStalled();
        thread_.join();
    }
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;
    /// Whether `body` has returned (or thrown).
    bool done() const { return done_; }
    /// Waits for the end; the failure's text, or "" when it succeeded.
    std::string finish() {
        thread_.join();
        if (!failure_) return "";
        try {
            std::rethrow_exception(failure_);
        } catch (const std::exception& error) {
            return error.what();
        } catch (...) {
            return "unknown error";
        }
    }

private:
    testsupport::FakeHub& hub_;
    std::exception_ptr failure_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

/// Holds back the hub's first answer for one file (served with `contents`) until
/// hub.releaseStalled(): a download caught in the middle of its repository.
class StalledFile {
public:
    StalledFile(testsupport::FakeHub& hub, const std::string& repo, const std::string& path, std::string contents)
        : state_(std::make_shared<State>()) {
        state_->contents = std::move(contents);
        hub.route("/" + repo + "/resolve/main/" + path,
                  [state = state_](const testsupport::FakeHub::ReceivedRequest&) -> std::optional<testsupport::FakeHub::Reply> {
                      if (state->requests++ > 0) return std::nullopt;
                      auto reply = testsupport::FakeHub::Reply::of(200, state->contents, "application/octet-stream");
                      reply.stall = true;
                      state->asked.set_value();
                      return reply;
                  });
    }
    /// Waits until the file was first asked for; false when a minute passes first.
    bool waitUntilAsked() {
        return state_->asked.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    }

private:
    struct State {
        std::string contents;
        std::atomic<int> requests{0};
        std::promise<void> asked;
    };
    std::shared_ptr<State> state_;
};

/// What a deletion of a model folder says before it waits for a download running into it.
inline std::string deletionWaitLine(const std::filesystem::path& folder) {
    return "Another download into " + folder.string() + " is running; waiting for it before deleting";
}

/// Runs `deletion` (a forced re-download, a purge, a clearing) while a download into `folder`
/// runs in another thread or process, which holds the folder shared as every repository
/// download does. The deletion must wait for it: say so, and leave every file in place until
/// the download ends; then it goes on. Returns what `deletion` threw ("" when nothing).
inline std::string runWhileADownloadRuns(testsupport::FakeHub& hub, const LogCapture& logs,
                                         const std::filesystem::path& folder, std::function<void()> deletion) {
    const auto before = filesBelow(folder);
    EXPECT_FALSE(before.empty()) << "nothing to delete in " << folder;
    auto download = std::make_unique<sonvale::FolderLock>(folder);
    EXPECT_TRUE(download->lockShared());
    Attempt deleting(hub, std::move(deletion));
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool waited = false;
    while (!(waited = logs.has(deletionWaitLine(folder))) && !deleting.done() &&
           std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(waited) << "the deletion did not wait for the download running into " << folder;
    EXPECT_EQ(filesBelow(folder), before) << "files went while the download ran";
    download.reset();  // the download ends
    return deleting.finish();
}

}  // namespace hubtest
