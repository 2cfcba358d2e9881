/*
 * Runs the PocketTTS downloader and model store against a fake hub and a scratch folder, and
 * checks what lands on disk, which requests go out and which errors come back. A fixture or the
 * test itself first publishes files on the hub or writes a repository to disk, then points the
 * engine at the hub through an environment object that it keeps alive. The tests call
 * ensureModels, ensureMimiEncoder or a store and compare the hub's request log with the files. The
 * resume tests break one route, look at what stayed under a .partial name, heal the route and call
 * again, so the request log has to be cleared between the two calls.
 */
#include "Sonvale/TTS/PocketTTS/Assets/PocketTtsModelStore.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "PocketTtsRepositoryFixture.hpp"
#include "Sonvale/Shared/Environment.hpp"
#include "Sonvale/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "Sonvale/TTS/PocketTTS/Assets/PocketTtsResourceDownloader.hpp"
#include "Sonvale/TTS/PocketTTS/PocketTTSError.hpp"
#include "Tests/Support/FakeHub.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace {

namespace fs = std::filesystem;
using pockettest::repoId;
using sonvale::PocketTtsModelStore;
using sonvale::PocketTtsResourceDownloader;
using sonvale::PocketTTSError;

// Common start of the encoder's listing requests. The endless-folder test appends a `*`, so that
// one route answers for the nested folders below it too.
const std::string encoderListingPath = "/api/models/" + repoId + "/tree/main/mimi_encoder.mlmodelc";

// Checks the case and the whole text, so a changed wording fails as well. An exception of another
// type is not caught here: it leaves the helper and fails the calling test.
void expectPocketError(const std::function<void()>& body, PocketTTSError::Case errorCase, const std::string& text) {
    try {
        body();
        ADD_FAILURE() << "no error, expected " << text;
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.errorCase(), errorCase);
        EXPECT_EQ(error.text(), text);
    }
}

/// Every required entry and a root metadata file published on the hub (small stand-ins:
/// the download does not read them).
void publishRepository(testsupport::FakeHub& hub, const fs::path& staging) {
    // `staging` is kept apart from the engine's base folder by the callers, so a bundle built here
    // cannot pass for one that was downloaded.
    for (const auto& name : pockettest::synthesisBundles) hubtest::publishBundle(hub, repoId, name, staging);
    // 32 floats of 4 bytes make 128 bytes, the size by which the download test tells this file
    // from an older one.
    hub.addFile(repoId, "constants_bin/bos_emb.bin", pockettest::floatBytes(std::vector<float>(32, 1.0f)));
    hub.addFile(repoId, "constants_bin/alba_audio_prompt.bin", "prompt");
    hub.addFile(repoId, "config.json", "{}");
}

/// A hub that publishes the repository, pointed at by the engine, with the bundles' program
/// registered.
struct PublishedRepository {
    testsupport::ScratchFolder scratch;
    testsupport::FakeHub hub;
    // Built from `hub`, so it has to be declared after it. Members are destroyed in reverse order,
    // which ends the environment while the hub still exists.
    std::unique_ptr<testsupport::FakeHub::EngineEnvironment> environment = hub.useAsModelHub();
    // Kept as a member because tests load the downloaded bundles, and the registration has to last
    // until they have done so.
    testsupport::ScopedProgram program = hubtest::registerEchoProgram();
    fs::path repo = scratch / "base/Models/pocket-tts";

    // Nothing is written under `base`, so the first ensureModels call of a test finds every entry
    // missing.
    PublishedRepository() { publishRepository(hub, scratch / "published"); }
};

// Looks for `pathPart` anywhere in the decoded path, not in the target as it was sent, so callers
// write names without percent-encoding.
bool anyRequestTo(const testsupport::FakeHub& hub, const std::string& pathPart) {
    // Taken into a local once, so that begin and end belong to the same sequence.
    auto requests = hub.requests();
    return std::any_of(requests.begin(), requests.end(),
                       [&](const auto& request) { return request.path.find(pathPart) != std::string::npos; });
}

// The bundles here are empty folders and the hub publishes nothing. The test can therefore pass
// only if the existence of the entries decides, without opening them or asking the hub.
TEST(PocketTtsResourceDownloader, PresentEntriesAreTrustedWithoutAnyRequest) {
    testsupport::ScratchFolder scratch;
    testsupport::FakeHub hub;
    auto environment = hub.useAsModelHub();
    const fs::path repo = scratch / "base/Models/pocket-tts";
    for (const auto& name : pockettest::synthesisBundles) fs::create_directories(repo / name);
    fs::create_directories(repo / "constants_bin");

    EXPECT_EQ(PocketTtsResourceDownloader::ensureModels(scratch / "base"), repo);
    EXPECT_TRUE(hub.requests().empty());

    // Without a directory the cache in the home folder is used (and created).
    const fs::path home = scratch / "home/.cache/sonvale/Models/pocket-tts";
    for (const auto& name : pockettest::synthesisBundles) fs::create_directories(home / name);
    fs::create_directories(home / "constants_bin");
    // The expected path lies in the scratch folder, so the home folder has to be redirected there
    // for the length of the test.
    EXPECT_EQ(PocketTtsResourceDownloader::ensureModels(std::nullopt), home);
    EXPECT_TRUE(hub.requests().empty());
}

TEST(PocketTtsResourceDownloader, MissingEntryDownloadsTheRepositoryThroughAStagingFolder) {
    PublishedRepository published;
    auto& scratch = published.scratch;
    auto& hub = published.hub;
    // An entry already in place (from an earlier download) is replaced by the fresh one.
    scratch.write("base/Models/pocket-tts/constants_bin/bos_emb.bin", "old");
    hubtest::ProgressRecorder progress;

    // One constants file exists but no bundle does. A partly filled repository counts as
    // incomplete, and the whole of it is fetched.
    const fs::path repo = PocketTtsResourceDownloader::ensureModels(scratch / "base", progress.handler());

    EXPECT_EQ(repo, scratch / "base/Models/pocket-tts");
    // Loading each bundle shows that its files arrived in a usable form, which the mere existence
    // of a folder would not.
    for (const auto& name : pockettest::synthesisBundles) EXPECT_NO_THROW(ml::Model::load(repo / name)) << name;
    // The earlier file held the 3 bytes of "old"; 128 bytes can only be the 32 floats published on
    // the hub.
    EXPECT_EQ(testsupport::readFile(repo / "constants_bin/bos_emb.bin").size(), 128u);
    EXPECT_TRUE(fs::exists(repo / "config.json"));
    // The staging folder has to be gone after success, once its entries have moved to their final
    // names.
    EXPECT_FALSE(fs::exists(scratch / "base/Models/pocket-tts.partial"));
    EXPECT_FALSE(progress.reports().empty());

    // Complete now: the next call asks nothing.
    hub.clearRequests();
    PocketTtsResourceDownloader::ensureModels(scratch / "base");
    EXPECT_TRUE(hub.requests().empty());
}

// Two calls against the same folder: the first fails in one bundle and leaves the others staged,
// the second completes the set from there. The rule under test is that a final name appears only
// when the download is whole, because ensureModels takes existing names for complete.
TEST(PocketTtsResourceDownloader, InterruptedRepositoryDownloadIsNotTakenForCompleteAndResumes) {
    PublishedRepository published;
    auto& scratch = published.scratch;
    auto& hub = published.hub;
    // The wildcard covers every file of this one bundle. Listings and the other bundles are still
    // answered normally, so the download gets part of the way.
    hub.route("/" + repoId + "/resolve/main/mimi_decoder_v2.mlmodelc/*", [](const auto&) {
        return std::optional(testsupport::FakeHub::Reply::of(500, "down"));
    });

    // Only the failure itself is demanded here, not its type or text.
    EXPECT_ANY_THROW(PocketTtsResourceDownloader::ensureModels(scratch / "base"));
    // The bundles that did arrive wait in the staging folder; none carries a final name.
    const fs::path repo = scratch / "base/Models/pocket-tts";
    for (const auto& name : pockettest::synthesisBundles) EXPECT_FALSE(fs::exists(repo / name)) << name;
    // The staged copy repeats the repository's folder name inside the .partial folder, hence
    // `pocket-tts` twice in this path.
    EXPECT_TRUE(fs::exists(scratch / "base/Models/pocket-tts.partial/pocket-tts/cond_step.mlmodelc/model.json"));

    // Healed hub: only what is still missing is fetched, then everything takes its place.
    hub.route("/" + repoId + "/resolve/main/mimi_decoder_v2.mlmodelc/*", [](const auto&) {
        // An empty optional leaves the answer to the hub's published files. Registering the same
        // pattern again puts this handler in place of the failing one.
        return std::optional<testsupport::FakeHub::Reply>();
    });
    hub.clearRequests();
    PocketTtsResourceDownloader::ensureModels(scratch / "base");
    // `/resolve/` occurs in file requests and `/tree/` in listings, so the second call may list
    // the folder again but must not fetch a cond_step file.
    EXPECT_FALSE(anyRequestTo(hub, "/resolve/main/cond_step.mlmodelc/"));
    EXPECT_TRUE(anyRequestTo(hub, "/resolve/main/mimi_decoder_v2.mlmodelc/"));
    for (const auto& name : pockettest::synthesisBundles) EXPECT_NO_THROW(ml::Model::load(repo / name)) << name;
    EXPECT_FALSE(fs::exists(scratch / "base/Models/pocket-tts.partial"));
}

/// A repository on disk and an encoder published on the hub: two top-level files (one
/// listed without a size, one empty) and a nested folder.
struct EncoderHub {
    // The four encoder files each take another path through the downloader: one with a listed
    // size, one without, one of size 0, and one that is reached only by listing a subfolder.
    testsupport::ScratchFolder scratch;
    testsupport::FakeHub hub;
    std::unique_ptr<testsupport::FakeHub::EngineEnvironment> environment = hub.useAsModelHub();
    fs::path repo = scratch / "base/Models/pocket-tts";

    EncoderHub() {
        // With the base repository already on disk, the encoder is the only thing left to fetch,
        // and requests seen by the hub belong to it.
        pockettest::writeRepository(repo);
        hub.addFile(repoId, "mimi_encoder.mlmodelc/coremldata.bin", "core");
        hub.addFile(repoId, "mimi_encoder.mlmodelc/model.json", "{\"unsized\":true}");
        // Without a size in the listing there is nothing to compare the answer with, and the file
        // still has to be accepted.
        hub.omitSizeInListing(repoId, "mimi_encoder.mlmodelc/model.json");
        hub.addFile(repoId, "mimi_encoder.mlmodelc/empty.txt", "");
        // Seven bytes in the file, a figure that the size tests below find again in their error
        // texts.
        hub.addFile(repoId, "mimi_encoder.mlmodelc/weights/weight.bin", "weights");
    }
};

// Follows one complete encoder download: the contents, the empty file, the headers of both kinds
// of request, and the second call that finds the encoder in place.
TEST(PocketTtsResourceDownloader, MimiEncoderIsFetchedFileByFile) {
    EncoderHub fixture;
    // Set so that the test can see where the token goes: listing requests carry it, file requests
    // do not. The object has to stay in scope, as it holds the variable only for its own lifetime.
    auto token = sonvale::ScopedEnvironment("HF_TOKEN", "hub-secret");

    const fs::path encoder = PocketTtsResourceDownloader::ensureMimiEncoder(fixture.scratch / "base");

    EXPECT_EQ(encoder, fixture.repo / "mimi_encoder.mlmodelc");
    EXPECT_EQ(testsupport::readFile(encoder / "coremldata.bin"), "core");
    EXPECT_EQ(testsupport::readFile(encoder / "model.json"), "{\"unsized\":true}");
    EXPECT_EQ(testsupport::readFile(encoder / "weights/weight.bin"), "weights");
    // Checked on disk because no request is made for it: the file has to be created from its
    // listed size of 0 alone.
    EXPECT_TRUE(fs::is_regular_file(encoder / "empty.txt"));
    EXPECT_EQ(fs::file_size(encoder / "empty.txt"), 0u);
    EXPECT_FALSE(fs::exists(fixture.repo / "mimi_encoder.mlmodelc.partial"));

    EXPECT_FALSE(anyRequestTo(fixture.hub, "empty.txt"));  // an empty file needs no request
    for (const auto& request : fixture.hub.listingRequests()) {
        EXPECT_EQ(request.header("Authorization"), "Bearer hub-secret") << request.target;
    }
    // `header` gives an optional, so this demands that the header is absent, not merely empty.
    for (const auto& request : fixture.hub.fileRequests()) {
        EXPECT_FALSE(request.header("Authorization")) << request.target;
    }
    // Four files are published and the empty one is skipped, which leaves 3 requests.
    EXPECT_EQ(fixture.hub.fileRequests().size(), 3u);

    // Present now: found in the cache without a request.
    fixture.hub.clearRequests();
    EXPECT_EQ(PocketTtsResourceDownloader::ensureMimiEncoder(fixture.scratch / "base"), encoder);
    EXPECT_TRUE(fixture.hub.requests().empty());
}

TEST(PocketTtsResourceDownloader, AnEncoderFileOfAnotherSizeThanListedIsNotStaged) {
    EncoderHub fixture;  // weight.bin is listed with its 7 bytes
    fixture.hub.route("/" + repoId + "/resolve/main/mimi_encoder.mlmodelc/weights/weight.bin", [](const auto&) {
        // The status is 200, so only the length gives the wrong answer away: this page has 20
        // bytes where the listing promises 7.
        return std::optional(testsupport::FakeHub::Reply::of(200, "<html>sign in</html>", "text/html"));
    });
    expectPocketError([&] { PocketTtsResourceDownloader::ensureMimiEncoder(fixture.scratch / "base"); },
                      PocketTTSError::Case::downloadFailed,
                      "Failed to download mimi_encoder.mlmodelc/weights/weight.bin: the server sent 20 bytes where "
                      "the listing gives 7");
    // The wrong file must not even get its staged name, because a later call takes staged files as
    // already fetched.
    EXPECT_FALSE(fs::exists(fixture.repo / "mimi_encoder.mlmodelc.partial/weights/weight.bin"));
    EXPECT_FALSE(fs::exists(fixture.repo / "mimi_encoder.mlmodelc"));
}

// An encoder file answered without end (a broken proxy) is cut off once it passes its listed
// size, before it fills the disk; nothing is staged under its name.
TEST(PocketTtsResourceDownloader, AnEncoderFileAnsweredWithoutEndIsCutOff) {
    // An announced length shows the excess before the body arrives, while a chunked answer shows
    // it only as the bytes are counted. Each round builds its own fixture, so nothing is left over
    // from the round before.
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "unannounced length" : "announced length");
        EncoderHub fixture;  // weight.bin is listed with its 7 bytes
        fixture.hub.route("/" + repoId + "/resolve/main/mimi_encoder.mlmodelc/weights/weight.bin", [&](const auto&) {
            auto reply = testsupport::FakeHub::Reply::of(200, "");
            // 16 << 20 is 16,777,216 bytes, far beyond the 7 listed, so the transfer has to be
            // ended by the limit and not by the body running out.
            reply.generatedLength = size_t{16} << 20;
            reply.chunked = chunked;
            return std::optional(reply);
        });
        try {
            PocketTtsResourceDownloader::ensureMimiEncoder(fixture.scratch / "base");
            ADD_FAILURE() << "no error";
        } catch (const net::TransportError& error) {
            // Here the transport error comes through as it is, unlike the short wrong answer in
            // the test above, which is reported as a PocketTTSError.
            EXPECT_EQ(error.code(), net::TransportError::Code::dataLengthExceedsMaximum);
            EXPECT_STREQ(error.what(), "the server sent more than the 7 bytes the listing gives");
        }
        EXPECT_FALSE(fs::exists(fixture.repo / "mimi_encoder.mlmodelc.partial/weights/weight.bin"));
        EXPECT_FALSE(fs::exists(fixture.repo / "mimi_encoder.mlmodelc"));
        for (const auto& entry : fs::recursive_directory_iterator(fixture.repo)) {
            // `rfind(prefix, 0)` tries position 0 only and gives 0 exactly when the name begins
            // with the prefix. Anything else means that the entry is no leftover temporary file.
            EXPECT_NE(entry.path().filename().string().rfind(".download-", 0), 0u) << entry.path();
        }
    }
}

// One file answers 404 while the rest succeed. The failed call has to name that file and keep the
// others staged, and the next call has to fetch nothing but the missing one.
TEST(PocketTtsResourceDownloader, FailedEncoderFileStopsTheDownloadAndALaterCallResumes) {
    EncoderHub fixture;
    fixture.hub.route("/" + repoId + "/resolve/main/mimi_encoder.mlmodelc/model.json",
                      [](const auto&) { return std::optional(testsupport::FakeHub::Reply::of(404, "gone")); });

    expectPocketError([&] { PocketTtsResourceDownloader::ensureMimiEncoder(fixture.scratch / "base"); },
                      PocketTTSError::Case::downloadFailed, "Failed to download mimi_encoder.mlmodelc/model.json");
    // Half an encoder is no encoder: the final name does not exist yet.
    EXPECT_FALSE(fs::exists(fixture.repo / "mimi_encoder.mlmodelc"));
    // Finished files stay under the .partial name. They are what allows the second call to get by
    // with a single file request.
    EXPECT_TRUE(fs::exists(fixture.repo / "mimi_encoder.mlmodelc.partial/coremldata.bin"));
    EXPECT_TRUE(fs::exists(fixture.repo / "mimi_encoder.mlmodelc.partial/weights/weight.bin"));

    fixture.hub.route("/" + repoId + "/resolve/main/mimi_encoder.mlmodelc/model.json",
                      [](const auto&) { return std::optional<testsupport::FakeHub::Reply>(); });
    fixture.hub.clearRequests();
    const fs::path encoder = PocketTtsResourceDownloader::ensureMimiEncoder(fixture.scratch / "base");
    // ASSERT, not EXPECT, because the next line reads element 0 and must not run on an empty list.
    ASSERT_EQ(fixture.hub.fileRequests().size(), 1u);
    EXPECT_EQ(fixture.hub.fileRequests()[0].path, "/" + repoId + "/resolve/main/mimi_encoder.mlmodelc/model.json");
    EXPECT_EQ(testsupport::readFile(encoder / "model.json"), "{\"unsized\":true}");
    EXPECT_EQ(testsupport::readFile(encoder / "weights/weight.bin"), "weights");
}

TEST(PocketTtsResourceDownloader, EncoderListingCannotLeaveTheEncoderFolder) {
    EncoderHub fixture;
    // Of these nine entries only the first and the last may be fetched. The others climb out with
    // `..`, are absolute, contain a `.` part, belong to another bundle or share only the beginning
    // of the folder name: `mimi_encoder.mlmodelcX` passes a plain prefix test that forgets the
    // slash. The directory entry ending in `..` must not be walked either.
    const std::string listing = R"([
        {"type":"file","path":"mimi_encoder.mlmodelc/coremldata.bin","size":4},
        {"type":"file","path":"../escaped.bin","size":4},
        {"type":"file","path":"/tmp/absolute.bin","size":4},
        {"type":"file","path":"mimi_encoder.mlmodelc/../../outside.bin","size":4},
        {"type":"file","path":"mimi_encoder.mlmodelc/./dot.bin","size":4},
        {"type":"file","path":"cond_step.mlmodelc/model.json","size":4},
        {"type":"file","path":"mimi_encoder.mlmodelcX/neighbour.bin","size":4},
        {"type":"directory","path":"mimi_encoder.mlmodelc/.."},
        {"type":"file","path":"mimi_encoder.mlmodelc/odd name #1?.bin","size":3}
    ])";
    fixture.hub.setListing(repoId, "mimi_encoder.mlmodelc", listing);
    // The listing above is fixed text, so the file behind its odd name has to be published
    // separately. Its 3 bytes match the listed size.
    fixture.hub.addFile(repoId, "mimi_encoder.mlmodelc/odd name #1?.bin", "odd");

    const fs::path encoder = PocketTtsResourceDownloader::ensureMimiEncoder(fixture.scratch / "base");

    std::vector<std::string> fetched;
    for (const auto& request : fixture.hub.fileRequests()) fetched.push_back(request.path);
    // Comparing whole vectors also fixes the order, which is that of the listing, and shows that
    // no refused entry was requested.
    EXPECT_EQ(fetched, (std::vector<std::string>{"/" + repoId + "/resolve/main/mimi_encoder.mlmodelc/coremldata.bin",
                                                 "/" + repoId + "/resolve/main/mimi_encoder.mlmodelc/odd name #1?.bin"}));
    // The odd name travelled percent-encoded and landed under its own name.
    EXPECT_EQ(fixture.hub.fileRequests()[1].target,
              "/" + repoId + "/resolve/main/mimi_encoder.mlmodelc/odd%20name%20%231%3F.bin");
    EXPECT_EQ(testsupport::readFile(encoder / "odd name #1?.bin"), "odd");
    std::vector<std::string> written;
    // Walks the whole scratch folder, not just the encoder, because an entry with `..` would land
    // in one of the folders above it.
    for (const auto& entry : fs::recursive_directory_iterator(fixture.scratch.path())) {
        const auto name = entry.path().filename().string();
        if (name == "escaped.bin" || name == "absolute.bin" || name == "outside.bin" || name == "dot.bin" ||
            name == "neighbour.bin") {
            written.push_back(entry.path().string());
        }
    }
    // The streamed message is evaluated only when the expectation fails, so `front()` is not
    // called on an empty vector.
    EXPECT_TRUE(written.empty()) << written.front();
    // This path lies outside the scratch folder, where the walk above cannot see it, so it needs a
    // check of its own.
    EXPECT_FALSE(fs::exists("/tmp/absolute.bin"));
}

// The encoder listing is read by the repository's listing reader: entries outside are counted in
// one warning, and a listing past the entry bound is refused whole.
TEST(PocketTtsResourceDownloader, HugeEncoderListingsAreBoundedAndTheirRefusedEntriesReportedOnce) {
    EncoderHub fixture;
    hubtest::LogCapture logs;
    auto listingOf = [](size_t outside) {
        // Builds `outside` refused entries followed by one valid entry that closes the array, so
        // the listing holds `outside` + 1 entries. The valid one comes last and is reached only if
        // the refused ones do not end the reading.
        std::string body = "[";
        for (size_t i = 0; i < outside; ++i) body += "{\"type\":\"file\",\"path\":\"../o" + std::to_string(i) + "\"},";
        return body + R"({"type":"file","path":"mimi_encoder.mlmodelc/coremldata.bin","size":4}])";
    };
    fixture.hub.setListing(repoId, "mimi_encoder.mlmodelc", listingOf(3000));
    const fs::path encoder = PocketTtsResourceDownloader::ensureMimiEncoder(fixture.scratch / "base");
    EXPECT_EQ(testsupport::readFile(encoder / "coremldata.bin"), "core");
    const std::string category = "PocketTtsResourceDownloader";
    EXPECT_EQ(logs.countStartingWith("Skipping ", category), 1u);
    // The single warning gives the number of refused entries and the first of them, `../o0`, in
    // place of 3000 separate lines.
    EXPECT_EQ(logs.countStartingWith(
                  "Skipping 3000 Mimi encoder listing entries outside mimi_encoder.mlmodelc (the first: ../o0)", category),
              1u);

    // An encoder already in place would be returned without a request, and the second listing
    // would never be read.
    fs::remove_all(encoder);
    // With the valid entry at its end this listing holds one entry more than the maximum, the
    // smallest size that has to be refused.
    fixture.hub.setListing(repoId, "mimi_encoder.mlmodelc", listingOf(sonvale::DownloadUtils::maximumListingEntries));
    try {
        PocketTtsResourceDownloader::ensureMimiEncoder(fixture.scratch / "base");
        ADD_FAILURE() << "a listing past the entry bound was read";
    } catch (const sonvale::DownloadUtils::HuggingFaceDownloadError& error) {
        EXPECT_EQ(error.kind(), sonvale::DownloadUtils::HuggingFaceDownloadError::Case::invalidResponse);
    }
    EXPECT_EQ(logs.countStartingWith("The Mimi encoder listing of mimi_encoder.mlmodelc holds more than " +
                                         std::to_string(sonvale::DownloadUtils::maximumListingEntries) + " entries",
                                     category),
              1u);
}

TEST(PocketTtsResourceDownloader, NestedEncoderListingsAreEncodedAndBounded) {
    EncoderHub fixture;
    // A folder name that would change the listing request if it travelled unencoded.
    fixture.hub.addFile(repoId, "mimi_encoder.mlmodelc/a b?c/deep.bin", "deep");
    const fs::path encoder = PocketTtsResourceDownloader::ensureMimiEncoder(fixture.scratch / "base");
    EXPECT_EQ(testsupport::readFile(encoder / "a b?c/deep.bin"), "deep");
    auto listings = fixture.hub.listingRequests();
    // A space becomes %20 and a question mark %3F. Sent as it is, the question mark would end the
    // path and turn the rest of the folder name into a query.
    EXPECT_TRUE(std::any_of(listings.begin(), listings.end(), [](const auto& request) {
        return request.target.find("/tree/main/mimi_encoder.mlmodelc/a%20b%3Fc") != std::string::npos;
    }));

    // A hub whose every folder holds one more folder: the walk stops at the listing depth bound.
    testsupport::ScratchFolder scratch;
    testsupport::FakeHub endless;
    // Created after the fixture's environment, so the engine now talks to the endless hub. Being
    // the later local, it is also destroyed first.
    auto environment = endless.useAsModelHub();
    pockettest::writeRepository(scratch / "Models/pocket-tts");
    endless.route(encoderListingPath + "*", [](const testsupport::FakeHub::ReceivedRequest& request) {
        // `tree/main/` has 10 characters, so the rest of the path is the folder asked for. A
        // request for `mimi_encoder.mlmodelc/d` is answered with the directory
        // `mimi_encoder.mlmodelc/d/d`, and so on without end.
        const std::string folder = request.path.substr(request.path.find("tree/main/") + 10);
        return std::optional(testsupport::FakeHub::Reply::of(
            200, R"([{"type":"directory","path":")" + folder + R"(/d"}])", "application/json"));
    });
    // Reaching the bound fails the whole call, so an encoder that was listed only in part is not
    // taken for complete.
    expectPocketError([&] { PocketTtsResourceDownloader::ensureMimiEncoder(scratch.path()); },
                      PocketTTSError::Case::downloadFailed, "Failed to list Mimi encoder files");
    // The encoder folder itself is depth 0 and the folder at the maximum depth is still listed,
    // which makes the maximum plus one requests.
    EXPECT_EQ(endless.listingRequests().size(), static_cast<size_t>(sonvale::DownloadUtils::maximumListingDepth) + 1);
}

TEST(PocketTtsResourceDownloader, EncoderListingThatIsNoListFails) {
    EncoderHub fixture;
    // The two bad answers fail differently: an error status becomes a PocketTTSError about
    // listing, while a body that cannot be parsed surfaces as the shared download error.
    fixture.hub.setListing(repoId, "mimi_encoder.mlmodelc", R"({"error":"Entry not found"})", 404);
    expectPocketError([&] { PocketTtsResourceDownloader::ensureMimiEncoder(fixture.scratch / "base"); },
                      PocketTTSError::Case::downloadFailed, "Failed to list Mimi encoder files");
    fixture.hub.setListing(repoId, "mimi_encoder.mlmodelc", "<html>not json</html>");
    EXPECT_THROW(PocketTtsResourceDownloader::ensureMimiEncoder(fixture.scratch / "base"),
                 sonvale::DownloadUtils::HuggingFaceDownloadError);
    EXPECT_FALSE(fs::exists(fixture.repo / "mimi_encoder.mlmodelc"));
}

// Goes through the accessors of a store on which nothing has been loaded. Each has to throw
// modelNotFound with its own text instead of handing out an empty object.
TEST(PocketTtsModelStore, AccessorsBeforeLoadingNameWhatIsMissing) {
    testsupport::ScratchFolder scratch;
    PocketTtsModelStore store(scratch / "base");
    using Case = PocketTTSError::Case;
    const struct {
        std::function<void()> call;
        const char* text;
    } cases[] = {
        {[&] { store.condStep(); }, "PocketTTS cond_step model not loaded"},
        {[&] { store.flowlmStep(); }, "PocketTTS flowlm_step model not loaded"},
        {[&] { store.flowDecoder(); }, "PocketTTS flow_decoder model not loaded"},
        {[&] { store.mimiDecoder(); }, "PocketTTS mimi_decoder model not loaded"},
        {[&] { store.constants(); }, "PocketTTS constants not loaded"},
        {[&] { store.repoDir(); }, "PocketTTS repository not loaded"},
        {[&] { store.voiceData("alba"); }, "PocketTTS repository not loaded"},
        {[&] { store.mimiEncoder(); }, "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first."},
    };
    // voiceData gives the same text as repoDir, because without a known repository there is no
    // folder in which to look for the voice.
    for (const auto& c : cases) expectPocketError(c.call, Case::modelNotFound, c.text);
}

TEST(PocketTtsModelStore, LoadsModelsConstantsAndVoicesFromTheCache) {
    testsupport::ScratchFolder scratch;
    testsupport::FakeHub hub;
    auto environment = hub.useAsModelHub();
    auto program = hubtest::registerEchoProgram();
    hubtest::LogCapture logs;
    const fs::path repo = scratch / "base/Models/pocket-tts";
    pockettest::writeRepository(repo);
    // An empty folder is enough for isMimiEncoderAvailable, which is asked again after loading.
    // The encoder is not loaded in this test.
    fs::create_directories(repo / "mimi_encoder.mlmodelc");

    PocketTtsModelStore store(scratch / "base");
    EXPECT_FALSE(store.isMimiEncoderAvailable());  // on disk, but the repository is not known yet
    store.loadIfNeeded();
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_EQ(store.repoDir(), repo);
    EXPECT_EQ(store.condStep().name(), "cond_step");
    EXPECT_EQ(store.flowlmStep().name(), "flowlm_step");
    EXPECT_EQ(store.flowDecoder().name(), "flow_decoder");
    EXPECT_EQ(store.mimiDecoder().name(), "mimi_decoder_v2");
    EXPECT_EQ(store.condStep().configuration().computeUnits, ml::ComputeUnits::cpuAndGPU);
    EXPECT_EQ(store.constants()->bosEmbedding, std::vector<float>(32, 0.5f));
    EXPECT_TRUE(store.isMimiEncoderAvailable());
    const auto messages = logs.messages("PocketTtsModelStore");
    // ASSERT guards the fixed indices below: one opening line, four bundles, one summary and the
    // constants make seven.
    ASSERT_GE(messages.size(), 7u);
    EXPECT_EQ(messages[0], "Loading PocketTTS CoreML models...");
    // Index 1 is the first bundle loaded and index 4 the last, which also fixes the order in which
    // models load. The summary after them contains a duration, so only its beginning is compared.
    EXPECT_EQ(messages[1], "Loaded cond_step.mlmodelc");
    EXPECT_EQ(messages[4], "Loaded mimi_decoder_v2.mlmodelc");
    EXPECT_EQ(messages[5].rfind("All PocketTTS models loaded in ", 0), 0u);
    EXPECT_EQ(messages.back(), "PocketTTS constants loaded");

    // A voice is read once per spelling: with its file gone, the cached name still answers
    // and another spelling of the same file does not.
    const auto alba = store.voiceData("alba");
    EXPECT_EQ(alba.promptLength, 125);
    // The fixture fills row r with the value r, and index 1024 * 7 is the first value of row 7,
    // hence 7.0.
    EXPECT_EQ(alba.audioPrompt[1024 * 7], 7.0f);
    fs::remove(repo / "constants_bin/alba_audio_prompt.bin");
    EXPECT_EQ(store.voiceData("alba").audioPrompt, alba.audioPrompt);
    // `al-ba` leads to the same file as `alba` but is a different key in the cache, so it goes to
    // the disk and meets the deleted file.
    EXPECT_THROW(store.voiceData("al-ba"), sonvale::PocketTtsConstantsLoader::LoadError);

    // Loaded: a second call neither looks at the disk nor reloads.
    const auto first = store.condStep();
    // With its bundle gone, a reload of cond_step could not succeed. The second load therefore
    // passes only if it keeps the model it has.
    fs::remove_all(repo / "cond_step.mlmodelc");
    store.loadIfNeeded();
    EXPECT_TRUE(store.condStep().isSameObject(first));
}

TEST(PocketTtsModelStore, FailedLoadLeavesModelsUnsetAndIsRetried) {
    testsupport::ScratchFolder scratch;
    testsupport::FakeHub hub;
    auto environment = hub.useAsModelHub();
    auto program = hubtest::registerEchoProgram();
    const fs::path repo = scratch / "base/Models/pocket-tts";
    pockettest::writeRepository(repo);
    fs::remove_all(repo / "flow_decoder.mlmodelc");
    // The folder has to exist, or the downloader would count the entry as missing and ask the hub,
    // which publishes nothing here.
    fs::create_directories(repo / "flow_decoder.mlmodelc");  // present, but no bundle inside

    PocketTtsModelStore store(scratch / "base");
    EXPECT_THROW(store.loadIfNeeded(), ml::ModelError);
    // cond_step loads before flow_decoder, so it was already read when the failure came. That it
    // is still unset shows that models are taken over together or not at all.
    expectPocketError([&] { store.condStep(); }, PocketTTSError::Case::modelNotFound,
                      "PocketTTS cond_step model not loaded");
    // The repository folder is remembered before the models load, so it survives their failure.
    EXPECT_EQ(store.repoDir(), repo);

    fs::remove_all(repo / "flow_decoder.mlmodelc");
    hubtest::writeBundle(repo, "flow_decoder.mlmodelc");
    // Broken constants: the models stay loaded, and every later load reads the constants again
    // (and fails again) instead of passing for complete, until the tables are mended.
    const std::string bos = testsupport::readFile(repo / "constants_bin/bos_emb.bin");
    // The bytes were saved just before, so that the same table can be put back for the last load.
    fs::remove(repo / "constants_bin/bos_emb.bin");
    EXPECT_THROW(store.loadIfNeeded(), sonvale::PocketTtsConstantsLoader::LoadError);
    // The call above threw, yet this accessor answers: the models were kept although the constants
    // failed. The object is held for the identity check at the end.
    const auto flowDecoder = store.flowDecoder();
    EXPECT_THROW(store.loadIfNeeded(), sonvale::PocketTtsConstantsLoader::LoadError);
    expectPocketError([&] { store.constants(); }, PocketTTSError::Case::modelNotFound, "PocketTTS constants not loaded");

    scratch.write("base/Models/pocket-tts/constants_bin/bos_emb.bin", bos);
    // With this bundle gone, any attempt to load the models again would fail, so the next call can
    // succeed only by reading just the constants.
    fs::remove_all(repo / "flow_decoder.mlmodelc");  // the models are not loaded again
    store.loadIfNeeded();
    EXPECT_EQ(store.constants()->bosEmbedding, std::vector<float>(32, 0.5f));
    EXPECT_TRUE(store.flowDecoder().isSameObject(flowDecoder));
}

TEST(PocketTtsModelStore, MimiEncoderLoadsOnAFreshStoreAfterTheBaseModels) {
    PublishedRepository published;
    auto& scratch = published.scratch;
    auto& hub = published.hub;
    // The shared fixture publishes the four synthesis bundles only, so the encoder has to be added
    // here.
    hubtest::publishBundle(hub, repoId, "mimi_encoder.mlmodelc", scratch / "published");

    PocketTtsModelStore store(scratch / "base");
    // Called without loadIfNeeded before it, so it has to fetch the base repository first and then
    // the encoder into the same folder.
    store.loadMimiEncoderIfNeeded();
    EXPECT_EQ(store.mimiEncoder().name(), "mimi_encoder");
    EXPECT_EQ(store.repoDir(), scratch / "base/Models/pocket-tts");
    EXPECT_TRUE(store.isMimiEncoderAvailable());
    EXPECT_TRUE(fs::exists(scratch / "base/Models/pocket-tts/cond_step.mlmodelc/model.json"));
    // The cond_step files are on disk by now, but the model is not loaded: asking for the encoder
    // downloads the base bundles without opening them for use.
    expectPocketError([&] { store.condStep(); }, PocketTTSError::Case::modelNotFound,
                      "PocketTTS cond_step model not loaded");

    hub.clearRequests();
    store.loadMimiEncoderIfNeeded();
    EXPECT_TRUE(hub.requests().empty());
}

}  // namespace
