// The per-user instance lock.
#include "TestSupport.h"
#include "TsSingleInstance.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(SingleInstanceTest, OneHolderAtATimeAndTheLockDiesWithItsHolder)
{
    QTemporaryDir runtime;
    qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());

    // Another process holds the lock until it is killed.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        TsSingleInstance lock("ts-test-instance");
        const char ok = lock.Acquire() == TsSingleInstance::Result::Acquired ? '1' : '0';
        (void)!write(ready[1], &ok, 1);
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
    waitpid(holder, nullptr, 0);
    TsSingleInstance third("ts-test-instance");
    EXPECT_EQ(third.Acquire(), TsSingleInstance::Result::Acquired);

    qputenv("XDG_RUNTIME_DIR", "/nonexistent/runtime");
    TsSingleInstance nowhere("ts-test-instance");
    EXPECT_EQ(nowhere.Acquire(), TsSingleInstance::Result::Failed);
    qunsetenv("XDG_RUNTIME_DIR");
    close(ready[0]);
    close(ready[1]);
}

}  // namespace
