#pragma once
// A serial queue on one database file: one connection, and transactions that run one at
// a time in the order they were submitted. A caller blocks until its transaction has run.
// A body that throws rolls its transaction back; the exception reaches the caller.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <thread>
#include <type_traits>

#include "Platform/Database/Database.hpp"

struct sqlite3;

namespace db {

struct Configuration {
    bool readonly = false;                      // open without write access
    std::chrono::milliseconds busyTimeout{0};   // how long to wait for another process's lock; 0 fails at once
    bool foreignKeysEnabled = true;             // enforce foreign-key constraints
};

class DatabaseQueue {
public:
    /// Opens (creating when allowed) the file and checks that it is an SQLite database;
    /// a DatabaseError says why it cannot be used.
    explicit DatabaseQueue(const std::filesystem::path& path, Configuration configuration = {});
    ~DatabaseQueue();
    DatabaseQueue(const DatabaseQueue&) = delete;
    DatabaseQueue& operator=(const DatabaseQueue&) = delete;

    const std::filesystem::path& path() const { return path_; }

    /// Runs `body(Database&)` in a read-only transaction and returns its result; any
    /// attempt to write fails with a DatabaseError.
    template <typename Body>
    auto read(Body&& body) {
        return inTransaction(Kind::read, body);
    }

    /// Runs `body(Database&)` in a write transaction, committed when the body returns.
    template <typename Body>
    auto write(Body&& body) {
        return inTransaction(Kind::write, body);
    }

    /// Transactions submitted and still waiting for their turn.
    std::size_t waitingCount() const;

private:
    enum class Kind { read, write };

    // Holds the queue's turn for one transaction, in ticket order.
    class Turn {
    public:
        explicit Turn(DatabaseQueue& queue);
        ~Turn();
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

    private:
        DatabaseQueue& queue_;
    };

    template <typename Body>
    auto inTransaction(Kind kind, Body& body) {
        using Result = std::invoke_result_t<Body&, Database&>;
        Turn turn(*this);
        begin(kind);
        try {
            if constexpr (std::is_void_v<Result>) {
                body(database_);
                commit(kind);
            } else {
                Result result = body(database_);
                commit(kind);
                return result;
            }
        } catch (...) {
            rollback(kind);
            throw;
        }
    }

    void begin(Kind kind);
    void commit(Kind kind);
    void rollback(Kind kind) noexcept;

    std::filesystem::path path_;
    sqlite3* handle_ = nullptr;
    Database database_{nullptr};

    // Guards the ticket counters and the owner: who may use the connection next.
    mutable std::mutex mutex_;
    std::condition_variable turnChanged_;
    std::uint64_t nextTicket_ = 0;
    std::uint64_t nowServing_ = 0;
    bool busy_ = false;
    std::thread::id owner_;
};

}  // namespace db
