#include "Platform/Desktop/AtspiThread.hpp"

#include <dbus/dbus.h>
#include <dlfcn.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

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

namespace {

int makeWakeDescriptor() {
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "accessibility thread: eventfd");
    return fd;
}

}  // namespace

AtspiThread::AtspiThread()
    : context_(g_main_context_new()),
      mainLoop_(g_main_loop_new(context_, FALSE)),
      wakeFd_(makeWakeDescriptor()),
      thread_([this] { loop(); }) {}

AtspiThread::~AtspiThread() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake();
    thread_.join();
    close(wakeFd_);
    g_main_loop_unref(mainLoop_);
    g_main_context_unref(context_);
}

AtspiThread& AtspiThread::shared() {
    static AtspiThread* const instance = new AtspiThread();
    return *instance;
}

// Other threads touch no GLib object of this thread: they queue a job and write the wake-up
// descriptor, which this thread's own source watches. (GLib's context locks are futexes that
// ThreadSanitizer cannot see; with every source attached, dispatched and freed here there is
// nothing of GLib's for it to see.)
void AtspiThread::loop() {
    g_main_context_push_thread_default(context_);
    GSource* wakeSource = g_unix_fd_source_new(wakeFd_, G_IO_IN);
    g_source_set_callback(
        wakeSource,
        reinterpret_cast<GSourceFunc>(+[](gint fd, GIOCondition, gpointer data) -> gboolean {
            auto* self = static_cast<AtspiThread*>(data);
            std::uint64_t count = 0;
            while (read(fd, &count, sizeof count) < 0 && errno == EINTR) {
            }
            self->runQueued();
            if (self->isStopping()) g_main_loop_quit(self->mainLoop_);
            return G_SOURCE_CONTINUE;
        }),
        this, nullptr);
    g_source_attach(wakeSource, context_);
    g_main_loop_run(mainLoop_);
    g_source_destroy(wakeSource);
    g_source_unref(wakeSource);
    g_main_context_pop_thread_default(context_);
}

void AtspiThread::wake() {
    const std::uint64_t one = 1;
    while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

bool AtspiThread::isStopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
}

void AtspiThread::runQueued() {
    for (;;) {
        Job job;
        {
            std::lock_guard lock(mutex_);
            if (stopping_ || queue_.empty()) return;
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
    wake();
}

void AtspiThread::post(std::function<void()> work) {
    if (isCurrent()) {
        work();
        return;
    }
    enqueue(Job{[work = std::move(work)](Ticket&) { work(); }, nullptr});
}

AtspiThread::Outcome AtspiThread::run(std::function<void(Ticket&)> work, std::chrono::milliseconds budget) {
    if (isCurrent()) {
        Ticket ticket(nullptr);
        work(ticket);
        return Outcome::done;
    }
    using State = Ticket::Shared::State;
    if (isStuck()) return Outcome::abandoned;
    auto shared = std::make_shared<Ticket::Shared>();
    enqueue(Job{std::move(work), shared});

    const auto deadline = std::chrono::steady_clock::now() + budget;
    std::unique_lock lock(shared->mutex);
    if (shared->changed.wait_until(lock, deadline, [&] { return shared->state == State::done; })) return Outcome::done;
    if (shared->state == State::committed) {
        // The job is changing another program: its answer says whether it did, and each of
        // its remaining calls is bounded by the library's own timeout.
        if (shared->changed.wait_until(lock, deadline + commitGrace, [&] { return shared->state == State::done; })) {
            return Outcome::done;
        }
    }
    if (shared->state == State::done) return Outcome::done;
    const bool started = shared->state != State::queued;
    const bool committed = shared->state == State::committed;
    shared->state = State::abandoned;
    lock.unlock();
    if (started) {
        std::lock_guard queueLock(mutex_);
        overdue_ = shared;
    }
    return committed ? Outcome::abandonedAfterCommit : Outcome::abandoned;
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
