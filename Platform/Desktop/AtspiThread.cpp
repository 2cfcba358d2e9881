#include "Platform/Desktop/AtspiThread.hpp"

#include <dbus/dbus.h>
#include <dlfcn.h>
#include <glib.h>

namespace desktop {

// Where a job is, as its caller and the thread see it.
struct AtspiThread::Ticket::Shared {
    enum class State { queued, running, committed, done, abandoned };

    std::mutex mutex;  // guards state
    std::condition_variable changed;
    State state = State::queued;
};

bool AtspiThread::Ticket::commit() {
    if (!shared_) return true;
    std::lock_guard lock(shared_->mutex);
    if (shared_->state == Shared::State::abandoned) return false;
    shared_->state = Shared::State::committed;
    return true;
}

AtspiThread::AtspiThread()
    : context_(g_main_context_new()), mainLoop_(g_main_loop_new(context_, FALSE)), thread_([this] { loop(); }) {}

AtspiThread::~AtspiThread() {
    g_main_loop_quit(mainLoop_);
    g_main_context_wakeup(context_);
    thread_.join();
    g_main_loop_unref(mainLoop_);
    g_main_context_unref(context_);
}

AtspiThread& AtspiThread::shared() {
    static AtspiThread* const instance = new AtspiThread();
    return *instance;
}

void AtspiThread::loop() {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(mainLoop_);
    g_main_context_pop_thread_default(context_);
}

void AtspiThread::runQueued() {
    for (;;) {
        Job job;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        if (job.shared) {
            std::lock_guard lock(job.shared->mutex);
            if (job.shared->state == Ticket::Shared::State::abandoned) continue;  // nobody wants it any more
            job.shared->state = Ticket::Shared::State::running;
        }
        Ticket ticket(job.shared);
        job.work(ticket);
        if (job.shared) {
            {
                std::lock_guard lock(job.shared->mutex);
                job.shared->state = Ticket::Shared::State::done;
            }
            job.shared->changed.notify_all();
        }
    }
}

void AtspiThread::enqueue(Job job) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(job));
    }
    // One idle source per job; each runs whatever is queued, so later ones may find nothing.
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer self) -> gboolean {
            static_cast<AtspiThread*>(self)->runQueued();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(source, context_);
    g_source_unref(source);
}

void AtspiThread::post(std::function<void()> work) {
    if (isCurrent()) {
        work();
        return;
    }
    enqueue(Job{[work = std::move(work)](Ticket&) { work(); }, nullptr});
}

bool AtspiThread::run(std::function<void(Ticket&)> work, std::chrono::milliseconds budget) {
    if (isCurrent()) {
        Ticket ticket(nullptr);
        work(ticket);
        return true;
    }
    using State = Ticket::Shared::State;
    if (isStuck()) return false;
    auto shared = std::make_shared<Ticket::Shared>();
    enqueue(Job{std::move(work), shared});

    const auto deadline = std::chrono::steady_clock::now() + budget;
    std::unique_lock lock(shared->mutex);
    if (shared->changed.wait_until(lock, deadline, [&] { return shared->state == State::done; })) return true;
    if (shared->state == State::committed) {
        // The job is changing another program: its answer says whether it did, and each of
        // its remaining calls is bounded by the library's own timeout.
        if (shared->changed.wait_until(lock, deadline + commitGrace, [&] { return shared->state == State::done; })) {
            return true;
        }
    }
    if (shared->state == State::done) return true;
    const bool started = shared->state != State::queued;
    shared->state = State::abandoned;
    lock.unlock();
    if (started) {
        std::lock_guard queueLock(mutex_);
        overdue_ = shared;
    }
    return false;
}

bool AtspiThread::isStuck() {
    std::shared_ptr<Ticket::Shared> overdue;
    {
        std::lock_guard lock(mutex_);
        overdue = overdue_;
    }
    if (!overdue) return false;
    std::lock_guard lock(overdue->mutex);
    return overdue->state != Ticket::Shared::State::done;
}

}  // namespace desktop

// The accessibility library attaches a connection to the default main context in two places:
// the accessibility bus's at its start, and the direct connection it opens to each application
// that joins the desktop (once the application answers with its address). The default context
// is the GUI thread's loop, while this thread opens, uses and closes those connections: the
// GUI thread then dispatched a connection whose mutex this thread had just destroyed. Moving
// the library's connections to this thread's context after the fact leaves a window open, and
// the library has no setting for it, so its setup function is taken over here: a connection
// meant for the default context goes to this thread's instead, and the library's own setup
// does the rest. (The library calls the function through the dynamic linker, so the program's
// definition is the one it reaches.)
extern "C" __attribute__((visibility("default"))) void atspi_dbus_connection_setup_with_g_main(
    DBusConnection* connection, GMainContext* context) {
    using Setup = void (*)(DBusConnection*, GMainContext*);
    static const auto librarySetup =
        reinterpret_cast<Setup>(dlsym(RTLD_NEXT, "atspi_dbus_connection_setup_with_g_main"));
    if (librarySetup == nullptr) return;
    if (context == nullptr || context == g_main_context_default()) context = desktop::AtspiThread::shared().context();
    librarySetup(connection, context);
}
