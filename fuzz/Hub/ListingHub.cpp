#include "fuzz/Hub/ListingHub.hpp"

namespace fuzzsupport {

using testsupport::FakeHub;

ListingHub::ListingHub(const std::string& repository) {
    hub_.route("/api/models/*", [this](const FakeHub::ReceivedRequest&) {
        return FakeHub::Reply::of(200, listing_, "application/json");
    });
    hub_.route("/" + repository + "/resolve/main/*", [](const FakeHub::ReceivedRequest& request) {
        // A file named "*.endless" is streamed without a stated length, far past what any
        // listing of the seeds gives: the download must cut it off at its bound.
        if (request.path.ends_with(".endless")) {
            auto reply = FakeHub::Reply::of(200, "");
            reply.generatedLength = std::size_t{1} << 20;
            reply.chunked = true;
            return reply;
        }
        return FakeHub::Reply::of(200, "weights");
    });
}

void ListingHub::answerWith(const std::uint8_t* data, std::size_t size) {
    listing_.assign(reinterpret_cast<const char*>(data), size);
    hub_.clearRequests();
}

}  // namespace fuzzsupport
