// Log files: names and line format read back from real files, what is written and when,
// the config.ini level, the size limit, several threads, and what reaches stderr.
#include "TSCommon.h"
#include "TestSupport.h"
#include "TsLog.h"
#include "TsLogSetup.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QThread>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Groups 1 to 6 are year, month, day, hour, minute and second; group 7 is compared with the
// process id. The fixed-width time fields make name order the same as time order.
const QRegularExpression kFileName(R"(^g_(\d{4})_(\d{2})_(\d{2})-(\d{2})_(\d{2})_(\d{2})\.(\d+)\.log$)");
// Groups: 1 severity letter, 2 and 3 month and day, 4 to 6 time, 7 microseconds, 8 thread id, 9
// file, 10 function, 11 line, 12 message. ReadLines skips group 7 but the six digits must be
// there. Changing the groups means changing the captured() numbers in ReadLines.
const QRegularExpression kLine(
    R"(^([IWEF])(\d{2})(\d{2}) (\d{2}):(\d{2}):(\d{2})\.(\d{6}) +(\d+) ([^:\s]+):([^:]*):(\d+)\] (.*)$)");

// A log line carries no year, so a test that needs a full date takes the year from the file name.
struct LogLine {
    QChar severity;
    QString monthDay;
    QString time;
    long threadId = 0;
    QString file;
    QString function;
    int line = 0;
    QString message;
};

// Full paths sorted by name, which puts the file opened first at the front. A missing log folder
// gives an empty list.
QStringList LogFiles(const QString& programDir)
{
    QDir dir(programDir + "/log");
    QStringList paths;
    for (const QString& name : dir.entryList(QDir::Files, QDir::Name))
        paths << dir.filePath(name);
    return paths;
}

// Every line of the file; a line that does not match the format fails the test.
std::vector<LogLine> ReadLines(const QString& path)
{
    std::vector<LogLine> lines;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "cannot open " << path.toStdString();
        return lines;
    }
    const QString text = QString::fromUtf8(file.readAll());
    // A file that does not end in a newline would mean its last line was written only in part.
    EXPECT_TRUE(text.isEmpty() || text.endsWith('\n'));
    // Skipping empty parts drops the piece after the final newline, which would otherwise fail the
    // format check.
    for (const QString& raw : text.split('\n', Qt::SkipEmptyParts)) {
        const QRegularExpressionMatch m = kLine.match(raw);
        if (!m.hasMatch()) {
            // The failure is recorded and reading goes on, so the remaining lines still show up in
            // the test's other checks.
            ADD_FAILURE() << "line not in the log format: " << raw.toStdString();
            continue;
        }
        LogLine line;
        line.severity = m.captured(1).at(0);
        line.monthDay = m.captured(2) + m.captured(3);
        // Put together without the microseconds, so that it parses with the "hh:mm:ss" format.
        line.time = m.captured(4) + ":" + m.captured(5) + ":" + m.captured(6);
        line.threadId = m.captured(8).toLong();
        line.file = m.captured(9);
        line.function = m.captured(10);
        line.line = m.captured(11).toInt();
        line.message = m.captured(12);
        lines.push_back(line);
    }
    return lines;
}

// The kernel's thread number, the one printed in log lines; the id from std::thread is a different
// value and could not be compared with it.
long ThisThreadId()
{
    return static_cast<long>(syscall(SYS_gettid));
}

// Call it before TsInitLogging, which takes the level from this file. The QFile closes on return,
// so the content is on disk by then.
void WriteConfig(const tstest::TempProgramDir& program, const QByteArray& content)
{
    QFile file(program.file("config.ini"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
}

class LogFileTest : public ::testing::Test {
protected:
    // Also runs after a failed ASSERT, and before m_program is destroyed, so logging has ended by
    // the time the temporary folder goes.
    void TearDown() override { TsShutdownLogging(); }
    tstest::TempProgramDir m_program;
};

// Returns the line number of its own log call. The return has to stay directly below the macro,
// because __LINE__ - 1 means the line just above it.
int WriteWarningHere()
{
    TS_LOG_WARNING("warning number %d", 7);
    return __LINE__ - 1;
}

int WriteErrorHere()
{
    TS_LOG_ERROR("error %s", "text");
    return __LINE__ - 1;
}

TEST_F(LogFileTest, NameAndLineFormatOnlyWarningsAndAboveWrittenAtOnce)
{
    // A second of slack on both sides, because file names and the parsed line times hold whole
    // seconds.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    ASSERT_TRUE(TsInitLogging(m_program.pathStd()));
    TS_LOG_INFO("an info line");
    TS_VLOG(1, "a verbose line");
    const int warningLine = WriteWarningHere();
    const int errorLine = WriteErrorHere();
    const QDateTime after = QDateTime::currentDateTime().addSecs(1);

    // Read while logging is still set up: nothing waits in a buffer.
    const QStringList files = LogFiles(m_program.path());
    // One file for both severities: warnings and errors are not split over separate files.
    ASSERT_EQ(files.size(), 1);
    const QRegularExpressionMatch name = kFileName.match(QFileInfo(files.first()).fileName());
    ASSERT_TRUE(name.hasMatch()) << files.first().toStdString();
    EXPECT_EQ(name.captured(7).toLongLong(), static_cast<long long>(getpid()));
    const QDateTime opened(QDate(name.captured(1).toInt(), name.captured(2).toInt(), name.captured(3).toInt()),
                           QTime(name.captured(4).toInt(), name.captured(5).toInt(), name.captured(6).toInt()));
    // The lower bound is cut to a full second to match the name's resolution: a "before" of
    // 10:00:05.700 counts as 10:00:05.000.
    EXPECT_TRUE(opened >= before.addMSecs(-before.time().msec()) && opened <= after) << opened.toString().toStdString();

    const std::vector<LogLine> lines = ReadLines(files.first());
    struct Expected {
        QChar severity;
        const char* function;
        int line;
        const char* message;
    };
    const Expected expected[] = {
        {'W', "WriteWarningHere", warningLine, "warning number 7"},
        {'E', "WriteErrorHere", errorLine, "error text"},
    };
    // Four lines were logged and two are expected, which proves that the info and verbose lines
    // were left out.
    ASSERT_EQ(lines.size(), std::size(expected));
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(expected[i].message);
        EXPECT_EQ(lines[i].severity, expected[i].severity);
        EXPECT_EQ(lines[i].file, "TsLogTest.cpp");
        EXPECT_EQ(lines[i].function, expected[i].function);
        EXPECT_EQ(lines[i].line, expected[i].line);
        EXPECT_EQ(lines[i].message, expected[i].message);
        EXPECT_EQ(lines[i].threadId, ThisThreadId());
        // Month and day come from the line, the year from the file name. No line may be older than
        // the file that holds it.
        const QDateTime stamp(QDate(opened.date().year(), lines[i].monthDay.left(2).toInt(), lines[i].monthDay.mid(2).toInt()),
                              QTime::fromString(lines[i].time, "hh:mm:ss"));
        EXPECT_TRUE(stamp >= opened && stamp <= after) << stamp.toString().toStdString();
    }
}

TEST_F(LogFileTest, FolderAndFilesAreTheOwnersOnly)
{
    ASSERT_TRUE(TsInitLogging(m_program.pathStd()));
    // Logged so that there is a file whose mode can be read.
    TS_LOG_WARNING("a line with what the teacher typed");
    const QStringList files = LogFiles(m_program.path());
    ASSERT_EQ(files.size(), 1);
    struct stat info {};
    ASSERT_EQ(::stat((m_program.path() + "/log").toUtf8().constData(), &info), 0);
    // The owner needs the execute bit to enter a folder, hence 0700 here and 0600 for the file.
    EXPECT_EQ(info.st_mode & 0777, 0700u) << "folder";
    ASSERT_EQ(::stat(files.first().toUtf8().constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "file";
}

TEST_F(LogFileTest, TooLongMessageIsCutNotEmptied)
{
    ASSERT_TRUE(TsInitLogging(m_program.pathStd()));
    struct Case {
        QString text;
        QString written;  // what the line keeps: the longest whole-character start within 4095 bytes
    };
    // The first text is cut, the second fits exactly and must stay whole, and the third is 6000
    // bytes long: 2047 characters take 4094 bytes, and one more would need 4096.
    const Case cases[] = {
        {QString(5000, 'x'), QString(tslog::kBufferSize - 1, 'x')},
        {QString(tslog::kBufferSize - 1, 'y'), QString(tslog::kBufferSize - 1, 'y')},
        // Two-byte characters: 4095 bytes would split the last one, so 2047 characters remain.
        {QString(3000, QChar(0x00E9)), QString(2047, QChar(0x00E9))},
    };
    // Logged in table order, so line i of the file belongs to case i.
    for (const Case& c : cases)
        TS_LOG_WARNING("%s", c.text.toUtf8().constData());
    const QStringList files = LogFiles(m_program.path());
    ASSERT_EQ(files.size(), 1);
    const std::vector<LogLine> lines = ReadLines(files.first());
    ASSERT_EQ(lines.size(), std::size(cases));
    // The length is printed because two texts of thousands of equal characters are hard to tell
    // apart in a failure message.
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].message, cases[i].written) << "case " << i << ", length " << lines[i].message.size();
}

TEST(LogConfig, MinLogLevelDebugTurnsVerboseOn)
{
    struct Case {
        const char* name;
        bool writeFile;
        QByteArray content;
        bool verbose;
    };
    // The order matters: "warning after debug" shows that verbose output from an earlier set-up is
    // switched off again, and "debug again" that it can come back. The value is matched with its
    // case, so "DEBUG" does not count.
    const Case cases[] = {
        {"debug", true, "[LOG]\nmin_log_level=debug\n", true},
        {"warning after debug", true, "[LOG]\nmin_log_level=warning\n", false},
        {"debug again", true, "[LOG]\nmin_log_level=debug\n", true},
        {"error", true, "[LOG]\nmin_log_level=error\n", false},
        {"fatal", true, "[LOG]\nmin_log_level=fatal\n", false},
        {"upper case", true, "[LOG]\nmin_log_level=DEBUG\n", false},
        {"other group", true, "[OTHER]\nmin_log_level=debug\n", false},
        {"no key", true, "[LOG]\n", false},
        {"no file", false, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so no config.ini is left over when "no file" runs.
        tstest::TempProgramDir program;
        if (c.writeFile)
            WriteConfig(program, c.content);
        ASSERT_TRUE(TsInitLogging(program.pathStd()));
        EXPECT_EQ(tslog::VerboseOn(1), c.verbose);
        // "debug" opens verbose level 1 and nothing above it.
        EXPECT_FALSE(tslog::VerboseOn(2));
        // Whatever the verbose level, info lines stay out of the file.
        EXPECT_FALSE(tslog::IsOn(tslog::kInfo));
        EXPECT_TRUE(tslog::IsOn(tslog::kWarning));
        // Ends this set-up before its folder disappears at the end of the pass, so the next
        // TsInitLogging starts anew.
        TsShutdownLogging();
    }
}

TEST_F(LogFileTest, NewFileOnceTheSizeLimitIsReached)
{
    constexpr size_t kLimit = 2048;
    ASSERT_TRUE(TsInitLogging(m_program.pathStd(), kLimit));
    const QString padding(80, 'p');
    int written = 0;
    // Writes until the file has reached the limit. The single-file check in each round shows that
    // the line which crosses the limit still goes into the first file.
    while (true) {
        TS_LOG_WARNING("line %d %s", written, padding.toUtf8().constData());
        ++written;
        const QStringList files = LogFiles(m_program.path());
        ASSERT_EQ(files.size(), 1);
        if (QFileInfo(files.first()).size() >= static_cast<qint64>(kLimit))
            break;
    }
    const QString first = LogFiles(m_program.path()).first();

    // File names carry the second they were opened in; the next file needs the next second.
    QThread::msleep(1100);
    // The change of file happens on the next write after the limit was reached, not at the moment
    // of reaching it.
    TS_LOG_WARNING("line %d %s", written, padding.toUtf8().constData());
    ++written;

    const QStringList files = LogFiles(m_program.path());
    ASSERT_EQ(files.size(), 2);
    EXPECT_EQ(files.first(), first);
    for (const QString& path : files)
        EXPECT_TRUE(kFileName.match(QFileInfo(path).fileName()).hasMatch()) << path.toStdString();
    EXPECT_GE(QFileInfo(first).size(), static_cast<qint64>(kLimit));
    // Before its last line the file was below 2048 bytes, and one line with 80 characters of
    // padding stays under 200 bytes, so the total must be below 2248.
    EXPECT_LT(QFileInfo(first).size(), static_cast<qint64>(kLimit + 200));

    // Every line once, in order, none lost at the change of file.
    int next = 0;
    for (const QString& path : files) {
        for (const LogLine& line : ReadLines(path)) {
            EXPECT_TRUE(line.message.startsWith(QString("line %1 ").arg(next))) << line.message.toStdString();
            ++next;
        }
    }
    EXPECT_EQ(next, written);
    const std::vector<LogLine> second = ReadLines(files.last());
    // The first file was already full, so the single line logged after the pause is all that the
    // second one holds.
    ASSERT_EQ(second.size(), 1u);
}

TEST_F(LogFileTest, LinesOfSeveralThreadsStayWhole)
{
    ASSERT_TRUE(TsInitLogging(m_program.pathStd()));
    constexpr int kThreads = 4;
    constexpr int kLinesEach = 200;
    const std::string padding(120, 'q');
    std::vector<std::thread> threads;
    // Sized in advance, so each thread writes its own element and the vector never moves while
    // they run. The ids are read after the joins.
    std::vector<long> threadIds(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop variable changes; the padding
        // and the ids outlive the joins and can be taken by reference.
        threads.emplace_back([t, &padding, &threadIds] {
            threadIds[t] = ThisThreadId();
            for (int i = 0; i < kLinesEach; ++i)
                TS_LOG_WARNING("thread %d line %d %s", t, i, padding.c_str());
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    const QStringList files = LogFiles(m_program.path());
    ASSERT_EQ(files.size(), 1);
    // Threads may interleave in any way, but the lines of one thread must keep their order. Each
    // counter starts at 0 on first access.
    std::map<int, int> nextLineOf;
    // The pattern is anchored at both ends and contains the whole padding, so a line with text of
    // another thread inside it does not match.
    const QRegularExpression message(QString(R"(^thread (\d) line (\d+) %1$)").arg(QString::fromStdString(padding)));
    int count = 0;
    for (const LogLine& line : ReadLines(files.first())) {
        const QRegularExpressionMatch m = message.match(line.message);
        ASSERT_TRUE(m.hasMatch()) << line.message.toStdString();
        const int t = m.captured(1).toInt();
        EXPECT_EQ(m.captured(2).toInt(), nextLineOf[t]++);
        EXPECT_EQ(line.threadId, threadIds[t]);
        ++count;
    }
    // 4 threads with 200 lines each make 800, so no line was lost.
    EXPECT_EQ(count, kThreads * kLinesEach);
}

TEST_F(LogFileTest, LogFolderThatCannotBeCreatedIsReported)
{
    // A plain file named "log" takes the place of the folder. This blocks its creation for any
    // user, while missing permissions would not stop root.
    QFile blocker(m_program.file("log"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_FALSE(TsInitLogging(m_program.pathStd()));
    // Logging after a failed set-up must do no harm: the calls return, and the blocking file below
    // is still a file of size 0.
    TS_LOG_WARNING("a line with nowhere to go");
    TS_LOG_ERROR("and another");
    EXPECT_TRUE(QFileInfo(m_program.file("log")).isFile());
    EXPECT_EQ(QFileInfo(m_program.file("log")).size(), 0);
}

struct ChildRun {
    // Stays -1 if the child does not start, runs too long or crashes, so checking for 0 covers
    // those cases too.
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

ChildRun RunChild(const QString& programDir, const QStringList& args)
{
    QProcess child;
    // The child gets a copy of this process's environment with its own program folder, so the
    // variable is not changed for the other tests.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TSEDU_HOME", programDir);
    child.setProcessEnvironment(env);
    child.start(QStringLiteral(TS_LOG_CHILD), args);
    ChildRun run;
    if (!child.waitForFinished(tstest::kProcessWaitMs) || child.exitStatus() != QProcess::NormalExit)
        return run;
    run.exitCode = child.exitCode();
    // QProcess keeps the two streams apart by default, which lets the tests check each of them for
    // silence.
    run.out = child.readAllStandardOutput();
    run.err = child.readAllStandardError();
    return run;
}

TEST(LogProcess, NothingReachesTheConsoleOnceSetUp)
{
    tstest::TempProgramDir program;
    WriteConfig(program, "[LOG]\nmin_log_level=debug\n");
    // Without arguments the child does the normal set-up. With the debug level on, its info and
    // verbose lines must still reach neither the console nor the file.
    const ChildRun run = RunChild(program.path(), {});
    // The child calls TsShutdownLogging twice, so a normal exit also shows that the second call is
    // harmless.
    ASSERT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, QByteArray());
    EXPECT_EQ(run.out, QByteArray());
    const QStringList files = LogFiles(program.path());
    ASSERT_EQ(files.size(), 1);
    const std::vector<LogLine> lines = ReadLines(files.first());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].severity, 'W');
    EXPECT_EQ(lines[0].function, "main");
    EXPECT_EQ(lines[0].message, "child warning 1");
    EXPECT_EQ(lines[1].severity, 'E');
    EXPECT_EQ(lines[1].message, "child error two");
}

// Started quiet, the lines from before the set-up wait for the folder and are written first;
// past the limit they are counted. Without a set-up they are dropped.
TEST(LogProcess, LinesBeforeTheSetUpAreHeldForTheFile)
{
    const struct {
        const char* count;
        int held;
        const char* note;
    } kCases[] = {
        {"3", 3, nullptr},
        {"1004", 1000, "(4 lines before the log set-up were dropped)"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.count);
        tstest::TempProgramDir program;
        const ChildRun run = RunChild(program.path(), {"held", c.count});
        ASSERT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.err, QByteArray());
        EXPECT_EQ(run.out, QByteArray());
        const QStringList files = LogFiles(program.path());
        ASSERT_EQ(files.size(), 1);
        const std::vector<LogLine> lines = ReadLines(files.first());
        // Held lines, the note if there is one, and the error after the set-up: 3 + 0 + 1 = 4 for
        // the first case, 1000 + 1 + 1 = 1002 for the second.
        ASSERT_EQ(lines.size(), static_cast<size_t>(c.held + (c.note ? 1 : 0) + 1));
        for (int i = 0; i < c.held; ++i) {
            EXPECT_EQ(lines[i].severity, 'W');
            // A held line keeps the function it was logged from, not the one that writes it out
            // later.
            EXPECT_EQ(lines[i].function, "main");
            // Numbered from 0 without gaps: past the limit the newest lines are dropped, not the
            // oldest.
            EXPECT_EQ(lines[i].message, QStringLiteral("held %1").arg(i));
        }
        if (c.note) {
            // The note comes after the held lines and before the first line logged once the set-up
            // is done.
            EXPECT_EQ(lines[c.held].message, c.note);
        }
        EXPECT_EQ(lines.back().severity, 'E');
        EXPECT_EQ(lines.back().message, "after the set-up");
    }
}

TEST(LogProcess, StartedQuietWithoutSetUpWritesNothingAnywhere)
{
    tstest::TempProgramDir program;
    const ChildRun run = RunChild(program.path(), {"never-set-up"});
    // Shutting down without a set-up must also end normally, even with a line still waiting.
    ASSERT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, QByteArray());
    EXPECT_EQ(run.out, QByteArray());
    EXPECT_FALSE(QDir(program.path() + "/log").exists());
}

TEST(LogProcess, LoggingWithoutSetUpGoesToGlogDefaults)
{
    tstest::TempProgramDir program;
    const ChildRun run = RunChild(program.path(), {"before-set-up"});
    ASSERT_EQ(run.exitCode, 0);
    // Searched for inside the output, because glog puts its own prefix before each message.
    EXPECT_TRUE(run.err.contains("child warning 1")) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains("child error two")) << run.err.toStdString();
    // Without the set-up, no log folder may appear in the program folder.
    EXPECT_FALSE(QDir(program.path() + "/log").exists());
}

}  // namespace
