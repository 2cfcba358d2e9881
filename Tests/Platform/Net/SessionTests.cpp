#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stop_token>

#include "Platform/Net/Session.hpp"
#include "Tests/Support/FakeHub.hpp"
#include "Tests/Support/FullDisk.hpp"
#include "Tests/Support/ScratchFolder.hpp"
#include "Tests/Support/TurkishLocale.hpp"

namespace {

using net::Request;
using net::Session;
using net::TransportError;
using net::Url;
using testsupport::FakeHub;

Request get(const std::string& url) {
    auto parsed = Url::parse(url);
    EXPECT_TRUE(parsed.has_value()) << url;
    return Request(*parsed);
}

std::string text(const std::vector<uint8_t>& body) { return std::string(body.begin(), body.end()); }

size_t filesIn(const std::filesystem::path& folder) {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
    return count;
}

template <typename Body>
TransportError::Code transportFailure(Body body) {
    try {
        body();
    } catch (const TransportError& error) {
        return error.code();
    }
    ADD_FAILURE() << "no transport error";
    return TransportError::Code::other;
}

class SessionTest : public ::testing::Test {
protected:
    FakeHub hub;
    testsupport::ScratchFolder scratch;
    Session session;
};

TEST_F(SessionTest, DataRequestSendsHeadersAndReturnsStatusHeadersAndBody) {
    hub.route("/hello", [](const FakeHub::ReceivedRequest&) {
        auto reply = FakeHub::Reply::of(200, "hello body");
        reply.headers.emplace_back("X-Answer", "42");
        return reply;
    });
    auto request = get(hub.baseURL() + "/hello");
    request.setHeader("Authorization", "Bearer abc");
    auto result = session.data(request);

    EXPECT_TRUE(result.response.isHTTP);
    EXPECT_EQ(result.response.statusCode, 200);
    EXPECT_EQ(result.response.header("x-answer"), "42");
    EXPECT_EQ(text(result.body), "hello body");
    ASSERT_EQ(hub.requests().size(), 1u);
    EXPECT_EQ(hub.requests()[0].method, "GET");
    EXPECT_EQ(hub.requests()[0].header("Authorization"), "Bearer abc");
    // No user agent of our own, no headers beyond the ones set.
    EXPECT_FALSE(hub.requests()[0].header("User-Agent").has_value());
}

TEST_F(SessionTest, ErrorStatusesAreResponsesNotTransportErrors) {
    for (int status : {401, 404, 429, 500, 503}) {
        hub.failRequests(status, 1, "/status");
        auto result = session.data(get(hub.baseURL() + "/status"));
        EXPECT_TRUE(result.response.isHTTP);
        EXPECT_EQ(result.response.statusCode, status);
        EXPECT_FALSE(result.response.isSuccess());
        EXPECT_EQ(text(result.body), "error " + std::to_string(status));
    }
}

TEST_F(SessionTest, DownloadStreamsTheBodyIntoATemporaryFileWithByteProgress) {
    const size_t size = 3 * 1024 * 1024 + 17;
    hub.addGeneratedFile("o/r", "big.bin", size);
    std::vector<std::pair<int64_t, int64_t>> reports;
    std::filesystem::path temporaryPath;
    {
        auto result = session.download(get(hub.baseURL() + "/o/r/resolve/main/big.bin"), scratch.path(),
                                       [&](int64_t written, int64_t expected) { reports.emplace_back(written, expected); });
        EXPECT_EQ(result.response.statusCode, 200);
        temporaryPath = result.file.path();
        EXPECT_EQ(temporaryPath.parent_path(), scratch.path());
        EXPECT_EQ(testsupport::readFile(temporaryPath), FakeHub::generatedContents(size));
    }
    // The body arrived piece by piece, each report counting up to the whole size.
    ASSERT_GT(reports.size(), 2u);
    for (size_t i = 1; i < reports.size(); ++i) EXPECT_GT(reports[i].first, reports[i - 1].first);
    EXPECT_EQ(reports.back().first, static_cast<int64_t>(size));
    EXPECT_EQ(reports.back().second, static_cast<int64_t>(size));
    // A temporary file nobody moved into place is removed.
    EXPECT_FALSE(std::filesystem::exists(temporaryPath));
}

TEST_F(SessionTest, MovedTemporaryFileStaysWhereItWasPut) {
    hub.addFile("o/r", "a.txt", "contents");
    auto result = session.download(get(hub.baseURL() + "/o/r/resolve/main/a.txt"), scratch.path());
    auto destination = scratch.path() / "a.txt";
    result.file.moveTo(destination);
    EXPECT_EQ(testsupport::readFile(destination), "contents");
    EXPECT_EQ(filesIn(scratch.path()), 4u);  // home, data, tmp and the moved file
}

TEST_F(SessionTest, ConnectionClosedMidBodyFailsAndLeavesNoFile) {
    hub.route("/cut", [](const FakeHub::ReceivedRequest&) {
        auto reply = FakeHub::Reply::of(200, std::string(1000, 'x'));
        reply.declaredLength = 100000;
        return reply;
    });
    auto folder = scratch.path() / "downloads";
    std::filesystem::create_directories(folder);
    EXPECT_EQ(transportFailure([&] { session.download(get(hub.baseURL() + "/cut"), folder); }),
              TransportError::Code::networkConnectionLost);
    EXPECT_EQ(filesIn(folder), 0u);
    EXPECT_EQ(transportFailure([&] { session.data(get(hub.baseURL() + "/cut")); }),
              TransportError::Code::networkConnectionLost);
}

// A bound on the body ends a longer answer before it is held: memory or disk never take more.
TEST_F(SessionTest, BodiesLongerThanTheRequestsBoundAreRefused) {
    hub.route("/sized/*", [](const FakeHub::ReceivedRequest& request) {
        const size_t length = std::stoul(request.path.substr(request.path.rfind('/') + 1));
        return FakeHub::Reply::of(200, std::string(length, 'x'));
    });
    auto bounded = [&](const std::string& path) {
        auto request = get(hub.baseURL() + path);
        request.maximumBodyBytes = 100000;
        return request;
    };
    EXPECT_EQ(session.data(bounded("/sized/100000")).body.size(), 100000u);
    EXPECT_EQ(session.data(get(hub.baseURL() + "/sized/100001")).body.size(), 100001u);  // no bound by default
    for (const char* path : {"/sized/100001", "/sized/300000"}) {
        EXPECT_EQ(transportFailure([&] { session.data(bounded(path)); }), TransportError::Code::dataLengthExceedsMaximum)
            << path;
    }
    auto folder = scratch.path() / "downloads";
    std::filesystem::create_directories(folder);
    EXPECT_EQ(transportFailure([&] { session.download(bounded("/sized/300000"), folder); }),
              TransportError::Code::dataLengthExceedsMaximum);
    EXPECT_EQ(filesIn(folder), 0u);
}

TEST_F(SessionTest, UnwritableTemporaryFolderIsReportedBeforeAnyRequest) {
    EXPECT_EQ(transportFailure([&] { session.download(get(hub.baseURL() + "/x"), scratch.path() / "missing"); }),
              TransportError::Code::cannotWriteToFile);
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(SessionTest, IdleRequestTimesOut) {
    hub.route("/silent", [](const FakeHub::ReceivedRequest&) {
        auto reply = FakeHub::Reply::of(200, "late");
        reply.stall = true;
        return reply;
    });
    auto request = get(hub.baseURL() + "/silent");
    request.timeoutInterval = 0.2;
    EXPECT_EQ(transportFailure([&] { session.data(request); }), TransportError::Code::timedOut);
}

TEST_F(SessionTest, StopRequestCancelsARunningTransfer) {
    std::stop_source stop;
    hub.route("/slow", [&stop](const FakeHub::ReceivedRequest&) {
        stop.request_stop();  // the request has arrived: cancel it while the answer is held back
        auto reply = FakeHub::Reply::of(200, "late");
        reply.stall = true;
        return reply;
    });
    EXPECT_EQ(transportFailure([&] { session.data(get(hub.baseURL() + "/slow"), stop.get_token()); }),
              TransportError::Code::cancelled);

    hub.clearRequests();
    EXPECT_EQ(transportFailure([&] { session.data(get(hub.baseURL() + "/x"), stop.get_token()); }),
              TransportError::Code::cancelled);
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(SessionTest, RedirectsAreFollowedAndCredentialsStayWithTheirOrigin) {
    FakeHub other;
    hub.route("/same", [](const FakeHub::ReceivedRequest&) {
        auto reply = FakeHub::Reply::of(302, "");
        reply.headers.emplace_back("Location", "../final?x=1");
        return reply;
    });
    hub.route("/final", [](const FakeHub::ReceivedRequest&) { return FakeHub::Reply::of(200, "same origin"); });
    hub.route("/away", [&other](const FakeHub::ReceivedRequest&) {
        auto reply = FakeHub::Reply::of(307, "redirect body");
        reply.headers.emplace_back("Location", other.baseURL() + "/there");
        return reply;
    });
    other.route("/there", [](const FakeHub::ReceivedRequest&) { return FakeHub::Reply::of(200, "other origin"); });

    auto same = get(hub.baseURL() + "/same");
    same.setHeader("Authorization", "Bearer secret");
    auto sameResult = session.data(same);
    EXPECT_EQ(text(sameResult.body), "same origin");
    EXPECT_EQ(sameResult.response.url.string(), hub.baseURL() + "/final?x=1");
    ASSERT_EQ(hub.requests().size(), 2u);
    EXPECT_EQ(hub.requests()[1].header("Authorization"), "Bearer secret");

    auto away = get(hub.baseURL() + "/away");
    away.setHeader("Authorization", "Bearer secret");
    away.setHeader("X-Other", "kept");
    auto awayResult = session.download(away, scratch.path());
    EXPECT_EQ(testsupport::readFile(awayResult.file.path()), "other origin");
    ASSERT_EQ(other.requests().size(), 1u);
    EXPECT_FALSE(other.requests()[0].header("Authorization").has_value());
    EXPECT_EQ(other.requests()[0].header("X-Other"), "kept");
}

// Under the user's locale the C library may not lower-case 'I' to 'i' (a Turkish one): a
// redirect whose header is spelt "LOCATION" is still followed, and credentials spelt in any
// case still stay with their origin.
TEST_F(SessionTest, RedirectHeaderNamesIgnoreAsciiCaseUnderATurkishLocale) {
    testsupport::TurkishCtypeLocale turkish;
    if (turkish.skipReason()) GTEST_SKIP() << *turkish.skipReason();
    ASSERT_TRUE(turkish.applied());

    FakeHub other;
    hub.route("/away", [&other](const FakeHub::ReceivedRequest&) {
        auto reply = FakeHub::Reply::of(302, "redirect body");
        reply.headers.emplace_back("LOCATION", other.baseURL() + "/there");
        return reply;
    });
    other.route("/there", [](const FakeHub::ReceivedRequest&) { return FakeHub::Reply::of(200, "other origin"); });

    for (const char* credential : {"Authorization", "AUTHORIZATION", "authorization", "COOKIE", "Cookie"}) {
        SCOPED_TRACE(credential);
        other.clearRequests();
        auto away = get(hub.baseURL() + "/away");
        away.setHeader(credential, "secret");
        away.setHeader("X-ID", "kept");
        auto result = session.data(away);
        EXPECT_EQ(text(result.body), "other origin");
        ASSERT_EQ(other.requests().size(), 1u);
        EXPECT_FALSE(other.requests()[0].header(credential).has_value());
        EXPECT_EQ(other.requests()[0].header("X-Id"), "kept");
    }
}

TEST_F(SessionTest, RedirectLoopsEndAndUnfollowableRedirectsAreAnswers) {
    hub.route("/loop", [](const FakeHub::ReceivedRequest&) {
        auto reply = FakeHub::Reply::of(301, "");
        reply.headers.emplace_back("Location", "/loop");
        return reply;
    });
    hub.route("/ftp", [](const FakeHub::ReceivedRequest&) {
        auto reply = FakeHub::Reply::of(302, "moved");
        reply.headers.emplace_back("Location", "ftp://127.0.0.1/file");
        return reply;
    });
    net::SessionConfiguration configuration;
    configuration.maximumRedirects = 3;
    Session limited(configuration);
    EXPECT_EQ(transportFailure([&] { limited.data(get(hub.baseURL() + "/loop")); }),
              TransportError::Code::tooManyRedirects);
    EXPECT_EQ(hub.requests().size(), 4u);

    auto result = limited.data(get(hub.baseURL() + "/ftp"));
    EXPECT_EQ(result.response.statusCode, 302);
    EXPECT_EQ(text(result.body), "moved");
}

TEST_F(SessionTest, ProxiesComeFromTheConfigurationOnly) {
    FakeHub proxy;
    proxy.route("http://127.0.0.1:" + std::to_string(hub.port()) + "/via",
                [](const FakeHub::ReceivedRequest&) { return FakeHub::Reply::of(200, "from proxy"); });
    hub.route("/via", [](const FakeHub::ReceivedRequest&) { return FakeHub::Reply::of(200, "direct"); });

    net::SessionConfiguration configuration;
    configuration.connectionProxyDictionary = net::ProxySettings{};
    configuration.connectionProxyDictionary->http = net::ProxyEntry{true, "127.0.0.1", proxy.port()};
    auto proxied = Session(configuration).data(get(hub.baseURL() + "/via"));
    EXPECT_EQ(text(proxied.body), "from proxy");
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].target, hub.baseURL() + "/via");

    // An HTTPS proxy serves https URLs only; a disabled entry serves nothing.
    configuration.connectionProxyDictionary->http.reset();
    configuration.connectionProxyDictionary->https = net::ProxyEntry{true, "127.0.0.1", proxy.port()};
    EXPECT_EQ(text(Session(configuration).data(get(hub.baseURL() + "/via")).body), "direct");
    configuration.connectionProxyDictionary->http = net::ProxyEntry{false, "127.0.0.1", proxy.port()};
    EXPECT_EQ(text(Session(configuration).data(get(hub.baseURL() + "/via")).body), "direct");

    // The process environment's proxy variables are not the session's business.
    const char* saved = std::getenv("http_proxy");
    std::string savedValue = saved ? saved : "";
    setenv("http_proxy", proxy.baseURL().c_str(), 1);
    auto direct = session.data(get(hub.baseURL() + "/via"));
    if (saved) setenv("http_proxy", savedValue.c_str(), 1);
    else unsetenv("http_proxy");
    EXPECT_EQ(text(direct.body), "direct");
    EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST_F(SessionTest, TransportFailuresAndUnsupportedUrls) {
    int closedPort = 0;
    {
        FakeHub gone;
        closedPort = gone.port();
    }
    EXPECT_EQ(transportFailure([&] { session.data(get("http://127.0.0.1:" + std::to_string(closedPort) + "/")); }),
              TransportError::Code::cannotConnectToHost);
    for (const char* url : {"ftp://127.0.0.1/x", "/relative/path", "http:///nohost"}) {
        EXPECT_EQ(transportFailure([&] { session.data(get(url)); }), TransportError::Code::unsupportedURL) << url;
    }
}

TEST_F(SessionTest, FileUrlsAnswerWithoutHttpStatus) {
    auto file = scratch.write("local.json", "{}");
    auto result = session.data(get("file://" + file.string()));
    EXPECT_FALSE(result.response.isHTTP);
    EXPECT_EQ(result.response.statusCode, 0);
    EXPECT_FALSE(result.response.isSuccess());
    EXPECT_EQ(text(result.body), "{}");
}

bool httpClientLibraryLoaded() { return dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD) != nullptr; }

// Making a session loads nothing: the client library (and its TLS, Kerberos and LDAP chain) is
// opened by the first request, so a start that makes none never pays for it. In a process
// of its own, as another test of this program may have made a request already.
TEST(SessionLoading, TheClientLibraryIsOpenedByTheFirstRequestOnly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            testsupport::ScratchFolder scratch;
            const bool atStart = httpClientLibraryLoaded();
            Session session;
            const bool afterSession = httpClientLibraryLoaded();
            auto file = scratch.write("local.json", "{}");
            const bool answered = text(session.data(get("file://" + file.string())).body) == "{}";
            const bool afterRequest = httpClientLibraryLoaded();
            std::fprintf(stderr, "start %d session %d request %d answered %d\n", atStart, afterSession, afterRequest,
                         answered);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "^start 0 session 0 request 1 answered 1\n$");
}

TEST_F(SessionTest, ADownloadOntoAFullDiskSaysTheDiskIsFull) {
    testsupport::FullDisk disk(scratch.path() / "full");
    if (!disk.available()) GTEST_SKIP() << "no small file system can be mounted here";
    hub.addGeneratedFile("o/r", "big.bin", 512 * 1024);
    try {
        session.download(get(hub.baseURL() + "/o/r/resolve/main/big.bin"), disk.path());
        FAIL() << "downloaded onto a full disk";
    } catch (const TransportError& error) {
        EXPECT_EQ(error.code(), TransportError::Code::cannotWriteToFile);
        EXPECT_EQ(std::string(error.what()),
                  "The downloaded data could not be written to a file: No space left on device.");
    }
    EXPECT_EQ(filesIn(disk.path()), 1u);  // the filler only: the temporary went
}

}  // namespace
