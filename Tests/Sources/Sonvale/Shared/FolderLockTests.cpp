#include "Sonvale/Shared/FolderLock.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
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

// A lock opens its folder before it waits for it. When the holder it waits for deletes the
// folder (a forced re-download, a purge) or puts another in its place, the waiter must end up
// holding the folder that stands at the path now, as everybody after it will: holding the
// deleted one, it would work unseen by them (a later deletion would not wait for it).
TEST(FolderLock, AWaiterWhoseFolderWasDeletedOrReplacedHoldsTheFolderNowAtThePath) {
    enum class Change { deleted, replaced };
    enum class Take { shared, exclusive, tryExclusive };
    struct Case {
        const char* name;
        Change change;
        FolderLock::Missing missing;
        Take take;
        bool holds;  // and so the folder stands at the path afterwards
    };
    const Case cases[] = {
        {"deleted, a download waits shared", Change::deleted, FolderLock::Missing::create, Take::shared, true},
        {"deleted, a writer waits alone", Change::deleted, FolderLock::Missing::create, Take::exclusive, true},
        {"deleted, a writer tries alone", Change::deleted, FolderLock::Missing::create, Take::tryExclusive, true},
        {"deleted, a deletion waits", Change::deleted, FolderLock::Missing::holdNothing, Take::exclusive, false},
        {"replaced, a deletion waits", Change::replaced, FolderLock::Missing::holdNothing, Take::exclusive, true},
        {"replaced, a download waits shared", Change::replaced, FolderLock::Missing::create, Take::shared, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ScratchFolder scratch;
        const fs::path folder = scratch / "Models" / "repo";
        fs::create_directories(folder);

        auto holder = std::make_unique<FolderLock>(folder);
        ASSERT_TRUE(holder->lockExclusive());
        FolderLock waiter(folder, c.missing);  // opened the folder that is about to go
        ASSERT_TRUE(waiter.isOpen());
        bool taken = false;
        std::thread waiting([&] {
            switch (c.take) {
                case Take::shared: taken = waiter.lockShared(); break;
                case Take::exclusive: taken = waiter.lockExclusive(); break;
                case Take::tryExclusive: break;  // tried once the holder is gone
            }
        });
        fs::remove_all(folder);
        if (c.change == Change::replaced) {
            const fs::path other = scratch / "Models" / "other";
            fs::create_directories(other);
            std::ofstream(other / "marker") << "x";
            fs::rename(other, folder);
        }
        holder.reset();
        waiting.join();
        if (c.take == Take::tryExclusive) taken = waiter.tryLockExclusive();

        EXPECT_EQ(taken, c.holds);
        EXPECT_EQ(waiter.isOpen(), c.holds);
        EXPECT_EQ(fs::is_directory(folder), c.holds);
        // Whoever comes next sees the waiter in the folder at the path.
        EXPECT_EQ(FolderLock::isHeld(folder), c.holds);
        FolderLock next(folder);
        EXPECT_FALSE(next.tryLockExclusive());
        if (c.change == Change::replaced) {
            EXPECT_TRUE(fs::exists(folder / "marker"));
        }
    }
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
