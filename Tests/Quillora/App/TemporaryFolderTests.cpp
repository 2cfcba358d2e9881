/*
 * Tests how a private temporary folder is located, created and removed, using real files, links,
 * modes and owners inside a scratch folder. Creation either hands back a folder with mode 0700 or
 * gives no value and fills in a reason. Removal is held to the same ownership and link rules, so
 * each refused path is passed to both calls and its contents are checked afterwards.
 */
#include "Quillora/App/TemporaryFolder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "Tests/Support/ScratchFolder.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testsupport::ScratchFolder;

// Uses lstat, so a link would report its own mode and not its target's. The mask keeps the set-id
// and sticky bits, so comparing with 0700 also fails if one of those is set.
unsigned modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

void touch(const fs::path& path) {
    std::ofstream(path) << "x";
}

TEST(TemporaryFolderTests, LivesInTheRuntimeFolderElseUnderAUserOwnName) {
    ScratchFolder scratch;
    const std::string ownName = "quillora-" + std::to_string(geteuid());
    struct Case {
        std::optional<std::string> runtime;
        fs::path expected;
    };
    const Case cases[] = {
        {(scratch / "run").string(), scratch / "run" / "quillora"},
        {std::nullopt, scratch / "tmp" / ownName},
        {std::string(), scratch / "tmp" / ownName},
    };
    for (const auto& c : cases) {
        sonvale::ScopedEnvironment runtime("XDG_RUNTIME_DIR", c.runtime);
        EXPECT_EQ(TemporaryFolder::location(), c.expected);
    }
}

TEST(TemporaryFolderTests, CreatesAPrivateFolderWhateverTheUmask) {
    ScratchFolder scratch;
    // With a umask of 0 no bits are stripped, so 0700 has to come from create itself. The umask
    // belongs to the whole process and is put back before the first ASSERT, which could leave the
    // test early.
    const mode_t previous = umask(0);
    auto folder = TemporaryFolder::create(scratch / "run" / "quillora");
    umask(previous);
    ASSERT_TRUE(folder.has_value());
    EXPECT_TRUE(fs::is_directory(*folder));
    EXPECT_EQ(modeOf(*folder), 0700u);
}

TEST(TemporaryFolderTests, AcceptsItsOwnExistingFolderAndTightensItsMode) {
    ScratchFolder scratch;
    const fs::path folder = scratch / "quillora";
    fs::create_directory(folder);
    // chmod ignores the umask; a mode given at creation could lose bits, as 0777 becomes 0755
    // under 022.
    chmod(folder.c_str(), 0777);
    touch(folder / "kept");
    ASSERT_TRUE(TemporaryFolder::create(folder).has_value());
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_TRUE(fs::exists(folder / "kept"));
}

TEST(TemporaryFolderTests, RefusesWhatSomeoneElseMayHavePutThere) {
    ScratchFolder scratch;
    const fs::path elsewhere = scratch / "elsewhere";
    fs::create_directory(elsewhere);
    chmod(elsewhere.c_str(), 0755);
    touch(elsewhere / "theirs");

    const fs::path link = scratch / "link";
    fs::create_directory_symlink(elsewhere, link);
    const fs::path file = scratch / "file";
    touch(file);

    struct Case {
        fs::path path;
        const char* reason;
    };
    // The link leads to a real folder, so a check that followed it would find nothing wrong.
    const Case cases[] = {{link, "it is a symbolic link"}, {file, "it is not a folder"}};
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(TemporaryFolder::create(c.path, &error).has_value()) << c.path;
        EXPECT_EQ(error, "Cannot use the temporary folder " + c.path.string() + ": " + c.reason);
        EXPECT_FALSE(TemporaryFolder::remove(c.path)) << c.path;
    }
    // Nothing was changed or removed through the link.
    EXPECT_EQ(modeOf(elsewhere), 0755u);
    EXPECT_TRUE(fs::exists(elsewhere / "theirs"));
    // is_symlink looks at the link itself, where exists would follow it to the target.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::exists(file));
}

TEST(TemporaryFolderTests, RefusesAFolderOfAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    ScratchFolder scratch;
    const fs::path folder = scratch / "quillora";
    fs::create_directory(folder);
    // Root can write here whoever owns the folder, so only a comparison of owners can refuse it.
    ASSERT_EQ(chown(folder.c_str(), 4242, 4242), 0);
    touch(folder / "theirs");
    std::string error;
    EXPECT_FALSE(TemporaryFolder::create(folder, &error).has_value());
    EXPECT_EQ(error, "Cannot use the temporary folder " + folder.string() + ": it belongs to user 4242");
    EXPECT_FALSE(TemporaryFolder::remove(folder));
    EXPECT_TRUE(fs::exists(folder / "theirs"));
}

TEST(TemporaryFolderTests, RemovalTakesOurFolderButNeverFollowsLinksOut) {
    ScratchFolder scratch;
    const fs::path outside = scratch / "outside";
    fs::create_directory(outside);
    touch(outside / "precious");
    const fs::path folder = *TemporaryFolder::create(scratch / "quillora");
    fs::create_directory(folder / "sub");
    touch(folder / "sub" / "ours");
    // The link sits one level down, so removal meets it while recursing and must delete the link,
    // not what it leads to.
    fs::create_directory_symlink(outside, folder / "sub" / "link");

    EXPECT_TRUE(TemporaryFolder::remove(folder));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(fs::exists(outside / "precious"));
    // Already gone: nothing to do, and no error.
    EXPECT_FALSE(TemporaryFolder::remove(folder));
}

}  // namespace
}  // namespace quillora
