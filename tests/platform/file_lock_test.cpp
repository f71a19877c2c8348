// The one-program claim on a file: refused while held (also by a second claim in one process),
// free again once the holder lets go or its process ends, by a crash too.
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/file_lock.hpp"
#include "platform/support/temp_dir.hpp"

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace nimbra {
namespace {

using nimbra::testing::TempDir;

TEST(FileLock, ASecondClaimIsRefusedUntilTheFirstLetsGo) {
    TempDir dir;
    const auto path = dir / "state-a.json.lock";
    auto first = FileLock::acquire(path);
    ASSERT_TRUE(first) << first.error().text;
    auto second = FileLock::acquire(path);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().held);
    EXPECT_TRUE(FileLock::acquire(dir / "state-b.json.lock")) << "another file is another claim";
    FileLock moved = std::move(*first);
    EXPECT_FALSE(FileLock::acquire(path)) << "a moved claim is still held";
    { FileLock gone = std::move(moved); }
    EXPECT_TRUE(FileLock::acquire(path));
}

TEST(FileLock, AFolderThatCannotHoldTheFileIsNotAHeldClaim) {
    TempDir dir;
    auto lock = FileLock::acquire(dir / "missing-folder" / "x.lock");
    ASSERT_FALSE(lock);
    EXPECT_FALSE(lock.error().held);
    EXPECT_FALSE(lock.error().text.empty());
}

#ifndef _WIN32
// A program that holds the claim and dies without letting go: the system drops it.
TEST(FileLock, TheClaimOfAProcessEndsWithIt) {
    TempDir dir;
    const auto path = dir / "state-a.json.lock";
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto held = FileLock::acquire(path);
        const char byte = held ? 'y' : 'n';
        (void)!::write(ready[1], &byte, 1);
        char wait = 0;
        (void)!::read(go[0], &wait, 1);
        std::abort();  // no destructor runs
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y');
    auto while_held = FileLock::acquire(path);
    ASSERT_FALSE(while_held);
    EXPECT_TRUE(while_held.error().held);
    ASSERT_EQ(::write(go[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(FileLock::acquire(path));
    for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}
#endif

}  // namespace
}  // namespace nimbra
