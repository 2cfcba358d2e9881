#include "Quillora/App/SingleInstance.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>
#include <string>

#include "Tests/Support/ScratchFolder.hpp"

namespace {

using quillora::SingleInstance;

// The lock and the socket go into the user's own runtime folder when there is one; anywhere
// else (the shared temporary folder) their names carry the user id, so that two users never
// meet on one lock.
TEST(SingleInstance, NamesInASharedFolderCarryTheUserId) {
    testsupport::ScratchFolder scratch;
    const std::string own = "quillora";
    const std::string perUser = "quillora-" + std::to_string(geteuid());
    struct Case {
        const char* name;
        std::optional<std::string> runtimeFolder;  // XDG_RUNTIME_DIR (none: unset)
        std::filesystem::path expectedFolder;
        std::string expectedStem;
    };
    const Case cases[] = {
        {"runtime folder", (scratch / "run").string(), scratch / "run", own},
        {"no runtime folder", std::nullopt, scratch / "tmp", perUser},
        {"empty runtime folder", std::string(), scratch / "tmp", perUser},
    };
    std::filesystem::create_directories(scratch / "run");
    std::filesystem::create_directories(scratch / "tmp");
    sonvale::ScopedEnvironment temporary("TMPDIR", (scratch / "tmp").string());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sonvale::ScopedEnvironment runtime("XDG_RUNTIME_DIR", c.runtimeFolder);
        EXPECT_EQ(SingleInstance::defaultFolder(), c.expectedFolder);
        SingleInstance instance;
        EXPECT_TRUE(instance.isPrimary());
        EXPECT_EQ(instance.lockPath(), c.expectedFolder / (c.expectedStem + ".lock"));
        EXPECT_EQ(instance.socketPath(), c.expectedFolder / (c.expectedStem + ".socket"));
    }
}

}  // namespace
