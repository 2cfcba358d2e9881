#include <gtest/gtest.h>

#include "HubTestSupport.hpp"
#include "Sonvale/DownloadUtils.hpp"
#include "Sonvale/ModelRegistry.hpp"
#include "Sonvale/Shared/Environment.hpp"

namespace {

using sonvale::ModelRegistry;
using sonvale::ScopedEnvironment;

class ModelRegistryTest : public ::testing::Test {
protected:
    void TearDown() override { ModelRegistry::removeBaseURLOverride(); }

    hubtest::LogCapture logs;
    ScopedEnvironment registry{"REGISTRY_URL", std::nullopt};
    ScopedEnvironment modelRegistry{"MODEL_REGISTRY_URL", std::nullopt};
    ScopedEnvironment httpsProxy{"https_proxy", std::nullopt};
    ScopedEnvironment httpProxy{"http_proxy", std::nullopt};
};

TEST_F(ModelRegistryTest, BaseUrlComesFromOverrideThenRegistryVariablesThenDefault) {
    struct Case {
        std::optional<std::string> registryURL;
        std::optional<std::string> modelRegistryURL;
        std::string expected;
    };
    for (const auto& c : {
             Case{std::nullopt, std::nullopt, "https://huggingface.co"},
             Case{std::nullopt, std::string("http://mirror.b"), "http://mirror.b"},
             Case{std::string("http://mirror.a"), std::string("http://mirror.b"), "http://mirror.a"},
             Case{std::string(""), std::string("http://mirror.b"), ""},  // present but empty still counts
         }) {
        ScopedEnvironment a("REGISTRY_URL", c.registryURL);
        ScopedEnvironment b("MODEL_REGISTRY_URL", c.modelRegistryURL);
        EXPECT_EQ(ModelRegistry::baseURL(), c.expected);
    }

    ScopedEnvironment a("REGISTRY_URL", "http://mirror.a");
    ModelRegistry::setBaseURL("http://custom.example");
    EXPECT_EQ(ModelRegistry::baseURL(), "http://custom.example");
    ScopedEnvironment b("REGISTRY_URL", "http://mirror.c");  // read anew, but the override wins
    EXPECT_EQ(ModelRegistry::baseURL(), "http://custom.example");
    ModelRegistry::removeBaseURLOverride();
    EXPECT_EQ(ModelRegistry::baseURL(), "http://mirror.c");
}

TEST_F(ModelRegistryTest, BuildersJoinThePiecesExactly) {
    ScopedEnvironment base("REGISTRY_URL", "https://hub.example");
    const std::string repo = "Veyrant/silero-vad-coreml";
    EXPECT_EQ(ModelRegistry::apiModels(repo, "tree/main").string(),
              "https://hub.example/api/models/Veyrant/silero-vad-coreml/tree/main");
    EXPECT_EQ(ModelRegistry::apiDatasets(repo, "tree/main/a").string(),
              "https://hub.example/api/datasets/Veyrant/silero-vad-coreml/tree/main/a");
    EXPECT_EQ(ModelRegistry::resolveModel(repo, "config.json").string(),
              "https://hub.example/Veyrant/silero-vad-coreml/resolve/main/config.json");
    EXPECT_EQ(ModelRegistry::resolveDataset(repo, "x/y.bin").string(),
              "https://hub.example/datasets/Veyrant/silero-vad-coreml/resolve/main/x/y.bin");
    EXPECT_EQ(ModelRegistry::resolveDatasetBase(repo), "https://hub.example/datasets/Veyrant/silero-vad-coreml/resolve/main");

    ScopedEnvironment slash("REGISTRY_URL", "https://hub.example/");
    EXPECT_EQ(ModelRegistry::resolveModel(repo, "a").string(), "https://hub.example//Veyrant/silero-vad-coreml/resolve/main/a");
}

TEST_F(ModelRegistryTest, TextsThatAreNoUrlsThrowInvalidUrlWithTheWholeText) {
    ScopedEnvironment base("REGISTRY_URL", "https://hub.example");
    struct Case {
        std::function<void()> build;
        std::string joined;
    };
    const Case cases[] = {
        {[] { ModelRegistry::apiModels("Veyrant/silero vad", "tree/main"); },
         "https://hub.example/api/models/Veyrant/silero vad/tree/main"},
        {[] { ModelRegistry::resolveModel("Veyrant/x", "my file.json"); },
         "https://hub.example/Veyrant/x/resolve/main/my file.json"},
        {[] { ModelRegistry::resolveDataset("Veyrant/x", "100%"); }, "https://hub.example/datasets/Veyrant/x/resolve/main/100%"},
    };
    for (const auto& c : cases) {
        try {
            c.build();
            ADD_FAILURE() << "no error for " << c.joined;
        } catch (const ModelRegistry::Error& error) {
            EXPECT_EQ(error.kind(), ModelRegistry::Error::Case::invalidURL);
            EXPECT_EQ(error.text(), c.joined);
            EXPECT_EQ(std::string(error.what()), "Invalid URL construction: " + c.joined);
        }
    }
}

TEST_F(ModelRegistryTest, ProxiesComeFromTheTwoLowerCaseVariables) {
    {
        ScopedEnvironment https("https_proxy", "http://proxy.example:3128");
        ScopedEnvironment upper("HTTPS_PROXY", "http://ignored.example:1");
        auto settings = ModelRegistry::configureProxySettings();
        ASSERT_TRUE(settings.has_value());
        EXPECT_EQ(settings->https, (net::ProxyEntry{true, "proxy.example", 3128}));
        EXPECT_FALSE(settings->http.has_value());
        EXPECT_EQ(logs.messages("ModelRegistry"), std::vector<std::string>{"Configured HTTPS proxy: proxy.example:3128"});
        EXPECT_EQ(logs.messagesOfType(oslog::LogType::info, "ModelRegistry").size(), 1u);
        // The shared session is made from exactly this configuration.
        EXPECT_EQ(sonvale::DownloadUtils::sharedSessionConfiguration().connectionProxyDictionary, settings);
    }
    logs.clear();
    {
        ScopedEnvironment http("http_proxy", "http://proxy.example");
        EXPECT_FALSE(ModelRegistry::configureProxySettings().has_value());
        EXPECT_EQ(logs.messages("ModelRegistry"), std::vector<std::string>{"Invalid HTTP proxy URL: http://proxy.example"});
        EXPECT_EQ(logs.messagesOfType(oslog::LogType::error, "ModelRegistry").size(), 1u);  // a warning
    }
    logs.clear();
    {
        ScopedEnvironment https("https_proxy", "https://secure.example:8443/path");
        ScopedEnvironment http("http_proxy", "http://[::1]:8080");
        auto settings = ModelRegistry::configureProxySettings();
        ASSERT_TRUE(settings.has_value());
        EXPECT_EQ(settings->https, (net::ProxyEntry{true, "secure.example", 8443}));
        EXPECT_EQ(settings->http, (net::ProxyEntry{true, "::1", 8080}));
    }
    EXPECT_FALSE(ModelRegistry::configureProxySettings().has_value());
    EXPECT_FALSE(sonvale::DownloadUtils::sharedSessionConfiguration().connectionProxyDictionary.has_value());
}

TEST_F(ModelRegistryTest, InvalidProxyIsLoggedWithoutItsCredentials) {
    for (const char* value : {"http://alice:s3cret@proxy.example", "http://alice:s3cret@proxy example:80",
                              "alice:s3cret@proxy.example:80"}) {
        logs.clear();
        ScopedEnvironment http("http_proxy", value);
        EXPECT_FALSE(ModelRegistry::configureProxySettings().has_value()) << value;
        auto lines = logs.messages("ModelRegistry");
        ASSERT_EQ(lines.size(), 1u) << value;
        EXPECT_EQ(lines[0].rfind("Invalid HTTP proxy URL: ", 0), 0u);
        EXPECT_EQ(logs.everything().find("s3cret"), std::string::npos) << logs.everything();
        EXPECT_EQ(logs.everything().find("alice"), std::string::npos) << logs.everything();
    }
    // A valid proxy with credentials is used by host and port only.
    logs.clear();
    ScopedEnvironment http("http_proxy", "http://alice:s3cret@proxy.example:8080");
    EXPECT_EQ(ModelRegistry::configureProxySettings()->http, (net::ProxyEntry{true, "proxy.example", 8080}));
    EXPECT_EQ(logs.everything().find("s3cret"), std::string::npos);
}

TEST_F(ModelRegistryTest, OnlyHttpsAndHttpProxyTypesExist) {
    EXPECT_FALSE(ModelRegistry::parseProxyURL("http://proxy.example:1080", "SOCKS").has_value());
    EXPECT_TRUE(logs.messages("ModelRegistry").empty());
    EXPECT_EQ(ModelRegistry::parseProxyURL("http://proxy.example:1080", "HTTP"), (net::ProxyEntry{true, "proxy.example", 1080}));
}

}  // namespace
