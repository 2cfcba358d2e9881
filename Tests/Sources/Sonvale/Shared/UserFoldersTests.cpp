#include "Sonvale/Shared/UserFolders.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "Sonvale/Shared/Environment.hpp"

namespace fs = std::filesystem;
using sonvale::ScopedEnvironment;
using sonvale::UserFolders;

// A relative XDG folder would follow the working directory: started from another folder, the
// application would find no database, settings or autostart entry, and a second instance
// would find no lock. Such values are ignored as if unset, as an empty one is.
TEST(UserFolders, XdgFoldersTakeOnlyAbsolutePaths) {
    const ScopedEnvironment home("HOME", "/home/someone");
    struct Case {
        const char* variable;
        std::optional<std::string> value;
        std::optional<fs::path> expected;  // nullopt: no runtime folder
        std::function<std::optional<fs::path>()> read;
    };
    const auto dataHome = [] { return std::optional<fs::path>(UserFolders::applicationSupport()); };
    const auto configHome = [] { return std::optional<fs::path>(UserFolders::configuration()); };
    const auto runtime = [] { return UserFolders::runtime(); };
    const Case cases[] = {
        {"XDG_DATA_HOME", "/data/home", fs::path("/data/home"), dataHome},
        {"XDG_DATA_HOME", "data", fs::path("/home/someone/.local/share"), dataHome},
        {"XDG_DATA_HOME", "./data", fs::path("/home/someone/.local/share"), dataHome},
        {"XDG_DATA_HOME", "", fs::path("/home/someone/.local/share"), dataHome},
        {"XDG_DATA_HOME", std::nullopt, fs::path("/home/someone/.local/share"), dataHome},
        {"XDG_CONFIG_HOME", "/config/home", fs::path("/config/home"), configHome},
        {"XDG_CONFIG_HOME", "config", fs::path("/home/someone/.config"), configHome},
        {"XDG_CONFIG_HOME", std::nullopt, fs::path("/home/someone/.config"), configHome},
        {"XDG_RUNTIME_DIR", "/run/user/1000", fs::path("/run/user/1000"), runtime},
        {"XDG_RUNTIME_DIR", "run", std::nullopt, runtime},
        {"XDG_RUNTIME_DIR", "", std::nullopt, runtime},
        {"XDG_RUNTIME_DIR", std::nullopt, std::nullopt, runtime},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "=" + c.value.value_or("(unset)"));
        const ScopedEnvironment variable(c.variable, c.value);
        EXPECT_EQ(c.read(), c.expected);
    }
}
