#pragma once
// A model hub on 127.0.0.1 for the fuzz targets of the download code. Every listing request gets
// the input under test, every file of one repository a few bytes (a file named "*.endless" a
// stream far longer than any listed size), whatever folder is asked for; the engine downloads
// from it for the hub's lifetime.
//
//   static fuzzsupport::ListingHub hub(std::string(sonvale::Repo(sonvale::Repo::vad).remotePath()));
//   hub.answerWith(data, size);
//   ... run the download ...

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Tests/Support/FakeHub.hpp"

namespace fuzzsupport {

class ListingHub {
public:
    /// `repository`: the hub path ("owner/name") whose files are served.
    explicit ListingHub(const std::string& repository);
    ListingHub(const ListingHub&) = delete;
    ListingHub& operator=(const ListingHub&) = delete;

    /// The listing every following request gets; forgets the requests received so far.
    void answerWith(const std::uint8_t* data, std::size_t size);

private:
    testsupport::FakeHub hub_;
    std::unique_ptr<testsupport::FakeHub::EngineEnvironment> environment_ = hub_.useAsModelHub();
    std::string listing_;
};

}  // namespace fuzzsupport
