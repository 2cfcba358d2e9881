#include <gtest/gtest.h>

#include "Platform/Net/Request.hpp"
#include "Platform/Net/Url.hpp"
#include "Tests/Support/TurkishLocale.hpp"

namespace {

using net::Url;

TEST(UrlTest, ParsesTheComponentsOfAbsoluteUrls) {
    struct Case {
        const char* text;
        const char* scheme;
        const char* host;
        std::optional<int> port;
        const char* path;
        std::optional<std::string> query;
        std::optional<std::string> userInfo;
    };
    const Case cases[] = {
        {"https://hub.example/api/models/Veyrant/silero-vad-coreml/tree/main", "https", "hub.example", std::nullopt,
         "/api/models/Veyrant/silero-vad-coreml/tree/main", std::nullopt, std::nullopt},
        {"http://127.0.0.1:8080", "http", "127.0.0.1", 8080, "", std::nullopt, std::nullopt},
        {"HTTP://Proxy.Example:3128/", "http", "Proxy.Example", 3128, "/", std::nullopt, std::nullopt},
        {"http://user:secret@proxy:8080", "http", "proxy", 8080, "", std::nullopt, std::string("user:secret")},
        {"http://[::1]:9000/a%20b?x=1&y=%2F", "http", "::1", 9000, "/a%20b", std::string("x=1&y=%2F"), std::nullopt},
        {"http://host:/x", "http", "host", std::nullopt, "/x", std::nullopt, std::nullopt},
        {"file:///tmp/a.json", "file", "", std::nullopt, "/tmp/a.json", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto url = Url::parse(c.text);
        ASSERT_TRUE(url.has_value()) << c.text;
        EXPECT_EQ(url->string(), c.text);
        EXPECT_EQ(url->scheme(), c.scheme) << c.text;
        EXPECT_EQ(url->host(), c.host) << c.text;
        EXPECT_EQ(url->port(), c.port) << c.text;
        EXPECT_EQ(url->path(), c.path) << c.text;
        EXPECT_EQ(url->query(), c.query) << c.text;
        EXPECT_EQ(url->userInfo(), c.userInfo) << c.text;
    }
}

TEST(UrlTest, RefusesTextsThatAreNotUrls) {
    for (const char* text : {
             "https://hub.example/api/models/Veyrant/silero vad/tree/main",  // a blank
             "https://hub.example/a%2",                                       // cut escape
             "https://hub.example/a%zz",                                      // not hex
             "https://hub.example/100%",                                      // bare percent
             "https://hub.example/\"quoted\"",
             "https://hub.example/<a>",
             "https://hub.example/a\\b",
             "https://hub.example/caf\xc3\xa9",                               // not ASCII
             "https://hub.example/a#b#c",
             "1http://host/",                                                 // scheme starts with a digit
             "ht tp://host/",
             "http://[::1/",                                                  // unclosed literal
             "http://host:99999/",                                            // port out of range
             "http://host:12a/",
             "http://a@b@c/",
             "proxy:8080:9090/x y",
         }) {
        EXPECT_FALSE(Url::parse(text).has_value()) << text;
    }
}

TEST(UrlTest, RelativeReferencesParseWithoutSchemeOrHost) {
    for (const char* text : {"/api/models/x/tree/main", "", "a/b?c", "//host/x"}) {
        auto url = Url::parse(text);
        ASSERT_TRUE(url.has_value()) << text;
        EXPECT_FALSE(url->isAbsolute()) << text;
    }
    // A first segment with ":" would be a scheme, and "proxy.example" is a valid one: such a
    // text has no host, which is what proxy parsing checks.
    auto schemeOnly = Url::parse("proxy.example:8080");
    ASSERT_TRUE(schemeOnly.has_value());
    EXPECT_TRUE(schemeOnly->host().empty());
    EXPECT_FALSE(schemeOnly->port().has_value());
}

TEST(UrlTest, EffectivePortLoopbackAndOrigin) {
    EXPECT_EQ(Url::parse("https://a/")->effectivePort(), 443);
    EXPECT_EQ(Url::parse("http://a/")->effectivePort(), 80);
    EXPECT_EQ(Url::parse("http://a:81/")->effectivePort(), 81);
    EXPECT_FALSE(Url::parse("file:///x")->effectivePort().has_value());

    struct Loopback {
        const char* url;
        bool loopback;
    };
    for (auto [text, loopback] : {Loopback{"http://localhost/", true}, Loopback{"http://LOCALHOST:1/", true},
                                  Loopback{"http://127.0.0.1/", true}, Loopback{"http://127.200.3.4/", true},
                                  Loopback{"http://[::1]/", true}, Loopback{"http://128.0.0.1/", false},
                                  Loopback{"http://127.0.0.1.example/", false}, Loopback{"http://127.0.0/", false},
                                  Loopback{"http://localhost.example/", false}, Loopback{"http://10.0.0.1/", false}}) {
        EXPECT_EQ(Url::parse(text)->isLoopbackHost(), loopback) << text;
    }

    auto base = *Url::parse("https://Hub.Example/a");
    EXPECT_TRUE(base.isSameOrigin(*Url::parse("https://hub.example:443/b")));
    EXPECT_FALSE(base.isSameOrigin(*Url::parse("http://hub.example/b")));
    EXPECT_FALSE(base.isSameOrigin(*Url::parse("https://hub.example:444/b")));
    EXPECT_FALSE(base.isSameOrigin(*Url::parse("https://cdn.hub.example/b")));
}

// A desktop application runs under the user's locale, where the C library's case mapping need
// not be ASCII's: under a Turkish one 'I' does not lower-case to 'i'. Schemes, hosts and header
// names compare the same there, or a same-origin redirect would lose the hub token and a
// "FILE:" URL would be refused.
TEST(UrlTest, SchemesHostsAndHeaderNamesIgnoreAsciiCaseUnderATurkishLocale) {
    testsupport::TurkishCtypeLocale turkish;
    if (turkish.skipReason()) GTEST_SKIP() << *turkish.skipReason();
    ASSERT_TRUE(turkish.applied());

    struct Scheme {
        const char* url;
        const char* scheme;
    };
    for (auto [text, scheme] : {Scheme{"FILE:///tmp/a.json", "file"}, Scheme{"File:///tmp/a.json", "file"},
                                Scheme{"HTTPS://HUB.EXAMPLE.IO/x", "https"}, Scheme{"HTTP://127.0.0.1:8080", "http"}}) {
        auto url = Url::parse(text);
        ASSERT_TRUE(url.has_value()) << text;
        EXPECT_EQ(url->scheme(), scheme) << text;
    }

    struct Origin {
        const char* a;
        const char* b;
        bool same;
    };
    for (auto [a, b, same] : {Origin{"https://hub.example.io/a", "https://HUB.EXAMPLE.IO/b", true},
                              Origin{"https://MIRROR.IO/a", "https://mirror.io:443/b", true},
                              Origin{"https://Ice.Example/a", "https://iCE.eXAMPLE/b", true},
                              Origin{"https://hub.example.io/a", "https://hub.example.in/b", false},
                              Origin{"https://hub.example.io/a", "http://HUB.EXAMPLE.IO/b", false}}) {
        EXPECT_EQ(Url::parse(a)->isSameOrigin(*Url::parse(b)), same) << a << " " << b;
        EXPECT_EQ(Url::parse(b)->isSameOrigin(*Url::parse(a)), same) << b << " " << a;
    }

    struct Header {
        const char* set;
        const char* asked;
        bool found;
    };
    for (auto [set, asked, found] : {Header{"AUTHORIZATION", "Authorization", true}, Header{"authorization", "AUTHORIZATION", true},
                                     Header{"If-None-Match", "IF-NONE-MATCH", true}, Header{"Location", "LOCATION", true},
                                     Header{"X-Id", "X-ID", true}, Header{"Authorization", "Authorizatio", false}}) {
        net::Request request(*Url::parse("https://hub.example.io/"));
        request.setHeader(set, "first");
        request.setHeader(asked, "second");
        EXPECT_EQ(request.header(set), found ? "second" : "first") << set << " " << asked;
        EXPECT_EQ(request.headers.size(), found ? 1u : 2u) << set << " " << asked;
    }
}

TEST(UrlTest, ResolvesRedirectTargets) {
    auto base = *Url::parse("http://127.0.0.1:9/a/b/c?q=1");
    struct Case {
        const char* reference;
        const char* expected;
    };
    for (auto [reference, expected] : {
             Case{"d", "http://127.0.0.1:9/a/b/d"},
             Case{"../d", "http://127.0.0.1:9/a/d"},
             Case{"/x/./y/../z", "http://127.0.0.1:9/x/z"},
             Case{"?r=2", "http://127.0.0.1:9/a/b/c?r=2"},
             Case{"", "http://127.0.0.1:9/a/b/c?q=1"},
             Case{"//other:10/p", "http://other:10/p"},
             Case{"https://elsewhere/p?x", "https://elsewhere/p?x"},
         }) {
        auto resolved = base.resolve(reference);
        ASSERT_TRUE(resolved.has_value()) << reference;
        EXPECT_EQ(resolved->string(), expected) << reference;
    }
    EXPECT_FALSE(base.resolve("/with space").has_value());
}

TEST(UrlTest, WireFormDropsUserInfoAndFragment) {
    EXPECT_EQ(Url::parse("http://u:p@host:8/x?y#z")->withoutUserInfo(), "http://host:8/x?y");
    EXPECT_EQ(Url::parse("https://[::1]/x")->withoutUserInfo(), "https://[::1]/x");
}

TEST(PercentEncodingTest, EncodesEverythingOutsideThePathSet) {
    struct Case {
        const char* text;
        const char* encoded;
    };
    for (auto [text, encoded] : {
             Case{"Encoder.mlmodelc/weights/weight.bin", "Encoder.mlmodelc/weights/weight.bin"},
             Case{"160ms/vocab.json", "160ms/vocab.json"},
             Case{"a b/c.json", "a%20b/c.json"},
             Case{"100%.txt", "100%25.txt"},
             Case{"what?#.bin", "what%3F%23.bin"},
             Case{"gr\xc3\xbc\xc3\x9f.txt", "gr%C3%BC%C3%9F.txt"},
             Case{"keep!$&'()*+,;=:@-._~", "keep!$&'()*+,;=:@-._~"},
             Case{"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
         }) {
        EXPECT_EQ(net::percentEncodePath(text), encoded) << text;
        // Whatever a listing holds, the encoded form is a valid URL path.
        EXPECT_TRUE(Url::parse(std::string("http://h/") + net::percentEncodePath(text)).has_value()) << text;
    }
}

TEST(RedactUserInfoTest, RemovesCredentialsFromUrlLikeTexts) {
    struct Case {
        const char* text;
        const char* redacted;
    };
    for (auto [text, redacted] : {
             Case{"http://user:secret@proxy.example:3128", "http://proxy.example:3128"},
             Case{"http://user:se/cr@et@proxy.example", "http://proxy.example"},
             Case{"user:secret@proxy.example", "proxy.example"},
             Case{"http://user:secret@proxy example", "http://proxy example"},
             Case{"http://proxy.example:3128", "http://proxy.example:3128"},
             Case{"not a url", "not a url"},
         }) {
        EXPECT_EQ(net::redactUserInfo(text), redacted) << text;
    }
}

}  // namespace
