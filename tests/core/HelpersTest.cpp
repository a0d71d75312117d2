// Common helpers: bounded formatting, folders, text conversions, the text piece, the named
// mutex, the clock and singletons.
#include "TSCommon.h"
#include "TestSupport.h"
#include "TsSingleton.h"
#include "TsTime.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <signal.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Each buffer starts full of 'z', so an empty string in it can only come from a terminator the
// call wrote itself. Size counts that terminator: with size 8, seven characters fit and eight
// leave the buffer empty while the result is still 8.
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
    // Positional arguments are taken by number, not by order: %2$s prints "x" and %1$d prints 7,
    // giving the three characters "x-7".
    EXPECT_EQ(FormatToBuffer(buf, sizeof(buf), "%2$s-%1$d", 7, "x"), 3);
    EXPECT_STREQ(buf, "x-7");
    // With no buffer and size 0 the call only measures: 12345 has five digits.
    EXPECT_EQ(FormatToBuffer(nullptr, 0, "%d", 12345), 5);
}

TEST(HelpersTest, FoldersAndPaths)
{
    // The cut is made at the last separator, slash or backslash, and the separator itself is
    // dropped. A path without one comes back unchanged, not as an empty string.
    EXPECT_EQ(DirOfPath("/opt/app/bin/prog"), "/opt/app/bin");
    EXPECT_EQ(DirOfPath("C:\\app\\prog.exe"), "C:\\app");
    EXPECT_EQ(DirOfPath("prog"), "prog");

    // Has to exist before GetModuleDir() is asked, because its folder is the expected answer.
    tstest::TempProgramDir home;
    EXPECT_EQ(GetModuleDir(), home.pathStd());
    // Three levels are missing at once, so a single EnsureDir call has to create the parents too.
    const std::string nested = home.pathStd() + "/a/b/c";
    EXPECT_TRUE(EnsureDir(nested));
    EXPECT_TRUE(QDir(QString::fromStdString(nested)).exists());
    EXPECT_TRUE(EnsureDir(nested)) << "an existing folder is fine";
    // Opening for writing creates an empty regular file, which then stands where the last two
    // EnsureDir calls would need a folder.
    QFile file(home.file("plain"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    EXPECT_FALSE(EnsureDir(home.pathStd() + "/plain/below")) << "a path below a file";
    EXPECT_FALSE(EnsureDir(home.pathStd() + "/plain"));
}

TEST(HelpersTest, WideFormatToBufferFitsOrLeavesTheBufferEmpty)
{
    struct Case {
        size_t size;
        std::wstring text;
        int result;
        std::wstring buffer;
    };
    // The 5000 character case matters because the standard wide formatting functions return a
    // negative value when the text does not fit, unlike snprintf, which returns the needed length.
    // The wide overload still has to report 5000.
    const Case cases[] = {
        {8, L"1234567", 7, L"1234567"},  // exactly size - 1 fits
        {8, L"12345678", 8, L""},        // one more: empty, full length returned
        {8, std::wstring(5000, L'x'), 5000, L""},
        {1, L"a", 1, L""},
        {1, L"", 0, L""},
        {3, L"😀課", 2, L"😀課"},     // one wchar_t per character, also above U+FFFF
    };
    for (const Case& c : cases) {
        wchar_t buf[16];
        // wmemset counts wchar_t elements, not bytes, so the count is 16 and not sizeof(buf).
        std::wmemset(buf, L'z', 16);
        const int n = FormatToBuffer(buf, c.size, L"%ls", c.text.c_str());
        EXPECT_EQ(n, c.result) << c.size << " " << c.text.size();
        EXPECT_EQ(std::wstring(buf), c.buffer) << c.size << " " << c.text.size();
    }
    wchar_t buf[64];
    // In a wide format %ls takes wide text and %s takes narrow text, and both are mixed here. The
    // result counts characters: two for the name, one each for the dash, the digit and the space,
    // and two for "ok", which makes 7.
    EXPECT_EQ(FormatToBuffer(buf, 64, L"%2$ls-%1$d %3$s", 7, L"通道", "ok"), 7);
    EXPECT_EQ(std::wstring(buf), L"通道-7 ok");
    EXPECT_EQ(FormatToBuffer(static_cast<wchar_t*>(nullptr), 0, L"%d", 12345), 5);
}

TEST(HelpersTest, Utf8AndUtf16ConversionsReplaceEachIllFormedSequenceOnce)
{
    // The three UTF-8 bytes of U+FFFD, the replacement character.
    const std::string fffd = "\xEF\xBF\xBD";
    const std::string fffd2 = fffd + fffd, fffd3 = fffd2 + fffd;
    struct Case {
        const char* what;
        std::string utf8;
        std::u16string utf16;
        std::string clean;  // the UTF-8 every conversion gives back; empty: utf8 itself
    };
    // The number of replacements follows the longest valid start of a sequence. E4 BD is a correct
    // beginning that was cut, so it gives one U+FFFD. After E0 only A0 to BF may follow, so in E0
    // 80 AF nothing joins up and each byte is replaced alone, giving three. Some literals are
    // split, as in "\x98" "A", because a hex escape would otherwise swallow the following A as
    // another digit. Texts with an inner NUL pass their length, or they would end at it.
    const Case cases[] = {
        {"empty", "", u"", ""},
        {"ASCII and CJK", "A\xE9\x80\x9A\xE9\x81\x93", u"A通道", ""},
        {"an inner NUL is text", std::string("a\0b", 3), std::u16string(u"a\0b", 3), ""},
        {"above U+FFFF: a surrogate pair", "\xF0\x9F\x98\x80", u"\xD83D\xDE00", ""},
        {"the last character", "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF", ""},
        {"overlong NUL", "\xC0\x80", u"\xFFFD\xFFFD", fffd2},
        {"overlong three bytes", "\xE0\x80\xAF", u"\xFFFD\xFFFD\xFFFD", fffd3},
        {"an encoded surrogate", "\xED\xA0\x80", u"\xFFFD\xFFFD\xFFFD", fffd3},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u"\xFFFD\xFFFD\xFFFD\xFFFD", fffd2 + fffd2},
        {"no such lead byte", "a\xF5z\xFF", u"a\xFFFDz\xFFFD", "a" + fffd + "z" + fffd},
        {"a cut sequence is one replacement", "\xE4\xBD", u"\xFFFD", fffd},
        {"cut before an ASCII byte, which survives", "\xF0\x9F\x98" "A", u"\xFFFD" "A", fffd + "A"},
        {"a stray continuation byte", "\x80" "a", u"\xFFFD" "a", fffd + "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty clean column means that the input must survive unchanged. The case with empty
        // text takes the same branch and is still right, since its utf8 is empty as well.
        const std::string& clean = c.clean.empty() ? c.utf8 : c.clean;
        EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16);
        EXPECT_EQ(Utf16ToUtf8(c.utf16), clean);
        EXPECT_EQ(WideToUtf8(Utf8ToWide(c.utf8)), clean);
        // The ANSI code page is UTF-8 here.
        EXPECT_EQ(Utf8ToAnsi(c.utf8), clean);
        // The raw bytes go in here, so even with UTF-8 on both sides the conversion has to replace
        // ill-formed input instead of passing it through.
        EXPECT_EQ(AnsiToUtf8(c.utf8), clean);
    }

    // UTF-16 that is not well formed.
    const struct {
        const char* what;
        std::u16string utf16;
        std::string utf8;
    } units[] = {
        {"a lone high surrogate", u"\xD800" "a", fffd + "a"},
        {"a lone low surrogate", u"a\xDC00", "a" + fffd},
        {"a pair in the wrong order", u"\xDC00\xD800", fffd + fffd},
        {"a high surrogate at the end", u"\xD83D", fffd},
    };
    // An unpaired surrogate costs one replacement and its neighbours survive. Low before high is
    // no pair, so DC00 D800 gives two.
    for (const auto& c : units)
        EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8) << c.what;

    // Wide text is UTF-32 here: one wchar_t per character; values that are no character are replaced.
    EXPECT_EQ(Utf8ToWide("\xF0\x9F\x98\x80"), std::wstring(1, static_cast<wchar_t>(0x1F600)));
    // The three bad values are a surrogate, the first number above U+10FFFF and -1. Where wchar_t
    // is signed, the last is negative and would slip through a check of the upper limit alone.
    EXPECT_EQ(WideToUtf8(std::wstring{L'a', static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0x110000),
                                      static_cast<wchar_t>(-1)}),
              "a" + fffd + fffd + fffd);
    EXPECT_EQ(WideToAnsi(L"系统声音"), "系统声音");
    EXPECT_EQ(AnsiToWide("麦克风"), std::wstring(L"麦克风"));
    // A null pointer gives empty text even when the length given with it is not zero.
    EXPECT_EQ(CodePageToWide(nullptr, 5), std::wstring());
}

TEST(HelpersTest, SplittingKeepsOnlyNonEmptyParts)
{
    using Parts = std::vector<std::string>;
    const struct {
        std::string text, delimiter;
        Parts parts;
    } cases[] = {
        {"a,,b,", ",", {"a", "b"}},
        {",a", ",", {"a"}},
        {"a--b", "--", {"a", "b"}},
        {"a-b", "--", {"a-b"}},
        {"aaa", "aa", {"a"}},  // the second "aa" overlaps the first and is no delimiter
        {",,,", ",", {}},
        {"", ",", {}},
        {"abc", "", {"abc"}},
        {"x", "longer than the text", {"x"}},
    };
    // Empty parts are dropped wherever they arise: "a,,b," splits into a, nothing, b, nothing and
    // keeps a and b. In "aaa" the search goes on after the first "aa", at index 2, which leaves
    // one "a". An empty delimiter cuts nowhere and returns the text as one part.
    for (const auto& c : cases)
        EXPECT_EQ(SplitString(c.text, c.delimiter), c.parts) << "'" << c.text << "' at '" << c.delimiter << "'";
}

// The result is the length of the source, not of the copy, so a caller can detect a cut by
// comparing it with the size. Copying "abcdef" into size 4 stores "abc" and returns 6, and 6 >= 4
// means that text was lost. Size 0 leaves no room even for a terminator, so nothing is written,
// yet the length is still returned.
TEST(HelpersTest, BoundedCopiesTerminateAndReturnTheSourceLength)
{
    const struct {
        const char* source;
        size_t size;
        const char* copied;  // null: the target is not touched
    } cases[] = {
        {"abcdef", 0, nullptr}, {"abcdef", 1, ""},       {"abcdef", 4, "abc"},
        {"abcdef", 6, "abcde"}, {"abcdef", 7, "abcdef"}, {"", 4, ""},
        {nullptr, 4, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.source ? c.source : "null") << " into " << c.size);
        const size_t length = c.source ? std::strlen(c.source) : 0;
        char narrow[16];
        std::memset(narrow, '#', sizeof(narrow));
        EXPECT_EQ(SafeStrCopy(narrow, c.source, c.size), length);
        wchar_t wide[16];
        std::wmemset(wide, L'#', 16);
        const std::wstring wideSource = c.source ? AnsiToWide(c.source) : std::wstring();
        // A null source is handed on as null and not as the empty wideSource, so that the wide
        // copy meets the null case too. The lengths agree with the narrow ones because the sources
        // are ASCII, one wchar_t for each byte.
        EXPECT_EQ(SafeWcsCopy(wide, c.source ? wideSource.c_str() : nullptr, c.size), length);
        if (!c.copied) {
            EXPECT_EQ(narrow[0], '#');
            EXPECT_EQ(wide[0], L'#');
            continue;
        }
        EXPECT_STREQ(narrow, c.copied);
        EXPECT_EQ(std::wstring(wide), AnsiToWide(c.copied));
        // Nothing written past the terminator.
        EXPECT_EQ(narrow[std::strlen(c.copied) + 1], '#');
        EXPECT_EQ(wide[std::strlen(c.copied) + 1], L'#');
    }
}

// Every search of the text piece against std::string_view on the same bytes: NULs, bytes above
// 127 (a set indexed by signed char would look at the wrong flags), empty pieces and every
// position from 0 to past the end.
TEST(TextPieceTest, SearchesAgreeWithStringView)
{
    const std::string texts[] = {
        "", "a", "abcabc", std::string("a\0b\0a", 5), "\xE4\xBD\xA0\xE5\xA5\xBD ab", "\x80\xFF\x7F\x01\xFF",
    };
    const std::string needles[] = {
        "", "a", "ab", "bc", "cab", "abcabc", "abcabcd", std::string(1, '\0'), "\xFF", "\x7F", "\xBD\xA0",
        "\xA5" "a", "\x80\xFF", "zz", " \xE5",
    };
    for (const std::string& text : texts) {
        const TextPiece piece(text);
        const std::string_view view(text);
        // Positions next to npos catch sums that wrap around: npos - 1 plus a needle length of 2
        // is 0, which would look like a valid index.
        std::vector<size_t> positions = {0, 1, 2, TextPiece::npos, TextPiece::npos - 1};
        // Covers the last character, the end and one past the end. The test for size guards the
        // subtraction, which would wrap around for an empty text.
        for (size_t p = text.size() > 1 ? text.size() - 1 : 0; p <= text.size() + 1; ++p)
            positions.push_back(p);
        for (const std::string& needle : needles) {
            const TextPiece n(needle);
            const std::string_view v(needle);
            for (const size_t pos : positions) {
                SCOPED_TRACE(testing::Message() << "text " << testing::PrintToString(text) << " needle "
                                                << testing::PrintToString(needle) << " pos " << pos);
                EXPECT_EQ(piece.find(n, pos), view.find(v, pos));
                EXPECT_EQ(piece.rfind(n, pos), view.rfind(v, pos));
                EXPECT_EQ(piece.find_first_of(n, pos), view.find_first_of(v, pos));
                EXPECT_EQ(piece.find_first_not_of(n, pos), view.find_first_not_of(v, pos));
                EXPECT_EQ(piece.find_last_of(n, pos), view.find_last_of(v, pos));
                EXPECT_EQ(piece.find_last_not_of(n, pos), view.find_last_not_of(v, pos));
                // The overloads for a single character need a first character, which an empty
                // needle does not have.
                if (!needle.empty()) {
                    EXPECT_EQ(piece.find(needle[0], pos), view.find(needle[0], pos));
                    EXPECT_EQ(piece.rfind(needle[0], pos), view.rfind(needle[0], pos));
                }
                // string_view::substr throws when the position is past the end, while the piece is
                // expected to give an empty result there. Clamping the position for the view makes
                // the two comparable.
                const size_t sub = pos > text.size() ? text.size() : pos;
                EXPECT_EQ(piece.substr(pos, needle.size()).ToString(), std::string(view.substr(sub, needle.size())));
            }
            // Only the sign of compare carries meaning, so the signs are compared and not the
            // values.
            EXPECT_EQ(piece.compare(n) < 0, view.compare(v) < 0);
            EXPECT_EQ(piece.compare(n) == 0, view.compare(v) == 0);
            EXPECT_EQ(piece == n, view == v);
            EXPECT_EQ(piece < n, view < v);
        }
    }
    EXPECT_EQ(TextPiece::npos, std::string::npos);
}

TEST(TextPieceTest, BuildsCopiesAndFillsStrings)
{
    // A null pointer gives an empty piece, with a length or without one, so no later search reads
    // through it.
    EXPECT_TRUE(TextPiece(static_cast<const char*>(nullptr)).empty());
    EXPECT_TRUE(TextPiece(nullptr, 5).empty());
    EXPECT_EQ(TextPiece("ab\0cd").size(), 2u) << "a C string ends at its NUL";
    const std::string withNul("ab\0cd", 5);
    EXPECT_EQ(TextPiece(withNul).size(), 5u);
    // As a signed char 0x80 would be -128 and sort before 'a', which is 97.
    EXPECT_TRUE(TextPiece("\x80") > TextPiece("a")) << "bytes compare as unsigned";

    const TextPiece piece("hello world");
    char buf[8];
    std::memset(buf, '#', sizeof(buf));
    // The count comes first and the start position second: five characters from index 6 are
    // "world". The buffer then holds no NUL, so the string below is built with an explicit length.
    EXPECT_EQ(piece.copy(buf, 5, 6), 5u);
    EXPECT_EQ(std::string(buf, 6), "world#") << "no terminator, nothing past the copy";
    EXPECT_EQ(piece.copy(buf, 8, 9), 2u) << "cut at the end";
    EXPECT_EQ(piece.copy(buf, 8, 11), 0u);
    // A start past the end copies nothing and returns 0, where string_view::copy would throw.
    EXPECT_EQ(piece.copy(buf, 8, 50), 0u);

    std::string target = "x";
    // AppendToString keeps what the target holds, while CopyToString further down replaces it.
    // Both go by the length of the piece, so a NUL inside is copied like other bytes.
    piece.substr(0, 5).AppendToString(&target);
    EXPECT_EQ(target, "xhello");
    TextPiece(withNul).AppendToString(&target);
    EXPECT_EQ(target, "xhello" + withNul);
    piece.substr(6).CopyToString(&target);
    EXPECT_EQ(target, "world");
    TextPiece().CopyToString(&target);
    EXPECT_EQ(target, "");
}

TEST(HelpersTest, CriticalSectionLockIsRecursiveAndTryLockFailsAcrossThreads)
{
    CriticalSectionLock lock;
    lock.Lock();
    EXPECT_TRUE(lock.TryLock()) << "the owner may enter again";
    // Starts as true, so the expectation holds only if the thread really ran and was refused. The
    // join before the check makes reading the plain bool sound.
    bool otherEntered = true;
    std::thread other([&] { otherEntered = lock.TryLock(); });
    other.join();
    EXPECT_FALSE(otherEntered);
    // One Unlock for Lock and one for the successful TryLock, since each entry has to be paired.
    lock.Unlock();
    lock.Unlock();
}

// The named mutex against every kind of holder: whoever holds it, a second party's Lock waits
// until the holder lets go (or dies), then gets it.
class NamedMutexTest : public ::testing::Test {
protected:
    // Points XDG_RUNTIME_DIR at a fresh folder before the test body makes a mutex. Children forked
    // later inherit the setting, so they see the same folder as the parent.
    void SetUp() override
    {
        ASSERT_TRUE(runtime.isValid());
        previous = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    }
    void TearDown() override
    {
        // qgetenv gives an empty array both for an unset variable and for an empty one, so both
        // are restored as unset.
        if (previous.isEmpty())
            qunsetenv("XDG_RUNTIME_DIR");
        else
            qputenv("XDG_RUNTIME_DIR", previous);
    }

    // A child process that holds the mutex until it reads a byte (then releases it and exits)
    // or is killed.
    struct Child {
        // Stays -1 when no child is known to hold the mutex. The cleanup after each case relies on
        // that.
        pid_t pid = -1;
        int release = -1;
    };
    // Two pipes link the processes: the child reports through ready whether it got the lock, and
    // the parent lets it go through release. The parent reads the report before returning, so a
    // pid above 0 means that the mutex is already held.
    static Child HoldInChild(const char* name)
    {
        int ready[2], release[2];
        if (pipe(ready) != 0 || pipe(release) != 0)
            return {};
        const pid_t pid = fork();
        if (pid == 0) {
            // Made after the fork, so the child opens the mutex itself instead of using an object
            // copied from the parent.
            NamedMutex mutex(name);
            char held = 0;
            {
                // The inner block ends the lock before _exit, which runs no destructors.
                NamedMutexLock lock(mutex);
                held = lock.IsLocked() ? '1' : '0';
                (void)!write(ready[1], &held, 1);
                (void)!read(release[0], &held, 1);
            }
            // Leaves without exit handlers, static destructors or flushing of stdio buffers, which
            // the child only has as copies of the parent's.
            _exit(0);
        }
        // The parent has to drop its own write end: if the child died before reporting, the read
        // below would otherwise never see the end of the pipe and would block.
        close(ready[1]);
        close(release[0]);
        char held = 0;
        const bool ok = read(ready[0], &held, 1) == 1 && held == '1';
        close(ready[0]);
        // The caller gets the write end of release, to wake the child and to close afterwards.
        return {ok ? pid : -1, release[1]};
    }

    QTemporaryDir runtime;
    QByteArray previous;
};

TEST_F(NamedMutexTest, ASecondPartyWaitsUntilTheHolderLetsGo)
{
    const char* const name = "ts-test-mutex";
    NamedMutex waiterMutex(name);
    ASSERT_TRUE(waiterMutex.IsValid());
    struct Holder {
        const char* what;
        std::function<std::function<void()>()> take;  // takes the mutex, returns how to let go
        NamedMutex* waitOn;                             // the object the waiter locks
    };
    // Used by both sides in the last case, where two threads compete for one object. The other
    // cases wait on waiterMutex and hold through something else.
    NamedMutex shared(name);
    std::thread holderThread;
    Child child;
    const Holder holders[] = {
        {"another process, releasing",
         [&]() -> std::function<void()> {
             child = HoldInChild(name);
             return [&] { (void)!write(child.release, "x", 1); };
         },
         &waiterMutex},
        {"another process, killed",
         [&]() -> std::function<void()> {
             child = HoldInChild(name);
             return [&] { kill(child.pid, SIGKILL); };
         },
         &waiterMutex},
        {"another object of this process", [&]() -> std::function<void()> {
             // Shared ownership keeps the object alive inside the returned function, which
             // std::function requires to be copyable. Lock and Unlock both run on the test's own
             // thread, as only the owning thread can release.
             auto other = std::make_shared<NamedMutex>(name);
             other->Lock();
             return [other] { other->Unlock(); };
         },
         &waiterMutex},
        {"the same object on another thread", [&]() -> std::function<void()> {
             // The holder thread has to release the lock itself, so letting go only sends it a
             // signal: fulfilling this promise ends its wait, and its NamedMutexLock then goes out
             // of scope.
             auto release = std::make_shared<std::promise<void>>();
             auto locked = std::make_shared<std::promise<void>>();
             std::future<void> isLocked = locked->get_future();
             holderThread = std::thread([&shared, locked, future = release->get_future()]() mutable {
                 NamedMutexLock lock(shared);
                 locked->set_value();
                 future.wait();
             });
             // Without this wait the waiter might take the mutex before the holder does.
             isLocked.wait();
             return [release] { release->set_value(); };
         },
         &shared},
    };
    for (const Holder& h : holders) {
        SCOPED_TRACE(h.what);
        // Forgets the child of the case before, so that the cleanup does not wait for a pid
        // already collected or close its descriptor twice.
        child = Child();
        const std::function<void()> letGo = h.take();
        // rfind with position 0 tests for a prefix. The check has to come before letGo, because
        // kill with pid -1 would signal every process this user may signal.
        if (h.waitOn == &waiterMutex && std::string(h.what).rfind("another process", 0) == 0) {
            ASSERT_GT(child.pid, 0) << "the child holds the mutex";
        }
        std::atomic<bool> got{false};
        std::thread waiter([&] {
            NamedMutexLock lock(*h.waitOn);
            got = lock.IsLocked();
        });
        // Gives the waiter time to go wrong. A waiter that starts late only makes the check weaker
        // and cannot make it fail.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_FALSE(got.load()) << "the waiter went past a held mutex";
        letGo();
        waiter.join();  // Lock waits without limit: a mutex never handed over hangs here
        EXPECT_TRUE(got.load());
        // A joinable std::thread must be joined before it is assigned again or destroyed, or the
        // program terminates.
        if (holderThread.joinable())
            holderThread.join();
        if (child.pid > 0) {
            // Collects the child whether it exited or was killed, so no zombie is left.
            waitpid(child.pid, nullptr, 0);
            close(child.release);
        }
    }
}

// Entries are counted: two Locks, a refused Unlock from another thread, then one Unlock leave the
// count at 1, so the second object still waits. The next Unlock brings it to 0 and lets that
// object in, and one more returns false.
TEST_F(NamedMutexTest, TheOwnerMayLockAgainAndOnlyTheOwnerReleases)
{
    NamedMutex mutex("ts-test-mutex");
    ASSERT_TRUE(mutex.Lock());
    ASSERT_TRUE(mutex.Lock()) << "the owning thread enters again";
    bool released = true;
    std::thread([&] { released = mutex.Unlock(); }).join();
    EXPECT_FALSE(released) << "another thread cannot release it";
    EXPECT_TRUE(mutex.Unlock());
    // Still held once: another object stays out until the last Unlock.
    NamedMutex other("ts-test-mutex");
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        NamedMutexLock lock(other);
        got = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(got.load());
    // Must come before the join, since the waiter cannot finish while the mutex is held.
    EXPECT_TRUE(mutex.Unlock());
    waiter.join();
    EXPECT_TRUE(got.load());
    EXPECT_FALSE(mutex.Unlock()) << "not held any more";

    NamedMutex nameless("");
    EXPECT_FALSE(nameless.IsValid());
    // Locking an invalid mutex neither waits nor succeeds, so code that may meet one has to ask
    // IsLocked().
    NamedMutexLock lock(nameless);
    EXPECT_FALSE(lock.IsLocked());
}

// Time stands still at the value of now until a test changes it.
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
    // The clock is a local object known by its address, so it has to be taken out before the test
    // ends. The next reading comes from the real clock again and may not lie before b.
    SetTestClock(nullptr);
    EXPECT_GE(GetTimeMs(), b);
}

struct Tracked {
    // One log serves both types because the base is not a template. As a local static it is
    // created at first use.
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
    // Asking for Second starts its constructor, which asks for First, so First is complete before
    // Second is.
    ASSERT_NE(TsSingletonHolder<Second>::Get("Second"), nullptr);
    tssingleton::DestroyAll();
    // First was finished first, so it is the older one and dies last.
    EXPECT_EQ(Tracked::log(), (std::vector<std::string>{"second", "first"}));
    // After DestroyAll a holder returns null instead of making a new object, so code that runs
    // during shutdown has to check the pointer.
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
    // No config.ini has been written yet, so both hosts are the defaults.
    EXPECT_EQ(TsClassroomHost(), "127.0.0.1");
    EXPECT_EQ(TsWebHost(), "127.0.0.1");
    QFile ini(home.file("config.ini"));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    // The file exists by now but is still empty, and the port falls back to its default just as
    // without a file.
    EXPECT_EQ(TsClassroomPort(), 9092);
    ini.write("[LOG]\nmin_log_level=debug\n[SERVER]\nclassroom_host=10.1.2.3\nclassroom_port=19092\nweb_host=\n");
    // QFile buffers what is written, so the text is sure to be in the file only after closing. The
    // values read next differ from those read before, which shows that the first answers are not
    // kept for good.
    ini.close();
    EXPECT_EQ(TsClassroomPort(), 19092);
    EXPECT_EQ(TsClassroomHost(), "10.1.2.3");
    EXPECT_EQ(TsWebHost(), "127.0.0.1") << "an empty value falls back to the default";
    EXPECT_EQ(TsConfigValue("LOG", "min_log_level"), "debug");
}

}  // namespace
