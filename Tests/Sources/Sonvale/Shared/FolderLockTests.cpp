#include "Sonvale/Shared/FolderLock.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// Loaders of one cache folder probe it at the same time (two programs starting, two models
// loaded at once). A probe holds the folder alone for the moment it asks; another probe must
// not take that for a running download, or a loader with every file in place goes to the
// network for them (and, offline, fails to load a whole cache).
TEST(FolderLock, ProbesAtTheSameTimeDoNotSeeEachOtherAsAHolder) {
    testsupport::ScratchFolder scratch;
    const fs::path folder = scratch / "repo";
    fs::create_directories(folder);
    constexpr int probers = 4;
    constexpr int probesEach = 3000;
    std::vector<int> sawHeld(probers, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < probers; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < probesEach; ++i) sawHeld[t] += FolderLock::isHeld(folder) ? 1 : 0;
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < probers; ++t) EXPECT_EQ(sawHeld[t], 0) << "prober " << t;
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
