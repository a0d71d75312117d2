// Common helpers: bounded formatting, folders, text conversions, the clock and singletons.
#include "TSCommon.h"
#include "TestSupport.h"
#include "TsSingleton.h"
#include "TsTime.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(HelpersTest, FormatToBufferFitsOrLeavesTheBufferEmpty)
{
    struct Case {
        size_t size;
        std::string text;
        int result;
        std::string buffer;
    };
    const Case cases[] = {
        {8, "1234567", 7, "1234567"},  // exactly size - 1 fits
        {8, "12345678", 8, ""},        // one more: empty, full length returned
        {1, "a", 1, ""},
        {8, "", 0, ""},
    };
    for (const Case& c : cases) {
        char buf[16];
        std::memset(buf, 'z', sizeof(buf));
        const int n = FormatToBuffer(buf, c.size, "%s", c.text.c_str());
        EXPECT_EQ(n, c.result) << c.text;
        EXPECT_EQ(std::string(buf), c.buffer) << c.text;
    }
    char buf[64];
    EXPECT_EQ(FormatToBuffer(buf, sizeof(buf), "%2$s-%1$d", 7, "x"), 3);
    EXPECT_STREQ(buf, "x-7");
    EXPECT_EQ(FormatToBuffer(nullptr, 0, "%d", 12345), 5);
}

TEST(HelpersTest, FoldersAndPaths)
{
    EXPECT_EQ(DirOfPath("/opt/app/bin/prog"), "/opt/app/bin");
    EXPECT_EQ(DirOfPath("C:\\app\\prog.exe"), "C:\\app");
    EXPECT_EQ(DirOfPath("prog"), "prog");

    tstest::TempProgramDir home;
    EXPECT_EQ(GetModuleDir(), home.pathStd());
    const std::string nested = home.pathStd() + "/a/b/c";
    EXPECT_TRUE(EnsureDir(nested));
    EXPECT_TRUE(QDir(QString::fromStdString(nested)).exists());
    EXPECT_TRUE(EnsureDir(nested)) << "an existing folder is fine";
    QFile file(home.file("plain"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    EXPECT_FALSE(EnsureDir(home.pathStd() + "/plain/below")) << "a path below a file";
    EXPECT_FALSE(EnsureDir(home.pathStd() + "/plain"));
}

TEST(HelpersTest, TextConversionsAndSplitting)
{
    EXPECT_EQ(AnsiToUtf8(""), "");
    EXPECT_EQ(AnsiToUtf8("通道2"), "通道2");
    EXPECT_EQ(WideToAnsi(L"系统声音"), "系统声音");
    EXPECT_EQ(AnsiToWide("麦克风"), std::wstring(L"麦克风"));
    EXPECT_EQ(SplitString("a,,b,", ","), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(SplitString("a--b", "--"), (std::vector<std::string>{"a", "b"}));
    char small[4];
    EXPECT_EQ(SafeStrCopy(small, "abcdef", sizeof(small)), 6u);
    EXPECT_STREQ(small, "abc");
}

TEST(HelpersTest, CriticalSectionLockIsRecursiveAndTryLockFailsAcrossThreads)
{
    CriticalSectionLock lock;
    lock.Lock();
    EXPECT_TRUE(lock.TryLock()) << "the owner may enter again";
    bool otherEntered = true;
    std::thread other([&] { otherEntered = lock.TryLock(); });
    other.join();
    EXPECT_FALSE(otherEntered);
    lock.Unlock();
    lock.Unlock();
}

class FixedClock : public TsClock {
public:
    int64_t now = 0;
    int64_t NowMs() override { return now; }
};

TEST(HelpersTest, ClockIsMonotonicAndInjectable)
{
    const int64_t a = GetTimeMs();
    TsSleepMs(20);
    const int64_t b = GetTimeMs();
    EXPECT_GE(b - a, 20);
    EXPECT_GT(a, 0);

    FixedClock clock;
    clock.now = 90061000;
    SetTestClock(&clock);
    EXPECT_EQ(GetTimeMs(), 90061000);
    SetTestClock(nullptr);
    EXPECT_GE(GetTimeMs(), b);
}

struct Tracked {
    static std::vector<std::string>& log()
    {
        static std::vector<std::string> l;
        return l;
    }
};
struct First : Tracked {
    ~First() { log().push_back("first"); }
};
struct Second : Tracked {
    Second() { TsSingletonHolder<First>::Get("First"); }  // uses First while being made
    ~Second() { log().push_back("second"); }
};

TEST(HelpersTest, SingletonsDieNewestFirstAndStayDead)
{
    ASSERT_NE(TsSingletonHolder<Second>::Get("Second"), nullptr);
    tssingleton::DestroyAll();
    // First was finished first, so it is the older one and dies last.
    EXPECT_EQ(Tracked::log(), (std::vector<std::string>{"second", "first"}));
    EXPECT_EQ(TsSingletonHolder<First>::Get("First"), nullptr);
    EXPECT_EQ(TsSingletonHolder<Second>::Get("Second"), nullptr);
    tssingleton::DestroyAll();  // again: nothing left to do
}

}  // namespace

#include "TsConfigIni.h"

namespace {

TEST(HelpersTest, ServerHostsComeFromConfigIniWithLoopbackDefaults)
{
    tstest::TempProgramDir home;
    EXPECT_EQ(TsClassroomHost(), "127.0.0.1");
    EXPECT_EQ(TsWebHost(), "127.0.0.1");
    QFile ini(home.file("config.ini"));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    EXPECT_EQ(TsClassroomPort(), 9092);
    ini.write("[LOG]\nmin_log_level=debug\n[SERVER]\nclassroom_host=10.1.2.3\nclassroom_port=19092\nweb_host=\n");
    ini.close();
    EXPECT_EQ(TsClassroomPort(), 19092);
    EXPECT_EQ(TsClassroomHost(), "10.1.2.3");
    EXPECT_EQ(TsWebHost(), "127.0.0.1") << "an empty value falls back to the default";
    EXPECT_EQ(TsConfigValue("LOG", "min_log_level"), "debug");
}

}  // namespace
