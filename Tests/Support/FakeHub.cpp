/*
 * Runs an HTTP server on a local port and its own thread, playing a model hub from repositories
 * held in memory. A test fills these and may add routes, failure rules or stalls. Requests then
 * pass through one handler, which records them and takes the reply from a route, else a failure
 * rule, else the stored files and listings. The reply's fields decide how the body is sent: whole,
 * generated, chunked, paused midway or cut short. Test and server threads share State under one
 * mutex, with condition variables for stalls.
 */
#include "Tests/Support/FakeHub.hpp"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "Platform/Text/Ascii/AsciiCase.hpp"

namespace testsupport {
namespace {

// A file is either stored text or, when generatedSize is set, a length whose bytes are computed
// while sending; contents stays empty then.
struct FileEntry {
    std::string contents;
    std::optional<size_t> generatedSize;
    // Affects the folder listing alone; a download of the file is answered as before.
    bool omitSize = false;

    size_t size() const { return generatedSize ? *generatedSize : contents.size(); }
};

struct Repository {
    std::map<std::string, FileEntry> files;         // by path from the root
    std::set<std::string> directories;              // explicit and implied folders
    std::map<std::string, std::pair<int, std::string>> listingOverrides;  // folder -> status, body
};

// Rules are tried in the order they were added and the first live match answers. One that has
// counted down to 0 stays in the list but is passed over.
struct FailureRule {
    int status;
    int remaining;  // -1: forever
    std::string pathPrefix;
};

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

// "a/b/c" gives "a/b" and "c" gives "", the name used here for the repository's root.
std::string parentOf(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

// The handler and the server thread hold a reference to this object, so it lives on the heap at a
// fixed address until the destructor has joined the thread.
struct FakeHub::State {
    httplib::Server server;
    std::thread thread;
    // Atomic because the constructor polls it without taking the mutex.
    std::atomic<bool> listenEnded{false};
    int port = 0;

    mutable std::mutex mutex;  // guards everything below; handlers run on the server's pool
    std::condition_variable released;
    bool stallsReleased = false;
    int stallPointsReached = 0;
    std::condition_variable stallPointReached;
    std::map<std::string, Repository> repositories;
    std::vector<FailureRule> failures;
    std::map<std::string, Handler> routes;
    std::vector<ReceivedRequest> received;

    void addDirectoryChain(Repository& repository, const std::string& folder) {
        // For "a/b" this stores "a/b" and "a". The root is never stored, so code that looks a
        // folder up must treat "" as existing.
        for (std::string dir = folder; !dir.empty(); dir = parentOf(dir)) repository.directories.insert(dir);
    }

    // Lists direct children only, folders before files, each in path order. With a file
    // "m/x/y.bin", the listing of "m" shows the folder "m/x" and not the file.
    std::string listingBody(const Repository& repository, const std::string& folder) const {
        std::string body = "[";
        bool first = true;
        auto append = [&](const std::string& entry) {
            if (!first) body += ",";
            first = false;
            body += entry;
        };
        for (const auto& dir : repository.directories) {
            if (parentOf(dir) == folder) {
                append("{\"type\":\"directory\",\"oid\":\"0\",\"path\":" + jsonString(dir) + "}");
            }
        }
        for (const auto& [path, file] : repository.files) {
            if (parentOf(path) != folder) continue;
            std::string entry = "{\"type\":\"file\",\"oid\":\"0\",";
            if (!file.omitSize) entry += "\"size\":" + std::to_string(file.size()) + ",";
            append(entry + "\"path\":" + jsonString(path) + "}");
        }
        return body + "]";
    }

    /// Answers a request from the stored repositories.
    Reply answer(const std::string& path) const {
        // This method takes no lock, so the caller must hold the mutex.
        // "/api/models/org/name/tree/main/sub" splits into repository "org/name" and folder "sub";
        // with nothing after "main" the folder is "", the root.
        static const std::string api = "/api/models/";
        static const std::string resolve = "/resolve/main/";
        Reply reply;
        if (path.rfind(api, 0) == 0) {
            std::string rest = path.substr(api.size());
            auto tree = rest.find("/tree/main");
            if (tree == std::string::npos) return Reply::of(404, "{\"error\":\"Not Found\"}", "application/json");
            std::string repo = rest.substr(0, tree);
            std::string folder = rest.substr(tree + std::string("/tree/main").size());
            if (!folder.empty() && folder[0] == '/') folder.erase(0, 1);
            auto found = repositories.find(repo);
            if (found == repositories.end()) {
                return Reply::of(404, "{\"error\":\"Repository not found\"}", "application/json");
            }
            // Looked up before the folder is checked, so a test can give a listing to a folder
            // that holds no files. The repository itself must exist.
            if (auto override = found->second.listingOverrides.find(folder);
                override != found->second.listingOverrides.end()) {
                return Reply::of(override->second.first, override->second.second, "application/json");
            }
            if (!folder.empty() && !found->second.directories.count(folder)) {
                return Reply::of(404, "{\"error\":\"Entry not found\"}", "application/json");
            }
            return Reply::of(200, listingBody(found->second, folder), "application/json");
        }
        if (auto at = path.find(resolve); at != std::string::npos && path.size() > 1) {
            // In "/org/name/resolve/main/a/b.bin" the marker is found at 9, so the 8 characters
            // from 1 are "org/name" and the file is "a/b.bin".
            std::string repo = path.substr(1, at - 1);
            std::string file = path.substr(at + resolve.size());
            auto found = repositories.find(repo);
            if (found != repositories.end()) {
                if (auto entry = found->second.files.find(file); entry != found->second.files.end()) {
                    reply.body = entry->second.contents;
                    // When set, this makes the request handler generate the bytes instead of
                    // sending the body, which is empty for such a file.
                    reply.generatedLength = entry->second.generatedSize;
                    return reply;
                }
            }
            return Reply::of(404, "Entry not found", "text/plain");
        }
        return Reply::of(404, "Not Found", "text/plain");
    }
};

FakeHub::Reply FakeHub::Reply::of(int status, std::string body, std::string contentType) {
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.contentType = std::move(contentType);
    return reply;
}

std::optional<std::string> FakeHub::ReceivedRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        // Header names are case-insensitive in HTTP. The first match wins when a header was sent
        // more than once.
        if (text::equalsIgnoringAsciiCase(key, name)) return value;
    }
    return std::nullopt;
}

FakeHub::EngineEnvironment::EngineEnvironment(const std::string& baseURL) {
    // The objects in entries_ last as long as this one, so the hub's address applies while the
    // test keeps the EngineEnvironment alive.
    entries_.push_back(std::make_unique<sonvale::ScopedEnvironment>("REGISTRY_URL", baseURL));
    // These names are passed with no value, so a registry, token or proxy from the developer's own
    // environment is not what the test runs with.
    for (const char* name : {"MODEL_REGISTRY_URL", "HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN",
                             "https_proxy", "http_proxy"}) {
        entries_.push_back(std::make_unique<sonvale::ScopedEnvironment>(name, std::nullopt));
    }
}

FakeHub::FakeHub() : state_(std::make_unique<State>()) {
    State& state = *state_;
    state.server.Get(R"(.*)", [&state](const httplib::Request& request, httplib::Response& response) {
        ReceivedRequest received;
        received.method = request.method;
        received.target = request.target;
        received.path = request.path;
        for (const auto& [key, value] : request.headers) received.headers.emplace_back(key, value);

        std::optional<Reply> reply;
        Handler handler;
        {
            std::lock_guard lock(state.mutex);
            // Recorded before an answer is chosen, so requests that fail or stall appear in
            // requests() too.
            state.received.push_back(received);
            if (auto route = state.routes.find(request.path); route != state.routes.end()) {
                handler = route->second;
            } else {
                for (const auto& [pattern, candidate] : state.routes) {
                    if (!pattern.empty() && pattern.back() == '*' &&
                        request.path.rfind(pattern.substr(0, pattern.size() - 1), 0) == 0) {
                        handler = candidate;
                        break;
                    }
                }
            }
        }
        // Called on a copy and outside the lock, so a handler may use the hub's own methods
        // without deadlock. When it returns no reply, the failure rules and stored files answer.
        if (handler) reply = handler(received);
        if (!reply) {
            std::lock_guard lock(state.mutex);
            for (auto& rule : state.failures) {
                if (rule.remaining == 0 || request.path.rfind(rule.pathPrefix, 0) != 0) continue;
                // A negative count is left as it is, which makes the rule last forever; a rule
                // added with 2 answers two matching requests and then lets them through.
                if (rule.remaining > 0) --rule.remaining;
                reply = Reply::of(rule.status, "error " + std::to_string(rule.status), "text/plain");
                break;
            }
            if (!reply) reply = state.answer(request.path);
        }

        if (reply->stall) {
            // Holds back the whole reply, status included. The wait gives up the mutex, so other
            // requests are still served meanwhile.
            std::unique_lock lock(state.mutex);
            state.released.wait(lock, [&] { return state.stallsReleased; });
        }
        response.status = reply->status;
        for (const auto& [key, value] : reply->headers) response.set_header(key, value);
        // Before sending from `offset` on, waits at the stall point until stalls are released;
        // returns how much may be sent now (at most `length`).
        auto allowed = [&state, stallAfter = reply->stallAfter](size_t offset, size_t length) {
            if (!stallAfter) return length;
            // Cuts the piece off exactly at the stall point: with stallAfter 100, a request for
            // 250 bytes from 0 may send 100, and the next call, from 100, waits.
            if (offset < *stallAfter) return std::min(length, *stallAfter - offset);
            std::unique_lock lock(state.mutex);
            // Counted before the wait, so waitForStallPoint() returns while the transfer is still
            // held.
            ++state.stallPointsReached;
            state.stallPointReached.notify_all();
            state.released.wait(lock, [&] { return state.stallsReleased; });
            return length;
        };
        if (reply->generatedLength && reply->chunked) {
            response.set_chunked_content_provider(
                reply->contentType, [length = *reply->generatedLength](size_t offset, httplib::DataSink& sink) {
                    // No length is announced in this form, so done() is what tells the client the
                    // body is complete. The pause in allowed() is not applied here.
                    if (offset >= length) {
                        sink.done();
                        return true;
                    }
                    std::string chunk(std::min<size_t>(length - offset, 64 * 1024), '\0');
                    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = FakeHub::generatedByte(offset + i);
                    return sink.write(chunk.data(), chunk.size());
                });
        } else if (reply->generatedLength) {
            response.set_content_provider(
                *reply->generatedLength, reply->contentType,
                [allowed](size_t offset, size_t length, httplib::DataSink& sink) {
                    // The library calls again with a higher offset until the length is sent. With
                    // 200000 bytes and stallAfter 100000, the pieces are 65536 and 34464 bytes,
                    // and the call at 100000 waits.
                    std::string chunk(std::min<size_t>(allowed(offset, length), 64 * 1024), '\0');
                    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = FakeHub::generatedByte(offset + i);
                    return sink.write(chunk.data(), chunk.size());
                });
        } else if (reply->stallAfter) {
            // The provider runs after this handler has returned and reply is gone, so the body is
            // shared with the lambda.
            auto body = std::make_shared<std::string>(reply->body);
            response.set_content_provider(
                body->size(), reply->contentType, [body, allowed](size_t offset, size_t length, httplib::DataSink& sink) {
                    return sink.write(body->data() + offset, allowed(offset, length));
                });
        } else if (reply->declaredLength) {
            // A truncated answer: send what there is, then drop the connection.
            auto body = std::make_shared<std::string>(reply->body);
            response.set_content_provider(
                *reply->declaredLength, reply->contentType,
                [body](size_t offset, size_t, httplib::DataSink& sink) {
                    // With 100 bytes declared and a body of 40, the first call sends 40; the
                    // second, at offset 40, returns false, and the client is left 60 short.
                    if (offset >= body->size()) return false;
                    return sink.write(body->data() + offset, body->size() - offset);
                });
        } else {
            response.set_content(reply->body, reply->contentType.c_str());
        }
    });
    // Binding to whichever port is free lets several hubs run side by side. It happens before the
    // thread starts, so the port is fixed by the time the constructor returns.
    state.port = state.server.bind_to_any_port("127.0.0.1");
    if (state.port <= 0) throw std::runtime_error("FakeHub: cannot bind a port on 127.0.0.1");
    state.thread = std::thread([&state] {
        state.server.listen_after_bind();
        // Tells the constructor's loop to stop if listening ends without the server ever being
        // seen running; otherwise it would spin forever.
        state.listenEnded = true;
    });
    // stop() only takes effect once the server runs: wait for it, so a hub destroyed at
    // once still shuts down.
    while (!state.server.is_running() && !state.listenEnded) std::this_thread::yield();
}

FakeHub::~FakeHub() {
    // Must come before stop and join: a handler still waiting at a stall would keep the server
    // thread from finishing.
    releaseStalled();
    state_->server.stop();
    if (state_->thread.joinable()) state_->thread.join();
}

int FakeHub::port() const { return state_->port; }

std::string FakeHub::baseURL() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

std::unique_ptr<FakeHub::EngineEnvironment> FakeHub::useAsModelHub() const {
    return std::make_unique<EngineEnvironment>(baseURL());
}

void FakeHub::addFile(const std::string& repo, const std::string& path, std::string contents) {
    std::lock_guard lock(state_->mutex);
    auto& repository = state_->repositories[repo];
    // Replaces an earlier entry for the path along with its omitSize mark, so omitSizeInListing()
    // has to be called after the file is added.
    repository.files[path] = FileEntry{std::move(contents), std::nullopt, false};
    state_->addDirectoryChain(repository, parentOf(path));
}

void FakeHub::addGeneratedFile(const std::string& repo, const std::string& path, size_t size) {
    std::lock_guard lock(state_->mutex);
    auto& repository = state_->repositories[repo];
    // Just the size is kept, so a very large file costs no memory; generatedContents() gives a
    // test the same bytes to compare with.
    repository.files[path] = FileEntry{std::string(), size, false};
    state_->addDirectoryChain(repository, parentOf(path));
}

void FakeHub::omitSizeInListing(const std::string& repo, const std::string& path) {
    std::lock_guard lock(state_->mutex);
    state_->repositories[repo].files[path].omitSize = true;
}

void FakeHub::addDirectory(const std::string& repo, const std::string& path) {
    std::lock_guard lock(state_->mutex);
    state_->addDirectoryChain(state_->repositories[repo], path);
}

void FakeHub::setListing(const std::string& repo, const std::string& folder, std::string body, int status) {
    std::lock_guard lock(state_->mutex);
    // The body is sent as given, without a check that it is JSON, so malformed listings can be
    // served. An empty folder name means the root.
    state_->repositories[repo].listingOverrides[folder] = {status, std::move(body)};
}

void FakeHub::failRequests(int status, int times, std::string pathPrefix) {
    std::lock_guard lock(state_->mutex);
    state_->failures.push_back(FailureRule{status, times, std::move(pathPrefix)});
}

void FakeHub::route(const std::string& path, Handler handler) {
    std::lock_guard lock(state_->mutex);
    state_->routes[path] = std::move(handler);
}

void FakeHub::releaseStalled() {
    {
        std::lock_guard lock(state_->mutex);
        // Set under the mutex so that a handler cannot test the flag, miss the notification and
        // then sleep on. It is never cleared, so later stalls on this hub pass straight through.
        state_->stallsReleased = true;
    }
    state_->released.notify_all();
}

bool FakeHub::waitForStallPoint(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    // Returns at once when a stall point was reached before the call, since the count is never
    // reset; false means the time ran out.
    return state_->stallPointReached.wait_for(lock, timeout, [&] { return state_->stallPointsReached > 0; });
}

// The index / 251 term breaks the 256-byte cycle that index * 31 alone would have: index 0 gives 7
// and index 256 gives 8. Data written at a wrong offset therefore shows up in a comparison.
char FakeHub::generatedByte(size_t index) { return static_cast<char>((index * 31 + index / 251 + 7) & 0xFF); }

std::string FakeHub::generatedContents(size_t size) {
    std::string contents(size, '\0');
    for (size_t i = 0; i < size; ++i) contents[i] = generatedByte(i);
    return contents;
}

std::vector<FakeHub::ReceivedRequest> FakeHub::requests() const {
    std::lock_guard lock(state_->mutex);
    // Returns a copy, so the test can go through it while the server threads go on recording.
    return state_->received;
}

std::vector<FakeHub::ReceivedRequest> FakeHub::listingRequests() const {
    std::vector<ReceivedRequest> result;
    for (auto& request : requests()) {
        // Filters a snapshot and keeps the order of arrival; requests answered by a route or a
        // failure rule count as well.
        if (request.path.rfind("/api/models/", 0) == 0) result.push_back(request);
    }
    return result;
}

std::vector<FakeHub::ReceivedRequest> FakeHub::fileRequests() const {
    std::vector<ReceivedRequest> result;
    for (auto& request : requests()) {
        if (request.path.find("/resolve/main/") != std::string::npos) result.push_back(request);
    }
    return result;
}

void FakeHub::clearRequests() {
    std::lock_guard lock(state_->mutex);
    // Forgets the record alone: files, routes and the remaining counts of failure rules stay as
    // they are.
    state_->received.clear();
}

}  // namespace testsupport
