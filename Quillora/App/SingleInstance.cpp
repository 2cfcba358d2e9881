#include "Quillora/App/SingleInstance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "Quillora/Log/AppLog.hpp"
#include "Sonvale/Shared/UserFolders.hpp"

namespace quillora {
namespace {

const oslog::Logger& instanceLogger() {
    static const oslog::Logger instance = appLogger("SingleInstance");
    return instance;
}

constexpr char showRequest[] = "show\n";
constexpr char shownAnswer[] = "shown\n";
// How long the first start waits for a request's bytes, and a retry's pause while a later
// start waits for the first to listen.
constexpr int requestTimeoutMilliseconds = 2000;
constexpr int retryMilliseconds = 50;

bool socketAddress(const std::filesystem::path& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

// Waits until `descriptor` is ready for `events`, at most `milliseconds`.
bool waitFor(int descriptor, short events, int milliseconds) {
    pollfd entry{descriptor, events, 0};
    int result;
    do {
        result = poll(&entry, 1, milliseconds);
    } while (result < 0 && errno == EINTR);
    return result > 0 && (entry.revents & events) != 0;
}

// Reads up to a line feed (or `limit` bytes), each byte awaited at most `milliseconds`.
std::string readLine(int descriptor, int milliseconds, std::size_t limit = 64) {
    std::string line;
    char c = 0;
    while (line.size() < limit && waitFor(descriptor, POLLIN, milliseconds)) {
        const ssize_t count = read(descriptor, &c, 1);
        if (count <= 0) break;
        line.push_back(c);
        if (c == '\n') break;
    }
    return line;
}

bool writeAll(int descriptor, const char* text) {
    std::size_t length = std::strlen(text);
    while (length > 0) {
        const ssize_t written = send(descriptor, text, length, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        text += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

// Whether the process at the other end of a connected socket runs as this user.
bool peerIsThisUser(int connection) {
    ucred peer{};
    socklen_t length = sizeof peer;
    return getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == geteuid();
}

}  // namespace

std::filesystem::path SingleInstance::defaultFolder() {
    return sonvale::UserFolders::runtime().value_or(sonvale::UserFolders::temporary());
}

SingleInstance::SingleInstance(const std::filesystem::path& folder, QObject* parent) : QObject(parent) {
    // In a shared temporary folder the names carry the user id; the runtime folder is the user's own.
    const bool shared = folder != sonvale::UserFolders::runtime();
    const std::string stem = shared ? "quillora-" + std::to_string(geteuid()) : std::string("quillora");
    lockPath_ = folder / (stem + ".lock");
    socketPath_ = folder / (stem + ".socket");

    lockFile_ = open(lockPath_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat info {};
    if (lockFile_ < 0 || fstat(lockFile_, &info) != 0 || info.st_uid != geteuid() || !S_ISREG(info.st_mode)) {
        instanceLogger().log(oslog::LogType::error, "Cannot use the lock file " + lockPath_.string() +
                                                ": another start of Quillora will not be noticed");
        if (lockFile_ >= 0) close(lockFile_);
        lockFile_ = -1;
        unguarded_ = true;
        return;
    }
    tryLock();
}

SingleInstance::~SingleInstance() {
    notifier_.reset();
    if (listener_ >= 0) {
        close(listener_);
        unlink(socketPath_.c_str());
    }
    // Closing the file lets go of the lock; the file stays for the next start.
    if (lockFile_ >= 0) close(lockFile_);
}

void SingleInstance::removeSocket() const {
    if (listener_ >= 0) unlink(socketPath_.c_str());
}

bool SingleInstance::tryLock() {
    if (lockFile_ < 0) return false;
    int result;
    do {
        result = flock(lockFile_, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    holdsLock_ = result == 0;
    return holdsLock_;
}

void SingleInstance::listen() {
    if (!holdsLock_ || listener_ >= 0) return;
    sockaddr_un address{};
    if (!socketAddress(socketPath_, address)) {
        instanceLogger().log(oslog::LogType::error, "The socket path " + socketPath_.string() + " is too long");
        return;
    }
    // Holding the lock, any socket here belongs to a start that has ended.
    unlink(socketPath_.c_str());
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const mode_t previous = umask(0077);
    const bool bound = listener_ >= 0 && bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    umask(previous);
    if (!bound || ::listen(listener_, 4) != 0) {
        instanceLogger().log(oslog::LogType::error,
                     "Cannot listen on " + socketPath_.string() + ": " + std::strerror(errno));
        if (listener_ >= 0) close(listener_);
        listener_ = -1;
        return;
    }
    notifier_ = std::make_unique<QSocketNotifier>(listener_, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { answer(); });
}

void SingleInstance::answer() {
    const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    // Only the same user's starts may bring up the menu.
    if (peerIsThisUser(connection) && readLine(connection, requestTimeoutMilliseconds) == showRequest) {
        emit showMenuRequested();
        writeAll(connection, shownAnswer);
    }
    close(connection);
}

bool SingleInstance::askPrimaryToShowMenu(std::chrono::milliseconds timeout) {
    if (isPrimary()) return false;
    sockaddr_un address{};
    if (!socketAddress(socketPath_, address)) return false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto remaining = [&] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
    };
    while (true) {
        // The first start may have ended (or crashed) since: then this one runs.
        if (tryLock()) return false;
        const int connection = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connection < 0) return false;
        // Only this user's first start may answer: in a shared temporary folder another user
        // can listen on the name first.
        if (::connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            peerIsThisUser(connection)) {
            const bool answered = writeAll(connection, showRequest) &&
                                  readLine(connection, std::max(1, remaining())) == shownAnswer;
            close(connection);
            if (answered) return true;
        } else {
            close(connection);
        }
        if (remaining() <= 0) return false;
        // The first start is still coming up and not listening yet.
        poll(nullptr, 0, std::min(retryMilliseconds, remaining()));
    }
}

}  // namespace quillora
