/*
 * Sends log records to a replaceable process-wide sink and raw bytes to a replaceable standard
 * error writer. A Logger fetches the current sink, asks whether the type is enabled and only then
 * builds a record for it. The sink and the writer sit behind one mutex, which is released before
 * either is called, so a slow one does not hold up threads that need the other.
 */
#include "Platform/Log/OsLog.hpp"

#include <cerrno>
#include <memory>
#include <syslog.h>
#include <unistd.h>

namespace oslog {
namespace {

class SyslogSink : public Sink {
public:
    bool isEnabled(LogType type) const override { return type != LogType::debug; }
    void write(const Record& record) override {
        int priority = LOG_INFO;
        switch (record.type) {
            case LogType::debug: priority = LOG_DEBUG; break;
            case LogType::info: priority = LOG_INFO; break;
            case LogType::defaultType: priority = LOG_NOTICE; break;
            case LogType::error: priority = LOG_ERR; break;
            case LogType::fault: priority = LOG_CRIT; break;
        }
        // The message is an argument and not the format, so a percent sign in it is printed as it
        // stands.
        syslog(LOG_USER | priority, "[%s:%s] %s", record.subsystem.c_str(), record.category.c_str(),
               record.message.c_str());
    }
};

struct Globals {
    std::mutex mutex;  // guards sink and consoleWriter; held only to copy them out
    std::shared_ptr<Sink> sink = std::make_shared<SyslogSink>();
    ConsoleWriter consoleWriter;
};

Globals& globals() {
    // Built on first use, which lets static initialisers elsewhere log before main() runs.
    static Globals g;
    return g;
}

std::shared_ptr<Sink> currentSink() {
    std::lock_guard lock(globals().mutex);
    // The returned copy shares ownership, so a sink replaced during a write lives until that write
    // is done.
    return globals().sink;
}

int realWrite(std::string_view bytes) {
    ssize_t written = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (written < 0) return errno;
    // A short write sets no errno: if 60 of 100 bytes go out, the caller gets EIO, and the rest is
    // not retried.
    if (static_cast<size_t>(written) != bytes.size()) return EIO;
    return 0;
}

}  // namespace

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

bool Logger::isEnabled(LogType type) const { return currentSink()->isEnabled(type); }

void Logger::log(LogType type, std::string_view message) const {
    auto sink = currentSink();
    // Tested before the record is built, so a disabled type costs no string copies.
    if (!sink->isEnabled(type)) return;
    sink->write(Record{subsystem_, category_, type, std::string(message)});
}

void setSink(std::shared_ptr<Sink> sink) {
    std::lock_guard lock(globals().mutex);
    globals().sink = sink ? std::move(sink) : std::make_shared<SyslogSink>();
}

void CapturingSink::write(const Record& record) {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
}

std::vector<Record> CapturingSink::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

void CapturingSink::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

int writeStandardError(std::string_view bytes) {
    ConsoleWriter writer;
    {
        std::lock_guard lock(globals().mutex);
        writer = globals().consoleWriter;
    }
    return writer ? writer(bytes) : realWrite(bytes);
}

void setStandardErrorWriter(ConsoleWriter writer) {
    std::lock_guard lock(globals().mutex);
    globals().consoleWriter = std::move(writer);
}

}  // namespace oslog
