// The hub's credential and the single-request helpers: which requests carry the token,
// the authorised fetch, and the fetch with retries and back-off.

#include <gtest/gtest.h>

#include <stop_token>

#include "HubTestSupport.hpp"
#include "Sonvale/DownloadUtils.hpp"
#include "Sonvale/ModelRegistry.hpp"
#include "Sonvale/Shared/Cancellation.hpp"
#include "Sonvale/Shared/Environment.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace {

using sonvale::DownloadUtils;
using sonvale::ScopedEnvironment;
using testsupport::FakeHub;
using HubError = DownloadUtils::HuggingFaceDownloadError;

net::Url url(const std::string& text) {
    auto parsed = net::Url::parse(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return *parsed;
}

std::string text(const std::vector<uint8_t>& body) { return std::string(body.begin(), body.end()); }

// GoogleTest builds a new fixture for each test, so request counts and captured logs start from
// nothing every time.
class HubRequestTest : public ::testing::Test {
protected:
    testsupport::ScratchFolder scratch;
    hubtest::LogCapture logs;
    FakeHub hub;
    // Initialised from `hub`, so it must stay declared after it. Members are destroyed in reverse
    // order, which ends the environment override while the hub object still exists.
    std::unique_ptr<FakeHub::EngineEnvironment> environment = hub.useAsModelHub();
};

TEST_F(HubRequestTest, TokenComesFromTheFirstPresentVariable) {
    // `nullopt` in the first three fields stands for a variable that is not set; in `expected` it
    // means that no token is found.
    struct Case {
        std::optional<std::string> hf, hub, api, expected;
    };
    for (const auto& c : {
             Case{std::nullopt, std::nullopt, std::nullopt, std::nullopt},
             Case{std::string("a"), std::string("b"), std::string("c"), std::string("a")},
             Case{std::nullopt, std::string("b"), std::string("c"), std::string("b")},
             Case{std::nullopt, std::nullopt, std::string("c"), std::string("c")},
             Case{std::string(""), std::string("b"), std::nullopt, std::string("")},
         }) {
        // All three variables are controlled on each pass, so a token in the developer's own
        // environment cannot decide the result. With the first unset and the others "b" and "c",
        // the lookup must stop at "b".
        ScopedEnvironment a("HF_TOKEN", c.hf);
        ScopedEnvironment b("HUGGING_FACE_HUB_TOKEN", c.hub);
        ScopedEnvironment d("HUGGINGFACEHUB_API_TOKEN", c.api);
        EXPECT_EQ(DownloadUtils::huggingFaceToken(), c.expected);

        // The address has to lie on the configured hub: a request to another host would carry no
        // token, whatever the variables hold.
        auto request = DownloadUtils::authorizedRequest(url(hub.baseURL() + "/api/models/o/r/tree/main"));
        EXPECT_EQ(request.timeoutInterval, 1800.0);
        if (c.expected) {
            EXPECT_EQ(request.header("Authorization"), "Bearer " + *c.expected);
        } else {
            EXPECT_FALSE(request.header("Authorization").has_value());
        }
        // Counting the headers catches an extra one that the checks by name above would miss.
        EXPECT_EQ(request.headers.size(), c.expected ? 1u : 0u);  // nothing else is set
    }
}

// The token is attached when scheme, host and port all match the configured hub and the scheme is
// https, or http to a loopback host. Host case is ignored and a default port equals an omitted
// one, so `HUB.example:443` matches `hub.example`, while 8081 does not match 8080. A hub setting
// that does not parse matches nothing.
TEST_F(HubRequestTest, TokenGoesOnlyToTheConfiguredHubOverASafeScheme) {
    ScopedEnvironment token("HF_TOKEN", "hf_secret");
    struct Case {
        const char* hub;
        const char* request;
        bool carriesToken;
    };
    for (auto [hubURL, requestURL, carriesToken] : {
             Case{"https://hub.example", "https://hub.example/Veyrant/x/resolve/main/a.bin", true},
             Case{"https://hub.example", "https://HUB.example:443/api/models/Veyrant/x/tree/main", true},
             Case{"https://hub.example", "https://cdn.example/a.bin", false},          // another host
             Case{"https://hub.example", "http://hub.example/a.bin", false},           // downgraded scheme
             Case{"https://hub.example", "https://hub.example:8443/a.bin", false},     // another port
             Case{"http://hub.example", "http://hub.example/a.bin", false},            // plain http, not loopback
             Case{"http://127.0.0.1:8080", "http://127.0.0.1:8080/a.bin", true},       // a hub on this machine
             Case{"http://localhost:8080", "http://localhost:8080/a.bin", true},
             Case{"http://127.0.0.1:8080", "http://127.0.0.1:8081/a.bin", false},
             Case{"not a url", "https://hub.example/a.bin", false},
         }) {
        // The hub address changes on each pass within one process, so `authorizedRequest` has to
        // take it from the environment at call time. The requests are only built and inspected
        // here, not fetched.
        ScopedEnvironment base("REGISTRY_URL", hubURL);
        auto request = DownloadUtils::authorizedRequest(url(requestURL));
        EXPECT_EQ(request.header("Authorization").has_value(), carriesToken) << hubURL << " -> " << requestURL;
    }
    EXPECT_EQ(logs.everything().find("hf_secret"), std::string::npos);
}

TEST_F(HubRequestTest, ATokenWithLineBreaksNeverBreaksTheRequest) {
    // A token read from a file often ends in a line break; one inside it would end the header
    // and start another.
    struct Case {
        const char* token;
        std::optional<std::string> header;  // the Authorization the hub receives
    };
    // The first three tokens have whitespace only at the ends, which is trimmed. The last three
    // keep a control character inside, so the header is dropped whole and the request still goes
    // out without it. The fifth shows both: its final break can be trimmed, but the inner one
    // remains. In the sixth, the escape `\x7f` ends before `r`, which is not a hex digit.
    for (const auto& c : {
             Case{"hf_Secret1\n", "Bearer hf_Secret1"},
             Case{"hf_Secret2\r\n", "Bearer hf_Secret2"},
             Case{" \thf_Secret3 \r", "Bearer hf_Secret3"},
             Case{"hf_Secret4\r\nX-Injected: yes", std::nullopt},
             Case{"hf_Secret5\nX-Injected: yes\n", std::nullopt},
             Case{"hf_Sec\x7fret6", std::nullopt},
         }) {
        ScopedEnvironment token("HF_TOKEN", std::string(c.token));
        // Requests are cleared on each pass so that exactly one is expected below. The logs are
        // not cleared, because the count after the loop sums over all cases.
        hub.clearRequests();
        hub.addFile("Veyrant/x", "config.json", "{}");
        auto found = DownloadUtils::fetchWithAuth(url(hub.baseURL() + "/Veyrant/x/resolve/main/config.json"));
        EXPECT_EQ(found.response.statusCode, 200) << c.token;
        auto requests = hub.requests();
        // An assertion rather than an expectation, since the next lines index the first element.
        ASSERT_EQ(requests.size(), 1u) << c.token;
        // Both sides are optional, so an expected `nullopt` matches only a header that is absent.
        EXPECT_EQ(requests[0].header("Authorization"), c.header) << c.token;
        EXPECT_FALSE(requests[0].header("X-Injected").has_value()) << c.token;
    }
    // One warning for each of the three tokens with an inner control character; trimming alone
    // must not warn.
    EXPECT_EQ(logs.countStartingWith("The hub token holds a line break or another control character"), 3u);
    // Searching for a fragment instead of whole tokens also finds one that was logged after
    // trimming.
    EXPECT_EQ(logs.everything().find("Secret"), std::string::npos);
}

TEST_F(HubRequestTest, FetchWithAuthReturnsTheAnswerAsReceived) {
    ScopedEnvironment token("HF_TOKEN", "hf_secret");
    hub.addFile("Veyrant/x", "config.json", "{\"a\":1}");
    auto found = DownloadUtils::fetchWithAuth(url(hub.baseURL() + "/Veyrant/x/resolve/main/config.json"));
    EXPECT_EQ(found.response.statusCode, 200);
    EXPECT_EQ(text(found.body), "{\"a\":1}");

    // `fetchWithAuth` hands a 404 back with its body and does not throw; turning a bad status into
    // an error is left to `fetchHuggingFaceFile`.
    auto missing = DownloadUtils::fetchWithAuth(url(hub.baseURL() + "/Veyrant/x/resolve/main/nothing.json"));
    EXPECT_EQ(missing.response.statusCode, 404);
    EXPECT_EQ(text(missing.body), "Entry not found");

    auto requests = hub.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) EXPECT_EQ(request.header("Authorization"), "Bearer hf_secret");
    EXPECT_EQ(logs.everything().find("hf_secret"), std::string::npos);
}

TEST_F(HubRequestTest, FetchWithRetriesBacksOffAndSucceeds) {
    hub.addFile("Veyrant/x", "vocab.json", "[1,2]");
    // The two failures are served in the order they are queued, 503 and then 429, and the third
    // request reaches the file. That uses three of the four allowed attempts.
    hub.failRequests(503, 1, "/Veyrant/x/");
    hub.failRequests(429, 1, "/Veyrant/x/");
    auto body = DownloadUtils::fetchHuggingFaceFile(url(hub.baseURL() + "/Veyrant/x/resolve/main/vocab.json"), "vocab",
                                                    4, 0.1);
    EXPECT_EQ(text(body), "[1,2]");
    EXPECT_EQ(hub.requests().size(), 3u);
    // Comparing the full list fixes text, order and number: both statuses count as rate limits,
    // the second wait is twice the first (0.1 s, then 0.2 s), and the successful attempt logs no
    // error.
    EXPECT_EQ(logs.messagesOfType(oslog::LogType::error),
              (std::vector<std::string>{
                  "Download attempt 1 for vocab failed: Hugging Face rate limit encountered: HTTP 503. Retrying in 0.1s.",
                  "Download attempt 2 for vocab failed: Hugging Face rate limit encountered: HTTP 429. Retrying in 0.2s.",
              }));
}

TEST_F(HubRequestTest, FetchWithRetriesThrowsTheLastAttemptsError) {
    const auto target = url(hub.baseURL() + "/Veyrant/x/resolve/main/vocab.json");
    // A rate limit that never ends.
    hub.failRequests(429, -1, "/Veyrant/x/");
    // Caught by hand because `EXPECT_THROW` checks only the type, while kind, status and message
    // matter here too.
    try {
        DownloadUtils::fetchHuggingFaceFile(target, "vocab", 3, 0.001);
        ADD_FAILURE() << "no error";
    } catch (const HubError& error) {
        EXPECT_EQ(error.kind(), HubError::Case::rateLimited);
        EXPECT_EQ(error.statusCode(), 429);
        EXPECT_EQ(std::string(error.what()), "Hugging Face rate limit encountered: HTTP 429");
    }
    EXPECT_EQ(hub.requests().size(), 3u);
    // Three attempts give two messages: only a failure that is followed by a retry is logged, and
    // the last one is thrown instead.
    EXPECT_EQ(logs.messagesOfType(oslog::LogType::error).size(), 2u);
}

TEST_F(HubRequestTest, FetchWithOneAttemptNeitherWaitsNorLogs) {
    // Other statuses are invalid responses; a single attempt is thrown at once.
    try {
        // The file was never added, so the hub answers 404. The delay of 1000 s would stall the
        // test visibly if a wait followed the only attempt.
        DownloadUtils::fetchHuggingFaceFile(url(hub.baseURL() + "/Veyrant/x/resolve/main/absent.json"), "absent", 1,
                                            1000.0);
        ADD_FAILURE() << "no error";
    } catch (const HubError& error) {
        EXPECT_EQ(error.kind(), HubError::Case::invalidResponse);
        EXPECT_EQ(std::string(error.what()), "Received an invalid response from Hugging Face.");
    }
    EXPECT_EQ(hub.requests().size(), 1u);
    EXPECT_TRUE(logs.messagesOfType(oslog::LogType::error).empty());
}

TEST_F(HubRequestTest, FetchWithRetriesStopsWaitingWhenCancelled) {
    std::stop_source stop;
    hub.route("/Veyrant/x/resolve/main/slow.json", [&stop](const FakeHub::ReceivedRequest&) {
        // Stopping before the reply is returned means that cancellation is already requested when
        // the client sees the 503, so the test does not depend on timing.
        stop.request_stop();
        return FakeHub::Reply::of(503, "busy");
    });
    // With a back-off of 1000 s only cancellation can end this test in time.
    EXPECT_THROW(DownloadUtils::fetchHuggingFaceFile(url(hub.baseURL() + "/Veyrant/x/resolve/main/slow.json"), "slow",
                                                     5, 1000.0, stop.get_token()),
                 sonvale::CancellationError);
    // Four attempts were still allowed, yet cancellation must prevent a second request.
    EXPECT_EQ(hub.requests().size(), 1u);
}

TEST_F(HubRequestTest, TransportFailuresPassThroughAfterTheLastAttempt) {
    int closedPort = 0;
    {
        // A short-lived hub supplies a port number that was just in use; leaving this scope
        // destroys it, so connecting to that port should be refused.
        FakeHub gone;
        closedPort = gone.port();
    }
    // The transport error arrives with its own type, not wrapped in `HubError`. The first of the
    // two attempts is logged and retried with no delay; the second one's error reaches the caller.
    EXPECT_THROW(DownloadUtils::fetchHuggingFaceFile(url("http://127.0.0.1:" + std::to_string(closedPort) + "/x"), "x",
                                                     2, 0.0),
                 net::TransportError);
    // The double full stop is expected: one ends the transport error's own text, the other belongs
    // to the retry message around it.
    EXPECT_EQ(logs.countStartingWith("Download attempt 1 for x failed: Could not connect to the server.. Retrying in 0.0s."),
              1u);
}

}  // namespace
