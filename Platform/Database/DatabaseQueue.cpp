/*
 * Opens one SQLite connection and lends it to one transaction at a time. A `Turn` takes a numbered
 * ticket under the mutex and waits until that number is served; while it is held, `begin`, the
 * caller's body and `commit` or `rollback` use the connection without holding the mutex. Its
 * destructor serves the next ticket, which keeps transactions in submission order.
 */
#include "Platform/Database/DatabaseQueue.hpp"

#include <sqlite3.h>

#include "Platform/Database/DatabaseError.hpp"

namespace db {

DatabaseQueue::DatabaseQueue(const std::filesystem::path& path, Configuration configuration) : path_(path) {
    int flags = SQLITE_OPEN_FULLMUTEX;
    flags |= configuration.readonly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    int code = sqlite3_open_v2(path.c_str(), &handle_, flags, nullptr);
    // A failed open can still leave a handle to close, and its message must be copied out before
    // the close.
    if (code != SQLITE_OK) {
        std::string message = handle_ ? sqlite3_errmsg(handle_) : sqlite3_errstr(code);
        int extended = handle_ ? sqlite3_extended_errcode(handle_) : code;
        sqlite3_close_v2(handle_);
        handle_ = nullptr;
        throw DatabaseError(extended, message + ": " + path.string());
    }
    sqlite3_extended_result_codes(handle_, 1);
    if (configuration.busyTimeout.count() > 0)
        sqlite3_busy_timeout(handle_, static_cast<int>(configuration.busyTimeout.count()));
    database_.handle_ = handle_;
    try {
        if (configuration.foreignKeysEnabled) database_.execute("PRAGMA foreign_keys = ON");
        // Opening is lazy: reading the schema is what finds a file that is not a database.
        database_.execute("SELECT count(*) FROM sqlite_master");
    } catch (...) {
        // The destructor does not run when the constructor throws, so the handle is closed here.
        sqlite3_close_v2(handle_);
        handle_ = nullptr;
        throw;
    }
}

DatabaseQueue::~DatabaseQueue() { sqlite3_close_v2(handle_); }

DatabaseQueue::Turn::Turn(DatabaseQueue& queue) : queue_(queue) {
    std::unique_lock lock(queue_.mutex_);
    // A transaction body that calls back into its own queue would wait for itself forever.
    if (queue_.busy_ && queue_.owner_ == std::this_thread::get_id())
        throw DatabaseError(DatabaseError::misuse, "database transactions cannot be nested");
    std::uint64_t ticket = queue_.nextTicket_++;
    queue_.turnChanged_.wait(lock, [&] { return queue_.nowServing_ == ticket; });
    queue_.busy_ = true;
    queue_.owner_ = std::this_thread::get_id();
}

DatabaseQueue::Turn::~Turn() {
    {
        std::lock_guard lock(queue_.mutex_);
        queue_.busy_ = false;
        queue_.owner_ = {};
        ++queue_.nowServing_;
    }
    // Each waiter checks for its own ticket, so waking just one could wake the wrong one and stall
    // the queue.
    queue_.turnChanged_.notify_all();
}

std::size_t DatabaseQueue::waitingCount() const {
    std::lock_guard lock(mutex_);
    // The running transaction's ticket is still counted in the difference: with tickets 0 to 4
    // issued and 2 running, 5 - 2 - 1 leaves 2 waiting.
    return static_cast<std::size_t>(nextTicket_ - nowServing_) - (busy_ ? 1 : 0);
}

void DatabaseQueue::begin(Kind kind) {
    if (kind == Kind::read) {
        database_.execute("PRAGMA query_only = 1");
        try {
            database_.execute("BEGIN DEFERRED TRANSACTION");
        } catch (...) {
            // `inTransaction` calls `begin` outside its try block, so `rollback` will not run and
            // the connection would stay read-only for later writes.
            sqlite3_exec(handle_, "PRAGMA query_only = 0", nullptr, nullptr, nullptr);
            throw;
        }
    } else {
        database_.execute("BEGIN IMMEDIATE TRANSACTION");
    }
}

void DatabaseQueue::commit(Kind kind) {
    database_.execute("COMMIT TRANSACTION");
    if (kind == Kind::read) database_.execute("PRAGMA query_only = 0");
}

void DatabaseQueue::rollback(Kind kind) noexcept {
    // SQLite ends the transaction itself after some errors; autocommit is then back on and a
    // ROLLBACK would fail.
    if (!sqlite3_get_autocommit(handle_)) sqlite3_exec(handle_, "ROLLBACK TRANSACTION", nullptr, nullptr, nullptr);
    if (kind == Kind::read) sqlite3_exec(handle_, "PRAGMA query_only = 0", nullptr, nullptr, nullptr);
}

}  // namespace db
