#pragma once
// The one thread of the process on which the accessibility library runs, with a GLib main
// context of its own. The library is not thread-safe, and it handles bus events inside
// whatever loop dispatches its connection: on the GUI thread's loop an event handler that
// makes a synchronous call while the connection is dispatching blocks that thread for good.
// Here the library's connection is dispatched by this thread's loop only, every library call
// runs on this thread, and a caller waits for an answer for a bounded time: a hung
// application or a stuck library leaves the caller free.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace desktop {

class AtspiThread {
public:
    /// The thread's context for the library (its connection belongs there). Starts the thread.
    AtspiThread();
    /// Stops the loop and waits for the job in hand, if any; jobs still queued never run.
    ~AtspiThread();
    AtspiThread(const AtspiThread&) = delete;
    AtspiThread& operator=(const AtspiThread&) = delete;

    /// The thread of the process (created on first use, never destroyed: the library it
    /// serves keeps its state for the life of the process).
    static AtspiThread& shared();

    /// The context the thread's loop runs, to which the library's connection is moved.
    GMainContext* context() const { return context_; }
    /// Whether the calling thread is this one.
    bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

    /// What a job sees of its caller.
    class Ticket {
    public:
        /// Declares that the job is about to change something another program will see.
        /// False when the caller has stopped waiting: the job must then leave things as they
        /// are. When true, the caller waits for the job to end (up to `commitGrace` more).
        bool commit();

    private:
        friend class AtspiThread;
        struct Shared;
        explicit Ticket(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
        std::shared_ptr<Shared> shared_;
    };

    /// How long a caller waits beyond its budget for a job that has committed.
    static constexpr std::chrono::milliseconds commitGrace{3000};

    /// Runs `work` on the thread and returns its result, or nullopt when it did not end
    /// within `budget` (it may still run later, without a caller; a job that had not started
    /// is dropped). While the thread is still busy with a job whose caller gave up, nullopt
    /// comes at once: whatever holds it up would hold this one up too. Called on the thread
    /// itself, `work` runs at once.
    template <typename Result>
    std::optional<Result> call(std::function<Result(Ticket&)> work, std::chrono::milliseconds budget) {
        return write<Result>(std::move(work), budget).result;
    }

    /// What a caller learns of a job that changes another program.
    template <typename Result>
    struct WriteAnswer {
        std::optional<Result> result;  // nullopt: no answer within the budget (and the grace)
        /// The job had committed when its caller gave up: the change may have been made.
        bool committedWithoutAnswer = false;
    };

    /// As call(), and says whether a job that gave no answer had committed.
    template <typename Result>
    WriteAnswer<Result> write(std::function<Result(Ticket&)> work, std::chrono::milliseconds budget) {
        auto result = std::make_shared<std::optional<Result>>();
        const Outcome outcome =
            run([result, work = std::move(work)](Ticket& ticket) { *result = work(ticket); }, budget);
        if (outcome != Outcome::done) return {std::nullopt, outcome == Outcome::abandonedAfterCommit};
        return {std::move(*result), false};
    }

    /// Runs `work` on the thread without waiting for it (releasing the library's objects).
    void post(std::function<void()> work);

private:
    enum class Outcome { done, abandoned, abandonedAfterCommit };
    // Whether the job ended in time, and if not whether it had committed. The job's captures
    // are shared with it, so a job that ends after its caller gave up writes into storage that
    // is still alive.
    Outcome run(std::function<void(Ticket&)> work, std::chrono::milliseconds budget);
    struct Job {
        std::function<void(Ticket&)> work;
        std::shared_ptr<Ticket::Shared> shared;  // nullptr: posted, nobody waits
    };

    void enqueue(Job job);
    // Whether the thread is still in a job whose caller gave up on it.
    bool isStuck();
    void loop();
    void runQueued();
    void wake();
    bool isStopping();

    GMainContext* context_;
    GMainLoop* mainLoop_;
    int wakeFd_;  // eventfd: written by whoever queues a job, read by this thread's loop
    std::mutex mutex_;  // guards queue_, overdue_ and stopping_; never held while taking a job's own lock
    std::deque<Job> queue_;
    std::shared_ptr<Ticket::Shared> overdue_;  // the last started job a caller gave up on
    bool stopping_ = false;                     // set by the destructor: queued jobs stay unrun
    std::thread thread_;
};

}  // namespace desktop
