#include "Quillora/App/SingleInstance.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>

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

// In a shared temporary folder another user can listen on the socket's name before the
// first start does. A later start must not take that user's answer for the first start's:
// it would leave believing the menu had been brought up.
TEST(SingleInstance, LaterStartTrustsOnlyAnAnswerFromItsOwnUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    testsupport::ScratchFolder scratch;
    const auto folder = scratch / "shared";
    std::filesystem::create_directories(folder);
    chmod(scratch.path().c_str(), 0711);
    chmod(folder.c_str(), 01777);
    SingleInstance first(folder);  // holds the lock, listens nowhere
    ASSERT_TRUE(first.isPrimary());

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = first.socketPath().string();
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t stranger = fork();
    ASSERT_GE(stranger, 0);
    if (stranger == 0) {
        // Another user answers every request as the first start would.
        close(ready[0]);
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            chmod(address.sun_path, 0777) != 0 || listen(listener, 4) != 0) {
            _exit(3);
        }
        if (write(ready[1], "r", 1) != 1) _exit(4);
        close(ready[1]);
        for (;;) {
            const int connection = accept(listener, nullptr, nullptr);
            if (connection < 0) _exit(5);
            char request[16];
            if (read(connection, request, sizeof request) > 0 && write(connection, "shown\n", 6) != 6) _exit(6);
            close(connection);
        }
    }
    close(ready[1]);
    char byte = 0;
    const bool listening = read(ready[0], &byte, 1) == 1;
    close(ready[0]);

    bool answered = false;
    if (listening) {
        SingleInstance later(folder);
        EXPECT_FALSE(later.isPrimary());
        answered = later.askPrimaryToShowMenu(std::chrono::milliseconds(200));
    }
    kill(stranger, SIGKILL);
    waitpid(stranger, nullptr, 0);
    ASSERT_TRUE(listening) << "the other user's listener did not come up";
    EXPECT_FALSE(answered);
}

}  // namespace
