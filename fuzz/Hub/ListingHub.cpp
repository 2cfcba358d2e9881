#include "fuzz/Hub/ListingHub.hpp"

namespace fuzzsupport {

using testsupport::FakeHub;

ListingHub::ListingHub(const std::string& repository) {
    hub_.route("/api/models/*", [this](const FakeHub::ReceivedRequest&) {
        return FakeHub::Reply::of(200, listing_, "application/json");
    });
    hub_.route("/" + repository + "/resolve/main/*",
               [](const FakeHub::ReceivedRequest&) { return FakeHub::Reply::of(200, "weights"); });
}

void ListingHub::answerWith(const std::uint8_t* data, std::size_t size) {
    listing_.assign(reinterpret_cast<const char*>(data), size);
    hub_.clearRequests();
}

}  // namespace fuzzsupport
