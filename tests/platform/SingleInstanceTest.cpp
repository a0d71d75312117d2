// The per-user instance lock.
#include "TestSupport.h"
#include "TsSingleInstance.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Checks who may hold the instance lock and where its file lives, by pointing environment
// variables at throwaway folders before any lock object is built. The first test sets one process
// against another through a fork. The fixture then removes XDG_RUNTIME_DIR so that the lock falls
// back to a temp folder, where files, links and other objects are planted at the expected path
// before Acquire is called. The last test compares path strings only. The environment is shared by
// the whole process, so each test puts back what it changed.
TEST(SingleInstanceTest, OneHolderAtATimeAndTheLockDiesWithItsHolder)
{
    QTemporaryDir runtime;
    const QByteArray previous = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());

    // Another process holds the lock until it is killed.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // The child reports through the pipe only after its Acquire has returned. The parent's
    // blocking read therefore guarantees that the lock is taken before the second attempt below.
    const pid_t holder = fork();
    if (holder == 0) {
        TsSingleInstance lock("ts-test-instance");
        const char ok = lock.Acquire() == TsSingleInstance::Result::Acquired ? '1' : '0';
        (void)!write(ready[1], &ok, 1);
        // Keeps the child, and the lock object on its stack, alive until the signal. SIGKILL runs
        // no destructors, so the release tested here must come from the process ending.
        pause();
        _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, '1');

    {
        TsSingleInstance second("ts-test-instance");
        EXPECT_EQ(second.Acquire(), TsSingleInstance::Result::AlreadyRunning);
        EXPECT_EQ(second.LockPath(), runtime.path().toStdString() + "/ts-test-instance.lock");
    }
    kill(holder, SIGKILL);
    // kill only sends the signal. Waiting for the child to be reaped ensures that its descriptors
    // are closed before the third attempt, which could otherwise still find the lock held.
    waitpid(holder, nullptr, 0);
    TsSingleInstance third("ts-test-instance");
    EXPECT_EQ(third.Acquire(), TsSingleInstance::Result::Acquired);

    // A folder that does not exist must give Failed, not AlreadyRunning and not a quiet move to
    // another folder.
    qputenv("XDG_RUNTIME_DIR", "/nonexistent/runtime");
    TsSingleInstance nowhere("ts-test-instance");
    EXPECT_EQ(nowhere.Acquire(), TsSingleInstance::Result::Failed);
    if (previous.isEmpty())
        qunsetenv("XDG_RUNTIME_DIR");
    else
        qputenv("XDG_RUNTIME_DIR", previous);
    close(ready[0]);
    close(ready[1]);
}

// Without $XDG_RUNTIME_DIR the lock lives in the shared temp folder, where another user may
// have put something at its path first.
class SharedTempLockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(shared.isValid());
        // The flags are needed beside the values because qgetenv alone does not readily tell an
        // unset variable from an empty one.
        hadRuntime = qEnvironmentVariableIsSet("XDG_RUNTIME_DIR");
        runtime = qgetenv("XDG_RUNTIME_DIR");
        hadTmp = qEnvironmentVariableIsSet("TMPDIR");
        tmp = qgetenv("TMPDIR");
        qunsetenv("XDG_RUNTIME_DIR");
        qputenv("TMPDIR", shared.path().toUtf8());
        // In the temp folder the name carries the effective user id, so user 1000 gets
        // ts-test-instance-1000.lock. The path in the runtime folder has no such suffix.
        path = shared.path().toStdString() + "/ts-test-instance-" + std::to_string(geteuid()) + ".lock";
    }
    void TearDown() override
    {
        // No else branch is needed here: SetUp has already unset the variable, which is the right
        // state if it was absent before.
        if (hadRuntime)
            qputenv("XDG_RUNTIME_DIR", runtime);
        if (hadTmp)
            qputenv("TMPDIR", tmp);
        else
            qunsetenv("TMPDIR");
    }
    static mode_t ModeOf(const std::string& p)
    {
        struct stat st {};
        // lstat does not follow links, so a symlink left at the path shows up as a link and fails
        // the S_ISREG check. A missing path gives 0, which is no regular file either.
        return lstat(p.c_str(), &st) == 0 ? st.st_mode : 0;
    }

    QTemporaryDir shared;
    std::string path;
    QByteArray runtime, tmp;
    bool hadRuntime = false;
    bool hadTmp = false;
};

TEST_F(SharedTempLockTest, WhatIsPlantedAtThePathIsRefusedOrNarrowed)
{
    const std::string target = shared.path().toStdString() + "/victim";
    auto makeFile = [](const std::string& p, mode_t mode) {
        const int fd = open(p.c_str(), O_CREAT | O_WRONLY, 0600);
        // The mode passed to open is reduced by the umask; chmod is not. With a umask of 022,
        // asking open for 0666 would leave 0644.
        return fd >= 0 && close(fd) == 0 && chmod(p.c_str(), mode) == 0;
    };
    struct Case {
        const char* what;
        std::function<bool()> plant;
        TsSingleInstance::Result result;
    };
    const Case cases[] = {
        {"nothing", [] { return true; }, TsSingleInstance::Result::Acquired},
        {"a symlink to a file", [&] { return makeFile(target, 0600) && symlink(target.c_str(), path.c_str()) == 0; },
         TsSingleInstance::Result::Failed},
        {"a dangling symlink", [&] { return symlink(target.c_str(), path.c_str()) == 0; }, TsSingleInstance::Result::Failed},
        {"a directory", [&] { return mkdir(path.c_str(), 0700) == 0; }, TsSingleInstance::Result::Failed},
        {"a FIFO", [&] { return mkfifo(path.c_str(), 0600) == 0; }, TsSingleInstance::Result::Failed},
        {"our own file readable by all", [&] { return makeFile(path, 0666); }, TsSingleInstance::Result::Acquired},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // unlink removes files, links and FIFOs, rmdir removes an empty directory. Whichever does
        // not fit what the last case left simply fails, so the results are ignored.
        unlink(path.c_str());
        rmdir(path.c_str());
        unlink(target.c_str());
        ASSERT_TRUE(c.plant());
        TsSingleInstance lock("ts-test-instance");
        EXPECT_EQ(lock.LockPath(), path);
        EXPECT_EQ(lock.Acquire(), c.result) << lock.FailureReason();
        if (c.result == TsSingleInstance::Result::Acquired) {
            EXPECT_TRUE(S_ISREG(ModeOf(path)));
            // In the last case the file starts as 0666, so this holds only if Acquire narrows the
            // mode of a file that already exists.
            EXPECT_EQ(ModeOf(path) & 0777, 0600u) << "nobody else may open the lock file";
        } else {
            EXPECT_FALSE(lock.FailureReason().empty());
            // The target may exist only where the case itself made it. After the dangling symlink
            // it must still be missing, since an open that followed the link with O_CREAT would
            // have created it.
            EXPECT_EQ(access(target.c_str(), F_OK) == 0, std::string(c.what) == "a symlink to a file")
                << "nothing created through the link";
        }
    }
    unlink(path.c_str());
    rmdir(path.c_str());
    unlink(target.c_str());
}

// A lock file another user made first: only root can make one in a test.
TEST_F(SharedTempLockTest, AFileOfAnotherUserIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file to another user";
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    TsSingleInstance lock("ts-test-instance");
    ASSERT_EQ(lock.LockPath(), path);
    EXPECT_EQ(lock.Acquire(), TsSingleInstance::Result::Failed);
    // Looking for the owner's numeric id in the reason tells this refusal from a failure of some
    // other kind.
    EXPECT_NE(lock.FailureReason().find("65534"), std::string::npos) << lock.FailureReason();
    unlink(path.c_str());
}

TEST(LockFilePathTest, AnyNameIsOneFileInTheFolder)
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", "/run/user/test");
    EXPECT_EQ(TsLockFilePath("TSEducationClientEx"), "/run/user/test/TSEducationClientEx.lock");
    // The backslash becomes %5C and each slash %2F, while dots stay. Without separators the ".."
    // is just part of one file name and cannot climb out of the folder.
    EXPECT_EQ(TsLockFilePath("Global\\a/../b"), "/run/user/test/Global%5Ca%2F..%2Fb.lock");
    // Escaping works on UTF-8 bytes: this one character is the three bytes E8 AF BE, giving three
    // escapes.
    EXPECT_EQ(TsLockFilePath("课"), "/run/user/test/%E8%AF%BE.lock");
    if (runtime.isEmpty())
        qunsetenv("XDG_RUNTIME_DIR");
    else
        qputenv("XDG_RUNTIME_DIR", runtime);
}

}  // namespace
