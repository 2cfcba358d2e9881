#include "Sonvale/Shared/FolderLock.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "Tests/Support/ScratchFolder.hpp"

namespace sonvale {
namespace {

namespace fs = std::filesystem;

// Two locks of one process on one folder exclude each other as two processes' would: each
// opens the folder itself.
TEST(FolderLock, HoldersOfOneFolderInOneProcessSeeEachOther) {
    testsupport::ScratchFolder scratch;
    const fs::path folder = scratch / "repo";
    fs::create_directories(folder);

    enum class Hold { none, shared, exclusive };
    struct Case {
        const char* name;
        Hold first;
        bool anotherMayShare;
    };
    const Case cases[] = {
        {"nobody holds it", Hold::none, true},
        {"a shared holder", Hold::shared, true},
        {"an exclusive holder", Hold::exclusive, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<FolderLock> holder;
        if (c.first != Hold::none) {
            holder.emplace(folder);
            ASSERT_TRUE(c.first == Hold::shared ? holder->lockShared() : holder->lockExclusive());
        }
        EXPECT_EQ(FolderLock::isHeld(folder), c.first != Hold::none);
        FolderLock other(folder);
        EXPECT_EQ(other.tryLockExclusive(), c.first == Hold::none);
        if (c.anotherMayShare) {
            // Shared beside a shared holder; a lock that just took the folder alone turns shared.
            EXPECT_TRUE(other.lockShared());
            EXPECT_TRUE(FolderLock::isHeld(folder));
        }
    }
    EXPECT_FALSE(FolderLock::isHeld(folder));  // every lock above went with its object
}

TEST(FolderLock, AFolderThatCannotBeOpenedHoldsNothingAndIsNotHeld) {
    testsupport::ScratchFolder scratch;
    const fs::path file = scratch.write("plain-file", "x");
    for (const fs::path& path : {scratch / "missing", file}) {
        SCOPED_TRACE(path.string());
        FolderLock lock(path);
        EXPECT_FALSE(lock.isOpen());
        EXPECT_FALSE(lock.tryLockExclusive());
        EXPECT_FALSE(lock.lockExclusive());
        EXPECT_FALSE(lock.lockShared());
        EXPECT_FALSE(FolderLock::isHeld(path));
    }
}

}  // namespace
}  // namespace sonvale
